// The program's start, its option errors, setup mode, interactive arguments,
// the log and the end of a run, seen from outside.

#include <gtest/gtest.h>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

// Expected as the whole of standard output after an option error, and as the start of it for help,
// so it has to match the program byte for byte, newline included. The version option is the
// exception: its test demands a different single line with no banner.
const std::string kBanner = std::string("[korvo] Korvo version ") + KORVO_VERSION_STRING + "\n";

// Covers the usage text up to its first heading. Tests match it as a prefix, so options can be
// added to the list below it without touching this string. Help has it on standard output after
// the banner; errors have it on standard error.
std::string usage_head() {
  return std::string("\t\tKorvo (verison ") + KORVO_VERSION_STRING + ": \"" + KORVO_RELEASE_NAME +
         "\")\n\nusage: Korvo [options] BAF,BCS,D,DLG,TRA,TP,TP2-files\n\nGeneral Input Options:\n\n";
}

// Compared with the very end of the help output, which shows that the list was printed through to
// its last entry.
const std::string kUsageTail = "  -help\t\tdisplay this list of options\n  --help\tdisplay this list of options\n";

// Keeps the order of the texts, because a text's position is its string number in the game: with
// "Hello" at 0, `--string 0x1` prints "Second string".
std::vector<ts::TlkString> strings_of(const std::vector<std::string>& texts) {
  std::vector<ts::TlkString> out;
  for (const std::string& text : texts) {
    ts::TlkString s;
    s.text = text;
    out.push_back(s);
  }
  return out;
}

void make_small_game(const fs::path& dir) {
  ts::FixtureGame game;
  game.strings = strings_of({"Hello", "Second string", "Third"});
  ts::write_game(dir.string(), game);
}

