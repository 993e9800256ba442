#include "variant_games.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvo::test_support {
namespace {

// ---------------------------------------------------------------------------
// BCS text

// An object reference with every field of every game; each game writes the
// fields it has, in its own order.
struct Object {
  int ea = 0, faction = 0, team = 0, general = 0, race = 0, class_ = 0, specific = 0, gender = 0,
      align = 0, subrace = 0, avclass = 0, classmask = 0;
  int ids[5] = {0, 0, 0, 0, 0};
  int rect[4] = {-1, -1, -1, -1};
  std::string name;
};

std::string num(int v) { return std::to_string(v); }

// "OB\n" and the fields between the markers, closing "OB\n" included:
// twelve numbers and the name (bg1, bg2, ee); the rectangle before the name
// (iwd); thirteen numbers with SUBRACE, the rectangle, the name, then
// AVCLASS and CLASSMSK (iwd2); fourteen with FACTION and TEAM after EA, the
// rectangle and the name (pst).
std::string object(const std::string& variant, const Object& o) {
  std::string out = "OB\n" + num(o.ea) + " ";
  if (variant == "pst") out += num(o.faction) + " " + num(o.team) + " ";
  for (int v : {o.general, o.race, o.class_, o.specific, o.gender, o.align}) out += num(v) + " ";
  if (variant == "iwd2") out += num(o.subrace) + " ";
  for (int v : o.ids) out += num(v) + " ";
  const bool rect = variant == "iwd" || variant == "iwd2" || variant == "pst";
  if (rect)
    out += "[" + num(o.rect[0]) + "." + num(o.rect[1]) + "." + num(o.rect[2]) + "." + num(o.rect[3]) + "] ";
  out += "\"" + o.name + "\"";
  if (variant == "iwd2") out += " " + num(o.avclass) + " " + num(o.classmask) + " ";
  return out + "OB\n";
}

struct Trigger {
  explicit Trigger(int i) : id(i) {}
  int id = 0;
  int int1 = 0, flags = 0, int2 = 0, int3 = 0;
  int point[2] = {0, 0};
  std::string s1, s2;
  Object object;
};

std::string trigger(const std::string& variant, const Trigger& t) {
  std::string out = "TR\n" + num(t.id) + " " + num(t.int1) + " " + num(t.flags) + " " + num(t.int2) + " " +
                    num(t.int3) + " ";
  if (variant == "pst") out += "[" + num(t.point[0]) + "," + num(t.point[1]) + "] ";
  return out + "\"" + t.s1 + "\" \"" + t.s2 + "\" " + object(variant, t.object) + "TR\n";
}

struct Action {
  explicit Action(int i) : id(i) {}
  int id = 0;
  Object actor, object2, object3;
  int int1 = 0, x = 0, y = 0, int2 = 0, int3 = 0;
  std::string s1, s2;
};

std::string action(const std::string& variant, const Action& a) {
  return "AC\n" + num(a.id) + object(variant, a.actor) + object(variant, a.object2) +
         object(variant, a.object3) + num(a.int1) + " " + num(a.x) + " " + num(a.y) + " " + num(a.int2) +
         " " + num(a.int3) + "\"" + a.s1 + "\" \"" + a.s2 + "\" AC\n";
}

std::string block(const std::string& variant, const std::vector<Trigger>& triggers,
                  const std::vector<Action>& actions) {
  std::string out = "CR\nCO\n";
  for (const Trigger& t : triggers) out += trigger(variant, t);
  out += "CO\nRS\nRE\n100";
  for (const Action& a : actions) out += action(variant, a);
  return out + "RE\nRS\nCR\n";
}

// Two blocks. The first: See() of a PC (with the game's extra specifiers)
// and a global that is not yet set; it sets the global and shows string 1.
// The second holds what only the variant has.
std::string script(const std::string& variant) {
  Trigger see(0x401C);
  see.object.ea = 2;
  Trigger not_met(0x400F);
  not_met.flags = 1;
  not_met.s1 = "GLOBALMet";
  Action set(30);
  set.int1 = 1;
  set.s1 = "GLOBALMet";
  Action show(151);
  show.int1 = 1;
  show.object2.ids[0] = 1;  // Myself
  Trigger dead(0x4034);
  dead.s1 = "Bandit";
  std::vector<Trigger> second = {dead};
  std::vector<Action> second_actions = {show};
  if (variant == "iwd") {
    // An object limited to a rectangle of the area; a variable in the colon
    // form, and a function joining both of its variables.
    see.object.rect[0] = 10, see.object.rect[1] = 20, see.object.rect[2] = 300, see.object.rect[3] = 400;
    Action bits(293);
    bits.int1 = 4, bits.int2 = 1, bits.s1 = "GLOBAL:Bits";
    Action once(300);
    once.int1 = 1, once.s1 = "GLOBALOnce", once.s2 = "MYAREAOther";
    second_actions = {bits, once};
  } else if (variant == "iwd2") {
    // A drow fighter: the subrace without the race's bits, the class mask;
    // NearLocation keeps its third integer.
    see.object.ea = 255, see.object.race = 2, see.object.subrace = 1, see.object.classmask = 16;
    Trigger near(0x40A9);
    near.int1 = 100, near.int2 = 200, near.int3 = 30;
    near.object.ids[0] = 21;
    second = {near};
  } else if (variant == "pst") {
    // A faction and a team; a trigger with a point; two variables joined.
    see.object.faction = 3, see.object.team = 5;
    Trigger near(0x4075);
    near.int1 = 30, near.point[0] = 100, near.point[1] = 200;
    near.object.ids[0] = 1;
    second = {near};
    Action add(320);
    add.s1 = "GLOBALHits", add.s2 = "AR0202Count";
    second_actions = {add};
  } else if (variant == "ee") {
    // NearLocation keeps its third integer; a further joined function.
    Trigger near(0x40E3);
    near.int1 = 100, near.int2 = 200, near.int3 = 30;
    near.object.ids[0] = 21;
    second = {near};
    Action timer(377);
    timer.int1 = 1, timer.int2 = 5, timer.s1 = "GLOBALTimer";
    second_actions = {timer};
  }
  return "SC\n" + block(variant, {see, not_met}, {set, show}) + block(variant, second, second_actions) +
         "SC\n";
}

// ---------------------------------------------------------------------------
// IDS files

std::string trigger_ids(const std::string& variant) {
  std::string out =
      "IDS V1.0\n0x401C See(O:Object*)\n0x400F Global(S:Name*,S:Area*,I:Value*)\n0x4034 Dead(S:Name*)\n";
  if (variant == "ee") out += "0x40E3 NearLocation(O:Object*,I:PointX*,I:PointY*,I:Range*)\n";
  if (variant == "iwd2") out += "0x40A9 NearLocation(O:Object*,I:PointX*,I:PointY*,I:Range*)\n";
  if (variant == "pst") out += "0x4075 NearLocation(O:Object*,P:Point*,I:Range*)\n";
  return out;
}

std::string action_ids(const std::string& variant) {
  std::string out = "IDS V1.0\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\n151 DisplayString(O:Object*,I:StrRef*)\n";
  if (variant == "ee") out += "377 SetGlobalTimerRandom(S:Name*,S:Area*,I:Random1*,I:Random2*)\n";
  if (variant == "iwd")
    out += "293 BitGlobal(S:Name*,S:Area*,I:Value*,I:Mode*)\n"
           "300 IncrementGlobalOnce(S:Name*,S:Area*,S:Name2*,S:Area2*,I:Value*)\n";
  if (variant == "pst") out += "320 GlobalAddGlobal(S:Name1*,S:Area1*,S:Name2*,S:Area2*)\n";
  return out;
}

void add_ids(std::vector<FixtureResource>& out, const std::string& variant) {
  auto ids = [&](const char* name, std::string text) { out.push_back({name, "IDS", std::move(text)}); };
  ids("TRIGGER", trigger_ids(variant));
  ids("ACTION", action_ids(variant));
  ids("OBJECT", "IDS V1.0\n0 NOTHING\n1 Myself\n21 Player1\n");
  ids("EA", "IDS V1.0\n2 PC\n255 ENEMY\n");
  ids("GENERAL", "IDS V1.0\n1 HUMANOID\n");
  ids("RACE", "IDS V1.0\n1 HUMAN\n2 ELF\n");
  ids("CLASS", "IDS V1.0\n1 MAGE\n");
  ids("SPECIFIC", "IDS V1.0\n1 NORMAL\n");
  ids("GENDER", "IDS V1.0\n1 MALE\n");
  if (variant == "iwd2") {
    ids("ALIGNMNT", "IDS V1.0\n0x11 LAWFUL_GOOD\n");
    // The race in the high sixteen bits.
    ids("SUBRACE", "IDS V1.0\n0x20001 ELF_DROW\n");
    ids("CLASSMSK", "IDS V1.0\n0x1 BARBARIAN\n0x10 FIGHTER\n");
  } else {
    ids("ALIGN", "IDS V1.0\n0x11 LAWFUL_GOOD\n");
  }
  if (variant == "pst") {
    ids("FACTION", "IDS V1.0\n0 UNALIGNED\n3 ANARCHISTS\n");
    ids("TEAM", "IDS V1.0\n0 UNALIGNED\n5 MORTUARY\n");
  }
}

// ---------------------------------------------------------------------------
// The games

TlkString line(const std::string& text) { return {text, "", 1, 0, 0}; }

}  // namespace

