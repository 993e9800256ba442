// Undoing components: installs simulated with the backing-up writers in a
// temporary game directory, then undone and compared byte for byte; the
// uninstallation through the log and the re-installation at the end.
#include "install/uninstall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/timings.h"
#include "base/backup.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/compiler.h"
#include "dialogue/tra.h"
#include "install/engine.h"
#include "resources/game.h"
#include "test_support.h"

namespace korvo::install {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;
using resources::LocalString;

using Tree = std::map<std::string, std::string>;

// Every file under `root` (relative path -> bytes), leaving out the backup
// directories ("backup", "bbackup").
Tree snapshot(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are left out, so two snapshots can be equal although one tree has an extra empty
    // directory.
    if (!entry.is_regular_file()) continue;
    // generic_string writes forward slashes on each platform; the search for '/' below and the
    // keys used in the tests rely on that.
    std::string rel = fs::relative(entry.path(), root).generic_string();
    // The first component of the path. For a file directly in root, find returns npos and substr
    // takes the whole name.
    const std::string top = rel.substr(0, rel.find('/'));
    // Looks at the ending, so that both backup and bbackup match. The length is checked first
    // because top.size() - 6 would wrap around for a shorter name.
    if (top.size() >= 6 && top.compare(top.size() - 6, 6, "backup") == 0) continue;
    if (rel == "Korvo.log") continue;  // the installer's record, checked on its own
    tree[rel] = ts::read_bytes_file(entry.path().string());
  }
  return tree;
}

Tp2Component component(const std::string& name, std::vector<Tp2Action> actions = {}) {
  return Tp2Component{LocalString{name, "", "", ""}, std::move(actions)};
}

// Components are numbered from 0 and start without actions. They share one backup directory, in
// which each has a subdirectory by number, such as backup/0.
Tp2File script_with(int components) {
  Tp2File script;
  script.backup = "backup";
  for (int i = 0; i < components; ++i) script.components.push_back(component("Part " + std::to_string(i)));
  return script;
}

// Puts the process into a fresh directory that plays the game, so the relative paths in lists,
// scripts and messages resolve there. The installer's log, the backups and the translation tables
// are process-wide and are cleared on both sides of a test.
struct UninstallTest : ::testing::Test {
  ts::TempDir dir;
  fs::path old_cwd;
  resources::GameContext game;

  void SetUp() override {
    reset();
    old_cwd = fs::current_path();
    fs::current_path(dir.path);
    fs::create_directory("override");
  }
  // Members are destroyed after TearDown, so the process has left the temporary directory by the
  // time dir goes; some platforms refuse to remove the current directory.
  void TearDown() override {
    reset();
    fs::current_path(old_cwd);
  }
  static void reset() {
    base::reset_base_state();
    base::reset_parse_state();
    dialogue::reset_tra_state();
    dialogue::reset_dc_state();
    reset_installer_state();
  }

  // What component `n` of a script does to the game when installed: every
  // write goes through the backing-up writer, as the actions' writes do.
  static void install_like(const Tp2File& script, int n,
                           const std::vector<std::pair<std::string, std::string>>& writes) {
    console_of([&] {
      base::set_backup(script.backup, n);
      for (const auto& [path, bytes] : writes) base::write_file(path, bytes, true);
      base::end_backups();
    });
  }

