// The option table against the usage pages written out by hand, paging, the
// parser's errors and statuses, what each kind of option stores, and input
// files sorted by extension.

#include "driver/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/backup.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/state.h"
#include "base/platform.h"
#include "test_support.h"

namespace korvo::driver {
namespace {

// The platform functions these tests use now live in the foundations.
using base::default_game_dirs;
using base::run_command;

// A file that cannot be opened reads as an empty string, so tests that expect an empty file check
// its existence in some other way where that matters.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first occurrence only and leaves the text alone if there is none. Each marker in
// the fixture is therefore filled in once.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The usage pages as they must look, from the fixture, with this build's
// version string and release name.
std::string expected_pages() {
  std::string pages = read_text(KORVO_DRIVER_FIXTURES "/usage.txt");
  pages = replace(pages, "@VERSION@", base::kVersionString);
  return replace(pages, "@RELEASE@", base::kReleaseName);
}

// A channel that can be read back.
struct Capture {
  // The object owns this stream and closes it when it dies, so it must not be copied: both copies
  // would close the same stream.
  std::FILE* file = test_support::temporary_stream();
  ~Capture() { std::fclose(file); }
  std::string text() {
    // Each call reads from the start, so the result grows with what was written since. Reading up
    // to EOF leaves the position at the end, where later writes go on, and the help channel test
    // relies on this.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    int c;
    while ((c = std::fgetc(file)) != EOF) out += static_cast<char>(c);
    return out;
  }
};

// Standard output redirected into a file while it lives.
struct StdoutCapture {
  Capture capture;
  int saved;
  StdoutCapture() {
    // Output still buffered from before must leave first, or it would end up in the captured text.
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    dup2(fileno(capture.file), STDOUT_FILENO);
  }
  std::string text() {
    // The flush comes before the switch back, so that buffered text still lands in the capture
    // file. Closing the saved descriptor and setting it to -1 marks the redirection as over. Call
    // this once per object, as a second call would have no descriptor to restore.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
    return capture.text();
  }
  ~StdoutCapture() {
    // Gives standard output back if a test ended before it read the text.
    if (saved >= 0) text();
  }
};

class Arg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_unique_directory("korvo-arg");
    const char* term = std::getenv("TERM");
    // The value is copied because the pointer from getenv need not survive the change of TERM
    // below. An empty optional records that TERM was not set, and TearDown then unsets it again.
    if (term != nullptr) saved_term_ = term;
    test_support::set_environment("TERM", "xterm");
    base::reset_base_state();
    reset_options();
    // The hook counts its runs, so that tests can see how often --autotp fired. It holds this
    // fixture's address, so the table must not outlive the fixture.
    table_ = option_table([this] { ++setup_runs_; });
  }
  void TearDown() override {
    // Resetting the options closes a text output file that a test left open, so this comes before
    // the directory is removed.
    reset_options();
    base::reset_base_state();
    test_support::set_environment("TERM", saved_term_ ? saved_term_->c_str() : nullptr);
    std::error_code ignored;
    // With an error code the removal does not throw, so a leftover file does not fail a test that
    // passed.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Parses `words` after the program word "korvo"; gives the exit status
  // asked for, or -1 when the parse went through.
  int parse(std::vector<std::string> words, std::string* errors = nullptr) {
    // The parser takes the first word as the program's name and uses it in its messages.
    words.insert(words.begin(), "korvo");
    Capture out;
    int status = -1;
    try {
      // Errors, help and the pages for unknown input files share one channel here, so `errors`
      // receives them in the order printed. Only ExitRequest is caught: a base::Failure goes on to
      // the test, which the text output test needs.
      parse_command_line(
          words, table_,
          [&](const std::string& word) { handle_input_file(word, table_, usage_text(), out.file); },
          usage_text(), out.file, out.file);
    } catch (const ExitRequest& request) {
      status = request.status;
    }
    if (errors != nullptr) *errors = out.text();
    return status;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::optional<std::string> saved_term_;
  std::vector<OptionEntry> table_;
  int setup_runs_ = 0;
};

TEST_F(Arg, UsagePagesMatchTheWrittenOutTable) {
  Capture out;
  int reads = 0;
  // The reader is called only for a pause, so the counter shows whether one took place.
  print_usage(table_, usage_text(), out.file, [&] {
    ++reads;
    return std::string();
  });
  EXPECT_EQ(out.text(), expected_pages());
  EXPECT_EQ(reads, 0);  // TERM=xterm: no pauses
}

TEST_F(Arg, TableKindsMatchTheirArguments) {
  // The size is fixed on purpose: adding an option means changing it here, and the lists below if
  // the option is an integer, clears a flag or runs an action.
  ASSERT_EQ(table_.size(), 56u);
  for (const OptionEntry& entry : table_) {
    SCOPED_TRACE(entry.word);
    bool takes_argument = entry.kind == OptionKind::kText || entry.kind == OptionKind::kInteger;
    // The help text and the kind must agree: "X" and a tab at the start stand for an argument, so
    // text and integer options have them and the others do not.
    EXPECT_EQ(takes_argument, entry.help.rfind("X\t", 0) == 0);
    bool is_integer = entry.word == "--traify#" || entry.word == "--string" ||
                      entry.word == "--biff-name" || entry.word == "--automate-min";
    EXPECT_EQ(entry.kind == OptionKind::kInteger, is_integer);
    bool clears = entry.word == "--noheader" || entry.word == "--nofrom" || entry.word == "--nocom";
    EXPECT_EQ(entry.kind == OptionKind::kClearFlag, clears);
    bool is_action = entry.word.empty() || entry.word == "--autotp" || entry.word == "--autolog";
    EXPECT_EQ(entry.kind == OptionKind::kAction, is_action);
  }
}

TEST_F(Arg, PagesPauseAfterTenThenElevenEntriesWhenPausing) {
  // The pauses come before entries 11, 22, 33, 44 and 55.
  const std::string pause = "\n\t\tPress Enter For More Options\n";
  std::string paged = expected_pages();
  for (const char* entry :
       {"  --language X\t", "  --text \t", "  --textapp X\t", "  --list-eff X\t", "  --log X\t"}) {
    // The place is looked up anew for each entry, since every insertion moves the text behind it.
    // The space or tab after the name keeps "--text" from matching "--textapp".
    std::size_t at = paged.find(entry);
    ASSERT_NE(at, std::string::npos) << entry;
    paged.insert(at, pause);
  }
  Capture out;
  int reads = 0;
  // The last argument turns pausing on although the output is a file. What the reader returns
  // plays no part. With 56 entries the last pause, before entry 55, is the fifth.
  print_usage(table_, usage_text(), out.file, [&] {
    ++reads;
    return std::string("ignored");
  }, true);
  EXPECT_EQ(out.text(), paged);
  EXPECT_EQ(reads, 5);
}

TEST_F(Arg, PagesNeverWaitOnAFileOrAPipe) {
  // A file is no terminal: whatever TERM says, nothing is read.
  for (const char* term : {"vt100", "", "dumb", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(term == nullptr ? "(unset)" : term);
    // A null pointer unsets TERM, which is a different case from setting it to an empty string.
    test_support::set_environment("TERM", term);
    Capture out;
    int reads = 0;
    EXPECT_FALSE(usage_pages_pause(out.file));
    print_usage(table_, usage_text(), out.file, [&] {
      ++reads;
      return std::string();
    });
    EXPECT_EQ(out.text(), expected_pages());
    EXPECT_EQ(reads, 0);
  }
}

TEST_F(Arg, TerminalsThatScrollByThemselves) {
  // What counts is the name up to the first dash or dot, so "screen.xterm-256color" passes as
  // screen. A longer word that only begins with a known name, such as "xtermish" or
  // "linuxconsole", does not pass.
  for (const char* term : {"xterm", "xterm-256color", "xterm-kitty", "screen", "screen.xterm-256color",
                           "tmux", "tmux-256color", "rxvt", "rxvt-unicode", "linux", "foot-256color"})
    EXPECT_TRUE(terminal_scrolls(term)) << term;
  for (const char* term : {"", "vt100", "dumb", "xtermish", "ansi", "linuxconsole", "256color"})
    EXPECT_FALSE(terminal_scrolls(term)) << term;
}

TEST_F(Arg, OptionErrorsPrintMessageThenPagesAndGiveStatusTwo) {
  // Names are matched with their case, and a valid option before the bad one does not change the
  // outcome. An empty argument is a wrong argument, not a missing one. A prefix without digits, a
  // doubled underscore and trailing letters are refused. 4294967312 is 2^32 + 16, so cutting it to
  // 32 bits would give a believable 16, and -2147483649 is one below the smallest value.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--Game", "x"}, "korvo: unknown option `--Game'.\n"},
      {{"-"}, "korvo: unknown option `-'.\n"},
      {{"--nogame", "--bogus"}, "korvo: unknown option `--bogus'.\n"},
      {{"--out"}, "korvo: option `--out' needs an argument.\n"},
      {{"--string"}, "korvo: option `--string' needs an argument.\n"},
      {{"--string", "abc"}, "korvo: wrong argument `abc'; option `--string' expects an integer.\n"},
      {{"--string", ""}, "korvo: wrong argument `'; option `--string' expects an integer.\n"},
      {{"--automate-min", "0x"}, "korvo: wrong argument `0x'; option `--automate-min' expects an integer.\n"},
      {{"--biff-name", "1__0"}, "korvo: wrong argument `1__0'; option `--biff-name' expects an integer.\n"},
      {{"--traify#", "12abc"}, "korvo: wrong argument `12abc'; option `--traify#' expects an integer.\n"},
      // Strrefs and offsets are 32-bit: a wider number is refused, not cut short.
      {{"--string", "4294967312"}, "korvo: wrong argument `4294967312'; option `--string' expects an integer.\n"},
      {{"--string", "-2147483649"}, "korvo: wrong argument `-2147483649'; option `--string' expects an integer.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::string errors;
    EXPECT_EQ(parse(c.words, &errors), 2);
    // The message and the pages are compared as one text, which also fixes their order and shows
    // that nothing stands between them.
    EXPECT_EQ(errors, c.message + expected_pages());
  }
}

TEST_F(Arg, HelpPrintsPagesWithStatusZero) {
  for (const char* word : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    std::string errors;
    // Help ends the parse on the spot. Had it gone on to --bogus, the status would be 2 and the
    // text would begin with an error.
    EXPECT_EQ(parse({"--yes", word, "--bogus"}, &errors), 0);
    EXPECT_EQ(errors, expected_pages());
  }
}

TEST_F(Arg, HelpGoesToItsOwnChannelAndErrorPagesStayOnTheErrorChannel) {
  Capture errors, help;
  auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "korvo");
    try {
      // This test calls the parser itself because the fixture's parse() sends errors and help to
      // the same stream.
      parse_command_line(words, table_, [](const std::string&) {}, usage_text(), errors.file, help.file);
    } catch (const ExitRequest& request) {
      return request.status;
    }
    return -1;
  };
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(help.text(), expected_pages());
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_EQ(errors.text(), "korvo: unknown option `--bogus'.\n" + expected_pages());
  EXPECT_EQ(help.text(), expected_pages());  // nothing more
}

TEST_F(Arg, VersionIsAskedForOnlyAsAnOptionWord) {
  // The scan steps over the words that options take as arguments, so --version after --dout is a
  // file name and -V after --string is an argument, though no integer. Once --dout has its "x",
  // the next word is an option again. An unknown option is taken to have no argument and does not
  // stop the scan.
  struct Case {
    std::vector<std::string> words;
    bool asks;
  } cases[] = {
      {{"korvo", "--version"}, true},
      {{"korvo", "-V"}, true},
      {{"korvo", "--nogame", "--string", "3", "-V"}, true},
      {{"korvo", "--bogus", "--version"}, true},
      {{"korvo", "--dout", "--version"}, false},  // the output name
      {{"korvo", "--string", "-V"}, false},
      {{"korvo", "--dout", "x", "-V"}, true},
      {{"korvo", "-v"}, false},
      {{"--version"}, false},  // the program word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(asks_for_version(c.words, table_), c.asks);
  }
  // The line ends in its own newline.
  EXPECT_EQ(version_line(), std::string("Korvo ") + base::kVersionString + "\n");
}

TEST_F(Arg, ProgramWordAppearsAsGiven) {
  Capture out;
  int status = -1;
  try {
    // No help channel is passed here, as the parameter has a default. The program word is printed
    // whole, with its folders and backslashes.
    parse_command_line({"C:\\Mods\\Setup-Foo.exe", "--x"}, table_, [](const std::string&) {},
                       usage_text(), out.file);
  } catch (const ExitRequest& request) {
    status = request.status;
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.text().rfind("C:\\Mods\\Setup-Foo.exe: unknown option `--x'.\n", 0), 0u);
}

TEST_F(Arg, ActionMayRefuseWithItsOwnMessage) {
  // An action refuses a value by throwing OptionError. The parser puts the program word in front
  // and a full stop behind, then prints the pages and asks for status 2, as for its own errors.
  // The small table also shows the whole page layout: the head, a blank line, the entries and the
  // two help lines.
  std::vector<OptionEntry> table{
      text_option("--level", [](const std::string& x) { throw OptionError{"level " + x + " is too high"}; },
                  "X\tset the level")};
  Capture out;
  int status = -1;
  try {
    parse_command_line({"korvo", "--level", "9"}, table, [](const std::string&) {}, "head\n", out.file);
  } catch (const ExitRequest& request) {
    status = request.status;
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.text(),
            "korvo: level 9 is too high.\nhead\n\n  --level X\tset the level\n"
            "  -help\t\tdisplay this list of options\n  --help\tdisplay this list of options\n");
}

TEST_F(Arg, IntegerArgumentForms) {
  // Prefixes work in either case and after a minus sign, and single underscores between digits are
  // skipped: 0b1_0000 is 16. A leading zero alone does not mean octal, so 007 is 7 and octal needs
  // 0o, as in 0o20 for 16. Both ends of the 32-bit range are accepted.
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"16", 16},          {"0x10", 16},       {"0X1f", 31},         {"0o20", 16},
      {"0O17", 15},        {"0b1_0000", 16},   {"0B11", 3},          {"-16", -16},
      {"-0x10", -16},      {"1_000_000", 1000000}, {"007", 7},       {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Strings add up in a list, so without the reset the second round would find two values.
    reset_options();
    ASSERT_EQ(parse({"--string", c.text, "--traify#", c.text}), -1);
    EXPECT_EQ(options().strings, std::vector<std::int32_t>{c.value});
    EXPECT_EQ(options().traify_start, c.value);
  }
}