std::string make_variant_dlg(std::uint32_t header, std::int32_t text, std::int32_t reply1,
                             std::int32_t reply2) {
  const std::string state_trigger = "True()";
  const std::string set_met = "SetGlobal(\"Met\",\"GLOBAL\",1)";
  const std::uint32_t states_at = header, trans_at = states_at + 16, strig_at = trans_at + 2 * 32,
                      ttrig_at = strig_at + 8, action_at = ttrig_at, texts_at = action_at + 8;
  std::string out = "DLG V1.0";
  for (std::uint32_t v : {1u, states_at, 2u, trans_at, strig_at, 1u, ttrig_at, 0u, action_at, 1u}) put_u32(out, v);
  if (header == 52) put_u32(out, 0);  // flags: pausing
  // The state: its text, first transition, two transitions, state trigger 0.
  for (std::uint32_t v : {static_cast<std::uint32_t>(text), 0u, 2u, 0u}) put_u32(out, v);
  // A reply with an action that ends the dialogue (bits: text, action, end).
  for (std::uint32_t v : {1u | 4u | 8u, static_cast<std::uint32_t>(reply1), 0u, 0u, 0u}) put_u32(out, v);
  out += std::string(8, '\0');
  put_u32(out, 0);
  // A reply back into the same state.
  for (std::uint32_t v : {1u, static_cast<std::uint32_t>(reply2), 0u, 0u, 0u}) put_u32(out, v);
  out += std::string("TALK\0\0\0\0", 8);
  put_u32(out, 0);
  put_u32(out, texts_at);
  put_u32(out, static_cast<std::uint32_t>(state_trigger.size()));
  put_u32(out, texts_at + static_cast<std::uint32_t>(state_trigger.size()));
  put_u32(out, static_cast<std::uint32_t>(set_met.size()));
  return out + state_trigger + set_met;
}

