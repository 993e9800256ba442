// Installing real mods safely, seen from outside: translated mods in two
// languages, names and paths in several spellings, string changes undone,
// the lock and the game directory, exit statuses, and installs stopped at
// many points (killed, interrupted, out of disk space) that the next run
// puts right byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/platform.h"
#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

using Tree = std::map<std::string, std::string>;

// Every file of the game, the installer's own records left out (Korvo.log,
// the lock, the mod's directory with its backups).
Tree game_files(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel == "Korvo.log" || rel == "Korvo.lock" || rel.rfind("mymod/", 0) == 0) continue;
    tree[rel] = read_text(entry.path());
  }
  return tree;
}

// A game with both string tables, an item in override and a table in the
// archive, and a mod in two languages that copies and patches an item,
// appends to a table, changes and adds strings and compiles a dialogue.
void write_translated_game(const ScratchDir& dir) {
  ts::FixtureGame game;
  game.strings = {{"zero", ""}, {"one", ""}};
  game.female_strings = std::vector<ts::TlkString>{{"zero f", ""}, {"one f", ""}};
  ts::FixtureBiff biff;
  biff.key_name = "data\\Tables.bif";
  biff.resources = {{"SPELLS", "2DA", "2DA V1.0\r\n0\r\nA B\r\n", 0}};
  game.biffs = {biff};
  ts::ItemSpec sword;
  game.override_files = {{"SW1H01", "ITM", ts::make_itm(sword), 0}};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "mymod" / "ring.itm", ts::make_itm(sword));
  write_text(dir / "mymod" / "english" / "setup.tra",
             "@1 = ~Better ring~\n@2 = ~A ring~\n@3 = ~Thanks~\n@4 = ~Changed zero~\n");
  write_text(dir / "mymod" / "english" / "talk.tra", "@5 = ~Hello there~\n");
  write_text(dir / "mymod" / "deutsch" / "talk.tra", "@5 = ~Hallo~\n");
  write_text(dir / "mymod" / "deutsch" / "setup.tra",
             "@1 = ~Besserer Ring~\n@2 = ~Ein Ring~\n@3 = ~Danke~\n@4 = ~Null geaendert~\n");
  // @5 from the dialogue's own TRA file, @3 from the language's.
  write_text(dir / "mymod" / "talk.d", "BEGIN ~MYTALK~\nIF ~~ THEN BEGIN a SAY @5 IF ~~ THEN REPLY @3 EXIT END\n");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod\\backup~\n"
             "AUTHOR ~me~\n"
             "AUTO_TRA ~mymod/%s~\n"
             "LANGUAGE ~English~ ~english~ ~mymod/english/setup.tra~\n"
             "LANGUAGE ~Deutsch~ ~deutsch~ ~mymod/deutsch/setup.tra~\n"
             "BEGIN @1\n"
             "  COPY ~mymod/ring.itm~ ~override/myring.itm~\n"
             "    SAY NAME1 @2\n"
             "  COPY_EXISTING ~sw1h01.itm~ ~override~\n"
             "    SAY NAME2 @3\n"
             "  APPEND ~spells.2da~ ~C D~\n"
             "  STRING_SET 0 @4\n"
             "  COMPILE ~mymod/talk.d~\n"
             "  PRINT @3\n");
}

RunResult install(const ScratchDir& dir, std::vector<std::string> args) {
  args.push_back("setup-mymod.tp2");
  return run_korvo(dir.path, args);
}