TEST(Spine, HelpPrintsUsageOnStandardOutputAndExitsZero) {
  ScratchDir dir;
  for (const char* word : {"--help", "-help", "-h"}) {
    SCOPED_TRACE(word);
    RunResult r = run_korvo(dir.path, {word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can match at the start alone, so 0 means "begins with"
    // and npos means it does not. This is an ASSERT because the tail check below subtracts sizes:
    // once the longer usage head is known to be there, that subtraction cannot wrap below zero.
    ASSERT_EQ(r.out.rfind(kBanner + usage_head(), 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("  --game X\tset main game directory to X\n"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - kUsageTail.size()), kUsageTail);
  }
}

TEST(Spine, VersionIsOneLineAndNothingElse) {
  ScratchDir dir;
  const std::string line = std::string("Korvo ") + KORVO_VERSION_STRING + "\n";
  // No game is looked for, no log opened, no setup mode started.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--log", "x.log", "--version"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = run_korvo(dir.path, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  RunOptions setup;
  // This program name alone would start setup mode, so the run shows that the version option wins
  // over it.
  setup.argv0 = "SETUP-ABC.EXE";
  RunResult r = run_korvo(dir.path, {"-V"}, setup);
  EXPECT_EQ(r.out, line);
  // The directory has been shared by the four runs, so one check covers them: neither x.log nor a
  // SETUP-ABC.DEBUG may have been left behind.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Spine, OptionErrorsGiveTheirMessageAndStatusTwo) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--Game", "x"}, "korvo: unknown option `--Game'.\n"},
      {{"--nogame", "--out"}, "korvo: option `--out' needs an argument.\n"},
      {{"--string", "abc"}, "korvo: wrong argument `abc'; option `--string' expects an integer.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run_korvo(dir.path, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.message + usage_head(), 0), 0u) << r.err.substr(0, 200);
    EXPECT_EQ(r.out, kBanner);
  }
}

TEST(Spine, UnknownInputFileKind) {
  ScratchDir dir;
  RunResult r = run_korvo(dir.path, {"--nogame", "notes.xyz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Unknown argument: [notes.xyz]\n\n");
  EXPECT_EQ(r.err.rfind(usage_head(), 0), 0u);
  // A name with no extension is refused in the same way as one with an unknown extension. Both end
  // with status 1, while a bad option ends with 2.
  RunResult none = run_korvo(dir.path, {"--nogame", "README"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Unknown argument: [README]\n\n"), std::string::npos);
}

// Counts the prompts by searching again one character after each hit; text without the prompt
// gives 0.
std::size_t pauses_in(const std::string& text) {
  std::size_t pauses = 0;
  for (std::size_t p = text.find("Press Enter For More Options"); p != std::string::npos;
       p = text.find("Press Enter For More Options", p + 1))
    ++pauses;
  return pauses;
}

TEST(Spine, UsagePagesPauseOnlyInATerminalThatDoesNotScroll) {
  ScratchDir dir;
  RunOptions o;
  // One newline for each of the five pauses expected at most, so a paging run is not left waiting
  // for a key.
  o.input = "\n\n\n\n\n";
  // Into a pipe or a file the pages never pause, whatever TERM says.
  for (const char* term : {"", "vt100"}) {
    o.env["TERM"] = term;
    RunResult r = run_korvo(dir.path, {"--help"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pauses_in(r.out + r.err), 0u) << term;
  }
#ifndef _WIN32
  // In a terminal: 56 entries, 10 on the first page, then pages of 11.
  struct Case {
    const char* term;
    // With 56 entries, 10 on the first page leave 46, which fill four pages of 11 and a last one
    // of 2. That makes six pages with five pauses between them.
    std::size_t pauses;
  } cases[] = {{"vt100", 5}, {"", 5}, {"xterm-256color", 0}, {"tmux-256color", 0}, {"screen", 0}, {"linux", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    o.env["TERM"] = c.term;
    RunResult r = run_korvo_in_terminal(dir.path, {"--help"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pauses_in(r.out), c.pauses);
    EXPECT_NE(r.out.find("  --help\tdisplay this list of options"), std::string::npos);
  }
#endif
}

TEST(Spine, InteractiveArgumentsRunTheTypedLine) {
  ScratchDir dir;
  RunOptions o;
  o.input = "\n";
  RunResult empty = run_korvo(dir.path, {}, o);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, kBanner + "\nEnter arguments: ");
  EXPECT_EQ(empty.err.rfind(usage_head(), 0), 0u);

#ifdef _WIN32
  o.input = "--nogame --strapp \"two words\" bad.xyz\n";  // cmd.exe quotes
#else
  o.input = "--nogame --strapp 'two words' bad.xyz\n";
#endif
  RunResult typed = run_korvo(dir.path, {}, o);
  EXPECT_EQ(typed.status, 1);  // the fresh run's status: its unknown argument
  // An empty line also ends with status 1, so the status alone would not show that the typed
  // arguments were used; this message does.
  EXPECT_NE(typed.out.find("Unknown argument: [bad.xyz]"), std::string::npos);

  o.input = "";  // end of input counts as an empty line
  EXPECT_EQ(run_korvo(dir.path, {}, o).status, 1);
}

TEST(Spine, SetupModeWithoutScriptReportsAndPauses) {
  ScratchDir dir;
  RunOptions o;
  o.argv0 = "SETUP-ABC.EXE";
  // Answers the "Press ENTER to exit." pause at the end of the failed run.
  o.input = "\n";
  RunResult r = run_korvo(dir.path, {}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("\n\n** ERROR ** [SETUP-ABC.TP2] not found.\nMake sure that you have unpacked the archive "
                       "correctly and\nthat you are not trying to run this file from inside an archive."),
            std::string::npos);
  EXPECT_NE(r.out.find("\nPress ENTER to exit.\n"), std::string::npos);
  // The log takes its name from the program name, and it gets its header and timing report even
  // though the run fails.
  std::string log = read_text(dir / "SETUP-ABC.DEBUG");
  EXPECT_EQ(log.rfind(std::string("Korvo v ") + KORVO_VERSION_STRING + " Log\n\n SETUP-ABC.EXE\n", 0), 0u);
  EXPECT_NE(log.find("\n\t\tKorvo Timings\nTOTAL"), std::string::npos);
}

TEST(Spine, SetupModeFindsTheScriptAfterTheHyphen) {
  ScratchDir dir;
  make_small_game(dir.path);
  write_text(dir / "ABC.TP2", "BACKUP ~abc/backup~\nAUTHOR ~me~\n");
  RunOptions o;
  o.argv0 = "SETUP-ABC.EXE";
  RunResult r = run_korvo(dir.path, {}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("not found."), std::string::npos);
  // Setup mode logs to SETUP-ABC.DEBUG, where the script's reading is noted.
  EXPECT_NE(read_text(dir / "SETUP-ABC.DEBUG").find("[ABC.TP2] parsed"), std::string::npos) << r.out;
  // SETUP alone tries only SETUP.TP2.
  o.argv0 = "SETUP.EXE";
  RunResult plain = run_korvo(dir.path, {}, o);
  EXPECT_NE(plain.out.find("** ERROR ** [SETUP.TP2] not found."), std::string::npos);
}

TEST(Spine, LogHoldsHeaderAndTimingReport) {
  ScratchDir dir;
  make_small_game(dir.path);
  RunResult r = run_korvo(dir.path, {"--log", "a.log", "--log", "b.log", "--string", "0x1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("String #1 is ~Second string~\n"), std::string::npos) << r.out;
  std::string header = std::string("Korvo v ") + KORVO_VERSION_STRING +
                       " Log\n\n korvo --log a.log --log b.log --string 0x1\n";
  // Exact equality matters here: the first log gets the header and nothing more, because the later
  // `--log` receives the rest, timing report included.
  EXPECT_EQ(read_text(dir / "a.log"), header);
  std::string b = read_text(dir / "b.log");
  EXPECT_EQ(b.rfind(header, 0), 0u);
  std::size_t timings = b.find("\n\t\tKorvo Timings\n");
  ASSERT_NE(timings, std::string::npos);
  const std::size_t title = std::string("\n\t\tKorvo Timings\n").size();
  // Cuts out the line right after the title. It is 48 characters wide: TOTAL padded to 40, six for
  // the figure, then " s" from position 46. The figure itself varies from run to run and is left
  // unchecked; the size assertion keeps both substr calls in range.
  std::string total = b.substr(timings + title, b.find('\n', timings + title) - timings - title);
  ASSERT_EQ(total.size(), 48u) << total;
  EXPECT_EQ(total.substr(0, 40), "TOTAL" + std::string(35, ' '));
  EXPECT_EQ(total.substr(46), " s");
}

TEST(Spine, MissingGameListsTheCandidates) {
  ScratchDir dir;
  RunResult r = run_korvo(dir.path, {"--game", "first", "--game", "second", "--string", "1"});
  EXPECT_EQ(r.status, 3);
  // The order is part of the check: the last `--game` given is listed first, and the built-in
  // candidates follow.
  EXPECT_NE(r.out.find("\nERROR: Unable to find CHITIN.KEY in:\n\tsecond\n\tfirst\n\t.\n\t.\n\t.\n\t.\n\t.\n"
                       "\tC:\\Program Files\\Black Isle\\BGII - SoA\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nERROR: Unable to find CHITIN.KEY: run me in your main BGII directory\n"),
            std::string::npos);
}

TEST(Spine, BackupOptionCopiesFilesBeforeTheyAreOverwritten) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = strings_of({"Hello"});
  ts::FixtureBiff biff;
  // The bytes differ from those of the file already in out, so the checks can tell the saved copy
  // from the newly extracted one.
  biff.resources = {{"SWORD", "ITM", "new sword bytes"}};
  game.biffs = {biff};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "out" / "SWORD.ITM", "old sword bytes");
  fs::create_directory(dir / "bk");
  RunResult r = run_korvo(dir.path, {"--backup", "bk", "--out", "out", "--biff-get", "SWORD.ITM"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "bk" / "SWORD.ITM"), "old sword bytes");
  EXPECT_EQ(read_text(dir / "out" / "SWORD.ITM"), "new sword bytes");
  EXPECT_NE(r.out.find("[out/SWORD.ITM] backed up to [bk/SWORD.ITM]\n"), std::string::npos) << r.out;
}

TEST(Spine, UnwritableDialogEndsTheRunBeforeInstalling) {
  ScratchDir dir;
  make_small_game(dir.path);
#ifdef _WIN32
  // A read-only table (Windows keeps the attribute even for an administrator).
  write_text(dir / "locked.tlk", "a table");
  fs::permissions(dir / "locked.tlk", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const std::string reason = "\nERROR: locked.tlk: ";
#else
  // (Root may write any file, so here the table is a directory.)
  fs::create_directory(dir / "locked.tlk");
  // A directory with something in it cannot be removed or replaced by a plain remove or rename, so
  // the path stays unusable as an output file.
  write_text(dir / "locked.tlk" / "x", "x");
  const std::string reason = "\nERROR: locked.tlk is a not a regular file\n";
#endif
  RunOptions o;
  // Lets the run get past its closing pause.
  o.input = "\n";
  RunResult r = run_korvo(dir.path, {"--tlkout", "locked.tlk"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("\nERROR: The file [locked.tlk] cannot be written to.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nPress ENTER to exit.\n"), std::string::npos);
#ifdef _WIN32
  // Windows can refuse to delete a read-only file, so write permission is given back before the
  // scratch directory is done with.
  fs::permissions(dir / "locked.tlk", fs::perms::owner_write, fs::perm_options::add);
#endif
}

}  // namespace
}  // namespace korvo::e2e
