// The effect-name table and the effect listing of EFF, ITM and SPL resources.
#include "tools/effects.h"

#include "base/text.h"
#include "base/files.h"
#include "resources/tlk.h"

namespace korvo::tools {

namespace {

// Fixed records of 45 bytes: a name of at most 44 characters, NUL-padded.
// Opcodes with no known effect hold "Unknown (" + upper-case hex + ")".
constexpr char kEffectNames[kEffectCount][45] = {
    "Bonus to AC",  // 0
    "Attacks per 2 round bonus",  // 1
    "Awaken",  // 2
    "Berserk",  // 3
    "Calm",  // 4
    "Charm creature",  // 5
    "Charisma bonus",  // 6
    "Set item color",  // 7
    "Set colorglow solid",  // 8
    "Set colorglow pulse",  // 9
    "Constitution bonus",  // 10
    "Cure poison",  // 11
    "Damage",  // 12
    "Death",  // 13
    "Defrost",  // 14
    "Dexterity bonus",  // 15
    "Haste",  // 16
    "Current HP bonus",  // 17
    "Max HP bonus",  // 18
    "Intelligence bonus",  // 19
    "Invisibility",  // 20
    "Lore bonus",  // 21
    "Luck bonus",  // 22
    "Remove fear",  // 23
    "Panic",  // 24
    "Poison",  // 25
    "Remove curse",  // 26
    "Acid resistance bonus",  // 27
    "Cold resistance bonus",  // 28
    "Electricity resistance bonus",  // 29
    "Fire resistance bonus",  // 30
    "Magic damage resistance bonus",  // 31
    "Raise dead",  // 32
    "Save vs death bonus",  // 33
    "Save vs wands bonus",  // 34
    "Save vs polymorph bonus",  // 35
    "Save vs breath bonus",  // 36
    "Save vs spell bonus",  // 37
    "Silence",  // 38
    "Sleep",  // 39
    "Slow",  // 40
    "Sparkle",  // 41
    "Bonus wizard spells",  // 42
    "Stone to flesh",  // 43
    "Strength bonus",  // 44
    "Stun",  // 45
    "Unstun",  // 46
    "Visible",  // 47
    "Vocalize",  // 48
    "Wisdom bonus",  // 49
    "Character color 1",  // 50
    "Character color 2",  // 51
    "Character color 3",  // 52
    "Animation change",  // 53
    "THAC0 bonus",  // 54
    "Slay",  // 55
    "Reverse alignment",  // 56
    "Change alignment",  // 57
    "Dispel effects",  // 58
    "Stealth bonus",  // 59
    "Casting failure",  // 60
    "Unknown (3D)",  // 61
    "Bonus priest spells",  // 62
    "Infravision",  // 63
    "Remove infravision",  // 64
    "Blur",  // 65
    "Translucent",  // 66
    "Summon creature",  // 67
    "Unsummon creature",  // 68
    "Non-detection",  // 69
    "Remove non-detection",  // 70
    "Change sex",  // 71
    "Set reaction",  // 72
    "Attack damage bonus",  // 73
    "Blindness",  // 74
    "Cure blindness",  // 75
    "Feeblemindedness",  // 76
    "Cure feeblemindedness",  // 77
    "Disease",  // 78
    "Cure disease",  // 79
    "Deafness",  // 80
    "Cure deafness",  // 81
    "Set AI script",  // 82
    "Immunity to projectile",  // 83
    "Magical fire resistance bonus",  // 84
    "Magical cold resistance bonus",  // 85
    "Slashing resistance bonus",  // 86
    "Crushing resistance bonus",  // 87
    "Piercing resistance bonus",  // 88
    "Missile resistance bonus",  // 89
    "Lockpicking bonus",  // 90
    "Find traps bonus",  // 91
    "Pick pockets bonus",  // 92
    "Fatigue bonus",  // 93
    "Intoxification bonus",  // 94
    "Tracking bonus",  // 95
    "Change level",  // 96
    "Exceptional strength bonus",  // 97
    "Regeneration",  // 98
    "Modify duration",  // 99
    "Protection from creature type",  // 100
    "Immunity to effect",  // 101
    "Immunity to spell level",  // 102
    "Change name",  // 103
    "XP bonus",  // 104
    "Gold bonus",  // 105
    "Break morale",  // 106
    "Change portrait",  // 107
    "Reputation",  // 108
    "Hold creature",  // 109
    "Retreat from",  // 110
    "Create item",  // 111
    "Remove item",  // 112
    "Equip weapon",  // 113
    "Disallow spellcasting",  // 114
    "Detect alignment",  // 115
    "Detect invisible",  // 116
    "Clairvoyance",  // 117
    "Show creatures",  // 118
    "Mirror image",  // 119
    "Immunity to weapons",  // 120
    "Visual animation effect",  // 121
    "Create inventory item",  // 122
    "Remove inventory item",  // 123
    "Teleport",  // 124
    "Unlock",  // 125
    "Movementrate bonus",  // 126
    "Summon monsters",  // 127
    "Confusion",  // 128
    "Aid (non-cumulative)",  // 129
    "Bless (non-cumulative)",  // 130
    "Chant (non-cumulative)",  // 131
    "Draw upon holy might (non-cumulative)",  // 132
    "Luck (non-cumulative)",  // 133
    "Petrification",  // 134
    "Polymorph",  // 135
    "Force visible",  // 136
    "Bad chant (non-cumulative)",  // 137
    "Character animation change",  // 138
    "Display string",  // 139
    "Casting glow",  // 140
    "Lighting effects",  // 141
    "Display portrait icon",  // 142
    "Create item in slot",  // 143
    "Disable button",  // 144
    "Disable spellcasting",  // 145
    "Cast spell",  // 146
    "Learn spell",  // 147
    "Cast spell (scroll)",  // 148
    "Identify",  // 149
    "Find traps",  // 150
    "Summon hostile creature",  // 151
    "Play movie",  // 152
    "Sanctuary",  // 153
    "Entangle overlay",  // 154
    "Minor globe overlay",  // 155
    "Protection from normal missiles overlay",  // 156
    "Web effect overlay",  // 157
    "Grease effect overlay",  // 158
    "Mirror image effect",  // 159
    "Unknown (A0)",  // 160
    "Remove fear 2",  // 161
    "Remove paralysis",  // 162
    "Free action",  // 163
    "Slow poison",  // 164
    "Burning hands overlay",  // 165
    "Magic resistance bonus",  // 166
    "Missile THAC0 bonus",  // 167
    "Remove creature",  // 168
    "Remove portrait icon",  // 169
    "Play damage animation",  // 170
    "Give innate ability",  // 171
    "Remove spell",  // 172
    "Reduced damage from poison",  // 173
    "Play sound",  // 174
    "Hold creature type",  // 175
    "Unknown (B0)",  // 176
    "Use EFF file",  // 177
    "THAC0 vs. type bonus",  // 178
    "Damage vs. type bonus",  // 179
    "Disallow item",  // 180
    "Unknown (B5)",  // 181
    "Unknown (B6)",  // 182
    "Unknown (B7)",  // 183
    "No collision detection",  // 184
    "Hold creature 2",  // 185
    "Increase critical hits",  // 186
    "Set local variable",  // 187
    "Increase spells cast pr. round",  // 188
    "Increase casting speed factor",  // 189
    "Increase attack speed factor",  // 190
    "Unknown (BF)",  // 191
    "Find familiar",  // 192
    "Invisible detection by script",  // 193
    "Unknown (C2)",  // 194
    "Unknown (C3)",  // 195
    "Unknown (C4)",  // 196
    "Physical mirror",  // 197
    "Unknown (C6)",  // 198
    "Reflect spells",  // 199
    "Spell turning",  // 200
    "Spell deflection",  // 201
    "Unknown (CA)",  // 202
    "Damage turning",  // 203
    "Protection from spell school",  // 204
    "Spell type deflection",  // 205
    "Protection from spell",  // 206
    "Reflect specified spell",  // 207
    "Minimum HP",  // 208
    "Power word: Kill",  // 209
    "Power word: Stun",  // 210
    "Imprisonment",  // 211
    "Freedom",  // 212
    "Maze",  // 213
    "Select Spell",  // 214
    "Play 3D Effect",  // 215
    "Level drain",  // 216
    "Power word: Sleep",  // 217
    "Stoneskin effect",  // 218
    "Attack roll penalty",  // 219
    "True sight",  // 220
    "Remove spell protections",  // 221
    "Teleport field",  // 222
    "Random attack sequence",  // 223
    "Restoration",  // 224
    "Unknown (E1)",  // 225
    "Spell shield",  // 226
    "Unknown (E3)",  // 227
    "Unknown (E4)",  // 228
    "Unknown (E5)",  // 229
    "Remove magical protections",  // 230
    "Time stop",  // 231
    "Cast spell on condition",  // 232
    "Modify proficiencies",  // 233
    "Contingency",  // 234
    "Wing buffet",  // 235
    "Project image",  // 236
    "Unknown (ED)",  // 237
    "Disintegrate",  // 238
    "Farsight",  // 239
    "Remove physical protections",  // 240
    "Control creature",  // 241
    "Cure confusion",  // 242
    "Drain item charges",  // 243
    "Drain wizard spells",  // 244
    "Unknown (F5)",  // 245
    "Unknown (F6)",  // 246
    "Attack nearest creature",  // 247
    "Give item effect",  // 248
    "Use EFF file 2",  // 249
    "Maximum damage each hit",  // 250
    "Change bard song effect",  // 251
    "Set trap",  // 252
    "Set map marker 1",  // 253
    "Set map marker 2",  // 254
    "Create item 2",  // 255
    "Unknown (100)",  // 256
    "Create spell sequencer",  // 257
    "Activate spell sequencer",  // 258
    "Spell trap",  // 259
    "Unknown (104)",  // 260
    "Restore lost spell",  // 261
    "Unknown (106)",  // 262
    "Backstab bonus",  // 263
    "Drop weapons",  // 264
    "Set global variable",  // 265
    "Unknown (10A)",  // 266
    "Disable display string",  // 267
    "Clear fog of war",  // 268
    "Shake window",  // 269
    "Unpause caster",  // 270
    "Remove animation",  // 271
    "Use EFF File on condition",  // 272
    "Zone of sweet air",  // 273
    "Remove zone of sweet air",  // 274
    "Hide in shadow bonus",  // 275
    "Detect illusions bonus",  // 276
    "Set traps bonus",  // 277
    "THAC0 bonus",  // 278
    "Reenable button",  // 279
    "Wild magic",  // 280
    "Restore normal spellcasting",  // 281
    "Modify script state",  // 282
    "Use EFF file 3",  // 283
    "THACO bonus",  // 284
    "Melee weapon damage bonus",  // 285
    "Missile weapon damage bonus",  // 286
    "Remove feet circle",  // 287
    "Fist THAC0 bonus",  // 288
    "Fist damage bonus",  // 289
    "Change title",  // 290
    "Disable visual effect",  // 291
    "Immunity to backstab",  // 292
    "Unknown (125)",  // 293
    "Unknown (126)",  // 294
    "Play animation sequence",  // 295
    "Immunity to specific animation",  // 296
    "Creature uninterruptable",  // 297
    "Use 2DA file",  // 298
    "Unknown (12B)",  // 299
    "Unknown (12C)",  // 300
    "Die roll number",  // 301
    "Can use any item",  // 302
    "Backstab every hit",  // 303
    "Mass raise dead",  // 304
    "Off-hand THACO bonus",  // 305
    "Unknown (132)",  // 306
    "Tracking bonus",  // 307
    "Unknown (134)",  // 308
    "Set local variable",  // 309
    "Immune to timestop",  // 310
    "Unknown (137)",  // 311
    "Unknown (138)",  // 312
    "Unknown (139)",  // 313
    "Stoneskin protection",  // 314
    "Unknown (13B)",  // 315
    "Rest (Wish)",  // 316
    "Double number of attacks",  // 317
    "Unknown (13E)",  // 318
    "Unknown (13F)",  // 319
};

// Takes the length from the string, so a NUL inside a game text does not cut the line short.
void write_text(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

// Names are not unique: opcodes 54 and 278 both give "THAC0 bonus", and 187 and 309 both give "Set
// local variable". The result is for reading and cannot be turned back into an opcode.
std::string effect_name(std::int32_t opcode) {
  // Both bounds are tested before the table is indexed, because opcodes come straight from
  // resource bytes and may be negative or 320 and above. The record converts to a string up to its
  // first NUL, so the padding is dropped: opcode 12 gives "Damage", not 45 characters.
  if (opcode >= 0 && opcode < kEffectCount) return kEffectNames[opcode];
  // The cast makes a negative opcode print as its 32-bit pattern: -1 gives "Unknown (ffffffff)"
  // and 320 gives "Unknown (140)". Digits are lower-case here but upper-case in the table, so 330
  // reads "Unknown (14a)" while 160 reads "Unknown (A0)".
  return base::format("Unknown (%x)", static_cast<unsigned>(opcode));
}

// Works in three steps: load the resource, have the reader for its type turn the bytes into effect
// summaries, then print a line for each. Two opcodes get extra detail from their parameters; the
// others show the name alone.
void list_effects_of(GameContext& game, const std::string& name, std::FILE* out) {
  // The whole name is upper-cased before the split, so the "EFF" test below holds for "eff" and
  // "Eff" as well. Upper-casing after that test, or not at all, would send a lower-case EFF name
  // to the wrong reader.
  auto [base_name, ext] = base::split_ext(base::to_upper(name));
  // Loaded before the heading is written, so a resource that cannot be loaded leaves no heading
  // without a listing behind it.
  resources::LoadedResource r = resources::load_resource(game, true, base_name, ext);
  // The heading repeats the name as the caller gave it, not the upper-case form used for the
  // lookup: "sw1h01.itm" is shown as "[sw1h01.itm] has effects:". It is written before the effects
  // are read, so it stands alone if the reader then fails.
  write_text(out, "[" + name + "] has effects:\n");
  // Only the extension chooses the reader; the bytes are not examined here. Anything other than
  // EFF goes to the ITM and SPL reader, including an extension that is neither, so a new resource
  // type needs its own case at this point.
  std::vector<resources::EffectSummary> effects =
      ext == "EFF" ? resources::read_eff_effects(r.bytes) : resources::read_itm_spl_effects(r.bytes);
  // A resource without effects prints just its heading. Repeated effects are not merged: each one
  // gets its own line.
  for (const resources::EffectSummary& e : effects) {
    std::string line = "\t" + effect_name(e.opcode);
    // 139 is "Display string" in the table above. Its first parameter is a strref, so the line
    // shows the text as well as the number.
    if (e.opcode == 139) {
      // The text is looked up in game.dialog, the main string table, and dialogf is not consulted.
      // The strref follows the text, so a parameter of 1234 ends the line with " #1234" and the
      // entry can be found even when the text is unhelpful.
      line += " " + resources::pretty_string(game.dialog, e.parameter1) + base::format(" #%d", e.parameter1);
    } else if (e.opcode == 101) {
      // 101 is "Immunity to effect", whose second parameter is itself an opcode, so it goes
      // through the same name lookup. A value of 39 gives "Immunity to effect (Sleep)"; one
      // outside the table, such as 320, gives "Immunity to effect (Unknown (140))". The lookup
      // goes one level deep: an immunity to 101 just shows that name.
      line += " (" + effect_name(e.parameter2) + ")";
    }
    line += "\n";
    // Each line is written as soon as it is complete, unlike the reports in compare.cpp, which are
    // gathered first. If a later effect fails, the lines before it have already gone to `out`.
    write_text(out, line);
  }
  // Flushed once per resource, so a finished listing is out before the next name is looked up, and
  // messages about that next name on another stream come after it.
  std::fflush(out);
}

// Nothing is caught here: a failure on one name ends the run and the names after it are not
// listed, while the listings before it are already flushed. An empty list writes nothing at all.
void list_effects(GameContext& game, const std::vector<std::string>& names, std::FILE* out) {
  // Names are handled in the order given and not compared with each other, so a name given twice
  // is loaded and listed twice.
  for (const std::string& name : names) list_effects_of(game, name, out);
}

}  // namespace korvo::tools