TEST(Safety, TranslatedModInstallsReinstallsAndUninstallsInItsLanguage) {
  ScratchDir dir;
  write_translated_game(dir);
  const Tree original = game_files(dir.path);

  // Unattended, a mod with two languages needs --language; nothing waits.
  RunResult none = install(dir, {"--yes"});
  EXPECT_EQ(none.status, 3) << none.out;
  EXPECT_TRUE(contains(none.out, " 0 [English]\n 1 [Deutsch]\n")) << none.out;
  EXPECT_FALSE(contains(none.out, "Press ENTER")) << none.out;
  EXPECT_EQ(game_files(dir.path), original);

  RunResult r = install(dir, {"--yes", "--language", "deutsch"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\nSUCCESSFULLY INSTALLED [Besserer Ring]\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nDanke\n")) << r.out;
  EXPECT_TRUE(contains(read_text(dir / "Korvo.log"), "~setup-mymod.tp2~ #1 #0\r\n"));
  // Both tables hold the new strings at the same strrefs; strref 0 changed.
  const std::string male = read_text(dir / "dialog.tlk");
  const std::string female = read_text(dir / "dialogf.tlk");
  EXPECT_EQ(ts::get_u32(male, 10), 5u);  // zero, one, then Ein Ring, Danke, Hallo
  EXPECT_EQ(ts::get_u32(female, 10), ts::get_u32(male, 10));
  EXPECT_TRUE(contains(male, "Null geaendert") && contains(male, "Ein Ring") && contains(male, "Hallo"));
  EXPECT_TRUE(fs::exists(dir / "override" / "MYTALK.DLG"));
  EXPECT_TRUE(fs::exists(dir / "mymod" / "backup" / "0" / "UNINSTALL.0"));  // "\" is a separator

  // Re-installed under another spelling of its name, in the recorded
  // language: one log line, and the tables do not grow again.
  RunResult again = run_korvo(dir.path, {"--yes", "./SETUP-MYMOD.TP2"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(contains(again.out, "Removing old installation of [Besserer Ring] first")) << again.out;
  EXPECT_EQ(read_text(dir / "dialog.tlk"), male);
  EXPECT_EQ(read_text(dir / "dialogf.tlk"), female);
  const std::string log = read_text(dir / "Korvo.log");
  EXPECT_EQ(log.find("#1 #0"), log.rfind("#1 #0")) << log;

  RunResult u = install(dir, {"--uninstall"});
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_TRUE(contains(u.out, "SUCCESSFULLY REMOVED [Besserer Ring]")) << u.out;
  EXPECT_EQ(game_files(dir.path), original);
}

TEST(Safety, WhereAndWhenAnInstallRuns) {
  ScratchDir dir;
  write_translated_game(dir);
  const Tree original = game_files(dir.path);
  {
    SCOPED_TRACE("a game elsewhere");
    fs::create_directories(dir / "elsewhere");
    write_text(dir / "elsewhere" / "setup-mymod.tp2", read_text(dir / "setup-mymod.tp2"));
    RunResult r = run_korvo(dir / "elsewhere", {"--game", "..", "--yes", "--language", "0", "setup-mymod.tp2"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "mods are installed from the game directory")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "Korvo.log"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "override"));
    fs::remove_all(dir / "elsewhere");
  }
  {
    SCOPED_TRACE("a second installer");
    std::string error;
    long holder = 0;
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path);
    std::optional<base::FileLock> lock = base::lock_file("Korvo.lock", error, holder);
    fs::current_path(saved);
    ASSERT_TRUE(error.empty()) << error;
    RunResult r = install(dir, {"--yes", "--language", "0"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "another installation (process ")) << r.out;
    EXPECT_EQ(game_files(dir.path), original);
    lock.reset();
    // A lock file left by a process that is gone does not block, and an
    // inflated archive such a process left in the temporary folder goes.
    write_text(dir / "Korvo.lock", "999999\n");
    fs::create_directories(dir / "tmp");
    write_text(dir / "tmp" / "Korvo_999999_abcdef.BIFF", "inflated");
    RunOptions o;
    o.env["TMPDIR"] = (dir / "tmp").string();
    r = run_korvo(dir.path, {"--yes", "--language", "0", "setup-mymod.tp2"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Korvo_999999_abcdef.BIFF] removed: left by an interrupted run")) << r.out;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

TEST(Safety, ScriptsMissingResourcesAndStatuses) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {{"zero", ""}};
  game.override_files = {{"TRIGGER", "IDS", "IDS V1.0\n0x4023 True()\n", 0},
                         {"ACTION", "IDS", "IDS V1.0\n36 Continue()\n", 0},
                         {"OBJECT", "IDS", "IDS V1.0\n0 NOTHING\n", 0},
                         {"BALDUR", "BCS", "SC\nOLD\nSC\n", 0}};
  ts::write_game(dir.path.string(), game);
  const std::string baf = "IF\n  True()\nTHEN\n  RESPONSE #100\n    Continue()\nEND\n";
  write_text(dir / "mymod" / "new.baf", baf);
  write_text(dir / "mymod" / "plain.txt", "no script");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod/backup~ AUTHOR ~me~\n"
             "ALLOW_MISSING ~nothere.itm~\n"
             "BEGIN ~Scripts~\n"
             "  COMPILE ~mymod/new.baf~\n"
             "  EXTEND_TOP ~baldur.bcs~ ~mymod/new.baf~\n"
             "  COPY_EXISTING ~nothere.itm~ ~override~\n"
             "BEGIN ~Not a script~\n"
             "  EXTEND_BOTTOM ~baldur.bcs~ ~mymod/plain.txt~\n");
  // The same source compiled from the command line, to compare with.
  RunResult plain = run_korvo(dir.path, {"--out", ".", "mymod/new.baf"});
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string bcs = read_text(dir / "new.bcs");
  ASSERT_EQ(bcs.rfind("SC\n", 0), 0u);
  const std::string body = bcs.substr(3, bcs.size() - 7);

  RunResult r = run_korvo(dir.path, {"--yes", "setup-mymod.tp2"});
  EXPECT_EQ(r.status, 4) << r.out;  // one component failed and was rolled back
  EXPECT_FALSE(contains(r.out, "Press ENTER")) << r.out;
  EXPECT_EQ(read_text(dir / "override" / "NEW.BCS"), bcs);
  EXPECT_EQ(read_text(dir / "override" / "BALDUR.BCS"), "SC\n" + body + "\nOLD\nSC\n");
  EXPECT_TRUE(contains(r.out, "[nothere.itm] is not in this game (allowed to be missing): not copied")) << r.out;
  EXPECT_FALSE(fs::exists(dir / "override" / "nothere.itm"));
  EXPECT_TRUE(contains(r.out, "ERROR: [mymod/plain.txt] is neither a script source (.baf) nor a compiled script"))
      << r.out;
}

// A resource name with control characters (here one that would clear the
// screen) reaches the console and the log only escaped.
TEST(Safety, NamesWithControlCharactersAreShownEscaped) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {{"zero", ""}};
  ts::FixtureBiff biff;
  biff.key_name = "data\\Items.bif";
  biff.resources = {{"EV\x1b[2J", "ITM", ts::make_itm(ts::ItemSpec{}), 0}};
  game.biffs = {biff};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "setup-mymod.tp2", "BACKUP ~mymod/backup~ AUTHOR ~me~\nBEGIN ~Odd name~\n"
                                      "  COPY_EXISTING ~EV\x1b[2J.ITM~ ~override/plain.itm~\n");
  fs::create_directories(dir / "mymod");
  const std::vector<std::vector<std::string>> runs = {
      {"--list-files"}, {"--yes", "--log", "run.log", "setup-mymod.tp2"}, {"--uninstall", "setup-mymod.tp2"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.front());
    RunResult r = run_korvo(dir.path, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << r.out;
    if (args.front() == "--list-files") {
      EXPECT_TRUE(contains(r.out, "EV\\x1B[2J.ITM\n")) << r.out;
    }
  }
  const std::string log = read_text(dir / "run.log");
  EXPECT_TRUE(contains(log, "EV\\x1B[2J")) << log;
  EXPECT_FALSE(contains(log, "\x1b")) << log;
  EXPECT_FALSE(fs::exists(dir / "override" / "plain.itm"));
#ifndef _WIN32
  // A script whose own name holds one could only be recorded raw in
  // Korvo.log: it is refused before anything changes.
  fs::remove(dir / "Korvo.log");
  fs::copy_file(dir / "setup-mymod.tp2", dir / "setup-\x1b[2J.tp2");
  RunResult r = run_korvo(dir.path, {"--yes", "setup-\x1b[2J.tp2"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: [setup-\\x1B[2J.tp2]: a script whose name holds control characters")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << r.out;
  EXPECT_FALSE(fs::exists(dir / "Korvo.log"));
  EXPECT_FALSE(fs::exists(dir / "override" / "plain.itm"));
#endif
}

// A script named the way Windows shortens long names (SETUP-~1.TP2) is
// recorded so that it is found again: uninstalling it gives the file back.
TEST(Safety, AScriptWhoseNameHoldsATildeUninstalls) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {{"zero", ""}};
  game.override_files = {{"A", "ITM", "original a", 0}};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "SETUP-~1.TP2", "BACKUP ~mymod/backup~ AUTHOR ~me~\nBEGIN ~Tilde~\n"
                                   "  COPY ~mymod/a.itm~ ~override/a.itm~\n");
  write_text(dir / "mymod" / "a.itm", "new a");
  RunResult r = run_korvo(dir.path, {"--yes", "SETUP-~1.TP2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(read_text(dir / "Korvo.log"), "\"SETUP-~1.TP2\" #0 #0")) << read_text(dir / "Korvo.log");
  EXPECT_EQ(read_text(dir / "override" / "A.ITM"), "new a");
  r = run_korvo(dir.path, {"--uninstall", "SETUP-~1.TP2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir / "override" / "A.ITM"), "original a");
  EXPECT_FALSE(contains(read_text(dir / "Korvo.log"), "\"SETUP-~1.TP2\" #0 #0"));
}

// One file written under several spellings in one component, and game files
// named like the backup's own records: each keeps its original bytes.
TEST(Safety, OneFileOneBackupWhateverItsSpelling) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {{"zero", ""}};
  game.override_files = {{"A", "ITM", "original a", 0}, {"UNINSTALL", "0", "game file u", 0}};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "override" / "COPIES", "game file c");
  write_text(dir / "sub" / "x.txt.2", "original sub");
  write_text(dir / "other" / "x.txt", "original other");
  write_text(dir / "x.txt", "original top");
  write_text(dir / "mymod" / "new", "modded");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod/deep/er/backup~ AUTHOR ~me~\n"
             "BEGIN ~Spellings~\n"
             "  COPY ~mymod/new~ ~override//a.itm~\n"
             "  COPY ~mymod/new~ ~./override/A.ITM~\n"
             "  COPY ~mymod/new~ ~sub/../override/a.itm~\n"
             "  COPY ~mymod/new~ ~override/UNINSTALL.0~\n"
             "  COPY ~mymod/new~ ~override/COPIES~\n"
             "  COPY ~mymod/new~ ~x.txt~\n"
             "  COPY ~mymod/new~ ~other/x.txt~\n"
             "  COPY ~mymod/new~ ~sub/x.txt.2~\n");
  const Tree original = game_files(dir.path);
  RunResult r = run_korvo(dir.path, {"--yes", "setup-mymod.tp2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "override" / "A.ITM"), "modded");
  RunResult u = run_korvo(dir.path, {"--uninstall", "setup-mymod.tp2"});
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(game_files(dir.path), original);
}

// An override directory that is a link installs and uninstalls like any
// other; a conversation named with path parts writes nothing outside --out.
#ifndef _WIN32
TEST(Safety, LinkedOverrideAndConversationNames) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {{"zero", ""}};
  ts::write_game(dir.path.string(), game);
  fs::create_directories(dir / "store");
  fs::rename(dir / "override", dir / "store" / "override");
  fs::create_directory_symlink("store/override", dir / "override");
  write_text(dir / "store" / "override" / "OLD.ITM", "old");
  write_text(dir / "mymod" / "new", "new");
  write_text(dir / "setup-mymod.tp2",
             "BACKUP ~mymod/backup~ AUTHOR ~me~\nBEGIN ~Linked~\n"
             "  COPY ~mymod/new~ ~override/OLD.ITM~\n  COPY ~mymod/new~ ~override/NEW.ITM~\n");
  RunResult r = run_korvo(dir.path, {"--yes", "setup-mymod.tp2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "store" / "override" / "OLD.ITM"), "new");
  RunResult u = run_korvo(dir.path, {"--uninstall", "setup-mymod.tp2"});
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_TRUE(contains(u.out, "SUCCESSFULLY REMOVED [Linked]")) << u.out;
  EXPECT_EQ(read_text(dir / "store" / "override" / "OLD.ITM"), "old");
  EXPECT_FALSE(fs::exists(dir / "store" / "override" / "NEW.ITM"));

  write_text(dir / "evil.d", "BEGIN ~../../x~\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN EXIT END\n");
  fs::create_directories(dir / "out" / "deeper");
  RunResult d = run_korvo(dir.path / "out", {"--game", "..", "--out", "deeper", "../evil.d"});
  EXPECT_EQ(d.status, 3) << d.out;
  EXPECT_TRUE(contains(d.out, "a conversation name may not")) << d.out;
  EXPECT_FALSE(fs::exists(dir / "x.DLG"));
}
#endif

// ---------------------------------------------------------------------------
// Stopped installs

#ifndef _WIN32
bool have_strace() {
  static const bool ok = std::system("strace -f -qq -o /dev/null -e trace=none true >/dev/null 2>&1") == 0;
  return ok;
}

// Runs the installer under strace, which stops it at the k-th call of the
// chosen system call (the signal or error injected there).
RunResult run_stopped(const ScratchDir& dir, const std::string& injection, std::vector<std::string> args) {
  RunOptions o;
  o.argv0 = "strace";
  std::vector<std::string> words = {"-f", "-qq", "-o", "/dev/null", "-e", injection, KORVO_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  o.program = "/usr/bin/strace";
  o.timeout_seconds = 30;
  // The leak check of a sanitizer build cannot run under a tracer (it stops
  // the process's threads the way a tracer does) and would end every traced
  // run with status 1.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr && *sanitizer != '\0' ? sanitizer + std::string(":") : "") +
                          "detect_leaks=0";
  return run_korvo(dir.path, words, o);
}

#endif

// After a stop: every game file holds its old or its new bytes, the log
// parses, and the next runs (the roll-back, then --uninstall) give back the
// original game.
void check_recovery(const ScratchDir& dir, const Tree& original, const Tree& installed, const std::string& what) {
  SCOPED_TRACE(what);
  for (const auto& [name, bytes] : game_files(dir.path)) {
    if (contains(name, ".korvo-")) continue;  // a replacement cut short, removed by the next run
    const bool known = (original.count(name) != 0 && original.at(name) == bytes) ||
                       (installed.count(name) != 0 && installed.at(name) == bytes);
    EXPECT_TRUE(known) << name << " holds bytes that are neither the old nor the new ones";
  }
  RunResult listed = run_korvo(dir.path, {"--string", "0"});
  EXPECT_EQ(listed.status, 0) << listed.out;  // both tables load
  const bool logged = fs::exists(dir / "Korvo.log");
  RunResult u = run_korvo(dir.path, {"--uninstall", "--language", "0", "setup-mymod.tp2"});
  EXPECT_EQ(u.status, 0) << u.out;
  if (logged) {
    EXPECT_FALSE(contains(u.out, "ERROR: parsing log")) << u.out;
  }
  EXPECT_EQ(game_files(dir.path), original);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename().string().find(".korvo-"), std::string::npos) << entry.path();
}

#ifdef _WIN32
// Windows has no tracer to stop the program at a chosen system call: it
// stops itself at its k-th replacement of a file, ended at once as a kill
// ends it, or interrupted there as Ctrl-C interrupts it.
TEST(Safety, KilledOrInterruptedAtChosenReplacementsTheNextRunPutsTheGameBack) {
  ScratchDir model;
  write_translated_game(model);
  const Tree original = game_files(model.path);
  RunResult full = install(model, {"--yes", "--language", "1"});
  ASSERT_EQ(full.status, 0) << full.out;
  const Tree installed = game_files(model.path);

  const struct {
    const char* stop;
    int status;
  } stops[] = {{"1", 137}, {"2", 137}, {"4", 137}, {"6", 137}, {"3:interrupt", 3}};
  for (const auto& stop : stops) {
    ScratchDir dir;
    write_translated_game(dir);
    RunOptions o;
    o.env["KORVO_STOP_AT_REPLACE"] = stop.stop;
    RunResult r = run_korvo(dir.path, {"--yes", "--language", "1", "setup-mymod.tp2"}, o);
    EXPECT_EQ(r.status, stop.status) << stop.stop << "\n" << r.out;
    check_recovery(dir, original, installed, stop.stop);
    if (::testing::Test::HasFailure()) return;
  }
}
#else
TEST(Safety, KilledOrInterruptedAtManyPointsTheNextRunPutsTheGameBack) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing or may not trace";
  ScratchDir model;
  write_translated_game(model);
  const Tree original = game_files(model.path);
  RunResult full = install(model, {"--yes", "--language", "1"});
  ASSERT_EQ(full.status, 0) << full.out;
  const Tree installed = game_files(model.path);

  struct Stop {
    const char* call;
    const char* how;
    int first, last, step;
  } stops[] = {{"rename", "signal=KILL", 1, 24, 1}, {"write", "signal=KILL", 20, 400, 38},
               {"rename", "signal=INT", 3, 15, 6}};
  for (const Stop& stop : stops) {
    for (int k = stop.first; k <= stop.last; k += stop.step) {
      ScratchDir dir;
      write_translated_game(dir);
      const std::string injection =
          std::string("inject=") + stop.call + ":" + stop.how + ":when=" + std::to_string(k);
      RunResult r = run_stopped(dir, injection, {"--yes", "--language", "1", "setup-mymod.tp2"});
      if (std::string(stop.how) == "signal=INT" && r.status != 0) {
        EXPECT_EQ(r.status, 3) << r.out;  // stopped at a safe point, with an error
        EXPECT_TRUE(contains(r.out, "ERROR: installing [setup-mymod.tp2] stopped: interrupted")) << r.out;
        EXPECT_FALSE(contains(r.out, "problem parsing TP file")) << r.out;
      }
      check_recovery(dir, original, installed, injection);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// An uninstall stopped or failing part way (while it restores files, or
// while it removes the backup afterwards): the next run finishes it and
// every original byte is back.
TEST(Safety, UninstallStoppedAtManyPointsIsFinishedByTheNextRun) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing or may not trace";
  ScratchDir model;
  write_translated_game(model);
  const Tree original = game_files(model.path);
  ASSERT_EQ(install(model, {"--yes", "--language", "1"}).status, 0);
  const Tree installed = game_files(model.path);
  const char* stops[] = {"unlink:signal=KILL:when=1", "unlink:signal=KILL:when=3", "unlink:signal=KILL:when=4",
                         "unlink:signal=KILL:when=5", "unlink:signal=KILL:when=6", "unlink:error=EIO:when=4",
                         "unlink:error=EIO:when=5", "rename:signal=KILL:when=1", "rename:signal=KILL:when=3",
                         "rename:signal=INT:when=2"};
  for (const char* stop : stops) {
    ScratchDir dir;
    fs::copy(model.path, dir.path, fs::copy_options::recursive);
    run_stopped(dir, std::string("inject=") + stop, {"--uninstall", "setup-mymod.tp2"});
    check_recovery(dir, original, installed, stop);
    // Nor is anything of the backup left behind.
    const fs::path backup = dir / "mymod" / "backup" / "0";
    EXPECT_TRUE(!fs::exists(backup) || fs::is_empty(backup)) << stop;
    if (::testing::Test::HasFailure()) return;
  }
}

// Stopped at each of its syncs (where the run waits for the disk), an
// install or an uninstall leaves a game that the next runs put back. The
// install syncs each backup copy, the list line naming it and its string
// record, the whole component at its commit, then the log's bytes and the
// log's directory (its new name) at the end; the uninstall syncs the
// restored files, the log and its directory, and the removal of the
// backup's list before its copies go (the run's first sync is left out when nothing was written
// before it, the uninstall's last when the log only lost the comments of
// what was removed).
TEST(Safety, StoppedAtEachSyncTheNextRunPutsTheGameBack) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing or may not trace";
  ScratchDir model;
  write_translated_game(model);
  const Tree original = game_files(model.path);
  ASSERT_EQ(install(model, {"--yes", "--language", "1"}).status, 0);
  const Tree installed = game_files(model.path);
  const struct {
    bool uninstall;
    const char* stop;
  } stops[] = {{false, "fsync:signal=KILL:when=2"}, {false, "fsync:signal=KILL:when=3"},
               {false, "syncfs:signal=KILL:when=1"}, {false, "fsync:signal=KILL:when=5"},
               {false, "fsync:signal=KILL:when=6"},
               {true, "syncfs:signal=KILL:when=1"},  {true, "fsync:signal=KILL:when=2"},
               {true, "syncfs:signal=KILL:when=2"},  {true, "fsync:signal=KILL:when=3"}};
  for (const auto& stop : stops) {
    ScratchDir dir;
    if (stop.uninstall) fs::copy(model.path, dir.path, fs::copy_options::recursive);
    else write_translated_game(dir);
    const std::vector<std::string> args = stop.uninstall ? std::vector<std::string>{"--uninstall", "setup-mymod.tp2"}
                                                         : std::vector<std::string>{"--yes", "--language", "1",
                                                                                    "setup-mymod.tp2"};
    RunResult r = run_stopped(dir, std::string("inject=") + stop.stop, args);
    EXPECT_EQ(r.status, 137) << stop.stop << "\n" << r.out;  // the stop was reached
    check_recovery(dir, original, installed, std::string(stop.uninstall ? "uninstall, " : "install, ") + stop.stop);
    if (::testing::Test::HasFailure()) return;
  }
}

#endif

#ifndef _WIN32
TEST(Safety, FullDiskFailsTheComponentAndLeavesNoTemporaryFile) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mounts";
  ScratchDir dir;
  write_translated_game(dir);
  // A second component too large for the small file system.
  write_text(dir / "setup-mymod.tp2", read_text(dir / "setup-mymod.tp2") +
                                          "BEGIN ~Big~\n  COPY ~../big.bin~ ~override/big.bin~\n");
  const std::string script =
      "set -e; mkdir small; mount -t tmpfs -o size=200k tmpfs small; cp -r game/. small/; cd small; "
      "set +e; " + std::string(KORVO_BINARY) +
      " --yes --language 0 setup-mymod.tp2 > ../out.txt 2>&1; echo $? > ../status.txt; "
      "find . -name '*.korvo-*' > ../temps.txt; ls override > ../override.txt; cat Korvo.log > ../log.txt";
  fs::create_directories(dir / "game");
  for (const auto& entry : fs::directory_iterator(dir.path))
    if (entry.path().filename() != "game") fs::rename(entry.path(), dir / "game" / entry.path().filename());
  write_text(dir / "big.bin", std::string(300000, 'x'));
  RunOptions o;
  o.argv0 = "unshare";
  o.program = "/usr/bin/unshare";
  RunResult r = run_korvo(dir.path, {"-rm", "sh", "-c", script}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string out = read_text(dir / "out.txt");
  EXPECT_EQ(read_text(dir / "status.txt"), "4\n") << out;
  EXPECT_TRUE(contains(out, "ERROR Installing [Big], rolling back to previous state")) << out;
  EXPECT_TRUE(contains(out, "No space left on device")) << out;
  EXPECT_EQ(read_text(dir / "temps.txt"), "");
  EXPECT_FALSE(contains(read_text(dir / "override.txt"), "big.bin"));
  EXPECT_TRUE(contains(read_text(dir / "log.txt"), "~setup-mymod.tp2~ #0 #0\r\n"));
}
#endif

}  // namespace
}  // namespace korvo::e2e