  // Captures do not nest, so the action must not call console_of or install_like itself. It also
  // has to return normally, as the capture is closed just after it.
  static std::string console_of(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(UninstallTest, UndoRestoresOverwrittenFilesAndDeletesCreatedOnes) {
  ts::write_bytes_file("override/A.ITM", "old A");
  ts::write_bytes_file("override/KEEP.ITM", "untouched");
  const Tree before = snapshot(".");
  Tp2File script = script_with(1);
  // A.ITM is written twice: the backup must hold what it had before the
  // component, not the first rewrite.
  install_like(script, 0, {{"override/A.ITM", "first"}, {"override/B.ITM", "new B"}, {"override/a.itm", "second"}});
  // Three writes give two lines: override/a.itm counts as the same file as override/A.ITM, and the
  // list keeps the spelling met first. B.ITM did not exist before, so there is nothing to copy and
  // the undo deletes it.
  EXPECT_EQ(ts::read_bytes_file("backup/0/UNINSTALL.0"), "override/A.ITM\noverride/B.ITM\n");
  EXPECT_EQ(ts::read_bytes_file("backup/0/A.ITM"), "old A");
  EXPECT_EQ(ts::read_bytes_file("override/A.ITM"), "second");

  std::string out = console_of([&] { undo_component(script, "MOD.TP2", 0, true); });
  EXPECT_EQ(out,
            "Will uninstall 2 files for [MOD.TP2] component 0.\n"
            "  Restoring backed-up [backup/0/A.ITM]\n"
            "  Deleting [override/B.ITM] (to restore original game condition)\n"
            "Uninstalled    2 files for [MOD.TP2] component 0.\n");
  EXPECT_EQ(snapshot("."), before);
  // A complete undo uses up the backup: the copy and the list go, while the directory stays.
  EXPECT_FALSE(fs::exists("backup/0/A.ITM"));
  EXPECT_FALSE(fs::exists("backup/0/UNINSTALL.0"));
  EXPECT_TRUE(fs::is_directory("backup/0"));
}

TEST_F(UninstallTest, SameNamedFilesInTwoDirectoriesKeepTheirOwnBytes) {
  ts::write_bytes_file("override/X.ITM", "override X");
  ts::write_bytes_file("extra/X.ITM", "extra X");
  ts::write_bytes_file("extra/deep/x.itm", "deep x");
  const Tree before = snapshot(".");
  Tp2File script = script_with(1);
  // The names are equal but for case, and the copies of a component go to one directory, as
  // backup/0/A.ITM shows above. Copies kept under the bare file name would collide, and
  // extra/X.ITM could come back with the bytes of override/X.ITM.
  install_like(script, 0, {{"override/X.ITM", "1"}, {"extra/X.ITM", "2"}, {"extra/deep/x.itm", "3"}});
  undo_component(script, "MOD.TP2", 0, false);
  EXPECT_EQ(snapshot("."), before);
}

TEST_F(UninstallTest, HostileListNeverReachesOutsideTheGame) {
  // The game is a subdirectory, so "outside" is a real place next to it.
  fs::create_directories("game/override");  // the fixture's own override is left out
  fs::create_directories("outside");
  ts::write_bytes_file("outside/victim", "precious");
  ts::write_bytes_file("outside/copy", "planted copy");
  // Links are a POSIX matter here (Windows needs a privilege for them); the
  // rest of the list is the same everywhere.
#ifdef _WIN32
  const bool links = false;
#else
  const bool links = true;
  fs::create_directory_symlink(fs::absolute("outside"), "game/link");
#endif
  // The undo takes the current directory for the game, so this puts `outside` beyond its border.
  // TearDown still finds its way back through old_cwd.
  fs::current_path("game");
  const std::string victim = fs::absolute("../outside/victim").string();
  ts::write_bytes_file("override/OK.ITM", "created by the component");
  fs::create_directories("backup/0");
  // The first three lines name the victim in relative, absolute and backslashed form. PLANTED and
  // LINKED lie inside the game but get unusable copies below. The sound entry comes last, so it is
  // reached just when the refused ones do not stop the run.
  ts::write_bytes_file("backup/0/UNINSTALL.0",
                       "../outside/victim\n" + victim + "\noverride/..\\..\\..\\outside/victim\n"
                       "override/PLANTED.ITM\n" + std::string(links ? "override/LINKED.ITM\n" : "") +
                       "override/OK.ITM\n");
  // A COPIES record naming a file outside the backup directory.
  ts::write_bytes_file("backup/0/COPIES", "../../../outside/copy\toverride/PLANTED.ITM\n");
  // The COPIES line above holds the copy, a tab and the game path. The copy is taken relative to
  // backup/0, so three steps up lead out of the game. With that copy refused, this file must be
  // neither overwritten nor deleted.
  ts::write_bytes_file("override/PLANTED.ITM", "in the game");
  // A backup copy replaced by a link to a file outside.
  ts::write_bytes_file("override/LINKED.ITM", "in the game");
  if (links) fs::create_symlink(victim, "backup/0/LINKED.ITM");
  Tp2File script = script_with(1);
  std::string out = console_of([&] { undo_component(script, "MOD.TP2", 0, false); });
  EXPECT_EQ(ts::read_bytes_file("../outside/victim"), "precious");
  EXPECT_EQ(ts::read_bytes_file("../outside/copy"), "planted copy");
  EXPECT_EQ(ts::read_bytes_file("override/PLANTED.ITM"), "in the game");
  EXPECT_EQ(ts::read_bytes_file("override/LINKED.ITM"), "in the game");
  if (links) {
    EXPECT_TRUE(fs::is_symlink("backup/0/LINKED.ITM"));
  }
  EXPECT_FALSE(fs::exists("override/OK.ITM"));  // the sound entry is still undone
  EXPECT_NE(out.find("WARNING: not undoing [override/PLANTED.ITM]: its backup is recorded outside [backup/0]\n"),
            std::string::npos);
  // The warning quotes these two paths as they stand in the list. For the backslashed line the
  // test checks just that the victim's bytes are unchanged.
  for (const std::string& path : {std::string("../outside/victim"), victim}) {
    EXPECT_NE(out.find("WARNING: not undoing [" + path + "]: the path leads outside the game directory\n"),
              std::string::npos)
        << path;
  }
  if (links) {
    EXPECT_NE(out.find("WARNING: not undoing [override/LINKED.ITM]: its backup [backup/0/LINKED.ITM] is not a "
                       "regular file\n"),
              std::string::npos);
  }
  // Not wholly undone: said so, and the backup stays for another try.
  EXPECT_NE(out.find("Error Uninstalling [MOD.TP2] component 0:\nsome files could not be undone\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists("backup/0/UNINSTALL.0"));
}

// undo_component prints its failures and returns normally; a Failure that escaped from it would
// end this test at once.
TEST_F(UninstallTest, FailuresAreReportedAndSwallowed) {
  Tp2File script = script_with(1);
  {
    SCOPED_TRACE("missing list");
    std::string out = console_of([&] { undo_component(script, "MOD.TP2", 0, true); });
    EXPECT_NE(out.find("Error Uninstalling [MOD.TP2] component 0:\nbackup/0/UNINSTALL.0: No such file or directory\n"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("component beyond the script: files undone first");
    // The script has component 0 alone, yet the list in backup/3 is enough to undo the files. The
    // error comes after that, when the component itself is needed.
    install_like(script, 3, {{"override/N.ITM", "x"}});
    std::string out = console_of([&] { undo_component(script, "MOD.TP2", 3, true); });
    EXPECT_FALSE(fs::exists("override/N.ITM"));
    EXPECT_NE(out.find("Error Uninstalling [MOD.TP2] component 3:\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("a file already gone counts as deleted; one that cannot be deleted is reported");
    install_like(script, 0, {{"override/GONE.ITM", "x"}, {"override/DIR.ITM", "y"}, {"override/NEW.ITM", "z"}});
    fs::remove("override/GONE.ITM");
    fs::remove("override/DIR.ITM");
    // A directory with something in it now stands where the file was, so unlinking that path
    // fails.
    fs::create_directories("override/DIR.ITM/inside");
    std::string out = console_of([&] { undo_component(script, "MOD.TP2", 0, true); });
    EXPECT_EQ(out.find("Unable to Unlink [override/GONE.ITM]"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to Unlink [override/DIR.ITM]: "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists("override/NEW.ITM"));  // the others are still undone
    EXPECT_NE(out.find("Error Uninstalling [MOD.TP2] component 0:\nsome files could not be undone\n"),
              std::string::npos);
  }
}

// An undo that stops part way keeps the whole backup: the copies of the
// files already restored are still there, so undoing again restores
// everything instead of deleting what it restored before.
TEST_F(UninstallTest, UndoStoppedPartWayCanBeRunAgain) {
  ts::write_bytes_file("override/A.ITM", "old A");
  ts::write_bytes_file("sub/B.ITM", "old B");
  const Tree before = snapshot(".");
  Tp2File script = script_with(1);
  install_like(script, 0, {{"override/A.ITM", "new A"}, {"sub/B.ITM", "new B"}});
  // Without its directory sub/B.ITM cannot be written back. override/A.ITM stands before it in the
  // list and is restored by then.
  fs::remove_all("sub");
  std::string out = console_of([&] { undo_component(script, "MOD.TP2", 0, false); });
  EXPECT_NE(out.find("Error Uninstalling [MOD.TP2] component 0:\n"), std::string::npos);
  EXPECT_EQ(ts::read_bytes_file("override/A.ITM"), "old A");
  EXPECT_EQ(ts::read_bytes_file("backup/0/UNINSTALL.0"), "override/A.ITM\nsub/B.ITM\n");
  // Had this copy been removed as soon as A was restored, the second run would find A listed
  // without a copy and delete it as a created file.
  EXPECT_EQ(ts::read_bytes_file("backup/0/A.ITM"), "old A");
  fs::create_directory("sub");
  // The directory has to exist for the second run, but these bytes do not matter, since B's copy
  // overwrites them.
  ts::write_bytes_file("sub/B.ITM", "new B");
  console_of([&] { undo_component(script, "MOD.TP2", 0, false); });
  EXPECT_EQ(snapshot("."), before);
}

TEST_F(UninstallTest, UninstallCommandsRunAndInteractiveOnesOnlyWhenInteractive) {
  Tp2File script = script_with(1);
  // A command inside a branch of ACTION_IF: the undo runs the commands among the component's own
  // actions and does not descend into branches.
  ActionIf nested{FileExists{"x"}, {AtUninstall{ts::touch_command("nested")}}, {}};
  script.components[0].actions = {AtUninstall{ts::touch_command("always")},
                                   AtInteractiveUninstall{ts::touch_command("asked")}, Tp2Action(nested),
                                   AtExit{ts::touch_command("exit")}};
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    for (const char* f : {"always", "asked", "nested", "exit"}) fs::remove(f);
    // No files are written, so the commands are all there is to observe. The undo of the first
    // round used up the backup, hence an install in each round.
    install_like(script, 0, {});
    console_of([&] { undo_component(script, "MOD.TP2", 0, interactive); });
    EXPECT_TRUE(fs::exists("always"));
    EXPECT_EQ(fs::exists("asked"), interactive);
    EXPECT_FALSE(fs::exists("nested"));
    EXPECT_FALSE(fs::exists("exit"));
  }
}

// ---------------------------------------------------------------------------
// Through the installation log

struct UninstallLogTest : UninstallTest {
  // Scripts by the exact path they are parsed under. The operations set up below look here instead
  // of on disk, and they note the paths asked for in `parsed` and `tra_loaded`.
  std::map<std::string, Tp2File> scripts;
  std::vector<std::string> parsed;
  std::vector<std::string> tra_loaded;
  Tp2Operations operations;

  void SetUp() override {
    UninstallTest::SetUp();
    // Looks the script up at the time of the call and returns a copy, so a script changed in the
    // middle of a test is what the next parse sees. An unknown path fails like a missing file.
    operations.parse_tp2_file = [this](const std::string& path) {
      parsed.push_back(path);
      auto it = scripts.find(path);
      if (it == scripts.end()) base::failf("%s: No such file or directory", path.c_str());
      return it->second;
    };
    operations.load_tra_file = [this](const std::string& path) { tra_loaded.push_back(path); };
  }

  std::function<Tp2File(const std::string&)> parse() { return operations.parse_tp2_file; }

  // A's component 0, then B's 0 and 1, each writing over the one before.
  void install_three() {
    scripts["a.tp2"] = script_with(1);
    scripts["b.tp2"] = script_with(2);
    // With a shared directory, component 0 of both mods would use backup/0. The name still ends in
    // backup, so snapshot leaves it out.
    scripts["b.tp2"].backup = "bbackup";
    install_like(scripts["a.tp2"], 0, {{"override/SHARED.ITM", "by A"}, {"override/A.ITM", "A"}});
    // Each install backs up what the one before it wrote: B0 saves "by A", B1 saves "by B0". If A
    // were undone first, undoing B afterwards would bring "by A" back, so the order of undoing has
    // to be the reverse.
    install_like(scripts["b.tp2"], 0, {{"override/SHARED.ITM", "by B0"}, {"override/B0.ITM", "B0"}});
    install_like(scripts["b.tp2"], 1, {{"override/SHARED.ITM", "by B1"}, {"override/B0.ITM", "B0 by B1"}});
    // Script, language number, component number and state, oldest first. The order must match the
    // installs above, since it decides what has to be taken off before A.
    installer_state().installation_log = {{"a.tp2", 0, 0, LogState::Installed},
                                           {"b.tp2", 0, 0, LogState::Installed},
                                           {"b.tp2", 0, 1, LogState::Installed}};
    scripts["a.tp2"].components[0].actions = {AtInteractiveUninstall{ts::touch_command("a_asked")}};
    scripts["b.tp2"].components[1].actions = {AtInteractiveUninstall{ts::touch_command("b_asked")}};
  }
  static std::vector<LogState> states() {
    std::vector<LogState> out;
    for (const LogEntry& e : installer_state().installation_log) out.push_back(e.state);
    return out;
  }
};

TEST_F(UninstallLogTest, LaterComponentsAreUndoneFirstAndReinstalledAtTheEnd) {
  ts::write_bytes_file("override/SHARED.ITM", "original");
  const Tree before = snapshot(".");
  install_three();
  std::string out = console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "a.tp2", 0, true)); });
  const std::size_t first = out.find("We must temporarily uninstall [b.tp2] component 1\n");
  const std::size_t second = out.find("We must temporarily uninstall [b.tp2] component 0\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(out.find("uninstall: a.tp2 0\n"), 0u);
  // The component asked for is undone with the caller's `interactive`, the
  // ones merely out of the way without.
  EXPECT_TRUE(fs::exists("a_asked"));
  EXPECT_FALSE(fs::exists("b_asked"));
  fs::remove("a_asked");
  EXPECT_EQ(snapshot("."), before);
  // The entries stay in the log with new states, and the re-installation goes by those states.
  EXPECT_EQ(states(), (std::vector<LogState>{LogState::Permanently_Uninstalled, LogState::Temporarily_Uninstalled,
                                             LogState::Temporarily_Uninstalled}));

  installer_state().installation_log.insert(installer_state().installation_log.begin() + 1,
                                            {"c.tp2", 0, 0, LogState::Installed});
  scripts["b.tp2"].components[0].actions = {AtExit{"x"}};  // re-parsed, so the current script counts
  Tp2Run run{game, operations, "c.tp2", false, std::nullopt, 0};
  out = console_of([&] { reinstall_temporarily_uninstalled(run); });
  EXPECT_NE(out.find("\nRe-Installing [b.tp2] component 0\n"), std::string::npos);
  // Component 0 comes before component 1 here, the reverse of the order in which they were taken
  // off.
  EXPECT_LT(out.find("component 0\n"), out.find("\nRe-Installing [b.tp2] component 1\n"));
  EXPECT_EQ(installer_state().installation_log,
            (std::vector<LogEntry>{{"c.tp2", 0, 0, LogState::Installed},
                                   {"b.tp2", 0, 0, LogState::Installed},
                                   {"b.tp2", 0, 1, LogState::Installed}}));
}

// The whole cycle with real components: COPY actions installed by the
// engine, one uninstalled from under another, the other re-installed.
TEST_F(UninstallLogTest, CopiedComponentsComeAndGoByteForByte) {
  ts::write_bytes_file("override/SHARED.ITM", "original");
  ts::write_bytes_file("mod/A.ITM", "from A");
  ts::write_bytes_file("mod/B.ITM", "from B");
  const Tree original = snapshot(".");
  auto copy = [](std::vector<std::pair<std::string, std::string>> files) {
    Copy c;
    c.files = std::move(files);
    return Tp2Action(c);
  };
  scripts["a.tp2"] = script_with(1);
  scripts["a.tp2"].components[0].actions = {copy({{"mod/A.ITM", "override/SHARED.ITM"}})};
  scripts["b.tp2"] = script_with(1);
  scripts["b.tp2"].backup = "bbackup";
  // Overwrites A's file and adds one of its own, so undoing B has to restore one file and delete
  // another.
  scripts["b.tp2"].components[0].actions = {copy({{"mod/B.ITM", "override/SHARED.ITM"}, {"mod/B.ITM", "override/B.ITM"}})};
  auto& log = installer_state().installation_log;
  console_of([&] {
    for (const char* file : {"a.tp2", "b.tp2"}) {
      Tp2Run run{game, operations, file, true, std::nullopt, 0};
      install_component(run, scripts[file], 0);
      // install_component leaves the log to its caller; without this entry the uninstalling below
      // would find nothing.
      log.push_back({file, 0, 0, LogState::Installed});
    }
    base::end_backups();
  });
  ASSERT_EQ(ts::read_bytes_file("override/SHARED.ITM"), "from B");

  console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "a.tp2", 0, true)); });
  EXPECT_EQ(snapshot("."), original);
  Tp2Run run{game, operations, "a.tp2", false, std::nullopt, 0};
  console_of([&] { reinstall_temporarily_uninstalled(run); });
  // B now lies directly on the original, no longer on A's file.
  Tree only_b = original;
  only_b["override/SHARED.ITM"] = "from B";
  only_b["override/B.ITM"] = "from B";
  EXPECT_EQ(snapshot("."), only_b);
  EXPECT_EQ(log, (std::vector<LogEntry>{{"b.tp2", 0, 0, LogState::Installed}}));

  console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "b.tp2", 0, true)); });
  // The re-installation took a new backup, of the original. With B's first backup still in use,
  // "from A" would come back here.
  EXPECT_EQ(snapshot("."), original);
}

