// Scripts seen from outside: BAF files compiled to BCS and BCS files
// decompiled to BAF against a small game's IDS tables, compared byte for
// byte and line for line, and the reports of every kind of bad script.

#include <gtest/gtest.h>

#include "base/cipher.h"
#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

// The numbers here are hexadecimal while BCS files hold decimal ones: 0x4023 for True is 16419 in
// kCompiled, and 0x400F for Global is 16399. Alpha and Beta share 0x4040 (16448) on purpose, so
// that the emitter has to pick between them by the stored arguments. The text after the last star
// in I:Allegiance*EA names the table the argument is looked up in, EA.IDS.
const char* const kTriggerIds =
    "IDS V1.0\n"
    "0x4023 True()\n"
    "0x400F Global(S:Name*,S:Area*,I:Value*)\n"
    "0x0002 See(O:Object*)\n"
    "0x4030 OR(I:Num*)\n"
    "0x4040 Alpha(I:Count*)\n"
    "0x4040 Beta(S:Text*)\n"
    "0x4041 Dead(S:Name*)\n"
    "0x401D HasItem(S:ResRef*,O:Object*)\n"
    "0x4043 Allegiance(O:Object*,I:Allegiance*EA)\n";

// The number of each entry comes straight after AC in a compiled action, so changing one means
// changing the hand-written bytes in the tests too. GiveItem takes a string and an object, which
// lets a test tell the action's first string from its second object.
const char* const kActionIds =
    "IDS V1.0\n"
    "30 SetGlobal(S:Name*,S:Area*,I:Value*)\n"
    "36 Continue()\n"
    "7 CreateCreature(S:NewObject*,P:Location*,I:Face*)\n"
    "15 DisplayString(O:Object*,I:StrRef*)\n"
    "3 Attack(O:Target*)\n"
    "31 SpellRES(S:RES*,O:Target*)\n"
    "82 GiveItem(S:Object*,O:Target*)\n";

// Objects that take another object, such as LastSeenBy, are listed without an argument, the same
// way as plain ones like Player1. Their numbers fill the identifier part of a stored object:
// NearestEnemyOf(Player1) is 21 followed by 42.
const char* const kObjectIds =
    "IDS V1.0\n"
    "0 NOTHING\n"
    "1 Myself\n"
    "14 LastSeenBy\n"
    "21 Player1\n"
    "22 Player2\n"
    "42 NearestEnemyOf\n";

// Builds the entries of the game's string table and also those of the out.tlk expected later, so
// an entry the program appends has to carry the same values in the remaining fields as the ones
// made here.
ts::TlkString tlk(const std::string& text) { return {text, "", 7, 0, 0}; }

// Sets two string references; the callers pass -1 for the one they leave out. The item has just
// the second set and the spell just the first, and both are expected to show up as names in
// emitted comments.
ts::ItemSpec named(std::int32_t name, std::int32_t name2) {
  ts::ItemSpec item;
  item.name = name;
  item.name2 = name2;
  return item;
}

// Uses decipher to encipher, which works because the cipher undoes itself. The two 0xFF bytes are
// needed twice: inside, as the marker decipher expects ahead of its data, and outside, as the
// marker of the finished file.
std::string enciphered(const std::string& text) {
  return "\xFF\xFF" + base::decipher("\xFF\xFF" + text);
}

// The IDS tables live in override; EA.IDS is stored enciphered, in an
// archive, to check that it is deciphered on the way. The creature, item and
// spell give the emitter's comments their names.
void write_script_game(const fs::path& dir, const std::vector<ts::FixtureResource>& archived = {}) {
  ts::FixtureGame game;
  // The position in this list is the string reference: Hello is 0, Guard Captain 1, Sword 2 and
  // the two-line Magic Missile 3. Tests rely on these numbers and on there being four entries,
  // since the next text added becomes number 4. Append to the list rather than reorder it.
  game.strings = {tlk("Hello"), tlk("Guard Captain"), tlk("Sword"), tlk("Magic\r\nMissile")};
  ts::FixtureBiff biff;
  biff.key_name = "data\\SCRIPTS.bif";
  biff.resources = {{"EA", "IDS", enciphered("IDS V1.0\n0 ANYONE\n2 PC\n255 ENEMY\n")}};
  // Resources of the caller go into the same archive after EA.IDS, so they are found through the
  // key file and not through override.
  biff.resources.insert(biff.resources.end(), archived.begin(), archived.end());
  game.biffs = {biff};
  game.override_files = {
      {"TRIGGER", "IDS", kTriggerIds},
      {"ACTION", "IDS", kActionIds},
      {"OBJECT", "IDS", kObjectIds},
      {"GENERAL", "IDS", "IDS V1.0\n1 HUMANOID\n"},
      {"RACE", "IDS", "IDS V1.0\n4 DWARF\n"},
      {"CLASS", "IDS", "IDS V1.0\n2 FIGHTER\n"},
      {"SPECIFIC", "IDS", "IDS V1.0\n1 NORMAL\n"},
      {"GENDER", "IDS", "IDS V1.0\n1 MALE\n"},
      {"ALIGN", "IDS", "IDS V1.0\n0x11 LAWFUL_GOOD\n"},
      {"GUARD1", "CRE", ts::make_cre(0, 1)},
      {"SW1H01", "ITM", ts::make_itm(named(-1, 2))},
      {"SPWI101", "SPL", ts::make_spl(named(3, -1))},
  };
  ts::write_game(dir.string(), game);
}

// An object with nothing set: seven specifiers, five identifiers and a name, twelve numbers and a
// string in all. It must stay defined above kCompiled, because strings at namespace scope in one
// file are initialized in the order they are written and kCompiled is built from it.
const std::string kEmpty = "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n";

// The BAF source, the BCS bytes it compiles to (written out by hand from the
// layout the games read), and the BAF text emitted back from those bytes.
const char* const kSource =
    "// A guard that counts its kills\n"
    "IF\n"
    "  True()\n"
    "  !See(Player1)\n"
    "  Global(\"KILLED\",\"GLOBAL\",1)\n"
    "  See([ENEMY.0.DWARF])\n"
    "  Allegiance(Myself,ENEMY)\n"
    "THEN\n"
    "  RESPONSE #100\n"
    "    SetGlobal(\"KILLED\", \"GLOBAL\", 2) /* counted */\n"
    "    CreateCreature(\"OGRE\",[100.200],3)\n"
    "    ActionOverride(\"Guard1\",Attack(NearestEnemyOf(Player1)))\n"
    "  RESPONSE #50\n"
    "    Continue()\n"
    "END\n"
    "IF THEN END\n";

