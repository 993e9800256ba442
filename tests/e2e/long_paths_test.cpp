// Files deep in a game: names longer than the 260 characters the Windows
// file calls take in their ordinary form, read and written by extraction
// from the plain and the compressed archive (inflated into a deep temporary
// folder), a script decompiled, and a mod installed, rolled back in part and
// uninstalled.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/platform.h"
#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The name the test's own file calls use for `path`: on Windows the long
// form, which the standard library's file calls need there as Korvo's do.
fs::path long_form(const fs::path& path) {
#ifdef _WIN32
  return fs::path(L"\\\\?\\" + fs::absolute(path).lexically_normal().make_preferred().wstring());
#else
  return path;
#endif
}

// A process cannot work in a directory that long (Wine's loader falls back
// to the Windows directory, and Windows refuses it), so the game itself is
// short enough to run in, and the folders inside it that the jobs read and
// write take the full names past the limit.
TEST(LongPaths, FilesDeepInsideTheGameBeyondTheWindowsLimit) {
  ScratchDir dir;
  fs::path game = dir.path;
  for (int i = 0; game.string().size() < 150; ++i) game /= "a-game-folder-" + std::to_string(i);
  RunOptions writer;
  writer.program = fs::absolute(fs::path(MAKE_DEMO_GAME)).string();
  writer.argv0 = "make_demo_game";
  ASSERT_EQ(run_korvo(dir.path, {game.string()}, writer).status, 0);
  const std::string deep = "deep/" + std::string(50, 'm') + "/" + std::string(50, 'o') + "/" + std::string(50, 'd');
  ASSERT_GT((game / deep).string().size(), 300u);
  const fs::path in_game = long_form(game), in_deep = long_form(game / deep);
  // The scratch directory's own clean-up cannot reach that deep on Windows.
  struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } deep_folder{in_game / "deep"};
  fs::create_directories(in_deep / "tmp");
  fs::create_directories(in_deep / "installed");
  const std::string sword = read_text(in_game / "override" / "sw1h01.itm");

  // SPWI112.SPL from the plain archive and DEMOGUY.BCS from the compressed
  // one, inflated in a deep temporary folder, into a deep output folder.
  RunOptions o;
  o.env["TMPDIR"] = (game / deep / "tmp").string();
  RunResult get = run_korvo(game, {"--out", deep + "/out", "--biff-get", "SPWI112.SPL", "--biff-get", "DEMOGUY.BCS"}, o);
  EXPECT_EQ(get.status, 0) << get.out;
  EXPECT_EQ(read_text(in_deep / "out" / "DEMOGUY.BCS").rfind("SC\n", 0), 0u);
  EXPECT_FALSE(read_text(in_deep / "out" / "SPWI112.SPL").empty());
  // (The standard library's listing on Windows cuts long names short.)
  std::vector<std::string> left;
  EXPECT_TRUE(base::directory_names((game / deep / "tmp").string(), left));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".", ".."}));
  RunResult baf = run_korvo(game, {"--out", deep + "/out", deep + "/out/DEMOGUY.BCS"}, o);
  EXPECT_EQ(baf.status, 0) << baf.out;
  EXPECT_TRUE(fs::exists(in_deep / "out" / "DEMOGUY.baf"));

  // The demo mod with its files, its backup and one destination in the deep
  // folder; its second component fails on purpose and is rolled back.
  std::string script = read_text(in_game / "setup-demomod.tp2");
  replace_all(script, "demomod/", deep + "/");
  replace_all(script, "BEGIN ~A component", "  COPY ~" + deep + "/ring.itm~ ~" + deep + "/installed~\nBEGIN ~A component");
  write_text(in_game / "setup-deep.tp2", script);
  fs::copy_file(in_game / "demomod" / "ring.itm", in_deep / "ring.itm");
  RunResult install = run_korvo(game, {"--yes", "setup-deep.tp2"}, o);
  EXPECT_EQ(install.status, 4) << install.out;
  EXPECT_TRUE(contains(install.out, "SUCCESSFULLY INSTALLED [A sharper demo sword]")) << install.out;
  EXPECT_NE(read_text(in_game / "override" / "sw1h01.itm"), sword);
  EXPECT_EQ(read_text(in_deep / "installed" / "ring.itm"), read_text(in_deep / "ring.itm"));
  EXPECT_TRUE(fs::exists(in_deep / "backup" / "0" / "UNINSTALL.0"));

  RunResult uninstall = run_korvo(game, {"--uninstall", "setup-deep.tp2"}, o);
  EXPECT_EQ(uninstall.status, 0) << uninstall.out;
  EXPECT_EQ(read_text(in_game / "override" / "sw1h01.itm"), sword);
  EXPECT_FALSE(fs::exists(in_game / "override" / "dmring.itm"));
  EXPECT_FALSE(fs::exists(in_deep / "installed" / "ring.itm"));
}

}  // namespace
}  // namespace korvo::e2e