TEST_F(UninstallLogTest, ParseFailuresLeaveTheRestOfTheLogAlone) {
  install_three();
  scripts.erase("b.tp2");
  std::string out = console_of([&] { EXPECT_FALSE(uninstall_component(parse(), "a.tp2", 0, true)); });
  EXPECT_NE(out.find("ERROR: This Mod is too old (or too new) to uninstall that component for you.\n"
                     "Upgrade to the newest versions of this mod and that one and try again.\n"
                     "[b.tp2: No such file or directory]\n"),
            std::string::npos);
  // B's script is parsed before anything is undone, so when that fails the states and the files,
  // A's included, are as they were.
  EXPECT_EQ(states(), std::vector<LogState>(3, LogState::Installed));
  EXPECT_EQ(ts::read_bytes_file("override/SHARED.ITM"), "by B1");

  scripts.erase("a.tp2");
  // Leaves A's entry alone, whose own script is now the one that cannot be parsed. In this case no
  // reason is printed in brackets.
  installer_state().installation_log.resize(1);
  out = console_of([&] { EXPECT_FALSE(uninstall_component(parse(), "a.tp2", 0, true)); });
  EXPECT_EQ(out,
            "uninstall: a.tp2 0\n"
            "ERROR: This Mod is too old (or too new) to uninstall that component for you.\n"
            "Upgrade to the newest versions of this mod and that one and try again.\n");
  EXPECT_EQ(states(), std::vector<LogState>{LogState::Installed});
}