// A trigger holds its number, an integer, a flag that is 1 for a leading "!", two more integers,
// two strings and an object. Global joins its names with the area first, so "KILLED","GLOBAL"
// becomes GLOBALKILLED. An action has three objects ahead of its integers: CreateCreature stores
// the face 3 before the point 100 200. ActionOverride has no number of its own; its actor fills
// the first object of the Attack action and the target moves to the second. IF THEN END becomes a
// block with empty parts.
const std::string kCompiled =
    "SC\nCR\nCO\n"
    "TR\n16419 0 0 0 0 \"\" \"\" " + kEmpty + "TR\n"
    "TR\n2 0 1 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 21 0 0 0 0 \"\"OB\nTR\n"
    "TR\n16399 1 0 0 0 \"GLOBALKILLED\" \"\" " + kEmpty + "TR\n"
    "TR\n2 0 0 0 0 \"\" \"\" OB\n255 0 4 0 0 0 0 0 0 0 0 0 \"\"OB\nTR\n"
    "TR\n16451 255 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 1 0 0 0 0 \"\"OB\nTR\n"
    "CO\nRS\n"
    "RE\n100"
    "AC\n30" + kEmpty + kEmpty + kEmpty + "2 0 0 0 0\"GLOBALKILLED\" \"\" AC\n"
    "AC\n7" + kEmpty + kEmpty + kEmpty + "3 100 200 0 0\"OGRE\" \"\" AC\n"
    "AC\n3OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"Guard1\"OB\nOB\n0 0 0 0 0 0 0 21 42 0 0 0 \"\"OB\n" + kEmpty +
    "0 0 0 0 0\"\" \"\" AC\n"
    "RE\n"
    "RE\n50"
    "AC\n36" + kEmpty + kEmpty + kEmpty + "0 0 0 0 0\"\" \"\" AC\n"
    "RE\n"
    "RS\nCR\n"
    "CR\nCO\nCO\nRS\nRS\nCR\n"
    "SC\n";

// The text is normalized and not a copy of kSource: source comments are gone, spaces after commas
// too, triggers are indented by four, and a blank line follows each block. OGRE gets its own name
// as comment.
const char* const kEmitted =
    "IF\n"
    "    True()\n"
    "    !See(Player1)\n"
    "    Global(\"KILLED\",\"GLOBAL\",1)\n"
    "    See([ENEMY.0.DWARF])\n"
    "    Allegiance(Myself,ENEMY)\n"
    "THEN\n"
    "  RESPONSE #100\n"
    "    SetGlobal(\"KILLED\",\"GLOBAL\",2)\n"
    "    CreateCreature(\"OGRE\",[100.200],3)  // OGRE\n"
    "    ActionOverride(\"Guard1\",Attack(NearestEnemyOf(Player1)))\n"
    "  RESPONSE #50\n"
    "    Continue()\n"
    "END\n"
    "\n"
    "IF\n"
    "THEN\n"
    "END\n"
    "\n";

