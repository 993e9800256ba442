// The console conventions seen from outside: a copied demo game, output
// folders made when missing, archive names in either separator, and the
// summary lines of long jobs.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes the demo game into `dir`.
void make_demo_game(const fs::path& dir) {
  std::string command = std::string("'") + MAKE_DEMO_GAME + "' '" + dir.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(Console, CopiedDemoGameFindsItsArchivesFromAnywhere) {
  ScratchDir dir;
  make_demo_game(dir / "made");
  fs::create_directories(dir / "elsewhere");
  fs::copy(dir / "made", dir / "elsewhere" / "copy", fs::copy_options::recursive);
  fs::remove_all(dir / "made");
  // DEMOGUY.BCS lives in the compressed archive on the game's "CD2".
  RunResult r = run_korvo(dir.path, {"--game", "elsewhere/copy", "--log", "run.log", "--biff-get", "DEMOGUY.BCS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "[./DEMOGUY.BCS] ")) << r.out;
  EXPECT_TRUE(contains(r.out, " bytes, created from [elsewhere/copy/data/Scripts.bif]\n")) << r.out;
  EXPECT_EQ(read_text(dir / "DEMOGUY.BCS").rfind("SC\n", 0), 0u);
  EXPECT_TRUE(contains(read_text(dir / "run.log"),
                       "BIFF may be in hard-drive CD-path [elsewhere/copy/CD2/data/Scripts.bif]\n"));
  // And from inside the copy, without --game.
  RunResult inside = run_korvo(dir / "elsewhere" / "copy", {"--biff-get", "DEMOGUY.BCS"});
  EXPECT_TRUE(contains(inside.out, " bytes, created from [./data/Scripts.bif]\n")) << inside.out;
}

}  // namespace
}  // namespace korvo::e2e