TEST_F(UninstallLogTest, StatesDecideWhatUninstallingDoes) {
  scripts["a.tp2"] = script_with(2);
  auto& log = installer_state().installation_log;
  // The same component twice: one call changes the first entry and leaves the second as it is.
  log = {{"a.tp2", 0, 0, LogState::Temporarily_Uninstalled}, {"a.tp2", 0, 0, LogState::Temporarily_Uninstalled}};
  std::string out = console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "a.tp2", 0, true)); });
  EXPECT_EQ(out, "uninstall: a.tp2 0\nuninstall: a.tp2 0 already temporarily uninstalled\n");
  EXPECT_EQ(states(), (std::vector<LogState>{LogState::Permanently_Uninstalled, LogState::Temporarily_Uninstalled}));
  // The files were undone earlier, so no script is needed; the state just moves from temporary to
  // permanent.
  EXPECT_TRUE(parsed.empty());

  out = console_of([&] { EXPECT_FALSE(uninstall_component(parse(), "a.tp2", 1, true)); });
  EXPECT_EQ(out, "uninstall: a.tp2 1\nInternal Error: trying to uninstall non-installed mod component [a.tp2] 1\n");
  // An installed component without its list: reported, still uninstalled.
  log = {{"a.tp2", 0, 1, LogState::Installed}};
  // undo_component prints the error and returns, so the uninstalling carries on and marks the
  // entry.
  out = console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "a.tp2", 1, true)); });
  EXPECT_NE(out.find("Error Uninstalling [a.tp2] component 1:\n"), std::string::npos);
  EXPECT_EQ(states(), std::vector<LogState>{LogState::Permanently_Uninstalled});
  // Another spelling of the name is the same mod.
  log = {{"a.tp2", 0, 0, LogState::Installed}};
  // `scripts` knows this mod as a.tp2, so the parse must have been asked for under that name and
  // not as ./A.TP2.
  out = console_of([&] { EXPECT_TRUE(uninstall_component(parse(), "./A.TP2", 0, true)); });
  EXPECT_EQ(states(), std::vector<LogState>{LogState::Permanently_Uninstalled});
}