TEST_F(Arg, CumulativeListsKeepOrderOrHoldNewestFirst) {
  // The options are mixed on purpose to show that each list keeps its own order. Search folders,
  // merged tables and D outputs stay as typed, while the other lists put the newest in front: 1
  // and then 0x2 give {2, 1}.
  ASSERT_EQ(parse({"--search", "s1", "--string", "1", "--search", "s2", "--string", "0x2",
                   "--strfind", "f1", "--strfind", "f2", "--strapp", "a1", "--strapp", "a2",
                   "--biff", "data/Area.bif", "--biff", "misc.bif", "--biff-type", "itm",
                   "--biff-type", "spl", "--biff-str", "p1", "--biff-str", "p2", "--biff-get",
                   "g1", "--biff-get", "g2", "--automate", "d1", "--automate", "d2", "--tlkmerge",
                   "m1", "--tlkmerge", "m2", "--dout", "x.d", "--dout", "y.d"}),
            -1);
  const Options& o = options();
  using List = std::vector<std::string>;
  EXPECT_EQ(o.search_dirs, (List{"s1", "s2"}));
  EXPECT_EQ(o.tlk_merge, (List{"m1", "m2"}));
  EXPECT_EQ(o.d_out, (List{"x.d", "y.d"}));
  EXPECT_EQ(o.strings, (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(o.strfind, (List{"f2", "f1"}));
  EXPECT_EQ(o.strapp, (List{"a2", "a1"}));
  // Archive names are put in capitals together with their folders, unlike the other lists here.
  EXPECT_EQ(o.biffs, (List{"MISC.BIF", "DATA/AREA.BIF"}));
  EXPECT_EQ(o.biff_types, (List{"spl", "itm"}));
  EXPECT_EQ(o.biff_strs, (List{"p2", "p1"}));
  EXPECT_EQ(o.biff_gets, (List{"g2", "g1"}));
  EXPECT_EQ(o.automate_dirs, (List{"d2", "d1"}));
}

TEST_F(Arg, GameDirectoriesGoInFrontOfTheDefaults) {
  ASSERT_EQ(options().game_dirs, default_game_dirs());
  // Each --game goes to the very front, so the last one given is searched first and the defaults
  // stay behind both.
  ASSERT_EQ(parse({"--game", "first", "--game", "second"}), -1);
  std::vector<std::string> expected{"second", "first"};
  for (const std::string& d : default_game_dirs()) expected.push_back(d);
  EXPECT_EQ(options().game_dirs, expected);
}

TEST_F(Arg, ArgumentIsTheNextWordWhateverItLooksLike) {
  // The parser takes the next word without looking at it. So --nogame becomes the output folder
  // and sets no flag, and --help is stored as a name. The parse goes through with -1 where a real
  // --help would have ended it with 0.
  ASSERT_EQ(parse({"--dout", "-x", "--out", "--nogame", "--tlkin", "--help"}), -1);
  EXPECT_EQ(options().d_out, std::vector<std::string>{"-x"});
  EXPECT_EQ(options().out_dir, "--nogame");
  EXPECT_FALSE(options().no_game);
  EXPECT_EQ(options().tlk_in, "--help");
}

TEST_F(Arg, FlagsAndSingleValues) {
  // The defaults are checked before the parse below changes them.
  const Options defaults = options();
  EXPECT_EQ(defaults.out_dir, ".");
  EXPECT_EQ(defaults.automate_min, 62169);
  EXPECT_EQ(defaults.traify_start, 0);
  EXPECT_TRUE(defaults.d_header && defaults.from_comments && defaults.comments);
  EXPECT_FALSE(defaults.biff_name.has_value());
  EXPECT_EQ(defaults.text_output, stdout);

  // Where an option holds one value, the last one given wins, as with --out a and --out b. An
  // action runs once for each time it is named, so --autotp twice brings the counter to 2.
  ASSERT_EQ(parse({"--out", "a", "--out", "b", "--noheader", "--nofrom", "--nocom", "--text",
                   "--trans", "--transref", "--testtrans", "--yes", "--uninstall", "--nogame",
                   "--list-biffs", "--list-files", "--biff-name", "0x8", "--automate-min", "100",
                   "--tlkout", "t1", "--tlkout", "t2", "--ftlkin", "f.tlk", "--cmp-from", "c1",
                   "--tlkcmp-to", "c2", "--autotp", "--autotp"}),
            -1);
  const Options& o = options();
  EXPECT_EQ(o.out_dir, "b");
  EXPECT_EQ(o.tlk_out, "t2");
  EXPECT_EQ(o.ftlk_in, "f.tlk");
  EXPECT_EQ(o.cmp_from, "c1");
  EXPECT_EQ(o.tlkcmp_to, "c2");
  // Giving one side of a comparison leaves the other unset, so the two can be told apart later.
  EXPECT_FALSE(o.cmp_to.has_value());
  EXPECT_FALSE(o.d_header || o.from_comments || o.comments);
  EXPECT_TRUE(o.text_comments && o.trans && o.trans_ref && o.test_trans && o.yes &&
              o.uninstall && o.no_game && o.list_biffs && o.list_files);
  EXPECT_EQ(o.biff_name, 8);
  EXPECT_EQ(o.automate_min, 100);
  EXPECT_EQ(setup_runs_, 2);
}

TEST_F(Arg, InputFilesSortedByExtension) {
  // The extension is matched without regard to case, and .bs joins .bcs as .tp joins .tp2. An
  // option and a plain file name can fill the same list: "e0" from --list-eff stands before
  // "e.eff", and "t0.tra" from --transin before "t1.TRA".
  ASSERT_EQ(parse({"a.baf", "x/b.BCS", "c.bs", "first.d", "Dir/Foo.dlg", "second.D", "bar.DLG",
                   "--list-eff", "e0", "e.eff", "i.itm", "s.Spl", "m.tp", "n.tp2", "--transin",
                   "t0.tra", "t1.TRA", "My.tlk", "dir.v2/a.baf"}),
            -1);
  const Options& o = options();
  using List = std::vector<std::string>;
  EXPECT_EQ(o.baf_files, (List{"a.baf", "dir.v2/a.baf"}));
  EXPECT_EQ(o.bcs_files, (List{"x/b.BCS", "c.bs"}));
  // D files and the dialogues below come out newest first, while the other lists here keep the
  // order typed.
  EXPECT_EQ(List(o.d_files.begin(), o.d_files.end()), (List{"second.D", "first.d"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A dialogue name is split at its extension and both halves are put in capitals. The folder
  // stays with the name, so Dir/Foo.dlg gives DIR/FOO and DLG.
  EXPECT_EQ(Pairs(o.dlg_files.begin(), o.dlg_files.end()), (Pairs{{"BAR", "DLG"}, {"DIR/FOO", "DLG"}}));
  EXPECT_EQ(o.effect_files, (List{"e0", "e.eff", "i.itm", "s.Spl"}));
  EXPECT_EQ(o.tp2_files, (List{"m.tp", "n.tp2"}));
  EXPECT_EQ(o.tra_files, (List{"t0.tra", "t1.TRA"}));
  // A .tlk file given by name fills the same field as --tlkin.
  EXPECT_EQ(o.tlk_in, "My.tlk");
}

TEST_F(Arg, UnknownInputFileGivesStatusOne) {
  // A dot in a folder name does not count as an extension, so "dir.d/file" has none. Neither an
  // empty extension nor an empty word is accepted.
  for (const char* word : {"readme.txt", "noextension", "dir.d/file", "trailingdot.", ""}) {
    SCOPED_TRACE(word);
    std::string errors;
    // The message about the word goes to standard output and the pages go to the error channel, so
    // both are captured. The redirection starts anew in each round and ends when its text is read.
    StdoutCapture screen;
    EXPECT_EQ(parse({"a.baf", word, "b.baf"}, &errors), 1);
    EXPECT_EQ(screen.text(), std::string("Unknown argument: [") + word + "]\n\n");
    EXPECT_EQ(errors, expected_pages());
  }
}

TEST_F(Arg, TextOutputFiles) {
  std::string first = path("first.txt"), second = path("second.txt"), log = path("app.txt");
  ASSERT_EQ(parse({"--textout", first, "--textout", second}), -1);
  // The first file was opened and emptied before the second option replaced it. The size shows
  // that it exists, which reading it below could not tell from a missing file.
  EXPECT_EQ(base::file_size(first), 0);
  std::fputs("listing", options().text_output);
  reset_options();  // closes the file
  EXPECT_EQ(read_text(second), "listing");
  EXPECT_EQ(read_text(first), "");

  // --textout truncates; --textapp appends and creates a missing file.
  ASSERT_EQ(parse({"--textout", second}), -1);
  // Nothing is written between opening and closing, so the old "listing" can only have gone by the
  // opening itself.
  reset_options();
  EXPECT_EQ(read_text(second), "");
  for (const char* text : {"one\n", "two\n"}) {
    // The first round finds no file and creates it, and the second must keep what the first one
    // wrote.
    ASSERT_EQ(parse({"--textapp", log}), -1);
    std::fputs(text, options().text_output);
    reset_options();
  }
  EXPECT_EQ(read_text(log), "one\ntwo\n");
}

TEST_F(Arg, TextOutputThatCannotBeOpenedIsARunFailure) {
  for (const char* option : {"--textout", "--textapp"}) {
    SCOPED_TRACE(option);
    std::string missing = path("no/such/dir/out.txt");
    try {
      // This failure is no ExitRequest, so parse() does not turn it into a status and no usage
      // pages are printed. The text is the path followed by the system's reason.
      parse({option, missing});
      ADD_FAILURE() << "no failure raised";
    } catch (const base::Failure& failure) {
      EXPECT_EQ(failure.text, missing + ": No such file or directory");
    }
    // The output still points to standard output after the failure, so later listings have a
    // stream to go to.
    EXPECT_EQ(options().text_output, stdout);
  }
}

TEST_F(Arg, LogAndBackupTakeEffectWhileParsing) {
  std::string first = path("one.log"), second = path("two.log");
  // The options act as they are read: both logs are opened in turn and the second stays the
  // current one. TearDown resets this state for the next test.
  ASSERT_EQ(parse({"--log", first, "--log", second, "--backup", path("bak")}), -1);
  EXPECT_GT(base::file_size(first), 0);  // both got the header
  EXPECT_EQ(base::log_state().log_name, second);
  EXPECT_EQ(base::backup_state().directory, path("bak"));
}

TEST_F(Arg, AutologOpensTheFixedLogName) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The log name is relative, so the test moves into its own directory first to keep the file out
  // of the folder it was started from.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int status = parse({"--autolog"});
  std::string name = base::log_state().log_name;
  // The log is reset before leaving the directory, and its name was taken before that. The checks
  // on the results wait until the old directory is back, so that a failure among them cannot leave
  // later tests in the wrong place.
  base::reset_log_state();
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(name, "KSETUP.DEBUG");
  EXPECT_GT(base::file_size(path("KSETUP.DEBUG")), 0);
}

TEST_F(Arg, ShellQuoteKeepsAnyWordWhole) {
#ifdef _WIN32
  // cmd.exe: a name with spaces, "&" and brackets stays one redirection target.
  std::string out = path("it's a & b (c).txt");
  // Without quoting, cmd.exe would end the command at the "&" and the file would get the shorter
  // name that is checked below.
  ASSERT_EQ(run_command("type nul > " + shell_quote(out)), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(path("it's a ")));
#else
  // The word holds both kinds of quotes, a variable, backticks, a backslash and a star, which the
  // shell would otherwise take as its own syntax. The single quote matters most, as it would end a
  // plainly single-quoted word.
  std::string word = "it's a \"$HOME\" `x` \\ *";
  std::string out = path("quoted.txt");
  // printf %s adds no newline, so the file must equal the word byte for byte. The output path is
  // quoted the same way.
  ASSERT_EQ(run_command("printf %s " + shell_quote(word) + " > " + shell_quote(out)), 0);
  EXPECT_EQ(read_text(out), word);
#endif
}

TEST_F(Arg, InteractiveArgumentsEmptyLineGivesStatusOne) {
  Capture pages;
  StdoutCapture screen;
  // An empty line starts no command: the prompt goes to standard output, the pages go to the given
  // stream, and 1 is returned.
  EXPECT_EQ(interactive_arguments(table_, usage_text(), [] { return std::string(); }, pages.file), 1);
  EXPECT_EQ(screen.text(), "\nEnter arguments: ");
  EXPECT_EQ(pages.text(), expected_pages());
}

TEST_F(Arg, InteractiveArgumentsRerunThisProgramThroughTheShell) {
  // The typed line goes to the shell as it stands: here it re-runs this test
  // program just to list its tests, then ends the shell with status 7.
  std::string listing = path("listing.txt");
#ifdef _WIN32
  const char* then = " & ";  // cmd.exe's command separator
#else
  const char* then = "; ";
#endif
  // Listing the tests keeps the second run from running them, this one included, all over again.
  // The 7 comes from the shell's exit, so getting it back shows that the shell took the whole line
  // and that its status is passed on unchanged.
  std::string line = "--gtest_list_tests > " + shell_quote(listing) + then + "exit 7";
  Capture pages;
  StdoutCapture screen;
  EXPECT_EQ(interactive_arguments(table_, usage_text(), [&] { return line; }, pages.file), 7);
  // The prompt is not checked here. The call gives standard output back, so that a failure below
  // is reported in the usual place.
  screen.text();
  // The listing contains this test's own name, so the program started was this one and it received
  // the typed arguments.
  EXPECT_NE(read_text(listing).find("InteractiveArgumentsRerunThisProgramThroughTheShell"),
            std::string::npos);
}

}  // namespace
}  // namespace korvo::driver
