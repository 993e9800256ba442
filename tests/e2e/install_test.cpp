// Mods installed and removed by the built program: a TP2 script run with
// --yes and --uninstall against a small game, the files it leaves in the
// game, the installation log and the messages.

#include <gtest/gtest.h>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A game with an override copy of a sword, and a mod that replaces it and
// adds a new item; the second component fails half-way.
void write_game_and_mod(const ScratchDir& dir) {
  write_text(dir / "chitin.key", ts::make_key({}, {}));
  write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{"zero", "one"}));
  write_text(dir / "override" / "SW1H01.ITM", "old sword");
  write_text(dir / "mymod" / "sw1h01.itm", "new sword");
  write_text(dir / "mymod" / "ring.itm", "a ring");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod/backup~\n"
             "AUTHOR ~me@example.org~\n"
             "BEGIN ~Better swords~\n"
             "  COPY ~mymod/sw1h01.itm~ ~override~\n"
             "       ~mymod/ring.itm~ ~override/myring.itm~\n"
             "BEGIN ~Broken~\n"
             "  COPY ~mymod/ring.itm~ ~override/SW1H01.ITM~\n"
             "  FAIL ~this component cannot be installed~\n");
}

TEST(Install, ComponentsInstallFailRollBackAndUninstall) {
  ScratchDir dir;
  write_game_and_mod(dir);
  RunOptions o;
  o.input = "\n";
  RunResult r = run_korvo(dir.path, {"--yes", "setup-mymod.tp2"}, o);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(contains(r.out, "\nInstalling [Better swords]\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nERROR Installing [Broken], rolling back to previous state\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: this component cannot be installed\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Automatically Skipping [Broken] because of error.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nSUCCESSFULLY INSTALLED [Better swords]\n")) << r.out;
  // The first component's files are in, the failed one's write is undone.
  EXPECT_EQ(read_text(dir / "override" / "SW1H01.ITM"), "new sword");
  EXPECT_EQ(read_text(dir / "override" / "myring.itm"), "a ring");
  const std::string log = read_text(dir / "Korvo.log");
  EXPECT_TRUE(contains(log, "~setup-mymod.tp2~ #0 #0\r\n")) << log;
  EXPECT_FALSE(contains(log, "#0 #1")) << log;

  RunResult u = run_korvo(dir.path, {"--uninstall", "setup-mymod.tp2"}, o);
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_TRUE(contains(u.out, "SUCCESSFULLY REMOVED [Better swords]")) << u.out;
  // The game is as it was before the mod.
  EXPECT_EQ(read_text(dir / "override" / "SW1H01.ITM"), "old sword");
  EXPECT_FALSE(fs::exists(dir / "override" / "myring.itm"));
  EXPECT_FALSE(contains(read_text(dir / "Korvo.log"), "~setup-mymod.tp2~ #0 #0")) << read_text(dir / "Korvo.log");
}

TEST(Install, ComponentQuestionsAreAnsweredFromTheConsole) {
  ScratchDir dir;
  write_game_and_mod(dir);
  RunOptions o;
  // Yes to the first component, No to the second, then the final pause.
  o.input = "y\nn\n\n";
  RunResult r = run_korvo(dir.path, {"setup-mymod.tp2"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\nInstall Component [Better swords]\n[Y]es or [N]o or [Q]uit? ")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nSkipping [Broken]\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nPress ENTER to exit.\n")) << r.out;
  EXPECT_EQ(read_text(dir / "override" / "SW1H01.ITM"), "new sword");
}

// A path from UTF-8 text (on Windows a plain string would be read in the
// ANSI code page).
fs::path utf8_path(const fs::path& dir, const std::string& name) {
  return dir / fs::path(std::u8string(name.begin(), name.end()));
}

// A mod as Windows editors leave it: CR LF line ends in the script and the
// table, "\\" between path parts, and a file name outside ASCII, read and
// written; the same files, log and messages on every system.
TEST(Install, BackslashPathsCrlfFilesAndANonAsciiNameInstallAndUninstall) {
  ScratchDir dir;
  const std::string epee = "\xC3\xA9" "p" "\xC3\xA9" "e.itm";  // "epee" with two e-acutes, in UTF-8
  write_text(dir / "chitin.key", ts::make_key({}, {}));
  write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{"zero"}));
  write_text(dir / "override" / "SW1H01.ITM", "old sword");
  write_text(dir / "override" / "TABLE.2DA", "2DA V1.0\r\n0\r\nA B\r\n");
  write_text(utf8_path(dir / "mymod" / "items", epee), "a sword from a file named in UTF-8");
  write_text(dir / "mymod" / "items" / "ring.itm", "a ring");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod\\backup~\r\n"
             "AUTHOR ~me~\r\n"
             "BEGIN ~Windows style~\r\n"
             "  COPY ~mymod\\items\\" + epee + "~ ~override\\SW1H01.ITM~\r\n"
             "  COPY ~mymod\\items\\ring.itm~ ~override\\" + epee + "~\r\n"
             "  APPEND ~table.2da~ ~C D~\r\n");
  const std::string original_table = read_text(dir / "override" / "TABLE.2DA");

  RunResult r = run_korvo(dir.path, {"--yes", "setup-mymod.tp2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\nSUCCESSFULLY INSTALLED [Windows style]\n")) << r.out;
  EXPECT_EQ(read_text(dir / "override" / "SW1H01.ITM"), "a sword from a file named in UTF-8");
  EXPECT_EQ(read_text(utf8_path(dir / "override", epee)), "a ring");
  EXPECT_EQ(read_text(dir / "override" / "TABLE.2DA"), "2DA V1.0\r\n0\r\nA B\r\nC D\r\n");
  EXPECT_EQ(read_text(dir / "mymod" / "backup" / "0" / "UNINSTALL.0"),
            "override/SW1H01.ITM\noverride/" + epee + "\noverride/table.2da\n");
  EXPECT_TRUE(contains(read_text(dir / "Korvo.log"), "~setup-mymod.tp2~ #0 #0\r\n"));

  RunResult u = run_korvo(dir.path, {"--uninstall", "setup-mymod.tp2"});
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(read_text(dir / "override" / "SW1H01.ITM"), "old sword");
  EXPECT_EQ(read_text(dir / "override" / "TABLE.2DA"), original_table);
  EXPECT_FALSE(fs::exists(utf8_path(dir / "override", epee)));
}

}  // namespace
}  // namespace korvo::e2e