TEST_F(UninstallLogTest, ReinstallUsesTheRecordedLanguageAndReportsFailures) {
  Tp2File two = script_with(1);
  two.languages = {{"English", "en", {"en/one.tra"}}, {"Deutsch", "de", {"de/one.tra", "de/two.tra"}}};
  scripts["two.tp2"] = two;
  auto& log = installer_state().installation_log;
  // In order: a script that cannot be parsed, an entry already uninstalled for good, the one to
  // re-install with language 1 (Deutsch, counting from 0), and an installed one. Its language 5
  // does not exist in the script, but an installed entry needs no work and is kept as it stands.
  log = {{"gone.tp2", 1, 0, LogState::Temporarily_Uninstalled},
         {"old.tp2", 0, 0, LogState::Permanently_Uninstalled},
         {"two.tp2", 1, 0, LogState::Temporarily_Uninstalled},
         {"two.tp2", 5, 0, LogState::Installed}};
  Tp2Run run{game, operations, "two.tp2", false, std::nullopt, 0};
  std::string out = console_of([&] { reinstall_temporarily_uninstalled(run); });
  EXPECT_NE(out.find("ERROR Re-Installing [gone.tp2] component 0\nTry to re-install it manually.\n"
                     "gone.tp2: No such file or directory\n"),
            std::string::npos);
  EXPECT_NE(out.find("Re-Installing Using Language [Deutsch]\n"), std::string::npos);
  EXPECT_EQ(tra_loaded, (std::vector<std::string>{"de/one.tra", "de/two.tra"}));
  // old.tp2 is dropped, yet gone.tp2 remains as permanently uninstalled: entries in that state are
  // cleared out before the re-installing, which then puts gone.tp2 into it. The re-installed
  // component moves to the end of the log, behind the entry that was installed all along.
  EXPECT_EQ(log, (std::vector<LogEntry>{{"gone.tp2", 1, 0, LogState::Permanently_Uninstalled},
                                        {"two.tp2", 5, 0, LogState::Installed},
                                        {"two.tp2", 1, 0, LogState::Installed}}));
  EXPECT_EQ(dialogue::tra_state().stack.size(), 1u);  // every table pushed was popped
}

}  // namespace
}  // namespace korvo::install
