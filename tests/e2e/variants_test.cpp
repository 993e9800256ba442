// End-to-end tests on a small game of every variant (bg1, bg2, ee, iwd,
// iwd2, pst): the variant detected and named in the log, the game's script
// decompiled and compiled again to the same bytes, its conversation taken to
// D and back to the same bytes, a caseless search in the game's encoding and
// the effects of its item.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/runner.h"
#include "variant_games.h"

namespace korvo::e2e {
namespace {

namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What only each variant's BAF and D text shows: the extra object fields,
// the point, the third integer and the joined variables of that game.
const char* telling_baf(const std::string& variant) {
  if (variant == "iwd") return "See([PC][10.20.300.400])\n";
  if (variant == "iwd2") return "See([ENEMY.0.ELF.ELF_DROW.0.0.0.0.0.FIGHTER])\n";
  if (variant == "pst") return "See([PC.ANARCHISTS.MORTUARY])\n";
  if (variant == "ee") return "NearLocation(Player1,100,200,30)\n";
  return "See([PC])\n";
}
const char* joined_baf(const std::string& variant) {
  if (variant == "iwd")
    return "    BitGlobal(\"Bits\",\"GLOBAL\",4,1)\n"
           "    IncrementGlobalOnce(\"Once\",\"GLOBAL\",\"Other\",\"MYAREA\",1)\n";
  if (variant == "pst")
    return "    NearLocation(Myself,[100.200],30)\nTHEN\n  RESPONSE #100\n"
           "    GlobalAddGlobal(\"Hits\",\"GLOBAL\",\"Count\",\"AR0202\")\n";
  if (variant == "ee") return "    SetGlobalTimerRandom(\"Timer\",\"GLOBAL\",1,5)\n";
  return "    SetGlobal(\"Met\",\"GLOBAL\",1)\n";
}

TEST(Variants, EveryGameIsDetectedAndRoundTripsItsScriptAndConversation) {
  for (const std::string& variant : ts::variant_names()) {
    SCOPED_TRACE(variant);
    ScratchDir dir;
    const ts::VariantGame g = ts::make_variant_game(variant);
    ts::write_game(dir.path.string(), g.game);

    RunResult got = run_korvo(dir.path, {"--game", ".", "--log", "run.log", "--biff-get", "SCRIPT.BCS",
                                         "--biff-get", "TALK.DLG", "--biff-get", "ITEM.ITM"});
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(contains(read_text(dir / "run.log"), g.log_line + "\n")) << read_text(dir / "run.log");
    EXPECT_EQ(read_text(dir / "SCRIPT.BCS"), g.script);
    RunResult decompiled = run_korvo(dir.path, {"--game", ".", "--out", "baf", "SCRIPT.BCS", "TALK.DLG"});
    ASSERT_EQ(decompiled.status, 0) << decompiled.out;
    const std::string baf = read_text(dir / "baf" / "SCRIPT.baf");
    EXPECT_TRUE(contains(baf, telling_baf(variant))) << baf;
    EXPECT_TRUE(contains(baf, joined_baf(variant))) << baf;
    // Nothing of the game's own scripts is lost, so nothing is warned about.
    EXPECT_FALSE(contains(decompiled.out, "WARNING")) << decompiled.out;

    RunResult compiled = run_korvo(dir.path, {"--game", ".", "--out", "back", "baf/SCRIPT.baf", "baf/TALK.D"});
    ASSERT_EQ(compiled.status, 0) << compiled.out;
    EXPECT_EQ(read_text(dir / "back" / "SCRIPT.bcs"), g.script) << compiled.out;
    EXPECT_EQ(read_text(dir / "back" / "TALK.DLG"), g.dialogue) << read_text(dir / "baf" / "TALK.D");

    // (A Windows command line is Unicode text: the Latin-1 bytes of a
    // classic game's search cannot be passed there as they are.)
#ifdef _WIN32
    const bool typeable = g.search.rfind("\xC3", 0) == 0;  // UTF-8
#else
    const bool typeable = true;
#endif
    if (typeable) {
      RunResult found = run_korvo(dir.path, {"--game", ".", "--strfind", g.search});
      EXPECT_TRUE(contains(found.out, "String #" + std::to_string(g.search_finds) + " is ~")) << found.out;
    }

    RunResult item = run_korvo(dir.path, {"--game", ".", "--list-eff", "./ITEM.ITM"});
    EXPECT_TRUE(contains(item.out, "[./ITEM.ITM] has effects:\n\tDisplay string ~Hello there.~ #1\n")) << item.out;
  }
}

}  // namespace
}  // namespace korvo::e2e