TEST(Scripts, BafCompilesToTheExpectedBcsBytes) {
  ScratchDir dir;
  write_script_game(dir.path);
  // The upper-case extension checks that the kind of file is recognized whatever its case; the
  // output keeps the spelling Guard but gets a lower-case .bcs.
  write_text(dir / "src" / "Guard.BAF", kSource);
  fs::create_directory(dir / "out");
  RunResult r = run_korvo(dir.path, {"--out", "out", "src/Guard.BAF"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(dir / "out" / "Guard.bcs")) << r.out;
  EXPECT_EQ(read_text(dir / "out" / "Guard.bcs"), kCompiled);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

TEST(Scripts, BcsDecompilesToTheExpectedBafLines) {
  ScratchDir dir;
  write_script_game(dir.path);
  write_text(dir / "in" / "guard.bcs", kCompiled);
  // The same bytes under the extension .BS must be taken for a compiled script as well. Without
  // --out both results land in the directory the program runs in, not beside the inputs in "in".
  write_text(dir / "in" / "Other.BS", kCompiled);
  RunResult r = run_korvo(dir.path, {"in/guard.bcs", "in/Other.BS"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(dir / "guard.baf")) << r.out;
  // The comparison by lines shows which line differs; the byte comparison after it also covers the
  // line ends and the end of the file, which a split into lines may not show.
  EXPECT_EQ(lines_of(read_text(dir / "guard.baf")), lines_of(kEmitted));
  EXPECT_EQ(read_text(dir / "guard.baf"), kEmitted);
  EXPECT_EQ(read_text(dir / "Other.baf"), kEmitted);
  // The creature OGRE does not exist: its name is the comment, and the miss
  // is not reported.
  EXPECT_EQ(r.out.find("ERROR locating resource"), std::string::npos) << r.out;
}

TEST(Scripts, WithoutAGameTablesComeOnlyFromSearchDirectories) {
  ScratchDir dir;
  write_text(dir / "a.baf", kSource);
  write_text(dir / "x.d",
             "BEGIN ~X~\nIF ~See(Player1)~ THEN BEGIN a SAY ~Hi~ IF ~~ THEN DO ~Continue()~ EXIT END\n");
  fs::create_directory(dir / "out");
  RunResult baf = run_korvo(dir.path, {"--nogame", "--out", "out", "a.baf"});
  EXPECT_NE(baf.out.find("[a.baf] PARSE ERROR at line 3 column 8-8\nNear Text: )\n\tno game loaded\n"),
            std::string::npos)
      << baf.out;
  EXPECT_EQ(baf.out.find("ERROR locating resource"), std::string::npos) << baf.out;
  EXPECT_FALSE(fs::exists(dir / "out" / "a.bcs"));

  // Inside a D file the checks only warn, and the file is still converted.
  RunResult d = run_korvo(dir.path, {"--nogame", "--traify", "x.d", "--dout", "out/x.d"});
  // The columns here count from zero and point at the tilde that opens the embedded text. In the
  // second line of x.d the tilde before See is at offset 3 and the one before Continue at offset
  // 54, so editing that line moves both numbers.
  EXPECT_NE(d.out.find("[trigger list near line 2, column 3 of x.d] PARSE WARNING"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("[action list near line 2, column 54 of x.d] PARSE WARNING"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("ERROR"), std::string::npos) << d.out;
  // Just the spoken text is replaced by a reference; the trigger and action texts pass through
  // unchanged although they could not be checked.
  EXPECT_EQ(read_text(dir / "out" / "x.d"), "BEGIN ~X~\nIF ~See(Player1)~ THEN BEGIN a SAY @0 IF ~~ THEN DO ~Continue()~ EXIT END\n");

  // Tables in a --search directory serve a run without a game.
  write_text(dir / "ids" / "TRIGGER.IDS", kTriggerIds);
  write_text(dir / "ids" / "ACTION.IDS", kActionIds);
  write_text(dir / "ids" / "OBJECT.IDS", kObjectIds);
  // This run repeats x.d with the tables reachable. The missing warnings show that See, Player1
  // and Continue were resolved through the "ids" directory alone, as --nogame is still given.
  RunResult searched = run_korvo(dir.path, {"--nogame", "--search", "ids", "--out", "out", "x.d"});
  EXPECT_EQ(searched.out.find("PARSE WARNING"), std::string::npos) << searched.out;
}

TEST(Scripts, EmittedBafCompilesBackToTheSameBytes) {
  ScratchDir dir;
  write_script_game(dir.path);
  write_text(dir / "a.baf", kSource);
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  ASSERT_EQ(run_korvo(dir.path, {"--out", "one", "a.baf"}).status, 0);
  // The steps depend on each other: a.baf becomes one/a.bcs, that becomes one/a.baf, that becomes
  // two/a.bcs, and that becomes two/a.baf. Each run must have succeeded before the next one has
  // its input, hence the assertions.
  ASSERT_EQ(run_korvo(dir.path, {"--out", "one", "one/a.bcs"}).status, 0);
  RunResult again = run_korvo(dir.path, {"--out", "two", "one/a.baf"});
  ASSERT_EQ(again.status, 0);
  RunResult emitted = run_korvo(dir.path, {"--out", "two", "two/a.bcs"});
  EXPECT_EQ(read_text(dir / "one" / "a.bcs"), read_text(dir / "two" / "a.bcs")) << again.out;
  // The original a.baf is left out of this comparison because its layout differs from emitted
  // text. Comparing the second emission with the first shows that emitted text is a fixed point.
  EXPECT_EQ(read_text(dir / "one" / "a.baf"), read_text(dir / "two" / "a.baf")) << emitted.out;
}

TEST(Scripts, EmitterChoosesNamesIndentsOrAndAddsComments) {
  ScratchDir dir;
  write_script_game(dir.path);
  // The eighth number is the first of the five identifiers, and 1 is Myself in OBJECT.IDS.
  const std::string myself = "OB\n0 0 0 0 0 0 0 1 0 0 0 0 \"\"OB\n";
  const std::string bcs =
      "SC\nCR\nCO\n"
      "TR\n16432 3 0 0 0 \"\" \"\" " + kEmpty + "TR\n"                         // OR(3)
      "TR\n16448 7 0 0 0 \"\" \"\" " + kEmpty + "TR\n"                         // no string: Alpha
      "TR\n16448 0 1 0 0 \"x\" \"\" " + kEmpty + "TR\n"                        // a string: Beta
      "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"guard1\"OB\nTR\n"  // a named object
      "TR\n16449 0 0 0 0 \"SPIDER\" \"\" " + kEmpty + "TR\n"                   // a missing creature
      "TR\n16413 0 0 0 0 \"SW1H01\" \"\" " + myself + "TR\n"
      "TR\n2 0 2 0 0 \"\" \"\" OB\n2 1 4 2 1 1 17 0 0 0 0 0 \"\"OB\nTR\n"      // flags 2: not negated
      "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 21 14 42 0 0 \"\"OB\nTR\n"
      "TR\n16451 77 0 0 0 \"\" \"\" " + myself + "TR\n"                    // a value EA.IDS lacks
      "CO\nRS\n"
      "RE\n80"
      "AC\n15" + kEmpty + myself + kEmpty + "0 0 0 0 0\"\" \"\" AC\n"
      "AC\n15" + kEmpty + myself + kEmpty + "3 0 0 0 0\"\" \"\" AC\n"
      "AC\n82" + kEmpty + kEmpty + kEmpty + "0 0 0 0 0\"SW1H01\" \"\" AC\n"
      "AC\n31" + kEmpty + myself + kEmpty + "0 0 0 0 0\"SPWI101\" \"\" AC\n"
      "AC\n3" + myself + "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"Guard 2\"OB\n" + kEmpty + "0 0 0 0 0\"\" \"\" AC\n"
      "RE\n"
      "RS\nCR\nSC\n";
  write_text(dir / "x.bcs", bcs);
  RunResult r = run_korvo(dir.path, {"x.bcs"});
  EXPECT_EQ(r.status, 0) << r.out;
  // OR(3) indents exactly the three triggers after it, so Dead, the fourth, is back at the normal
  // depth. The flag 1 gives Beta its "!", while the flag 2 further down gives none. A number
  // without a name, 77, is written as it is, and an object with nothing set is written [ANYONE],
  // the name of 0 in EA.IDS. The line break inside string 3 is dropped, as it would end the
  // comment early and leave Missile as script text. A first object that is set turns the action
  // into an ActionOverride.
  EXPECT_EQ(lines_of(read_text(dir / "x.baf")),
            lines_of("IF\n"
                     "    OR(3)\n"
                     "      Alpha(7)\n"
                     "      !Beta(\"x\")\n"
                     "      See(\"guard1\")  // ~Guard Captain~\n"
                     "    Dead(\"SPIDER\")  // SPIDER\n"
                     "    HasItem(\"SW1H01\",Myself)  // ~Sword~\n"
                     "    See([PC.HUMANOID.DWARF.FIGHTER.NORMAL.MALE.LAWFUL_GOOD])\n"
                     "    See(NearestEnemyOf(LastSeenBy(Player1)))\n"
                     "    Allegiance(Myself,77)\n"
                     "THEN\n"
                     "  RESPONSE #80\n"
                     "    DisplayString(Myself,0)  // ~Hello~\n"
                     "    DisplayString(Myself,3)  // ~MagicMissile~\n"
                     "    GiveItem(\"SW1H01\",[ANYONE])  // ~Sword~\n"
                     "    SpellRES(\"SPWI101\",Myself)  // ~MagicMissile~\n"
                     "    ActionOverride(Myself,Attack(\"Guard 2\"))\n"
                     "END\n"
                     "\n"));
  EXPECT_EQ(r.out.find("ERROR locating resource"), std::string::npos) << r.out;
}

TEST(Scripts, CompilerReportsCaseAndEmptyArgumentsButGoesOn) {
  ScratchDir dir;
  write_script_game(dir.path);
  // Three soft mistakes in one script: a trigger name in the wrong case, a compound with empty
  // parentheses and a table name in the wrong case. They are printed as parse errors, yet the exit
  // status stays 0 and the file is written.
  write_text(dir / "soft.baf", "IF\n  see(Player1)\n  See(LastSeenBy())\n  Allegiance(Myself,enemy)\nTHEN\nEND\n");
  RunResult r = run_korvo(dir.path, {"soft.baf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n[soft.baf] PARSE ERROR at line 2 "), std::string::npos) << r.out;
  // A trigger name's report ends its text with a line break of its own; an
  // argument's does not.
  EXPECT_NE(r.out.find("\n\t[see] should be [See] (note case)\n\n"), std::string::npos);
  std::size_t argument = r.out.find("\n\t[enemy] should be [ENEMY] (note case)\n");
  // Has to stop the test here if the text is missing, because the next line uses the position as
  // an index.
  ASSERT_NE(argument, std::string::npos);
  EXPECT_NE(r.out[argument + std::string("\n\t[enemy] should be [ENEMY] (note case)\n").size()], '\n');
  EXPECT_NE(r.out.find("\n\tPlease explicitly use (Myself) instead of ()\n"), std::string::npos);
  // The bytes are those of the corrected script: see counts as See (2), the empty parentheses as
  // Myself (1, then 14 for LastSeenBy), and enemy as ENEMY (255).
  EXPECT_EQ(read_text(dir / "soft.bcs"),
            "SC\nCR\nCO\n"
            "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 21 0 0 0 0 \"\"OB\nTR\n"
            "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 1 14 0 0 0 \"\"OB\nTR\n"
            "TR\n16451 255 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 1 0 0 0 0 \"\"OB\nTR\n"
            "CO\nRS\nRS\nCR\nSC\n");
}

TEST(Scripts, TranslationReferencesOfTranslationFilesBecomeStrrefs) {
  ScratchDir dir;
  write_script_game(dir.path);
  // One entry of each kind: a number taken as it is, a text the game already has, and a text it
  // lacks. The percent signs delimit the last one because it contains tildes itself.
  write_text(dir / "x.tra", "@1 = #2\n@-2 = ~Hello~\n@3 = %A new ~line~%\n");
  write_text(dir / "t.baf",
             "if True() then response #100\n"
             "  DisplayString(Myself,@1) DisplayString(Myself,@-2) DisplayString(Myself,@3)\nend\n");
  RunResult r = run_korvo(dir.path, {"--transin", "x.tra", "t.baf", "--tlkout", "out.tlk"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Spells out a DisplayString action for a string reference. Myself sits in the second object,
  // since the first is kept for the actor of an ActionOverride, and the reference is the first
  // integer.
  auto display = [](int strref) {
    return "AC\n15OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\nOB\n0 0 0 0 0 0 0 1 0 0 0 0 \"\"OB\n" + kEmpty +
           std::to_string(strref) + " 0 0 0 0\"\" \"\" AC\n";
  };
  // An existing text is found again; a new one is appended to the table.
  EXPECT_EQ(read_text(dir / "t.bcs"),
            "SC\nCR\nCO\nTR\n16419 0 0 0 0 \"\" \"\" " + kEmpty + "TR\nCO\nRS\nRE\n100" + display(2) +
                display(0) + display(4) + "RE\nRS\nCR\nSC\n");
  // The table is compared whole: the four old entries must be unchanged and the new one must be
  // last, at number 4, which is the number compiled into the third action.
  EXPECT_EQ(read_text(dir / "out.tlk"),
            ts::make_tlk({tlk("Hello"), tlk("Guard Captain"), tlk("Sword"), tlk("Magic\r\nMissile"),
                          tlk("A new ~line~")}));

  // Without translations the script fails at the reference.
  r = run_korvo(dir.path, {"t.baf"});
  EXPECT_NE(r.out.find("ERROR: No translation provided for @1\n"), std::string::npos) << r.out;
}

TEST(Scripts, CompoundObjectsKeepTheirInnermostName) {
  // A compound stores its inner part first; the innermost name starts the
  // chain of identifiers, Myself included, so the script decompiles to the
  // text it came from.
  ScratchDir dir;
  write_script_game(dir.path);
  write_text(dir / "c.baf",
             "IF\n  See(LastSeenBy(Myself))\n  See(NearestEnemyOf(Player2))\n"
             "  See(NearestEnemyOf(LastSeenBy(Player1)))\nTHEN\nEND\n");
  RunResult r = run_korvo(dir.path, {"c.baf", "c.bcs"});
  EXPECT_EQ(r.status, 0) << r.out;
  // For NearestEnemyOf(LastSeenBy(Player1)) the identifiers are 21, 14 and 42, the reverse of the
  // order in which the names are read.
  EXPECT_EQ(read_text(dir / "c.bcs"),
            "SC\nCR\nCO\n"
            "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 1 14 0 0 0 \"\"OB\nTR\n"
            "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 22 42 0 0 0 \"\"OB\nTR\n"
            "TR\n2 0 0 0 0 \"\" \"\" OB\n0 0 0 0 0 0 0 21 14 42 0 0 \"\"OB\nTR\n"
            "CO\nRS\nRS\nCR\nSC\n");
  EXPECT_EQ(read_text(dir / "c.baf"),
            "IF\n    See(LastSeenBy(Myself))\n    See(NearestEnemyOf(Player2))\n"
            "    See(NearestEnemyOf(LastSeenBy(Player1)))\nTHEN\nEND\n\n");
}

TEST(Scripts, BadBafIsReportedWithItsPositionAndWritesNothing) {
  // The positions in the cases are exact. In "  See(Player1 Player2)" the second name covers
  // columns 15 to 21. After a tab See starts at column 8, so the same name, twelve further on,
  // starts at 20. A line break inside a string starts the columns anew: "y" in the third line of
  // that case is at 14 to 16. The last cases pass the limits of an object: seven specifiers in
  // brackets and five identifiers in a chain.
  struct Case {
    const char* what;
    std::string source;
    std::string report;   // from the description to the line
    std::string message;  // the last line of the report
  } cases[] = {
      {"syntax error on line 3", "IF\n  True()\n  See(Player1 Player2)\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line 3 column 15-21\nNear Text: Player2\n\t", ""},
      {"a tab before the error", "IF\n\tSee(Player1 Player2)\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line 2 column 20-26\nNear Text: Player2\n\t", ""},
      {"a string over two lines before the error", "IF\n  Dead(\"a\nb\") Dead(\"x\" \"y\")\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line 3 column 14-16\n", ""},
      {"unknown character", "IF\n  True()\nTHEN\n  RESPONSE #100\n    Continue() $\nEND\n",
       "[bad.baf] LEXER ERROR at line 5 column ", ""},
      {"unterminated comment", "IF\n  True()\nTHEN /* a /* b */\nEND\n", "[bad.baf] LEXER ERROR at line ",
       "unterminated comment"},
      {"unknown trigger", "IF\n  True()\n  Foo(Player1)\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "[Foo] not found in TRIGGER.IDS"},
      {"unknown action", "IF\nTHEN\n  RESPONSE #1\n    Bar()\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "[Bar] not found in ACTION.IDS"},
      {"too many arguments", "IF\n  Alpha(1,2)\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "Too many arguments to [Alpha]"},
      {"not enough arguments", "IF\n  Global(\"A\",\"GLOBAL\")\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "Not enough arguments to [Global]"},
      {"integer for an object", "IF\n  See(7)\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "Type mismatch in \"Object\" argument of [See].\n\tExpecting type \"object\""},
      {"name for a plain integer", "IF\n  Alpha(Player1)\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "Type mismatch in \"Count\" argument of [Alpha].\n\tExpecting type \"integer\""},
      {"string for an integer", "IF\nTHEN\n  RESPONSE #1\n    DisplayString(Myself,\"x\")\nEND\n",
       "[bad.baf] PARSE ERROR at line ",
       "Type mismatch in \"StrRef\" argument of [DisplayString].\n\tExpecting type \"integer\""},
      {"name missing from the argument's table", "IF\n  Allegiance(Myself,FRIEND)\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line ", "[Allegiance] argument [FRIEND] not found in [EA.IDS]"},
      {"unknown specifier", "IF\n  See([PC.GOBLIN])\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "unknown object specifier [GOBLIN]: "},
      {"an eighth specifier as a number", "IF\n  See([0.0.0.0.0.0.0.0])\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line ", "assign to unknown bracket position"},
      {"an eighth specifier as a name", "IF\n  See([PC.0.0.0.0.0.0.PC])\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line ", "Don't know what to do with the "},
      {"six identifiers", "IF\n  See(LastSeenBy(LastSeenBy(LastSeenBy(LastSeenBy(LastSeenBy(Player2))))))\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line ", "assign to unknown compound position"},
      {"integer inside a compound", "IF\n  See(LastSeenBy(3))\nTHEN\nEND\n", "[bad.baf] PARSE ERROR at line ",
       "expecting compound object specifier or [bracket.object.specifier], got integer 3"},
      {"string inside a compound", "IF\n  See(LastSeenBy(\"x\"))\nTHEN\nEND\n",
       "[bad.baf] PARSE ERROR at line ",
       "expecting compound object specifier or [bracket.object.specifier], got string \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that no output of an earlier one can be mistaken for
    // output of this one.
    ScratchDir dir;
    write_script_game(dir.path);
    write_text(dir / "bad.baf", c.source);
    // A valid script behind the bad one; it would compile if the run went on.
    write_text(dir / "later.baf", "IF True() THEN END\n");
    RunResult r = run_korvo(dir.path, {"bad.baf", "later.baf"});
    EXPECT_EQ(r.status, 3);
    // The line break in front makes the report start a line of its own instead of matching inside
    // another message.
    std::size_t report = r.out.find("\n" + c.report);
    ASSERT_NE(report, std::string::npos) << r.out;
    // Syntax and lexer cases leave the message empty where its wording is not pinned down; for
    // these the position alone is checked.
    if (!c.message.empty()) {
      std::size_t message = r.out.find("\n\t" + c.message, report);
      EXPECT_NE(message, std::string::npos) << r.out;
      // If the closing line were missing, find would return npos, the largest value, and this
      // comparison would still hold. The check below for the same line is therefore needed as
      // well.
      EXPECT_LT(message, r.out.find("ERROR: parsing [bad.baf]: "));
    }
    EXPECT_NE(r.out.find("ERROR: parsing [bad.baf]: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: problem loading [bad.baf]: "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "bad.bcs"));
    EXPECT_FALSE(fs::exists(dir / "later.bcs"));  // the failure ends the run
  }
}

TEST(Scripts, BadBcsIsReported) {
  struct Case {
    const char* what;
    std::string text;
    std::string report;
  } cases[] = {
      {"lower-case marker", "SC\nCR\nCO\nCO\nRS\nRS\nCR\nsc\n",
       "\n[bad.bcs] LEXER ERROR at line 8 column 1-2\nNear Text: sc\n\tinvalid keyword [sc]\n"},
      {"unknown character", "SC\n$\nSC\n", "\n[bad.bcs] LEXER ERROR at line 2 "},
      {"marker missing", "SC\nCR\nCO\nRS\nRS\nCR\nSC\n", "\n[bad.bcs] PARSE ERROR at line 4 "},
      {"string over two lines, then an error",
       "SC\nCR\nCO\nTR\n2 0 0 0 0 \"a\nb\" \"\" " + kEmpty + "XX\n",
       "\n[bad.bcs] LEXER ERROR at line 8 column 1-2\nNear Text: XX\n\tinvalid keyword [XX]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_script_game(dir.path);
    write_text(dir / "bad.bcs", c.text);
    RunResult r = run_korvo(dir.path, {"bad.bcs"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: parsing [bad.bcs]: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: problem loading [bad.bcs]: "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "bad.baf"));
  }
}

TEST(Scripts, ShortFormsOfBcsTakeTheirDefaults) {
  ScratchDir dir;
  write_script_game(dir.path);
  // A trigger without its bracketed part, an action without strings: the
  // action's strings are the names of its second and third objects.
  write_text(dir / "short.bcs",
             "SC\nCR\nCO\n"
             "TR\n2 0 OB\n0 0 0 0 0 0 0 21 0 0 0 0 \"\"OB\nTR\n"
             "CO\nRS\nRE\n100"
             "AC\n82" + kEmpty + "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"Bob\"OB\n" + kEmpty + "0 0 0 0 0 AC\n"
             "RE\nRS\nCR\nSC\n");
  RunResult r = run_korvo(dir.path, {"short.bcs"});
  EXPECT_EQ(r.status, 0) << r.out;
  // GiveItem's string and its target both come from the second object's name, so Bob appears
  // twice. No item is called Bob, hence the bare name as the comment.
  EXPECT_EQ(read_text(dir / "short.baf"),
            "IF\n    See(Player1)\nTHEN\n  RESPONSE #100\n    GiveItem(\"Bob\",\"Bob\")  // Bob\nEND\n\n");
}

TEST(Scripts, EmptyScriptsBothWays) {
  ScratchDir dir;
  write_script_game(dir.path);
  write_text(dir / "none.baf", "// nothing here\n/* nor /* here */ */\n");
  write_text(dir / "blank.bcs", "  \n// only a comment\n");
  RunResult r = run_korvo(dir.path, {"none.baf", "blank.bcs"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "none.bcs"), "SC\nSC\n");
  EXPECT_EQ(read_text(dir / "blank.baf"), "");
}

TEST(Scripts, NumberMissingFromTheTablesFailsTheEmission) {
  ScratchDir dir;
  write_script_game(dir.path);
  // The bytes are well formed and 999 is missing from TRIGGER.IDS, so reading succeeds and the
  // failure comes from looking up the name.
  write_text(dir / "odd.bcs", "SC\nCR\nCO\nTR\n999 0 0 0 0 \"\" \"\" " + kEmpty + "TR\nCO\nRS\nRS\nCR\nSC\n");
  RunResult r = run_korvo(dir.path, {"odd.bcs"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("ERROR: problem loading [odd.bcs]: "), std::string::npos) << r.out;
}

// Blocks are emitted as they are read, yet the messages come as after a
// reading in one go: the reading's first, the emission's after, and none of
// the emission's when the reading fails further on.
TEST(Scripts, DecompileMessagesFollowTheReading) {
  // A well-formed block whose trigger has no name, so it fails in emission and not in reading. It
  // lacks the SC markers because the cases join blocks in different orders.
  const std::string odd = "CR\nCO\nTR\n999 0 0 0 0 \"\" \"\" " + kEmpty + "TR\nCO\nRS\nRS\nCR\n";
  const std::string good = "CR\nCO\nTR\n2 0 0 0 0 \"\" \"\" " + kEmpty + "TR\nCO\nRS\nRS\nCR\n";
  // The first block can fail to emit while later text is still unread. In the third case the
  // reading then fails at XX, and the lookup's message about 999 must be dropped in favour of the
  // reading's.
  struct Case {
    const char* what;
    std::string text;
    bool no_out_dir;  // --out names a file, which cannot be a directory
    std::vector<std::string> in_order;  // lines expected in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"good", "SC\n" + good + "SC\n", false, {"[s.bcs] parsed", "[TRIGGER.IDS] parsed"}, {"ERROR"}},
      {"emission fails", "SC\n" + odd + good + "SC\n", false,
       {"[s.bcs] parsed", "[TRIGGER.IDS] parsed", "ERROR: problem loading [s.bcs]: 999 not found in TRIGGER.IDS"},
       {}},
      {"emission fails, then the reading", "SC\n" + odd + good + "XX\n", false,
       {"[s.bcs] LEXER ERROR at line ", "ERROR: parsing [s.bcs]: ", "ERROR: problem loading [s.bcs]: "},
       {"[s.bcs] parsed", "[TRIGGER.IDS] parsed", "999"}},
      {"output cannot be opened", "SC\n" + good + "SC\n", true,
       {"[s.bcs] parsed", "ERROR: problem loading [s.bcs]: "},
       {"[TRIGGER.IDS] parsed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_script_game(dir.path);
    write_text(dir / "s.bcs", c.text);
    // Puts a plain file where --out expects a directory, so that opening the output fails after
    // the script has been read.
    if (c.no_out_dir) write_text(dir / "missing", "a file");
    RunResult r = c.no_out_dir ? run_korvo(dir.path, {"s.bcs", "--out", "missing"})
                               : run_korvo(dir.path, {"s.bcs"});
    std::size_t at = 0;
    for (const std::string& line : c.in_order) {
      std::size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << r.out;
      // Each search starts behind the previous match, which is what checks the order. After a miss
      // the position stays, so the remaining lines are still searched for from the last match.
      if (found != std::string::npos) at = found + line.size();
    }
    for (const std::string& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The case is picked by its label: a script is expected for "good" alone, and renaming that
    // label changes the expectation. In the other cases no half-written file may remain, even
    // though blocks are emitted while reading goes on.
    EXPECT_EQ(fs::exists(dir / "s.baf"), std::string(c.what) == "good") << r.out;
  }
}

TEST(Scripts, BadIdsTablesStopTheScript) {
  // An empty report reduces the search below to a plain line break, so the case without a line
  // feed is judged by the exit status, the loading error and the missing output.
  struct Case {
    const char* what;
    std::string ids;
    std::string report;
  } cases[] = {
      {"unknown argument type", "IDS V1.0\n0x0002 See(X:Object*)\n", "[TRIGGER] PARSE ERROR at line 2 "},
      {"unterminated comment", "IDS V1.0\n0x0002 See(O:Object*)\n/* open\n", "[TRIGGER] LEXER ERROR at line "},
      {"invalid character", "IDS V1.0\n0x0002 See(O:Object*) $\n", "[TRIGGER] LEXER ERROR at line 2 "},
      {"no line feed at all", "0x0002 See(O:Object*)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_script_game(dir.path);
    // Must come after write_script_game, whose good TRIGGER.IDS it replaces.
    write_text(dir / "override" / "TRIGGER.IDS", c.ids);
    write_text(dir / "a.baf", "IF\n  See(Player1)\nTHEN\nEND\n");
    RunResult r = run_korvo(dir.path, {"a.baf"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("\n" + c.report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: problem loading [a.baf]: "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "a.bcs"));
  }
}

TEST(Scripts, IdsNamesOfSeveralWordsAndSharedValues) {
  ScratchDir dir;
  write_script_game(dir.path);
  // Header line skipped; a name of two words is one name; of two entries
  // with one value the later names the number, both compile.
  write_text(dir / "override" / "TRIGGER.IDS",
             "4\n0x0002 See(O:Object*)\n0x0003 Two Words(I:Value*Boolean)\n0x0004 FOO()\n0x0004 BAR()\n"
             "// a comment\n/* a /* nested */ one */\n");
  // The table is reached through the "Boolean" at the end of the Value argument. 0xFFFFFFFF does
  // not fit a positive 32-bit integer: MINUS compiles to -1, and -1 must find the name MINUS again
  // on the way back.
  write_text(dir / "override" / "BOOLEAN.IDS", "IDS\n0 FALSE\n1 TRUE\n0xFFFFFFFF MINUS\n");
  // "Two Words" in the table is written as TwoWords in a script. FOO and BAR both compile to 4.
  write_text(dir / "a.baf", "IF\n  TwoWords(TRUE)\n  TwoWords(MINUS)\n  FOO()\n  BAR()\nTHEN\nEND\n");
  RunResult r = run_korvo(dir.path, {"a.baf", "a.bcs"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "a.bcs"),
            "SC\nCR\nCO\n"
            "TR\n3 1 0 0 0 \"\" \"\" " + kEmpty + "TR\n"
            "TR\n3 -1 0 0 0 \"\" \"\" " + kEmpty + "TR\n"
            "TR\n4 0 0 0 0 \"\" \"\" " + kEmpty + "TR\n"
            "TR\n4 0 0 0 0 \"\" \"\" " + kEmpty + "TR\n"
            "CO\nRS\nRS\nCR\nSC\n");
  // FOO comes back as BAR, so a round trip keeps the bytes but not the spelling where names share
  // a number.
  EXPECT_EQ(read_text(dir / "a.baf"),
            "IF\n    TwoWords(TRUE)\n    TwoWords(MINUS)\n    BAR()\n    BAR()\nTHEN\nEND\n\n");
}

TEST(Scripts, DeeplyNestedInputEndsCleanly) {
  ScratchDir dir;
  write_script_game(dir.path);
  // Deep enough that handling each level with a nested call could exhaust the stack. The comment
  // nests 200000 levels and closes them all, so it must simply be skipped; the object has far more
  // identifiers than the five a script can store, so it must be refused.
  const int depth = 200000;
  std::string comment;
  for (int i = 0; i < depth; ++i) comment += "/*";
  for (int i = 0; i < depth; ++i) comment += "*/";
  std::string object;
  for (int i = 0; i < depth; ++i) object += "LastSeenBy(";
  object += "Player1" + std::string(depth, ')');
  write_text(dir / "comment.baf", comment + "\nIF True() THEN END\n");
  write_text(dir / "object.baf", "IF See(" + object + ") THEN END\n");
  write_text(dir / "deep.bcs", comment + "\nSC\nCR\nCO\nCO\nRS\nRS\nCR\nSC\n");
  RunResult r = run_korvo(dir.path, {"comment.baf", "deep.bcs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "comment.bcs"),
            "SC\nCR\nCO\nTR\n16419 0 0 0 0 \"\" \"\" " + kEmpty + "TR\nCO\nRS\nRS\nCR\nSC\n")
      << r.out.substr(0, 2000);
  EXPECT_EQ(read_text(dir / "deep.baf"), "IF\nTHEN\nEND\n\n");
  RunResult deep = run_korvo(dir.path, {"object.baf"});
  // Status 3 is the one the other failing scripts give, so this tells an ordinary reported failure
  // from a crash.
  EXPECT_EQ(deep.status, 3);
  EXPECT_NE(deep.out.find("ERROR: problem loading [object.baf]: "), std::string::npos) << deep.out.substr(0, 2000);
  EXPECT_FALSE(fs::exists(dir / "object.bcs"));
}

// Many scripts are worked on across the cores: the files, the console and
// the log (up to its timings) are those of a run on one thread, messages in
// the order of the files, down to a failure that ends the phase at its file
// and leaves no output for the files after it.
TEST(Scripts, ManyScriptsGiveTheSameFilesAndMessagesOnAnyNumberOfThreads) {
  ScratchDir dir;
  write_script_game(dir.path);
  std::vector<std::string> bafs, bcss;
  for (int i = 0; i < 48; ++i) {
    std::string source = kSource;
    // Every fifth script spells a name in another case, which is reported.
    if (i % 5 == 0) source.replace(source.find("Continue()"), 10, "continue()");
    // Gives each script a creature name of its own, so that a result written under another
    // script's name would be noticed. The replacement needs OGRE to be present in kSource; if it
    // were not, replace would throw.
    source.replace(source.find("OGRE"), 4, "OG" + std::to_string(i));
    const std::string name = "s" + std::to_string(i);
    write_text(dir / (name + ".baf"), source);
    bafs.push_back(name + ".baf");
    bcss.push_back("one/" + name + ".bcs");
  }
  // Runs one batch and returns the console text joined with the comparable part of the log. The
  // log is written beside the output directory, not in it, so same_files does not count it.
  auto run_with = [&](const std::string& threads, const std::string& out, const std::vector<std::string>& files) {
    fs::create_directories(dir / out);
    std::vector<std::string> args = {"--out", out, "--log", out + ".log"};
    args.insert(args.end(), files.begin(), files.end());
    RunOptions options;
    options.env["KORVO_THREADS"] = threads;
    RunResult r = run_korvo(dir.path, args, options);
    // The expected status depends on the directory's name: rfind with position 0 tests whether it
    // begins with "bad". A new run that should fail needs such a name.
    EXPECT_EQ(r.status, out.rfind("bad", 0) == 0 ? 3 : 0);  // a script that fails ends the run
    // The log from the line after its header (which names the output) to its timings.
    std::string log = read_text(dir / (out + ".log"));
    log = log.substr(0, log.find("Korvo Timings"));
    // If the marker line is missing from the log, substr throws, so an empty or changed log cannot
    // pass as equal.
    return r.out + log.substr(log.find("\n[./chitin.key]"));
  };
  // Compares each file of the first directory with its namesake in the second. The loop alone
  // would miss files that exist just in the second, so the counts are compared too.
  auto same_files = [&](const std::string& a, const std::string& b) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir / a)) {
      ++count;
      EXPECT_EQ(read_text(entry.path()), read_text(dir / b / entry.path().filename())) << entry.path();
    }
    EXPECT_EQ(count, static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / b), fs::directory_iterator())));
    return count;
  };

  const std::string one = run_with("1", "one", bafs);
  EXPECT_NE(one.find("(note case)"), std::string::npos);
  EXPECT_EQ(run_with("8", "two", bafs), one);
  EXPECT_EQ(same_files("one", "two"), 48u);
  // The two runs write to different directories, so it does not matter which argument is evaluated
  // first.
  EXPECT_EQ(run_with("1", "baf1", bcss), run_with("8", "baf8", bcss));
  EXPECT_EQ(same_files("baf1", "baf8"), 48u);

  // Replaces a script in the middle of the batch with one that has an unknown trigger. Files s0 to
  // s29 come before it, hence the 30 outputs expected, even with eight threads that may already
  // have worked on later ones.
  write_text(dir / "s30.baf", "IF\n  True()\n  Foo(Player1)\nTHEN\nEND\n");
  const std::string failed = run_with("1", "bad1", bafs);
  EXPECT_NE(failed.find("ERROR: problem loading [s30.baf]"), std::string::npos);
  EXPECT_EQ(run_with("8", "bad8", bafs), failed);
  EXPECT_EQ(same_files("bad1", "bad8"), 30u);
}

// The name comments a batch of scripts looks up are kept from one script to
// the next: each decompiled script is still the one it gives on its own, a
// name in another case, the same name as a creature and as an item, a name
// that is no resource and a creature inside an archive (opened on the
// calling thread) included, on one thread and on eight.
TEST(Scripts, NameCommentsInABatchAreThoseOfEachScriptAlone) {
  ScratchDir dir;
  write_script_game(dir.path, {{"OGRE", "CRE", ts::make_cre(0, 1)}});
  // The three scripts use the same names in different ways: OGRE in three spellings, SW1H01 once
  // as a creature and twice as an item. A name remembered without its kind, or found in one
  // spelling only, would change the comment of a later script.
  const std::string sources[] = {
      "IF\n  True()\nTHEN\n  RESPONSE #100\n    CreateCreature(\"ogre\",[1.2],3)\n"
      "    GiveItem(\"SW1H01\",Player1)\nEND\n",
      "IF\n  Dead(\"Guard1\")\nTHEN\n  RESPONSE #100\n    CreateCreature(\"OGRE\",[1.2],3)\n"
      "    CreateCreature(\"SW1H01\",[1.2],3)\nEND\n",
      "IF\n  Dead(\"guard1\")\n  HasItem(\"sw1h01\",Myself)\nTHEN\n  RESPONSE #100\n"
      "    CreateCreature(\"Nobody\",[1.2],3)\n    CreateCreature(\"Ogre\",[1.2],3)\nEND\n",
  };
  fs::create_directories(dir / "bcs");
  std::vector<std::string> bafs, bcss;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "s" + std::to_string(i);
    write_text(dir / (name + ".baf"), sources[i % 3]);
    bafs.push_back(name + ".baf");
    bcss.push_back("bcs/" + name + ".bcs");
  }
  std::vector<std::string> compile = {"--out", "bcs"};
  compile.insert(compile.end(), bafs.begin(), bafs.end());
  ASSERT_EQ(run_korvo(dir.path, compile).status, 0);
  std::string alone[3];
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(dir / "alone");
    ASSERT_EQ(run_korvo(dir.path, {"--out", "alone", bcss[i]}).status, 0);
    alone[i] = read_text(dir / "alone" / ("s" + std::to_string(i) + ".baf"));
  }
  EXPECT_NE(alone[0].find("CreateCreature(\"ogre\",[1.2],3)  // ~Guard Captain~"), std::string::npos) << alone[0];
  EXPECT_NE(alone[0].find("GiveItem(\"SW1H01\",Player1)  // ~Sword~"), std::string::npos) << alone[0];
  // An item SW1H01 exists, but CreateCreature wants a creature, so the comment must be the bare
  // name and not ~Sword~.
  EXPECT_NE(alone[1].find("CreateCreature(\"SW1H01\",[1.2],3)  // SW1H01"), std::string::npos) << alone[1];
  EXPECT_NE(alone[2].find("CreateCreature(\"Nobody\",[1.2],3)  // Nobody"), std::string::npos) << alone[2];
  for (const std::string threads : {"1", "8"}) {
    const std::string out = "batch" + threads;
    fs::create_directories(dir / out);
    std::vector<std::string> args = {"--out", out};
    args.insert(args.end(), bcss.begin(), bcss.end());
    RunOptions options;
    options.env["KORVO_THREADS"] = threads;
    ASSERT_EQ(run_korvo(dir.path, args, options).status, 0);
    // Script i was made from source i % 3, so s0, s3, s6 and so on must all equal the first text;
    // most of them run after the names have already been looked up.
    for (int i = 0; i < 24; ++i)
      EXPECT_EQ(read_text(dir / out / ("s" + std::to_string(i) + ".baf")), alone[i % 3]) << threads << " " << i;
  }
}

}  // namespace
}  // namespace korvo::e2e
