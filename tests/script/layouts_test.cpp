// Tests of the script layouts of the other games: BCS objects with a
// rectangle, IWD2's extra specifiers and PST's faction, team and trigger
// point read in any run and written in the run's layout, and BAF text for
// them compiled and decompiled to the same bytes.

#include <gtest/gtest.h>

#include "script/baf_emitter.h"
#include "script/bcs.h"
#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::ScriptTest;

// One trigger See(object) in a block with an empty response; PST triggers
// hold a point before their strings.
std::string script_with(const std::string& object, const std::string& point = "") {
  return "SC\nCR\nCO\nTR\n16412 0 0 0 0 " + point + "\"\" \"\" " + object + "TR\nCO\nRS\nRE\n100RE\nRS\nCR\nSC\n";
}

class BcsLayouts : public ScriptTest {
 protected:
  void use(resources::GameVariant variant) { game.variant = variant; }
};

TEST_F(BcsLayouts, EveryLayoutIsReadAndWrittenBackInItsOwnGame) {
  struct Case {
    const char* what;
    resources::GameVariant variant;
    std::string point;
    std::string object;
    BcsObject expected;
  };
  BcsObject iwd_rect;
  iwd_rect.rect = {10, 20, 300, 400};
  iwd_rect.name = "Bob";
  BcsObject iwd2;
  iwd2.identifier1 = 1;
  iwd2.subrace = 3;
  iwd2.avclass = 7;
  iwd2.classmask = 16;
  BcsObject pst;
  pst.faction = 3;
  pst.team = 5;
  pst.general = 1;
  pst.identifier1 = 21;
  BcsObject bg;
  bg.ea = 2;
  bg.identifier1 = 21;
  BcsObject ea_only;
  ea_only.ea = 2;
  const std::vector<Case> cases = {
      {"bg2", resources::GameVariant::bg2, "", "OB\n2 0 0 0 0 0 0 21 0 0 0 0 \"\"OB\n", bg},
      {"iwd, no rectangle", resources::GameVariant::iwd, "", "OB\n2 0 0 0 0 0 0 0 0 0 0 0 [-1.-1.-1.-1] \"\"OB\n",
       ea_only},
      {"iwd, a rectangle", resources::GameVariant::iwd, "",
       "OB\n0 0 0 0 0 0 0 0 0 0 0 0 [10.20.300.400] \"Bob\"OB\n", iwd_rect},
      {"iwd2", resources::GameVariant::iwd2, "", "OB\n0 0 0 0 0 0 0 3 1 0 0 0 0 [-1.-1.-1.-1] \"\" 7 16 OB\n", iwd2},
      {"pst", resources::GameVariant::pst, "[0,0] ",
       "OB\n0 3 5 1 0 0 0 0 0 21 0 0 0 0 [-1.-1.-1.-1] \"\"OB\n", pst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(c.variant);
    const std::string text = script_with(c.object, c.point);
    BcsScript read = parse_bcs(text, "X.BCS");
    ASSERT_EQ(read.blocks.size(), 1u);
    EXPECT_EQ(read.blocks[0].triggers[0].object, c.expected);
    EXPECT_EQ(bcs_text(read), text);
    // The token-by-token reading agrees with the layout-aware fast paths.
    BcsScript blocks;
    base::ContextGuard guard("X.BCS");
    parse_bcs_blocks(text, [&](const BcsBlock& b) { blocks.blocks.push_back(b); });
    EXPECT_EQ(blocks, read);
  }
}

TEST_F(BcsLayouts, PstTriggerPointAndObjectsWithoutTheirRectangle) {
  use(resources::GameVariant::pst);
  const std::string text =
      script_with("OB\n0 0 0 0 0 0 0 0 0 0 0 0 0 0 [-1.-1.-1.-1] \"\"OB\n", "[100,-200] ");
  BcsScript read = parse_bcs(text, "P.BCS");
  EXPECT_EQ(read.blocks[0].triggers[0].point, (BcsPoint{100, -200}));
  EXPECT_EQ(bcs_text(read), text);

  // IWD accepts an object without its rectangle; written back, it has one.
  use(resources::GameVariant::iwd);
  BcsScript bare = parse_bcs(script_with("OB\n2 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n"), "I.BCS");
  EXPECT_EQ(bcs_text(bare), script_with("OB\n2 0 0 0 0 0 0 0 0 0 0 0 [-1.-1.-1.-1] \"\"OB\n"));
}

// A script of another game is read as what it is; written in the run's
// layout, what that layout cannot hold is named once.
TEST_F(BcsLayouts, FieldsTheRunCannotKeepAreNamedOnce) {
  use(resources::GameVariant::bg2);
  const std::string object = "OB\n0 3 5 1 0 0 0 0 0 21 0 0 0 0 [1.2.3.4] \"\"OB\n";
  const std::string pst_script = script_with(object, "[7,8] ");
  std::string two_blocks = pst_script.substr(0, pst_script.size() - 3);  // without the closing SC
  two_blocks += two_blocks.substr(3) + "SC\n";
  BcsScript read;
  const std::string out = testing::stdout_of([&] { read = parse_bcs(two_blocks, "PST.BCS"); });
  EXPECT_EQ(out,
            "WARNING: [PST.BCS] was written for another game: scripts of the bg layout cannot keep its "
            "rectangle, FACTION, TEAM, trigger point\n");
  EXPECT_EQ(read.blocks.size(), 2u);
  EXPECT_EQ(read.blocks[0].triggers[0].object.team, 5);
  EXPECT_EQ(bcs_text(read), "SC\nCR\nCO\nTR\n16412 0 0 0 0 \"\" \"\" OB\n0 1 0 0 0 0 0 21 0 0 0 0 \"\"OB\nTR\nCO\nRS\nRE\n100RE\nRS\nCR\n"
                                "CR\nCO\nTR\n16412 0 0 0 0 \"\" \"\" OB\n0 1 0 0 0 0 0 21 0 0 0 0 \"\"OB\nTR\nCO\nRS\nRE\n100RE\nRS\nCR\nSC\n");
  // A script of the run's own layout is read without a word.
  EXPECT_EQ(testing::stdout_of([&] { parse_bcs(script_with("OB\n2 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n"), "BG.BCS"); }),
            "");
}

// Malformed objects fail where the twelve-number form always failed.
TEST_F(BcsLayouts, ObjectsOfNoLayoutFailAsBefore) {
  for (const char* object : {"OB\n0 0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n", "OB\n0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n",
                             "OB\n0 0 0 0 0 0 0 0 0 0 0 0 [1.2.3] \"\"OB\n",
                             "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\" 5 OB\n"}) {
    SCOPED_TRACE(object);
    testing::stdout_of([&] { EXPECT_THROW(parse_bcs(script_with(object), "BAD.BCS"), base::Failure); });
  }
  // A comma outside a trigger point is still an invalid character.
  testing::stdout_of([&] {
    EXPECT_THROW(parse_bcs(script_with("OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n", "[1.2] "), "BAD.BCS"),
                 base::Failure);
  });
}

// BAF text of each game: compiled, written, read and decompiled back to the
// same text, and compiled again to the same bytes.
TEST_F(BcsLayouts, BafOfEveryGameRoundTrips) {
  add_override("TRIGGER.IDS",
               "IDS V1.0\n0x401C See(O:Object*)\n0x4075 PCCanSeePoint(P:Point*)\n"
               "0x40E3 NearLocation(O:Object*,I:PointX*,I:PointY*,I:Range*)\n");
  add_override("ACTION.IDS", "IDS V1.0\n0 NoAction()\n");
  add_override("FACTION.IDS", "IDS V1.0\n16 DOOMGUARD\n");
  add_override("TEAM.IDS", "IDS V1.0\n25 VARGOUILLES\n");
  add_override("SUBRACE.IDS", "IDS V1.0\n0x20001 ELF_DROW\n");
  add_override("CLASSMSK.IDS", "IDS V1.0\n0x1 BARBARIAN\n");
  add_override("ALIGNMNT.IDS", "IDS V1.0\n0x11 LAWFUL_GOOD\n");
  struct Case {
    resources::GameVariant variant;
    std::string trigger;
    std::string bcs_part;
  };
  const std::vector<Case> cases = {
      {resources::GameVariant::iwd, "See([PC][10.20.300.400])", "OB\n2 0 0 0 0 0 0 0 0 0 0 0 [10.20.300.400] \"\"OB\n"},
      {resources::GameVariant::iwd, "See([PC][-5.0.7.9])", "[-5.0.7.9] \"\"OB\n"},
      {resources::GameVariant::pst, "See([PC.DOOMGUARD.VARGOUILLES])", "OB\n2 16 25 0 0 0 0 0 0 0 0 0 0 0 [-1.-1.-1.-1] \"\"OB\n"},
      {resources::GameVariant::pst, "PCCanSeePoint([100.200])", "16501 0 0 0 0 [100,200] \"\" \"\" "},
      {resources::GameVariant::iwd2, "See([PC.0.ELF.ELF_DROW.0.0.0.LAWFUL_GOOD.4.BARBARIAN])",
       "OB\n2 0 2 0 0 0 17 1 0 0 0 0 0 [-1.-1.-1.-1] \"\" 4 1 OB\n"},
      {resources::GameVariant::ee, "NearLocation(Player1,100,200,30)", "16611 100 0 200 30 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    use(c.variant);
    reset_ids_cache();
    const std::string baf = "IF\n    " + c.trigger + "\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n\n";
    const std::string bcs = bcs_text(compile_baf(baf, "X.BAF"));
    EXPECT_NE(bcs.find(c.bcs_part), std::string::npos) << bcs;
    std::string emitted;
    emit_baf(game, emitted, parse_bcs(bcs, "X.BCS"));
    EXPECT_EQ(emitted, baf);
    EXPECT_EQ(bcs_text(compile_baf(emitted, "Y.BAF")), bcs);
  }
}

// Each game joins area and name for its own functions (one variable or two,
// Icewind Dale's bit functions with a colon); the second game keeps the
// strings apart. The text reads back the same and compiles to the same bytes.
TEST_F(BcsLayouts, FunctionsThatJoinTheirStringsDependOnTheGame) {
  add_override("ACTION.IDS",
               "IDS V1.0\n377 SetGlobalTimerRandom(S:Name*,S:Area*,I:Min*,I:Max*)\n"
               "293 BitGlobal(S:Name*,S:Area*,I:Value*,I:Mode*)\n"
               "294 GlobalBitGlobal(S:Name1*,S:Area1*,S:Name2*,S:Area2*,I:Mode*)\n"
               "300 IncrementGlobalOnce(S:Name*,S:Area*,S:Name2*,S:Area2*,I:Value*)\n"
               "301 StuffGlobalRandom(S:Name*,S:Area*,S:Other*)\n"
               "320 GlobalAddGlobal(S:Name1*,S:Area1*,S:Name2*,S:Area2*)\n"
               "321 BitSet(S:Name*,S:Area*,I:Bits*)\n");
  struct Case {
    resources::GameVariant variant;
    std::string action;
    std::string stored;  // the strings as the BCS holds them
  };
  using V = resources::GameVariant;
  const std::vector<Case> cases = {
      {V::ee, "SetGlobalTimerRandom(\"T\",\"GLOBAL\",1,2)", "\"GLOBALT\" \"\" AC"},
      {V::bg2, "SetGlobalTimerRandom(\"T\",\"GLOBAL\",1,2)", "\"T\" \"GLOBAL\" AC"},
      {V::iwd, "BitGlobal(\"Bits\",\"GLOBAL\",4,1)", "\"GLOBAL:Bits\" \"\" AC"},
      {V::iwd, "BitGlobal(\"Bits\",\"\",4,1)", "\"Bits\" \"\" AC"},
      {V::iwd, "GlobalBitGlobal(\"A\",\"GLOBAL\",\"B\",\"AR1000\",2)", "\"GLOBAL:A\" \"AR1000:B\" AC"},
      {V::iwd, "IncrementGlobalOnce(\"Once\",\"GLOBAL\",\"Other\",\"MYAREA\",1)",
       "\"GLOBALOnce\" \"MYAREAOther\" AC"},
      // Three strings hold one variable and a string of its own.
      {V::ee, "StuffGlobalRandom(\"S\",\"LOCALS\",\"X\")", "\"LOCALSS\" \"X\" AC"},
      {V::pst, "GlobalAddGlobal(\"Hits\",\"GLOBAL\",\"Count\",\"AR0202\")", "\"GLOBALHits\" \"AR0202Count\" AC"},
      {V::pst, "BitSet(\"Flags\",\"GLOBAL\",4)", "\"GLOBALFlags\" \"\" AC"},
      {V::bg2, "BitSet(\"Flags\",\"GLOBAL\",4)", "\"Flags\" \"GLOBAL\" AC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    use(c.variant);
    const std::string baf = "IF\nTHEN\n  RESPONSE #100\n    " + c.action + "\nEND\n\n";
    const std::string bcs = bcs_text(compile_baf(baf, "X.BAF"));
    EXPECT_NE(bcs.find(c.stored), std::string::npos) << bcs;
    std::string emitted;
    emit_baf(game, emitted, parse_bcs(bcs, "X.BCS"));
    EXPECT_EQ(emitted, baf);
    EXPECT_EQ(bcs_text(compile_baf(emitted, "Y.BAF")), bcs);
  }
}

}  // namespace
}  // namespace korvo::script