const std::vector<std::string>& variant_names() {
  static const std::vector<std::string> names = {"bg1", "bg2", "ee", "iwd", "iwd2", "pst"};
  return names;
}

VariantGame make_variant_game(const std::string& variant) {
  VariantGame g;
  g.variant = variant;
  FixtureBiff biff;
  std::vector<FixtureResource>& res = biff.resources;
  // Markers, with the reason the log gives for each.
  if (variant == "bg1") {
    res.push_back({"AR2600", "ARE", make_are({})});
    g.log_line = "Game type: bg1 (AR2600.ARE without KITLIST.2DA)";
  } else if (variant == "bg2" || variant == "ee") {
    res.push_back({"KITLIST", "2DA", "2DA V1.0\n*\n"});
    res.push_back({"SONGLIST", "2DA", "2DA V1.0\n*\n"});
    g.log_line = variant == "bg2" ? "Game type: bg2 (KITLIST.2DA and SONGLIST.2DA)"
                                  : "Game type: ee (lang/en_US/dialog.tlk)";
  } else if (variant == "iwd") {
    res.push_back({"EXPTABLE", "2DA", "2DA V1.0\n*\n"});
    res.push_back({"MUSIC", "2DA", "2DA V1.0\n*\n"});
    g.log_line = "Game type: iwd (EXPTABLE.2DA and MUSIC.2DA without KITLIST.2DA)";
    // Its compressed archive: one stream, stored as .cbf for the KEY's .bif.
    biff.single_stream = true;
    biff.disk_name = "data/DEFAULT.cbf";
  } else if (variant == "iwd2") {
    res.push_back({"EXPTABLE", "2DA", "2DA V1.0\n*\n"});
    res.push_back({"SUBRACES", "2DA", "2DA V1.0\n*\n"});
    g.log_line = "Game type: iwd2 (SUBRACES.2DA)";
  } else if (variant == "pst") {
    g.game.files = {{"VAR.VAR", "x"}, {"RESDATA.INI", "[x]\n"}, {"BEAST.INI", "[x]\n"}};
    g.log_line = "Game type: pst (VAR.VAR, RESDATA.INI and BEAST.INI)";
  } else {
    std::fprintf(stderr, "make_variant_game: no variant %s\n", variant.c_str());
    std::abort();
  }
  add_ids(res, variant);

  g.script = script(variant);
  g.dialogue = make_variant_dlg(variant == "bg1" ? 48 : 52, 1, 2, 3);
  ItemSpec item;
  item.name = item.name2 = 4;
  EffectSpec display;  // display string 1
  display.opcode = 139;
  display.parameter1 = 1;
  item.global_effects = {display};
  item.version = variant == "pst" ? "V1.1" : variant == "iwd2" ? "V2.0" : "V1  ";
  g.item = make_itm(item);
  res.push_back({"SCRIPT", "BCS", g.script});
  res.push_back({"TALK", "DLG", g.dialogue});
  res.push_back({"ITEM", "ITM", g.item});
  g.game.biffs = {biff};

  // String 5 differs from the search only in case: outside ASCII in the
  // game's encoding (UTF-8 for ee, Latin-1 for the others).
  const bool utf8 = variant == "ee";
  g.game.strings = {line("<NO TEXT>"), line("Hello there."), line("I must go."), line("Again?"),
                    line("Sword"), line(utf8 ? "\xC3\x89" "COLE caf\xC3\xA9" : "\xC9" "COLE caf\xE9")};
  g.search = utf8 ? "\xC3\xA9" "cole" : "\xE9" "cole";
  g.search_finds = 5;
  if (utf8) g.game.tlk_folder = "lang/en_US";
  return g;
}

}  // namespace korvo::test_support
