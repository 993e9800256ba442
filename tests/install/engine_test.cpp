// The installer engine: the installation log file, the language and
// component questions with scripted console input, installing, rolling
// back and re-installing components in a small fixture directory.
#include "install/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/timings.h"
#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/compiler.h"
#include "dialogue/tra.h"
#include "install/patch.h"
#include "resources/game.h"
#include "capture.h"
#include "test_support.h"

namespace korvo::install {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;
using resources::LocalString;

DialogueString text(const std::string& s) { return LocalString{s, "", s, ""}; }

Tp2Action print_action(const std::string& s) { return Print{text(s)}; }
Tp2Action fail_action(const std::string& s) { return Fail{text(s)}; }
Tp2Action copy_action(const std::string& from, const std::string& to) {
  Copy c;
  c.files.emplace_back(from, to);
  return c;
}

Tp2Component component(const std::string& name, std::vector<Tp2Action> actions = {}) {
  return Tp2Component{text(name), std::move(actions)};
}

Tp2File script_of(std::vector<Tp2Component> components) {
  Tp2File f;
  f.backup = "backup";
  f.author = "someone@example.org";
  f.components = std::move(components);
  return f;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

void reset_all() {
  base::reset_base_state();
  base::reset_parse_state();
  base::reset_timing_state();
  resources::reset_load_settings();
  dialogue::reset_tra_state();
  dialogue::reset_dc_state();
  reset_installer_variables();
  reset_installer_state();
}

struct EngineTest : ::testing::Test {
  ts::TempDir dir;
  fs::path old_cwd;
  GameContext game;
  Tp2Operations ops;
  std::map<std::string, Tp2File> scripts;  // what parse_tp2_file finds
  std::vector<std::string> tra_loaded;

  void SetUp() override {
    reset_all();
    old_cwd = fs::current_path();
    fs::current_path(dir.path);
    fs::create_directory("override");
    ops.parse_tp2_file = [this](const std::string& path) {
      auto it = scripts.find(path);
      if (it == scripts.end()) base::fail("cannot read " + path);
      return it->second;
    };
    ops.load_tra_file = [this](const std::string& path) { tra_loaded.push_back(path); };
    ops.load_d_file = [](const std::string&) {};
    ops.process_d_files = [](GameContext&, const std::string&) {};
  }
  void TearDown() override {
    std::freopen("/dev/null", "r", stdin);
    fs::current_path(old_cwd);
    reset_all();
  }

  // Runs the script of `file` with `input` typed at the console and gives
  // what was printed.
  std::string run(const std::string& file, const std::string& input) {
    ts::write_bytes_file(dir.file("console.txt"), input);
    EXPECT_NE(std::freopen(dir.file("console.txt").c_str(), "r", stdin), nullptr);
    return test_support::stdout_of([&] { run_tp2(game, ops, file, scripts.at(file)); });
  }

  static std::string saved_log() { return ts::read_bytes_file("Korvo.log"); }
  static std::vector<LogEntry>& log() { return installer_state().installation_log; }
};

const char* const kLogHeader =
    "// Log of Currently Installed Korvo Mods\r\n"
    "// The top of the file is the 'oldest' mod\r\n"
    "// ~TP2_File~ #language_number #component_number\r\n";

// ---------------------------------------------------------------------------
// The log file

TEST_F(EngineTest, LogFileHoldsInstalledLinesAndUninstalledCommentsWithCrLf) {
  log() = {{"a.tp2", 0, 0, LogState::Installed},
           {"b.tp2", 1, 2, LogState::Permanently_Uninstalled},
           {"c.tp2", 0, 3, LogState::Temporarily_Uninstalled},
           {"setup-x.tp2", 2, 10, LogState::Installed}};
  ::testing::internal::CaptureStdout();
  save_installation_log();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(saved_log(), std::string(kLogHeader) +
                             "~a.tp2~ #0 #0\r\n"
                             "// Recently Uninstalled: ~b.tp2~ #1 #2\r\n"
                             "~setup-x.tp2~ #2 #10\r\n");
  EXPECT_EQ(out, "Internal Error: saving a log with temporarily uninstalled module [c.tp2] 0 3\n");

  // Read back through the log grammar: the comment lines are gone and
  // every entry is Installed.
  base::push_context("Korvo.log");
  load_installation_log(parse_install_log(saved_log()));
  base::pop_context();
  EXPECT_EQ(log(), (std::vector<LogEntry>{{"a.tp2", 0, 0, LogState::Installed},
                                          {"setup-x.tp2", 2, 10, LogState::Installed}}));
}

TEST_F(EngineTest, NamesHoldingATildeSurviveTheLog) {
  // A Windows short name (SETUP-~1.TP2) holds a tilde: its line takes
  // another delimiter, so the log reads back the same names.
  log() = {{"MYMOD/SETUP-~1.TP2", 0, 0, LogState::Installed},
           {"a~\"b.tp2", 0, 1, LogState::Installed},
           {"plain.tp2", 0, 2, LogState::Installed}};
  save_installation_log();
  EXPECT_EQ(saved_log(), std::string(kLogHeader) +
                             "\"MYMOD/SETUP-~1.TP2\" #0 #0\r\n"
                             "%a~\"b.tp2% #0 #1\r\n"
                             "~plain.tp2~ #0 #2\r\n");
  std::vector<LogEntry> saved = log();
  base::push_context("Korvo.log");
  load_installation_log(parse_install_log(saved_log()));
  base::pop_context();
  EXPECT_EQ(log(), saved);
  EXPECT_EQ(quoted_log_name("a~\"%.tp2"), "");
}

TEST_F(EngineTest, LogIsNotRecordedInTheCurrentComponentsBackup) {
  // After a component installs, its uninstallation list stays open until
  // the next backup starts; saving the log then must not put the log in
  // that list, or undoing the component would take the log with it.
  ts::write_bytes_file("Korvo.log", "old");
  ::testing::internal::CaptureStdout();
  base::set_backup("backup", 0);
  log() = {{"a.tp2", 0, 0, LogState::Installed}};
  save_installation_log();
  base::end_backups();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ts::read_bytes_file("backup/0/UNINSTALL.0"), "");
  EXPECT_FALSE(fs::exists("backup/0/Korvo.log"));
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~a.tp2~ #0 #0\r\n");
}

TEST_F(EngineTest, UnreadableLogGivesAnEmptyLogAndTheError) {
  log() = {{"stale.tp2", 0, 0, LogState::Installed}};
  ::testing::internal::CaptureStdout();
  load_installation_log([](const std::string& name) -> std::vector<InstallLogLine> {
    base::fail(name + ": No such file or directory");
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ERROR: parsing log [Korvo.log]: Korvo.log: No such file or directory\n");
  EXPECT_TRUE(log().empty());

  // Numbers that no script could have written are left out.
  ::testing::internal::CaptureStdout();
  load_installation_log(std::vector<InstallLogLine>{{"a.tp2", 0, 1}, {"b.tp2", 0, 1LL << 40}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log(), (std::vector<LogEntry>{{"a.tp2", 0, 1, LogState::Installed}}));
}

TEST_F(EngineTest, InstalledQueriesAndListing) {
  log() = {{"a.tp2", 0, 0, LogState::Permanently_Uninstalled},
           {"a.tp2", 0, 1, LogState::Temporarily_Uninstalled},
           {"a.tp2", 0, 2, LogState::Installed}};
  struct Case {
    const char* file;
    int n;
    bool installed;
    bool temporarily;
  };
  const Case cases[] = {{"a.tp2", 0, false, false}, {"a.tp2", 1, true, true}, {"a.tp2", 2, true, false},
                        {"A.TP2", 2, true, false},  {".//a.tp2", 1, true, true}, {"sub/../A.tp2", 2, true, false},
                        {"b/a.tp2", 2, false, false}, {"a.tp2", 3, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.n));
    EXPECT_EQ(is_installed(c.file, c.n), c.installed);
    EXPECT_EQ(is_temporarily_uninstalled(c.file, c.n), c.temporarily);
  }
  ::testing::internal::CaptureStdout();
  print_installation_log();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "a.tp2 0 0 Permanently_Uninstalled\na.tp2 0 1 Temporarily_Uninstalled\na.tp2 0 2 Installed\n");
}

// ---------------------------------------------------------------------------
// Languages

TEST_F(EngineTest, LanguageIsAskedUntilAValidNumberAndRecorded) {
  Tp2File s = script_of({component("Only", {print_action("hello")})});
  s.languages = {{"English", "english", {"en/a.tra"}}, {"Deutsch", "german", {"de/a.tra", "de/b.tra"}}};
  scripts["my.tp2"] = s;
  std::string out = run("my.tp2", "7\nabc\n-1\n0x1\ny\n");
  const std::string question = "\nChoose your language:\n 0 [English]\n 1 [Deutsch]\n";
  EXPECT_EQ(count_of(out, question), 4u);
  EXPECT_NE(out.find("Using Language [Deutsch]\n[Deutsch] has 2 top-level TRA files\n"), std::string::npos);
  EXPECT_EQ(tra_loaded, (std::vector<std::string>{"de/a.tra", "de/b.tra"}));
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~my.tp2~ #1 #0\r\n");
}

TEST_F(EngineTest, SingleLanguageIsChosenSilently) {
  Tp2File s = script_of({component("Only")});
  s.languages = {{"English", "english", {"en/a.tra"}}};
  scripts["my.tp2"] = s;
  std::string out = run("my.tp2", "n\n");
  EXPECT_EQ(out.find("Choose your language"), std::string::npos);
  EXPECT_NE(out.find("Using Language [English]\n"), std::string::npos);
  EXPECT_EQ(tra_loaded, (std::vector<std::string>{"en/a.tra"}));
}

TEST_F(EngineTest, EndOfInputAtTheLanguageQuestionFails) {
  Tp2File s = script_of({component("Only")});
  s.languages = {{"English", "english", {}}, {"Deutsch", "german", {}}};
  s.allow_missing = {"X.2DA"};
  scripts["my.tp2"] = s;
  EXPECT_THROW(run("my.tp2", "9\n"), base::Failure);
  EXPECT_TRUE(resources::load_settings().missing_ok.empty());
}

// ---------------------------------------------------------------------------
// Questions and answers

TEST_F(EngineTest, GlobalQuestionsOnlyFromFiveComponents) {
  std::vector<Tp2Component> four(4, component("C", {print_action("x")}));
  scripts["four.tp2"] = script_of(four);
  std::string out = run("four.tp2", "n\nn\nn\nn\n");
  EXPECT_EQ(out.find("distinct optional components"), std::string::npos);
  EXPECT_EQ(count_of(out, "[Y]es or [N]o or [Q]uit? "), 4u);

  // Five components, none installed: only the NOT YET question; "i"
  // installs them all without asking further.
  reset_installer_state();
  std::vector<Tp2Component> five;
  for (int i = 0; i < 5; ++i) five.push_back(component("C" + std::to_string(i), {print_action("x")}));
  scripts["five.tp2"] = script_of(five);
  out = run("five.tp2", "x\nInstall\n\ni\n");
  EXPECT_NE(out.find("\nThis mod has 5 distinct optional components.\nTo save time, you can choose what to do "
                     "with them at a high level rather\nthan being asked about each one.\n"),
            std::string::npos);
  EXPECT_EQ(count_of(out, "\nWhat should be done with all components that are NOT YET installed?\n"
                          "[I]nstall them, [S]kip them, [A]sk about each one? "),
            4u);
  EXPECT_EQ(out.find("ALREADY installed"), std::string::npos);
  EXPECT_EQ(out.find("[Y]es or [N]o"), std::string::npos);
  EXPECT_EQ(log().size(), 5u);

  // Now all five are installed: only the ALREADY question; "s" skips them.
  out = run("five.tp2", "s\n");
  EXPECT_EQ(out.find("NOT YET"), std::string::npos);
  EXPECT_NE(out.find("\nWhat should be done with all components that are ALREADY installed?\n"
                     "[R]e-install them, [U]ninstall them, [S]kip them, [A]sk about each one? "),
            std::string::npos);
  EXPECT_EQ(out.find("Installing"), std::string::npos);
  EXPECT_EQ(log().size(), 5u);
}

TEST_F(EngineTest, QuitSkipsTheRestAndStillSavesTheLog) {
  std::vector<Tp2Component> five;
  for (int i = 0; i < 5; ++i) five.push_back(component("C" + std::to_string(i), {print_action("x")}));
  scripts["m.tp2"] = script_of(five);
  std::string out = run("m.tp2", "a\ny\nq\ny\ny\n");
  EXPECT_EQ(count_of(out, "[Y]es or [N]o or [Q]uit? "), 2u);
  EXPECT_NE(out.find("\nInstall Component [C1]\n"), std::string::npos);
  EXPECT_EQ(out.find("[C2]"), std::string::npos);
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~m.tp2~ #0 #0\r\n");
  EXPECT_EQ(installer_state().completion_messages, (std::vector<std::string>{"\nSUCCESSFULLY INSTALLED [C0]\n"}));
}

TEST_F(EngineTest, EndOfInputAtAComponentQuestionSkipsTheRest) {
  scripts["m.tp2"] = script_of({component("A", {print_action("x")}), component("B"), component("C")});
  std::string out = run("m.tp2", "y\n");
  EXPECT_EQ(count_of(out, "[Y]es or [N]o or [Q]uit? "), 2u);
  EXPECT_NE(out.find("\nEnd of input: skipping [B] and the components after it\n"), std::string::npos);
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~m.tp2~ #0 #0\r\n");
}

TEST_F(EngineTest, AnswersOfEitherQuestionAreAccepted) {
  // R installs from the "[Y]es" question; U there finds nothing to remove,
  // fails, and the question comes again; unknown answers ask again too.
  scripts["m.tp2"] = script_of({component("A", {print_action("one")}), component("B", {print_action("two")})});
  std::string out = run("m.tp2", "r\nyes\nu\nN\n");
  EXPECT_NE(out.find("\nInstall Component [A]\n[Y]es or [N]o or [Q]uit? \nInstalling [A]\n\none\n\n\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nRemoving [B]\n"), std::string::npos);
  EXPECT_NE(out.find("Internal Error: trying to uninstall non-installed mod component [m.tp2] 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("ERROR: uninstallation error\nPLEASE email the file  to someone@example.org\n"),
            std::string::npos);
  EXPECT_EQ(count_of(out, "\nInstall Component [B]\n[Y]es or [N]o or [Q]uit? "), 3u);
  EXPECT_NE(out.find("\nSkipping [B]\n"), std::string::npos);
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~m.tp2~ #0 #0\r\n");
}

// ---------------------------------------------------------------------------
// Installing, re-installing, removing

TEST_F(EngineTest, FailedComponentIsRolledBackAndAskedAgain) {
  ts::write_bytes_file("mod/new.itm", "NEW");
  ts::write_bytes_file("override/old.itm", "OLD");
  ts::write_bytes_file("mod/old.itm", "REPLACED");
  // A string the component queues for DIALOG.TLK goes with the rollback.
  ts::write_bytes_file("mod/s.bin", std::string(8, '\0'));
  Copy say;
  say.files.emplace_back("mod/s.bin", "override/s.bin");
  say.patches.push_back(Say{"0", text("brand new")});
  scripts["m.tp2"] = script_of({component(
      "Broken", {copy_action("mod/new.itm", "override/new.itm"), copy_action("mod/old.itm", "override/old.itm"),
                 say, fail_action("no good")})});
  std::string out = run("m.tp2", "y\nn\n");
  EXPECT_EQ(dialogue::queued_count(), 0u);
  EXPECT_FALSE(fs::exists("override/s.bin"));
  EXPECT_NE(out.find("FAILURE:\nno good\n\nERROR Installing [Broken], rolling back to previous state\n"),
            std::string::npos);
  EXPECT_NE(out.find("ERROR: no good\nPLEASE email the file  to someone@example.org\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "\nInstall Component [Broken]\n"), 2u);
  EXPECT_FALSE(fs::exists("override/new.itm"));
  EXPECT_EQ(ts::read_bytes_file("override/old.itm"), "OLD");
  EXPECT_EQ(saved_log(), kLogHeader);
  EXPECT_TRUE(installer_state().completion_messages.empty());
}

TEST_F(EngineTest, AlwaysYesReinstallsAndSkipsFailures) {
  ts::write_bytes_file("mod/a.itm", "A");
  scripts["m.tp2"] = script_of({component("A", {copy_action("mod/a.itm", "override/a.itm")}),
                                component("Bad", {fail_action("nope")}), component("C", {print_action("c")})});
  log() = {{"m.tp2", 0, 0, LogState::Installed}};
  // The earlier installation of A, as its backup would hold it.
  ::testing::internal::CaptureStdout();
  base::set_backup("backup", 0);
  base::write_file("override/a.itm", "A", true);
  base::end_backups();
  ::testing::internal::GetCapturedStdout();

  installer_state().always_yes = true;
  std::string out = run("m.tp2", "");
  EXPECT_EQ(out.find("[Q]uit"), std::string::npos);
  EXPECT_NE(out.find("\nRemoving old installation of [A] first ...\n"), std::string::npos);
  EXPECT_NE(out.find("\nSUCCESSFULLY REMOVED OLD [A]\n\n"), std::string::npos);
  EXPECT_NE(out.find("Automatically Skipping [Bad] because of error.\n"), std::string::npos);
  EXPECT_NE(out.find("\nInstalling [C]\n"), std::string::npos);
  EXPECT_EQ(ts::read_bytes_file("override/a.itm"), "A");
  // One Installed line for A, at its new place.
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~m.tp2~ #0 #0\r\n~m.tp2~ #0 #2\r\n");
  EXPECT_EQ(installer_state().completion_messages,
            (std::vector<std::string>{"\nSUCCESSFULLY INSTALLED [C]\n", "\nSUCCESSFULLY INSTALLED [A]\n"}));
}

TEST_F(EngineTest, AlwaysUninstallRemovesInstalledOnesUnasked) {
  ts::write_bytes_file("mod/a.itm", "A");
  scripts["m.tp2"] = script_of({component("A", {copy_action("mod/a.itm", "override/a.itm")}), component("B")});
  std::string out = run("m.tp2", "y\nn\n");
  ASSERT_EQ(ts::read_bytes_file("override/a.itm"), "A");

  installer_state().always_uninstall = true;
  out = run("m.tp2", "");
  EXPECT_EQ(out.find("[Q]uit"), std::string::npos);
  EXPECT_NE(out.find("\nRemoving [A]\n"), std::string::npos);
  EXPECT_NE(out.find("\n\nSUCCESSFULLY REMOVED [A]\n\n"), std::string::npos);
  EXPECT_EQ(out.find("[B]"), std::string::npos);
  EXPECT_FALSE(fs::exists("override/a.itm"));
  // The end of the run drops the uninstalled entry before the log is saved.
  EXPECT_EQ(saved_log(), kLogHeader);
  EXPECT_TRUE(log().empty());
}

TEST_F(EngineTest, ReinstallingKeepsOneLogLineAndUninstallingLaterComponentsReinstallsThem) {
  ts::write_bytes_file("mod/a.itm", "A");
  ts::write_bytes_file("mod/b.itm", "B");
  scripts["a.tp2"] = script_of({component("A", {copy_action("mod/a.itm", "override/a.itm")})});
  Tp2File b = script_of(
      {component("B", {copy_action("mod/b.itm", "override/b.itm"), AtInteractiveExit{"show notes"}})});
  b.backup = "backup-b";
  scripts["b.tp2"] = b;
  run("a.tp2", "y\n");
  run("b.tp2", "y\n");
  ASSERT_EQ(saved_log(), std::string(kLogHeader) + "~a.tp2~ #0 #0\r\n~b.tp2~ #0 #0\r\n");
  ASSERT_EQ(base::exit_command_state().commands, std::vector<std::string>{"show notes"});
  base::reset_exit_command_state();

  // Re-installing a.tp2's component takes b.tp2's off first and puts it
  // back at the end of the run, after the new installation.
  std::string out = run("a.tp2", "r\n");
  EXPECT_NE(out.find("We must temporarily uninstall [b.tp2] component 0\n"), std::string::npos);
  EXPECT_NE(out.find("\nRe-Installing [b.tp2] component 0\n"), std::string::npos);
  EXPECT_EQ(saved_log(), std::string(kLogHeader) + "~a.tp2~ #0 #0\r\n~b.tp2~ #0 #0\r\n");
  EXPECT_EQ(ts::read_bytes_file("override/a.itm"), "A");
  EXPECT_EQ(ts::read_bytes_file("override/b.itm"), "B");
  // Re-installed after the questions are over: its interactive command is
  // not queued again.
  EXPECT_TRUE(base::exit_command_state().commands.empty());
}

// Removing a component of the script being run takes the script parsed
// for the run while its file holds the same text (reported parsed all the
// same), and parses the file again once a component has changed it.
TEST_F(EngineTest, UninstallingTheRunsOwnComponentsParsesTheScriptOnlyWhenItsFileChanged) {
  ts::write_bytes_file("mod/a.itm", "A");
  ts::write_bytes_file("mod/b.itm", "B");
  ts::write_bytes_file("mod/new.tp2", "changed");
  ts::write_bytes_file("m.tp2", "the script's text");
  scripts["m.tp2"] = script_of({component("A", {copy_action("mod/a.itm", "override/a.itm")}),
                                component("B", {copy_action("mod/b.itm", "override/b.itm")})});
  int parses = 0;
  ops.parse_tp2_file = [&](const std::string& path) {
    ++parses;
    return scripts.at(path);
  };
  run("m.tp2", "n\ny\n");
  ASSERT_EQ(saved_log(), std::string(kLogHeader) + "~m.tp2~ #0 #1\r\n");

  // B re-installed: removed first, with its file unchanged.
  std::string out = run("m.tp2", "n\nr\n");
  EXPECT_EQ(parses, 0);
  EXPECT_NE(out.find("uninstall: m.tp2 1\n[m.tp2] parsed\n"), std::string::npos) << out;
  EXPECT_EQ(ts::read_bytes_file("override/b.itm"), "B");

  // A, installed now, rewrites the script's own file: B, removed after
  // that, and A, out of its way (later in the log), come from the file's
  // new parse.
  scripts["m.tp2"].components[0].actions.push_back(copy_action("mod/new.tp2", "m.tp2"));
  out = run("m.tp2", "y\nr\n");
  EXPECT_NE(out.find("We must temporarily uninstall [m.tp2] component 0\n"), std::string::npos) << out;
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(ts::read_bytes_file("override/a.itm"), "A");
  EXPECT_EQ(ts::read_bytes_file("override/b.itm"), "B");
}

// The quadratic case: resources of the archives are looked up in the search
// directory "./override" (where they are not), patched and written as
// "override/NAME": one directory in two spellings. Both reach the same
// listing, which the writes keep current, so the install reads each
// directory a few times in all, not once per file.
TEST_F(EngineTest, AnInstallOfThousandsOfFilesReadsEachDirectoryAFewTimes) {
  constexpr int kFiles = 3000;
  ts::FixtureBiff biff;
  Copy copy;
  copy.get_existing = true;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = base::format("F%04d", i);
    biff.resources.push_back({name, "ITM", "old!"});
    copy.files.emplace_back(name + ".ITM", "override/" + name + ".ITM");
  }
  copy.patches.push_back(WriteLong{"0", "1"});
  ts::FixtureGame fixture;
  fixture.biffs = {biff};
  ts::write_game(".", fixture);
  resources::load_settings().game_dirs = {"."};
  test_support::stdout_of([&] { game = resources::load_game(); });
  ASSERT_EQ(resources::load_settings().search_dirs, std::vector<std::string>{"./override"});
  scripts["m.tp2"] = script_of({component("Many", {copy})});
  installer_state().always_yes = true;
  const std::size_t before = base::directory_scans();
  run("m.tp2", "");
  EXPECT_LT(base::directory_scans() - before, 20u);
  EXPECT_EQ(ts::read_bytes_file("override/F2999.ITM"), std::string("\x01\0\0\0", 4));
}

}  // namespace
}  // namespace korvo::install
