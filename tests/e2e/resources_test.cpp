// Game resources seen from outside: KEY listings, extraction from plain and
// compressed archives, string display, search, appending and merging, the
// lookup order of search directories, override and archives, and game
// directories whose names differ in case from what the KEY says.

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <random>
#include <regex>

#include "base/files.h"
#include "base/cipher.h"
#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

// Every run gets a temporary directory of its own, so that a test can check
// that inflated archives leave nothing behind.
RunResult run_game(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& input = "") {
  // The directory must exist before the run, since TMPDIR points at it. create_directories accepts
  // one that is already there, so a test can run the program several times in the same scratch
  // directory.
  fs::create_directories(dir / "tmp");
  RunOptions o;
  o.env["TMPDIR"] = (dir / "tmp").string();
  o.input = input;
  return run_korvo(dir.path, args, o);
}

// The last three values are the ones an entry made by --strapp ends up with: the strapp test
// compares appended entries with tlk(...) byte for byte. Changing them here would break that
// comparison, not only the look of the fixtures.
ts::TlkString tlk(const std::string& text, const std::string& sound = "") { return {text, sound, 7, 0, 0}; }

bool tmp_is_empty(const ScratchDir& dir) { return fs::is_empty(dir / "tmp"); }

// The lines of `text` that begin with `prefix`, in order, joined again.
std::string lines_starting(const std::string& text, const std::string& prefix) {
  // Each kept line carries its own line feed, so results compare with literals ending in "\n". A
  // string that spans lines keeps only its first one: "String #3 is ~a\r\nb~" gives "String #3 is
  // ~a\r\n", because "b~" does not begin with the prefix.
  std::string result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed is taken whole: for "a\nb" the second pass has at = 2, end
    // becomes 2, the piece is "b", and at = 3 ends the loop.
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(at, end - at + 1);
    if (line.rfind(prefix, 0) == 0) result += line;
    at = end + 1;
  }
  return result;
}

// The search resumes one character after the last hit, so overlapping occurrences are counted
// separately.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// The standard fixes the sequence of mt19937 for a seed, so the same n and seed give the same
// bytes on every system. That lets a test rebuild the expected contents of BIG.ITM instead of
// keeping a copy.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7);  // compressible, but not trivially
  return s;
}

// Two archives, the second compressed in tiny chunks, an override copy of
// one item, and both string tables.
ts::FixtureGame items_game(bool compressed) {
  ts::FixtureGame game;
  game.strings = {tlk("Hello", "GREET01"), tlk("Bye")};
  // The female table equals the male one, so --string prints one plain line for each of these
  // strings, with no (MALE) and (FEMALE) pair.
  game.female_strings = std::vector<ts::TlkString>{tlk("Hello", "GREET01"), tlk("Bye")};
  ts::FixtureBiff areas;
  areas.key_name = "data\\AREA.bif";
  // The tileset's 10 bytes are two tiles of 5. The areas archive stays plain whatever the argument
  // says, so a compressed game still mixes both kinds of archive.
  areas.resources = {{"AR0100", "ARE", "area bytes"}, {"TILE", "TIS", "tile1tile2", 5}};
  ts::FixtureBiff items;
  items.key_name = "data\\ITEMS.bif";
  items.compressed = compressed;
  // With 7 bytes to a chunk, even the archive's header crosses chunk borders, and so do the short
  // resources. A reader that handled chunks one by one without joining them would fail here.
  items.chunk_size = 7;
  // The entries cover the sizes that matter: two short items whose names share a prefix, one with
  // no bytes, and one of 20000 bytes that needs thousands of chunks.
  items.resources = {{"SW1H01", "ITM", "sword one"},
                     {"SW1H02", "ITM", "sword two"},
                     {"EMPTY", "ITM", ""},
                     {"BIG", "ITM", random_bytes(20000, 5)}};
  game.biffs = {areas, items};
  // The override text differs from the archive's "sword one", which shows where a result came
  // from: --biff-get must give the archive bytes, while --biff-str must search the override bytes.
  game.override_files = {{"SW1H01", "ITM", "override sword"}};
  return game;
}

TEST(Resources, KeyListingsShowEveryLine) {
  ScratchDir dir;
  // Built by hand: a type code outside the table, a tileset, resources of
  // the two archives interleaved, and a third archive nobody asks for.
  std::string key = ts::make_key({{"data\\AREA.bif", 100, 3}, {"data\\Items.bif", 123456789, 12}, {"x.bif", 1, 1}},
                                 {{"AR0100", 1010, ts::make_locator(0, 0)},
                                  {"SW1H01", 1005, ts::make_locator(1, 3)},
                                  {"TILE01", 1003, ts::make_locator(0, 9, 2)},
                                  {"ODD", 1234, ts::make_locator(1, 7)},
                                  {"OTHER", 1011, ts::make_locator(2, 0)}});
  write_text(dir / "chitin.key", key);
  write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{"x"}));
  RunResult r = run_game(dir, {"--textout", "list.txt", "--biff", "data\\items.bif", "--list-files", "--biff",
                               "DATA\\AREA.BIF", "--list-biffs"});
  // The options are mixed on the command line, yet the archives come first, then the names, then
  // the contents of the archives asked for. The --biff names differ in case from the KEY and still
  // match.
  EXPECT_EQ(r.status, 0) << r.out;
  // Lines within each listing follow the KEY, so the two queried archives alternate as their
  // resources do. Type 1234 is outside the table and is shown as hexadecimal 0x4D2. TILE01 has
  // file number 9 and tileset number 2 in its locator, and the tileset number is the index
  // printed. OTHER has no "contains" line because x.bif was not asked for.
  EXPECT_EQ(read_text(dir / "list.txt"),
            "[data\\AREA.bif]\t      100 bytes,   3 locations\n"
            "[data\\Items.bif]\t123456789 bytes,  12 locations\n"
            "[x.bif]\t        1 bytes,   1 locations\n"
            "AR0100.ARE\n"
            "SW1H01.ITM\n"
            "TILE01.TIS\n"
            "ODD.0x4D2\n"
            "OTHER.DLG\n"
            "[data\\AREA.bif] contains   AR0100.ARE at index 0\n"
            "[data\\Items.bif] contains   SW1H01.ITM at index 3\n"
            "[data\\AREA.bif] contains   TILE01.TIS at index 2\n"
            "[data\\Items.bif] contains      ODD.0x4D2 at index 7\n");
}

TEST(Resources, EmptyKeyListsNothing) {
  ScratchDir dir;
  write_text(dir / "chitin.key", ts::make_key({}, {}));
  write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{}));
  RunResult r = run_game(dir, {"--textout", "list.txt", "--list-biffs", "--list-files", "--biff", "A.BIF"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The text output is created even when there is nothing to list, and asking for an archive the
  // KEY does not name is no error.
  EXPECT_TRUE(fs::exists(dir / "list.txt"));
  EXPECT_EQ(read_text(dir / "list.txt"), "");
}

TEST(Resources, BadKeyEndsTheRun) {
  ScratchDir dir;
  write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{"x"}));
  // Type 1005 makes the single resource A.ITM, the name that must not appear in the output of any
  // of the broken images below.
  std::string good = ts::make_key({{"a.bif", 1, 1}}, {{"A", 1005, 0}});
  // An empty message leaves only the "\nERROR: " prefix to look for. The 30-byte image uses this:
  // its signature is intact, so the failure comes from reading the tables, and the wording is left
  // open.
  struct Case {
    const char* what;
    std::string image;
    std::string message;
  } cases[] = {
      {"wrong signature", "KEY V2  " + good.substr(8), "not a valid KEY file (wrong sig)"},
      {"too short", "KEY", "not a valid KEY file (wrong sig)"},
      {"tables past the end", good.substr(0, 30), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / "chitin.key", c.image);
    RunResult r = run_game(dir, {"--list-files"});
    // A KEY that cannot be read ends the run with status 3, unlike a bad archive, which is
    // reported while the run still ends with 0.
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("\nERROR: " + c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("A.ITM"), std::string::npos) << r.out;
  }
}

TEST(Resources, BadStringTables) {
  std::string good = ts::make_tlk({tlk("first"), tlk("second"), tlk("third")});
  // Three entries put the texts at 18 + 3 * 26 = 96, and their 5 + 6 + 5 characters make a file of
  // 112 bytes. Those are the numbers in the expected report: base 96, patched offset 1000, length
  // 6 of "second", file size 112.
  std::string past_end = good;
  ts::patch_u32(past_end, 18 + 26 + 18, 1000);  // entry 1's text offset
  // An empty `shown` also marks a table that must not load, and the loop takes the expected status
  // from it. A bad text costs only its own entry, which becomes empty, whereas a bad signature or
  // an entry table cut inside entry 0 (40 bytes of 18 + 26) stops the load.
  struct Case {
    const char* what;
    std::string image;
    std::string shown;    // the --string lines, when the table loads
    std::string message;  // a report, when there is one
  } cases[] = {
      {"a text outside the file", past_end,
       "String #2 is ~third~\nString #1 is ~~\nString #0 is ~first~\n",
       "[./dialog.tlk] error with string entry 1: 96 + 1000 6 112\n"},
      {"no entries", ts::make_tlk(std::vector<std::string>{}),
       "String #2 is <Invalid Strref 2>\nString #1 is <Invalid Strref 1>\nString #0 is <Invalid Strref 0>\n",
       "[./dialog.tlk] 0 string entries\n"},
      {"wrong signature", "TLK V2  " + good.substr(8), "", "\nERROR: not a valid TLK file (wrong sig)\n"},
      {"entry table cut short", good.substr(0, 40), "", "ERROR unmarshaling TLK file [./dialog.tlk]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ts::FixtureGame game;
    // The whole game is written first and its dialog.tlk then replaced, so the string table is the
    // only damaged part.
    ts::write_game(dir.path.string(), game);
    write_text(dir / "dialog.tlk", c.image);
    RunResult r = run_game(dir, {"--string", "0", "--string", "1", "--string", "2"});
    // A table that does not load ends the run with an error.
    EXPECT_EQ(r.status, c.shown.empty() ? 3 : 0);
    // The strings are printed in the reverse of the order given on the command line, so #2 leads.
    EXPECT_EQ(lines_starting(r.out, "String #"), c.shown) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(Resources, FirstOfTwoEqualKeyEntriesWins) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  ts::FixtureBiff first, second;
  first.key_name = "data\\ONE.bif";
  first.resources = {{"DUP", "ITM", "first copy"}};
  second.key_name = "data\\TWO.bif";
  // DUP.ITM is in both archives, but DUP.SPL only in the second. A lookup by name alone would stop
  // at the first archive's item and miss the spell, so the type has to be part of the key.
  second.resources = {{"DUP", "ITM", "second copy"}, {"DUP", "SPL", "a spell"}};
  game.biffs = {first, second};
  ts::write_game(dir.path.string(), game);
  RunResult r = run_game(dir, {"--biff-get", "DUP.ITM", "--biff-get", "dup.spl"});
  EXPECT_EQ(r.status, 0);
  // The output names come from the KEY entry in capitals, although the spell was asked for as
  // dup.spl.
  EXPECT_EQ(read_text(dir / "DUP.ITM"), "first copy") << r.out;
  EXPECT_EQ(read_text(dir / "DUP.SPL"), "a spell");
  EXPECT_NE(r.out.find("[./DUP.ITM] 10 bytes, created from [./data/ONE.bif]\n"), std::string::npos);
  EXPECT_NE(r.out.find("[./DUP.SPL] 7 bytes, created from [./data/TWO.bif]\n"), std::string::npos);
}

TEST(Resources, StringShowsMaleAndFemaleDisplayForms) {
  ScratchDir dir;
  ts::FixtureGame game;
  // Four strings give the valid numbers 0 to 3. The arguments below add one number just past the
  // end, 4, and one below zero, -1, and they write number 1 in hexadecimal.
  game.strings = {tlk("Hello", "GREET01"), tlk("Sir"), tlk("Bye"), tlk("a\r\nb")};
  game.female_strings = std::vector<ts::TlkString>{tlk("Hello", "GREET01"), tlk("Madam"), tlk(""), tlk("a\r\nb")};
  ts::write_game(dir.path.string(), game);
  const std::vector<std::string> args = {"--string", "0", "--string", "0x1", "--string", "2",
                                         "--string", "3", "--string", "-1",  "--string", "4"};
  RunResult r = run_game(dir, args);
  EXPECT_EQ(r.status, 0);
  // Last given first; a female form equal to the male one is not shown, but
  // an empty female text still has a form of its own (~~).
  EXPECT_EQ(lines_starting(r.out, "String #"),
            "String #4 is <Invalid Strref 4>\n"
            "String #-1 is <Invalid Strref -1>\n"
            "String #3 is ~a\r\n"
            "String #2 is ~Bye~ (MALE)\n"
            "String #2 is ~~ (FEMALE)\n"
            "String #1 is ~Sir~ (MALE)\n"
            "String #1 is ~Madam~ (FEMALE)\n"
            "String #0 is ~Hello~ [GREET01]\n")
      << r.out;
  // lines_starting dropped the second line of string 3, so the whole two-line text is looked for
  // in the raw output.
  EXPECT_NE(r.out.find("String #3 is ~a\r\nb~\n"), std::string::npos);

  // Without a female table there is nothing to compare with, so string 1, shown in two forms
  // above, now gets one line and no mark.
  fs::remove(dir / "dialogf.tlk");
  RunResult male_only = run_game(dir, {"--string", "1"});
  EXPECT_NE(male_only.out.find("String #1 is ~Sir~\n"), std::string::npos) << male_only.out;
  EXPECT_EQ(male_only.out.find("(MALE)"), std::string::npos);
}

TEST(Resources, StrfindMatchesAnyPatternIgnoringCaseInStrrefOrder) {
  ScratchDir dir;
  ts::FixtureGame game;
  // String 4 has its "bingo" after a line feed, so it is found by ^B only if ^ also matches at the
  // start of an inner line. String 2 needs the + to take several letters, and string 3 matches
  // neither pattern.
  game.strings = {tlk("Hello", "S1"), tlk("Bye"),      tlk("say hellllo"),
                  tlk("nothing"),     tlk("a\nbingo"), tlk("HELLO bye")};
  // The female table is shorter and its only text differs from the male one. The search lines
  // still carry no (MALE) mark, unlike those of --string.
  game.female_strings = std::vector<ts::TlkString>{tlk("x")};
  ts::write_game(dir.path.string(), game);
  RunResult r = run_game(dir, {"--textout", "t.txt", "--strfind", "hel+o", "--strfind", "^B"});
  EXPECT_EQ(r.status, 0);
  // A string is listed once, by its number, whichever pattern it matched, so the order of the
  // --strfind options has no influence here.
  EXPECT_EQ(lines_starting(r.out, "String #"),
            "String #0 is ~Hello~ [S1]\n"
            "String #1 is ~Bye~\n"
            "String #2 is ~say hellllo~\n"
            "String #4 is ~a\n"
            "String #5 is ~HELLO bye~\n")
      << r.out;
  EXPECT_NE(r.out.find("String #4 is ~a\nbingo~\n"), std::string::npos);
  EXPECT_EQ(read_text(dir / "t.txt"), "");  // standard output, not the text output

  // Alternatives and word boundaries of the pattern dialect.
  RunResult dialect = run_game(dir, {"--strfind", "noth\\|bing", "--strfind", "\\bbye"});
  // In this dialect \| separates alternatives: "noth" finds string 3 and "bing" string 4. \b needs
  // a word border before "bye", which the start of string 1 and the space in string 5 provide.
  EXPECT_EQ(lines_starting(dialect.out, "String #"),
            "String #1 is ~Bye~\nString #3 is ~nothing~\nString #4 is ~a\nString #5 is ~HELLO bye~\n")
      << dialect.out;
}

// A table of many strings is searched across the cores: the lines are
// those of one thread, in strref order.
TEST(Resources, StrfindOverManyStringsGivesTheLinesOfOneThread) {
  ScratchDir dir;
  ts::FixtureGame game;
  // Every 37th string is a dragon, from 0 to 540 * 37 = 19980, which makes 541 of them.
  for (int i = 0; i < 20000; ++i)
    game.strings.push_back(tlk("line " + std::to_string(i) + (i % 37 == 0 ? " dragon" : " wyvern")));
  ts::write_game(dir.path.string(), game);
  std::string one;
  for (const char* threads : {"1", "8"}) {
    // run_game has no parameter for the thread count, so the options are built here. The
    // one-thread run comes first in the list and becomes the text the eight-thread run must equal.
    RunOptions o;
    o.env["KORVO_THREADS"] = threads;
    RunResult r = run_korvo(dir.path, {"--game", ".", "--strfind", "DRAGON", "--strfind", "^line 1999[0-9]"}, o);
    EXPECT_EQ(r.status, 0);
    if (one.empty()) one = r.out;
    else EXPECT_EQ(r.out, one);
  }
  EXPECT_NE(one.find("String #0 is ~line 0 dragon~\nString #37 is"), std::string::npos) << one.substr(0, 500);
  EXPECT_NE(one.find("String #19980 is ~line 19980 dragon~\nString #19990 is ~line 19990 wyvern~\n"),
            std::string::npos);
  const std::string found = lines_starting(one, "String #");
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 541 + 10);
}

TEST(Resources, BiffGetExtractsMatchingResourcesFromTheArchives) {
  // The same expectations are checked for both kinds of archive, so compression must change
  // neither the extracted bytes nor the paths in the messages.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    ScratchDir dir;
    ts::write_game(dir.path.string(), items_game(compressed));
    fs::create_directory(dir / "out");
    // The literal name comes last on the command line, so it is tried first:
    // its failure must not stop the others.
    RunResult r = run_game(dir, {"--out", "out", "--biff-get", "sw1h0", "--biff-get", "ar0100\\.are", "--biff-get",
                                 "TILE", "--biff-get", "1H01", "--biff-get", "nothing.itm"});
    // The missing literal name is reported but leaves the status at 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(dir / "out" / "SW1H01.ITM"), "sword one");  // not the override copy
    EXPECT_EQ(read_text(dir / "out" / "SW1H02.ITM"), "sword two");
    EXPECT_EQ(read_text(dir / "out" / "AR0100.ARE"), "area bytes");
    EXPECT_EQ(read_text(dir / "out" / "TILE.TIS"), "tile1tile2");
    EXPECT_FALSE(fs::exists(dir / "out" / "BIG.ITM"));
    EXPECT_NE(r.out.find("[out/SW1H01.ITM] 9 bytes, created from [./data/ITEMS.bif]\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[out/SW1H02.ITM] 9 bytes, created from [./data/ITEMS.bif]\n"), std::string::npos);
    EXPECT_NE(r.out.find("[out/AR0100.ARE] 10 bytes, created from [./data/AREA.bif]\n"), std::string::npos);
    EXPECT_NE(r.out.find("[out/TILE.TIS] 10 bytes, created from [./data/AREA.bif]\n"), std::string::npos);
    // The match must start at the first character: 1H01 is only a literal
    // name, and with no extension it cannot be found.
    EXPECT_EQ(count_of(r.out, "created from"), 4u) << r.out;
    // A literal name that fails lists the places tried. Here that is the KEY alone, since
    // --biff-get reads archives and passes over the override directory.
    const std::string not_found =
        "\nERROR locating resource:\nResource [NOTHING] [ITM] not found in KEY file:\n\t[./chitin.key]\n";
    // The error search below starts at the position of this report, so finding it also proves that
    // the report is printed before the error.
    std::size_t report = r.out.find(not_found);
    ASSERT_NE(report, std::string::npos) << r.out;
    std::size_t error = r.out.find("] resource NOTHING.ITM not found\n", report);
    EXPECT_NE(error, std::string::npos);
    EXPECT_LT(error, r.out.find("created from"));  // last given is handled first
    EXPECT_EQ(r.out.find("Cannot read ["), std::string::npos);  // the override is not searched
    EXPECT_TRUE(tmp_is_empty(dir));
  }
}

// The patterns of one run are extracted in one batch, yet as one pattern
// after another: their lines in the patterns' order, the same on one thread
// and on eight, and a bad pattern ends the run after the patterns before it
// (the last given is handled first) without touching the ones after it.
TEST(Resources, SeveralBiffGetPatternsExtractInTheirOrderUntilABadOne) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(true));
  std::string one;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    // The output of the first pass is removed, or its files would still be there in the second and
    // hide a failure to write them.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "tmp");
    RunOptions o;
    o.env["TMPDIR"] = (dir / "tmp").string();
    o.env["KORVO_THREADS"] = threads;
    // "\\(" opens a group that is never closed, which makes it the bad pattern. Taken from the
    // last to the first, the order is tile, sw1h0, ar0100, the bad one, and then big, which is not
    // reached.
    RunResult r = run_korvo(dir.path, {"--out", "out", "--biff-get", "big", "--biff-get", "\\(", "--biff-get",
                                       "ar0100", "--biff-get", "sw1h0", "--biff-get", "tile"}, o);
    EXPECT_EQ(r.status, 3);
    // Temporary file names differ from run to run, so they are replaced by a fixed word before the
    // two outputs are compared.
    const std::string shown = std::regex_replace(r.out, std::regex("Korvo_[0-9]+_[A-Za-z0-9]+\\.BIFF"), "TEMP");
    if (one.empty()) one = shown;
    else EXPECT_EQ(shown, one);
    const std::size_t tile = r.out.find("[out/TILE.TIS] ");
    const std::size_t sword = r.out.find("[out/SW1H02.ITM] ");
    const std::size_t area = r.out.find("[out/AR0100.ARE] ");
    const std::size_t error = r.out.find("\nERROR: bad regular expression");
    ASSERT_NE(tile, std::string::npos) << r.out;
    EXPECT_LT(tile, sword);
    EXPECT_LT(sword, area);
    EXPECT_LT(area, error);
    // npos is the largest value of its type, so the comparison with `error` above also holds when
    // the error is absent. This check is what proves that it was printed.
    EXPECT_NE(error, std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out" / "BIG.ITM"));
  }
}

TEST(Resources, CompressedAndPlainArchivesGiveTheSameBytes) {
  ScratchDir plain, packed;
  ts::write_game(plain.path.string(), items_game(false));
  ts::write_game(packed.path.string(), items_game(true));
  // Both games get their output directory before the runs, and the only difference between the two
  // is the form of the items archive.
  for (const ScratchDir* dir : {&plain, &packed}) fs::create_directory(*dir / "out");
  RunResult a = run_game(plain, {"--out", "out", "--biff-get", ".*"});
  RunResult b = run_game(packed, {"--out", "out", "--biff-get", ".*"});
  for (const char* name : {"SW1H01.ITM", "SW1H02.ITM", "EMPTY.ITM", "BIG.ITM", "AR0100.ARE", "TILE.TIS"}) {
    SCOPED_TRACE(name);
    // The existence check stops the test with the program's output when a file is missing, which
    // matters most for EMPTY.ITM, whose expected contents are no bytes at all.
    ASSERT_TRUE(fs::exists(packed / "out" / name)) << b.out;
    EXPECT_EQ(read_text(packed / "out" / name), read_text(plain / "out" / name));
  }
  // Equal files from both archives could still be equally wrong, so the large item is also
  // compared with the bytes it was made from.
  EXPECT_EQ(read_text(packed / "out" / "BIG.ITM"), random_bytes(20000, 5));
  EXPECT_EQ(fs::file_size(packed / "out" / "EMPTY.ITM"), 0u);
  EXPECT_NE(b.out.find("[out/EMPTY.ITM] 0 bytes, created from [./data/ITEMS.bif]\n"), std::string::npos) << b.out;

  // The compressed archive is inflated once, into a temporary file of the
  // run's own temporary directory, and the file is gone afterwards.
#ifdef _WIN32
  const std::string tmp = (packed / "tmp").string() + "\\Korvo_";
#else
  const std::string tmp = (packed / "tmp").string() + "/Korvo_";
#endif
  std::size_t created = b.out.find("[" + tmp);
  ASSERT_NE(created, std::string::npos) << b.out;
  std::size_t end = b.out.find("] creating temp file\n", created);
  ASSERT_NE(end, std::string::npos);
  // The name lies between the opening bracket at `created` and the closing one at `end`. It is
  // kept because the removal message further down must name the very same file.
  std::string temp_name = b.out.substr(created + 1, end - created - 1);
  EXPECT_EQ(temp_name.substr(temp_name.size() - 5), ".BIFF");
  EXPECT_EQ(count_of(b.out, "creating temp file"), 1u);
  // The space after the bracket matters: in the "created from" lines a line feed follows it, so
  // the extracted resources do not add to this count.
  EXPECT_EQ(count_of(b.out, "[./data/ITEMS.bif] "), 1u);  // its tables are read once
  EXPECT_NE(b.out.find("[" + temp_name + "] removing temp file\n"), std::string::npos);
  EXPECT_TRUE(tmp_is_empty(packed));
  // A plain archive is read where it lies, so that run mentions no temporary file.
  EXPECT_EQ(a.out.find("temp file"), std::string::npos);

  // With a log open, the inflation's messages go there and not to the screen.
  RunResult logged = run_game(packed, {"--log", "run.log", "--out", "out", "--biff-get", "SW1H01.ITM"});
  std::string log = read_text(packed / "run.log");
  EXPECT_EQ(logged.out.find("temp file"), std::string::npos) << logged.out;
  const std::string steps[] = {"] creating temp file\n", "[./data/ITEMS.bif] Decompressing compressed BIFF\n",
                               "[./data/ITEMS.bif] Decompression BIFC complete\n",
                               "[./data/ITEMS.bif] 20", "] removing temp file\n"};
  // Each step is looked for from the place of the one before, which checks the order as well as
  // the presence. A missing step leaves the position unchanged, so the later ones are still
  // checked and reported.
  std::size_t at = 0;
  for (const std::string& step : steps) {
    std::size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(tmp_is_empty(packed));
}

TEST(Resources, TemporaryFileGoneAlsoWhenTheRunEndsWithAnError) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(true));
  // Extraction succeeds; the BAF phase then ends the run with an error.
  RunResult r = run_game(dir, {"--biff-get", "SW1H02.ITM", "missing.baf"});
  // The extracted item is complete although the run fails, and the inflated archive must be
  // removed on this way out too.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_text(dir / "SW1H02.ITM"), "sword two");
  EXPECT_NE(r.out.find("ERROR: problem loading [missing.baf]"), std::string::npos) << r.out;
  EXPECT_TRUE(tmp_is_empty(dir));
}

TEST(Resources, BadArchivesAreReportedAndLeaveNothingBehind) {
  // One small archive with a single item is the base for the broken images, so each differs from a
  // good one in one respect.
  std::string biff = ts::make_biff({{"sword one", 1005, 0}});
  std::string declared_too_big = "BIFCV1.0";
  ts::put_u32(declared_too_big, static_cast<std::uint32_t>(biff.size()));
  // The second argument is the inflated size written in the chunk, here one byte more than the
  // archive really has. The next image declares one byte less, since a wrong size must be noticed
  // in both directions.
  std::string chunk = ts::make_bifc_chunk(biff, static_cast<std::uint32_t>(biff.size() + 1));
  declared_too_big += chunk;
  std::string declared_too_small = "BIFCV1.0";
  ts::put_u32(declared_too_small, static_cast<std::uint32_t>(biff.size()));
  declared_too_small += ts::make_bifc_chunk(biff, static_cast<std::uint32_t>(biff.size() - 1));
  std::string corrupt_stream = "BIFCV1.0";
  ts::put_u32(corrupt_stream, static_cast<std::uint32_t>(biff.size()));
  corrupt_stream += ts::make_bifc_chunk(biff);
  // A zlib stream ends with a four-byte checksum, so the bytes 6 and 8 places from the end belong
  // to the compressed data. XOR with a value other than zero changes them whatever they were.
  corrupt_stream[corrupt_stream.size() - 6] ^= 0x5A;
  corrupt_stream[corrupt_stream.size() - 8] ^= 0x33;
  // The offset 20 in the messages is the 12 bytes of signature and total size plus the 8 bytes of
  // chunk header, the same 8 that are taken off the chunk's length. The huge counts are two values
  // of 0x7FFFFFFF in place of the archive's own, which the file is far too short to hold. Messages
  // that stop after "cannot be loaded: " leave the reason open.
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> messages;
  } cases[] = {
      {"chunk of another size",
       declared_too_big,
       {"ERROR: [./data/ITEMS.bif] chunk at offset 20 was supposed to have " +
            std::to_string(chunk.size() - 8) + " bytes of compressed data that expanded to " +
            std::to_string(biff.size() + 1) + ", but in reality they expanded to " + std::to_string(biff.size()),
        "ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: BIFC decompression error\n"}},
      {"chunk of a larger size",
       declared_too_small,
       {"ERROR: [./data/ITEMS.bif] chunk at offset 20 was supposed to have " + std::to_string(chunk.size() - 8) +
            " bytes of compressed data that expanded to " + std::to_string(biff.size() - 1) +
            ", but in reality they expanded to " + std::to_string(biff.size()),
        "ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: BIFC decompression error\n"}},
      {"corrupt stream", corrupt_stream, {"ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: "}},
      {"unknown signature", "BIFXV1  " + biff.substr(8),
       {"ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: BIFF file signature unsupported: BIFXV1  \n"}},
      {"short file", "BIF", {"ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: not a valid BIFF file (wrong sig)\n"}},
      {"truncated table", biff.substr(0, 24), {"ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: "}},
      {"huge counts", biff.substr(0, 8) + std::string("\xFF\xFF\xFF\x7F\xFF\xFF\xFF\x7F", 8) + biff.substr(16),
       {"ERROR: BIFF [./data/ITEMS.bif] cannot be loaded: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ts::write_game(dir.path.string(), items_game(false));
    // The game is written with a good archive first, so the KEY stays valid and only the archive
    // on disk is broken.
    write_text(dir / "data" / "ITEMS.bif", c.image);
    RunResult r = run_game(dir, {"--biff-get", "SW1H01.ITM", "--biff-get", "AR0100.ARE"});
    // A broken archive costs its own resources and not the run, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    for (const std::string& m : c.messages) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    // The override directory holds a copy of this item, but it does not stand in for the
    // unreadable archive.
    EXPECT_FALSE(fs::exists(dir / "SW1H01.ITM"));
    EXPECT_EQ(read_text(dir / "AR0100.ARE"), "area bytes");  // the phase goes on
    EXPECT_TRUE(tmp_is_empty(dir));
  }
}

TEST(Resources, ResourceOutsideTheArchiveTablesIsAnError) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(false));
  // SW1H01 points at file 6 and TILE at tileset 4 of archives that hold fewer.
  std::string key = ts::make_key({{"data\\AREA.bif", 1, 1}, {"data\\ITEMS.bif", 1, 1}},
                                 {{"SW1H01", 1005, ts::make_locator(1, 6)},
                                  {"TILE", 1003, ts::make_locator(0, 0, 4)},
                                  {"SW1H02", 1005, ts::make_locator(1, 1)}});
  // The new KEY replaces the one written with the game while the archives stay as they were. The
  // sizes and counts of 1 in it do not match them, and SW1H02 is still extracted.
  write_text(dir / "chitin.key", key);
  RunResult r = run_game(dir, {"--biff-get", "SW1H01.ITM", "--biff-get", "TILE.TIS", "--biff-get", "SW1H02.ITM"});
  EXPECT_EQ(r.status, 0);
  // The items archive holds files 0 to 3, so number 6 is out of range. Tilesets count from 1 in a
  // locator, which is why the 4 in the KEY appears as tileset 3 in the message.
  EXPECT_NE(r.out.find("ERROR: BIFF [./data/ITEMS.bif]: unable to extract file 6\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: BIFF [./data/AREA.bif]: unable to extract tileset 3\n"), std::string::npos);
  EXPECT_EQ(read_text(dir / "SW1H02.ITM"), "sword two");
}

TEST(Resources, KeyNamesNeverWriteOutsideTheOutputDirectory) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  ts::FixtureBiff biff;
  // Resource names come from the KEY and become part of an output path. One of these would climb
  // out of the output directory and one would enter a folder inside it, while GOOD shows that the
  // rest of the archive is still extracted.
  biff.resources = {{"../EVIL", "ITM", "evil"}, {"A/B", "ITM", "evil"}, {"GOOD", "ITM", "good"}};
  game.biffs = {biff};
  ts::write_game(dir.path.string(), game);
  // The folder A has to exist, or writing A/B.ITM would fail for lack of it and the last check
  // would prove nothing.
  fs::create_directories(dir / "out" / "A");
  RunResult r = run_game(dir, {"--out", "out", "--biff-get", ".*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "out" / "GOOD.ITM"), "good") << r.out;
  // This is the place that out/../EVIL.ITM names.
  EXPECT_FALSE(fs::exists(dir / "EVIL.ITM"));
  EXPECT_FALSE(fs::exists(dir / "out" / "A" / "B.ITM"));
}

// A zero-state DLG: enough to see, in the header of the D file emitted from
// it, where the lookup found it.
std::string empty_dlg() {
  // The 8 bytes of signature and 11 fields of 4 bytes make 52, so the file ends right after its
  // header.
  std::string d = "DLG V1.0";
  for (int i = 0; i < 11; ++i) ts::put_u32(d, i % 2 == 0 ? 0 : 52);
  d.resize(52, '\0');
  return d;
}

// FOO.D is read as the latest run left it, so a run that writes no file would show the source of
// the run before.
std::string source_line(const ScratchDir& dir) { return lines_starting(read_text(dir / "FOO.D"), "// source"); }

TEST(Resources, OverwrittenFilesKeepTheirSpelling) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(false));
  // The file exists in small letters while the extraction builds the name in capitals, so the
  // program has to find and reuse the old spelling.
  write_text(dir / "out" / "sw1h01.itm", "old");
  RunResult r = run_game(dir, {"--out", "out", "--biff-get", "SW1H0", "--strapp", "New", "--tlkout", "DIALOG.TLK"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "out" / "sw1h01.itm"), "sword one") << r.out;
  EXPECT_EQ(read_text(dir / "out" / "SW1H02.ITM"), "sword two");  // a new file takes the name as built
  // The real directory listing is compared because an existence check answers yes to either
  // spelling where the file system ignores case. A second file beside the old one would show up
  // here.
  EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"SW1H02.ITM", "sw1h01.itm"}));
  EXPECT_EQ(names_in(dir.path).count("DIALOG.TLK"), 0u);
  // The table named in capitals was written over the existing dialog.tlk, with the new string at
  // its end.
  EXPECT_EQ(read_text(dir / "dialog.tlk"), ts::make_tlk({tlk("Hello", "GREET01"), tlk("Bye"), tlk("New")}));
}

TEST(Resources, SearchDirectoriesComeBeforeOverrideAndArchives) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  ts::FixtureBiff biff;
  biff.key_name = "data\\DLG.bif";
  biff.resources = {{"FOO", "DLG", empty_dlg()}};
  game.biffs = {biff};
  game.override_files = {{"FOO", "DLG", empty_dlg()}};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "s1" / "FOO.DLG", empty_dlg());
  write_text(dir / "s2" / "FOO.DLG", empty_dlg());
  const std::vector<std::string> args = {"--search", "s1", "--search", "s2", "foo.dlg"};
  // The steps build on one another: each removes the copy the step before found, so the next place
  // in the lookup order comes to light. The first removes nothing.
  struct Step {
    fs::path remove;
    std::string source;
  } steps[] = {
      {"", "// source   : s1/FOO.DLG\n"},
      {"s1/FOO.DLG", "// source   : s2/FOO.DLG\n"},
      {"s2/FOO.DLG", "// source   : ./override/FOO.DLG\n"},
      {"override/FOO.DLG", "// source   : ./data/DLG.bif\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.source);
    if (!s.remove.empty()) fs::remove(dir.path / s.remove);
    RunResult r = run_game(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(source_line(dir), s.source) << r.out;
  }
  // An empty file does not count.
  write_text(dir / "s1" / "FOO.DLG", "");
  // At this point the copies in s1, s2 and override have been removed and s1 has an empty one, so
  // the lookup passes over it and reaches the archive.
  run_game(dir, args);
  EXPECT_EQ(source_line(dir), "// source   : ./data/DLG.bif\n");

  // A miss with the search-first flag lists every place tried.
  RunResult miss = run_game(dir, {"--search", "s1", "--search", "s2", "bar.dlg"});
  // The directories are listed in the order they were given, then the override, then the KEY, and
  // the name is turned into capitals for each of them.
  EXPECT_NE(miss.out.find("\nERROR locating resource:\nCannot read [s1/BAR.DLG]\nCannot read [s2/BAR.DLG]\n"
                          "Cannot read [./override/BAR.DLG]\nResource [BAR] [DLG] not found in KEY file:\n"
                          "\t[./chitin.key]\n"),
            std::string::npos)
      << miss.out;
  EXPECT_NE(miss.out.find("\nERROR: resource BAR.DLG not found\n"), std::string::npos);
}

TEST(Resources, FileWrittenDuringTheRunIsFoundInADirectoryOfAnotherCase) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  ts::FixtureBiff biff;
  biff.key_name = "data\\DLG.bif";
  biff.resources = {{"FOO", "DLG", empty_dlg()}};
  game.biffs = {biff};
  ts::write_game(dir.path.string(), game);
  // The directory now differs in case from the "override" that the program asks for, so it must be
  // found by a search that ignores case.
  fs::rename(dir / "override", dir / "Override");
  // The search looks into Override before the extraction writes FOO.DLG
  // there; decompiling FOO afterwards must find the new file.
  RunResult r = run_game(dir, {"--biff-type", "DLG", "--biff-str", "nothing", "--out", "Override", "--biff-get",
                               "FOO.DLG", "--dout", "./FOO.D", "foo.dlg"});
  EXPECT_EQ(r.status, 0);
  // If the lookup relied on what it saw in the directory before the extraction, the source would
  // be ./data/DLG.bif. The message uses the program's own spelling of the directory, not the one
  // on disk.
  EXPECT_EQ(source_line(dir), "// source   : ./override/FOO.DLG\n") << r.out;
}

TEST(Resources, ResourceSearchLooksAtOverrideCopies) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(true));
  RunResult r = run_game(dir, {"--textout", "found.txt", "--biff-type", "itm", "--biff-type", "ARE", "--biff-str",
                               "OVERRIDE", "--biff-str", "^sword t", "--biff-str", "area"});
  EXPECT_EQ(r.status, 0);
  // SW1H01 matches only through its override text, since its archive bytes "sword one" fit none of
  // the patterns, yet the line names the archive the KEY gives for it. The extension is accepted
  // in small letters and the patterns ignore case.
  EXPECT_EQ(read_text(dir / "found.txt"),
            "  AR0100.ARE in [data\\AREA.bif] matches\n"
            "  SW1H01.ITM in [data\\ITEMS.bif] matches\n"
            "  SW1H02.ITM in [data\\ITEMS.bif] matches\n")
      << r.out;
  EXPECT_TRUE(tmp_is_empty(dir));

  RunResult unknown = run_game(dir, {"--biff-type", "XYZ", "--biff-str", "a", "--string", "0"});
  EXPECT_NE(unknown.out.find("ERROR: unknown resource extension [XYZ]\n"), std::string::npos) << unknown.out;

  // Either option alone gives a warning, because a search needs both a type and a pattern.
  for (const char* option : {"--biff-type", "--biff-str"}) {
    RunResult half = run_game(dir, {option, "ITM"});
    EXPECT_NE(half.out.find("WARNING: Please specify both --biff-type EXT and --biff-str STRING\n"),
              std::string::npos)
        << option;
  }
}

TEST(Resources, GameFilesAreFoundWhateverTheirCase) {
  ScratchDir dir;
  ts::FixtureGame game = items_game(true);
  // The KEY gets one spelling and the disk another, so opening the name exactly as the KEY has it
  // would fail on a system where case matters.
  game.biffs[1].key_name = "Data\\Items.BIF";
  game.biffs[1].disk_name = "data/items.bif";
  game.biffs[0].disk_name = "data/area.BIF";
  // The usual override file is dropped, which leaves sw1h02.itm, written below, as the only file
  // there and the only one containing "lower-case".
  game.override_files.clear();
  ts::write_game(dir.path.string(), game);
  fs::rename(dir / "chitin.key", dir / "CHITIN.KEY");
  fs::rename(dir / "dialog.tlk", dir / "DIALOG.TLK");
  fs::rename(dir / "dialogf.tlk", dir / "DialogF.tlk");
  fs::rename(dir / "override", dir / "Override");
  write_text(dir / "Override" / "sw1h02.itm", "lower-case override");
  RunResult r = run_game(dir, {"--textout", "found.txt", "--string", "0", "--biff-get", "SW1H01.ITM",
                               "--biff-get", "AR0100.ARE", "--biff-type", "ITM", "--biff-str", "lower-case"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("String #0 is ~Hello~ [GREET01]\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(dir / "SW1H01.ITM"), "sword one");
  EXPECT_EQ(read_text(dir / "AR0100.ARE"), "area bytes");
  // The archive is printed in the KEY's spelling, not in that of the file on disk.
  EXPECT_EQ(read_text(dir / "found.txt"), "  SW1H02.ITM in [Data\\Items.BIF] matches\n");
  EXPECT_TRUE(tmp_is_empty(dir));
}

TEST(Resources, StrappAppendsNewStringsAtTheEndOfTheRun) {
  ScratchDir dir;
  ts::FixtureGame game;
  // The first entry has values of its own after the text, to show that loaded entries keep them
  // while an appended string with the same text gets the defaults.
  game.strings = {{"Hello", "", 1, 5, 6}, tlk("Bye")};
  game.female_strings = std::vector<ts::TlkString>{tlk("HelloF"), tlk("Bye")};
  ts::write_game(dir.path.string(), game);
  const std::string before = read_text(dir / "dialog.tlk");
  // Processed last given first: Second, then Hello (its female text differs
  // from the loaded one, so it is new), Bye (found again), New one.
  const std::vector<std::string> strapp = {"--strapp", "New one", "--strapp", "Bye", "--strapp",
                                           "Hello",    "--strapp", "Second"};
  std::vector<std::string> args = strapp;
  for (const char* a : {"--tlkout", "out.tlk", "--ftlkout", "outf.tlk"}) args.push_back(a);
  RunResult r = run_game(dir, args);
  EXPECT_EQ(r.status, 0);
  // Only three strings are new: "Second", "Hello" and "New one" have 6 + 5 + 7 = 18 characters.
  // Added to the two loaded entries they make the 5 reported for each table.
  EXPECT_NE(r.out.find("18 characters added to DIALOG.TLK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[out.tlk] created, 5 string entries\n"), std::string::npos);
  EXPECT_NE(r.out.find("[outf.tlk] created, 5 string entries\n"), std::string::npos);
  EXPECT_EQ(read_text(dir / "out.tlk"),
            ts::make_tlk({{"Hello", "", 1, 5, 6}, tlk("Bye"), tlk("Second"), tlk("Hello"), tlk("New one")}));
  // Every new string goes into both tables, so a number means the same string in each, and the
  // differing "HelloF" stays in place.
  EXPECT_EQ(read_text(dir / "outf.tlk"),
            ts::make_tlk(std::vector<std::string>{"HelloF", "Bye", "Second", "Hello", "New one"}));
  EXPECT_EQ(read_text(dir / "dialog.tlk"), before);

  // Without --tlkout the strings are appended in memory only.
  ScratchDir bare;
  ts::write_game(bare.path.string(), game);
  RunResult mem = run_game(bare, strapp);
  EXPECT_EQ(mem.status, 0);
  EXPECT_EQ(mem.out.find("created, "), std::string::npos) << mem.out;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(bare.path)) files.push_back(e.path().filename().string());
  // The order of a directory listing is not defined, so the names are sorted before the
  // comparison. The tmp entry comes from run_game.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"chitin.key", "dialog.tlk", "dialogf.tlk", "override", "tmp"}));
  EXPECT_EQ(read_text(bare / "dialog.tlk"), before);

  // Nothing new: the table is not modified and not written.
  RunResult same = run_game(bare, {"--strapp", "Bye", "--tlkout", "same.tlk"});
  // An output name alone does not cause a write: "Bye" is already in both tables, so nothing is
  // added and no file appears.
  EXPECT_EQ(same.status, 0);
  EXPECT_FALSE(fs::exists(bare / "same.tlk")) << same.out;
}

TEST(Resources, TlkmergeReplacesTheLeadingEntries) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("zero"), tlk("one"), tlk("two")};
  ts::write_game(dir.path.string(), game);
  // Found in override like any other resource; and a longer table given
  // with a directory part.
  write_text(dir / "override" / "PATCH.TLK", ts::make_tlk({{"Zero!", "SND0", 3, 1, 2}, tlk("One!")}));
  // This table has five strings and the game only three. The merge replaces entries and adds none,
  // so D and E are left out.
  write_text(dir / "BIG.TLK", ts::make_tlk(std::vector<std::string>{"A", "B", "C", "D", "E"}));
  RunResult r = run_game(dir, {"--tlkmerge", "patch.tlk", "--tlkout", "out.tlk", "--string", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("String #0 is ~zero~\n"), std::string::npos);  // displayed before the merge
  // The replaced entries take over the sound and the numbers of the patch as well as the text, and
  // the third entry, which the patch does not reach, stays.
  EXPECT_EQ(read_text(dir / "out.tlk"), ts::make_tlk({{"Zero!", "SND0", 3, 1, 2}, tlk("One!"), tlk("two")})) << r.out;

  RunResult both = run_game(dir, {"--tlkmerge", "patch.tlk", "--tlkmerge", "./BIG.TLK", "--tlkout", "out2.tlk"});
  EXPECT_EQ(both.status, 0);
  // The merges follow the order of the command line: the patch goes first and the larger table
  // covers it. The reverse order would leave "Zero!" and "One!" in front of "C".
  EXPECT_EQ(read_text(dir / "out2.tlk"), ts::make_tlk(std::vector<std::string>{"A", "B", "C"})) << both.out;
}

TEST(Resources, TlkInputFilesChooseTheTables) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("game male")};
  ts::write_game(dir.path.string(), game);
  write_text(dir / "mine.tlk", ts::make_tlk(std::vector<std::string>{"my male"}));
  write_text(dir / "minef.tlk", ts::make_tlk(std::vector<std::string>{"my female"}));
  // A .tlk file named without an option acts like --tlkin. With a game, a female table that
  // differs brings the two marked lines; with --nogame only the male text is shown, even though a
  // female table was given. With no table at all the number is invalid, but the status is still 0.
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"--string", "0"}, "String #0 is ~game male~\n"},
      {{"--tlkin", "mine.tlk", "--string", "0"}, "String #0 is ~my male~\n"},
      {{"mine.tlk", "--string", "0"}, "String #0 is ~my male~\n"},
      {{"--ftlkin", "minef.tlk", "--string", "0"},
       "String #0 is ~game male~ (MALE)\nString #0 is ~my female~ (FEMALE)\n"},
      {{"--nogame", "--tlkin", "mine.tlk", "--ftlkin", "minef.tlk", "--string", "0"}, "String #0 is ~my male~\n"},
      {{"--nogame", "--string", "0"}, "String #0 is <Invalid Strref 0>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    RunResult r = run_game(dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_starting(r.out, "String #"), c.shown) << r.out;
  }
  // The table is removed last, because the cases above that use the game need it.
  fs::remove(dir / "dialog.tlk");
  RunResult none = run_game(dir, {"--string", "0"});
  EXPECT_NE(none.out.find("\nERROR: Unable to find DIALOG.TLK in:\n\t./dialog.tlk\n\nPlease run this program in "
                          "your main BGII directory.\n"),
            std::string::npos)
      << none.out;
  EXPECT_NE(none.out.find("\nERROR: Unable to find DIALOG.TLK\n"), std::string::npos);
}

TEST(Resources, ArchivesAreLookedForOnTheCdPathsOfIniFiles) {
  ScratchDir dir;
  ts::write_game(dir.path.string(), items_game(false));
  // The archive is missing from the game directory; two CD paths hold copies
  // of their own. The path found last is tried first.
  std::string items = read_text(dir / "data" / "ITEMS.bif");
  // With the archive gone from the game directory, only the copies on the CD paths can supply the
  // item.
  fs::remove(dir / "data" / "ITEMS.bif");
  const std::string cd1 = (dir / "cd1").string(), cd2 = (dir / "cd2").string();
  write_text(dir / "cd1" / "data" / "ITEMS.bif", items);
  write_text(dir / "cd2" / "data" / "ITEMS.bif", items);
  // The file has Windows line ends, so the carriage return must not become part of a path: the log
  // below has to show each path directly followed by the closing bracket.
  write_text(dir / "baldur.ini", "[Alias]\r\nHD0:=C:\\game\r\nCD1:=" + cd1 + "\r\nCD2:=" + cd2 + "\r\n");
  RunResult r = run_game(dir, {"--log", "run.log", "--biff-get", "SW1H02.ITM"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "SW1H02.ITM"), "sword two") << r.out;
  // The returned path names the game directory whichever copy was read.
  EXPECT_NE(r.out.find("[./SW1H02.ITM] 9 bytes, created from [./data/ITEMS.bif]\n"), std::string::npos) << r.out;
  // The messages about CD paths are checked in the log, where they also show which copy was
  // opened, a thing the "created from" line does not tell.
  std::string log = read_text(dir / "run.log");
  EXPECT_NE(log.find("Possible CD Path: [" + cd1 + "]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Possible CD Path: [" + cd2 + "]\n"), std::string::npos);
  EXPECT_NE(log.find("[" + cd2 + "/data/ITEMS.bif] 20"), std::string::npos) << log;
  EXPECT_NE(log.find("BIFF may be in hard-drive CD-path [" + cd2 + "/data/ITEMS.bif]\n"), std::string::npos);
  // The search stops at the first copy it finds, so the first CD path is known but its archive is
  // not looked at.
  EXPECT_EQ(log.find("BIFF may be in hard-drive CD-path [" + cd1), std::string::npos);

  // The ini file still names the removed directory, and the search must go on from there to the
  // other path.
  fs::remove_all(dir / "cd2");
  RunResult second = run_game(dir, {"--log", "run.log", "--biff-get", "SW1H02.ITM"});
  EXPECT_NE(read_text(dir / "run.log").find("[" + cd1 + "/data/ITEMS.bif] 20"), std::string::npos) << second.out;
}

TEST(Resources, LastGameOptionIsTriedFirst) {
  ScratchDir dir;
  ts::FixtureGame a, b;
  a.strings = {tlk("game a")};
  b.strings = {tlk("game b")};
  ts::write_game((dir / "a").string(), a);
  ts::write_game((dir / "b").string(), b);
  RunResult r = run_game(dir, {"--game", "a", "--game", "b", "--string", "0"});
  EXPECT_NE(r.out.find("String #0 is ~game b~\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[b/chitin.key] 0 BIFFs, 0 resources\n"), std::string::npos);
  // A directory without its KEY is passed over, so the choice falls back to the option given
  // before it.
  fs::remove(dir / "b" / "chitin.key");
  RunResult only_a = run_game(dir, {"--game", "a", "--game", "b", "--string", "0"});
  EXPECT_NE(only_a.out.find("String #0 is ~game a~\n"), std::string::npos) << only_a.out;
}

TEST(Resources, OnlyIdsResourcesAreDeciphered) {
  ScratchDir dir;
  const std::string plain = "IDS V1.0\n0 NONE\n";
  // The cipher undoes itself, so base::decipher applied to marked plain text yields the enciphered
  // text. It returns the text without the two marker bytes, which are therefore put in front
  // again.
  const std::string secret = "\xFF\xFF" + base::decipher("\xFF\xFF" + plain);
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  ts::FixtureBiff biff;
  // The same bytes are stored under two types, so only the type can explain why one is deciphered
  // and the other is copied. TINY holds the marker and nothing after it.
  biff.resources = {{"EA", "IDS", secret}, {"TABLE", "2DA", secret}, {"TINY", "IDS", "\xFF\xFF"}};
  game.biffs = {biff};
  ts::write_game(dir.path.string(), game);
  RunResult r = run_game(dir, {"--biff-get", "EA.IDS", "--biff-get", "TABLE.2DA", "--biff-get", "TINY.IDS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "EA.IDS"), plain) << r.out;
  EXPECT_EQ(read_text(dir / "TABLE.2DA"), secret);
  EXPECT_EQ(read_text(dir / "TINY.IDS"), "\xFF\xFF");  // two bytes are not enciphered text
}

// Extracting and searching many resources across the cores gives the files,
// the console and the log (up to its timings) of a run on one thread: the
// lines in the order of the names, an archive's messages where it is first
// opened, and a broken archive reported for each of its resources.
TEST(Resources, ManyResourcesGiveTheSameFilesAndLinesOnAnyNumberOfThreads) {
  ScratchDir dir;
  ts::FixtureGame game = items_game(true);
  ts::FixtureBiff many;
  many.key_name = "data\\MANY.bif";
  ts::FixtureBiff broken;
  broken.key_name = "data\\BROKEN.bif";
  // Numbers divisible by 3 go to the broken archive, 50 of the 150, and the other 100 to the good
  // one. Their entries alternate in the KEY, so error lines and results must be interleaved in the
  // same way on any number of threads.
  for (int i = 0; i < 150; ++i) {
    const std::string body = "item " + std::to_string(i) + (i % 7 == 0 ? " MARKED" : "");
    (i % 3 == 0 ? broken : many).resources.push_back({"IT" + std::to_string(i), "ITM", body});
  }
  game.biffs.push_back(many);
  game.biffs.push_back(broken);
  ts::write_game(dir.path.string(), game);
  // Written after the game, this three-byte file takes the place of the good archive, while the
  // KEY still lists its 50 resources.
  write_text(dir / "data" / "BROKEN.bif", "BIF");
  auto run_with = [&](const std::string& threads, const std::string& out) {
    fs::create_directories(dir / out);
    RunOptions o;
    o.env["TMPDIR"] = dir.path.string();
    o.env["KORVO_THREADS"] = threads;
    RunResult r = run_korvo(dir.path, {"--out", out, "--log", out + ".log", "--biff-get", ".*", "--biff-type",
                                       "ITM", "--biff-str", "marked"}, o);
    EXPECT_EQ(r.status, 0);
    std::string log = read_text(dir / (out + ".log"));
    // The timings at the end of the log differ between runs, so the log is cut before them.
    log = log.substr(0, log.find("Korvo Timings"));
    // The log is taken from the line after the one with the arguments, because those include the
    // output name, which is different in each run. The console text goes in front, so one
    // comparison covers both.
    std::string shown = r.out + log.substr(log.find('\n', log.find("--biff-get")));
    // The output directory's name and the inflated archive's temporary
    // file are the differences.
    for (std::size_t at; (at = shown.find("[" + out + "/")) != std::string::npos;) shown.replace(at, out.size() + 2, "[OUT/");
    return std::regex_replace(shown, std::regex("Korvo_[0-9]+_[A-Za-z0-9]+\\.BIFF"), "TEMP");
  };
  const std::string one = run_with("1", "one");
  // On the console and in the log, for each of its resources searched and extracted.
  EXPECT_EQ(count_of(one, "ERROR: BIFF [./data/BROKEN.bif] cannot be loaded"), 4 * 50u);
  // The numbers 0 to 149 have 22 multiples of 7, of which the 8 multiples of 21 are in the broken
  // archive and cannot be searched, which leaves 14.
  EXPECT_EQ(count_of(one, " matches\n"), 14u);
  EXPECT_EQ(run_with("8", "two"), one);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "one")) {
    ++files;
    EXPECT_EQ(read_text(entry.path()), read_text(dir / "two" / entry.path().filename()));
  }
  // The good archive gives 100 files and the base game 6: four items, one area and one tileset.
  EXPECT_EQ(files, 106u);
  // The loop above starts from the files of the first run, so it would not notice extra files in
  // the second. The equal count rules them out.
  EXPECT_EQ(files, static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "two"), fs::directory_iterator())));
}

// Compressed archives are inflated on the workers, each by the first
// resource that needs it: the console gives each archive's lines where one
// thread gives them, and the temporary files are removed at the end in the
// order one thread made them (each is numbered by its first mention).
TEST(Resources, CompressedArchivesInflatedOnWorkersKeepTheLinesOfOneThread) {
  ScratchDir dir;
  ts::FixtureGame game;
  game.strings = {tlk("x")};
  for (int b = 0; b < 6; ++b) {
    ts::FixtureBiff biff;
    biff.key_name = "data\\PACK" + std::to_string(b) + ".bif";
    biff.compressed = true;
    // The 12 resources of an archive have 100 to 507 bytes, 3642 in all, so at 64 bytes to a chunk
    // each archive takes more than fifty chunks to inflate.
    biff.chunk_size = 64;
    for (int i = 0; i < 12; ++i)
      biff.resources.push_back({"P" + std::to_string(b) + "R" + std::to_string(i), "ITM",
                                std::string(100 + 37 * i, static_cast<char>('a' + b))});
    game.biffs.push_back(biff);
  }
  ts::write_game(dir.path.string(), game);
  auto run_with = [&](const std::string& threads, const std::string& out) {
    fs::create_directories(dir / out);
    RunOptions o;
    o.env["TMPDIR"] = dir.path.string();
    o.env["KORVO_THREADS"] = threads;
    // The pattern matches from the start of a name, so "P" takes all 72 resources, and each of the
    // 6 archives has to be inflated.
    RunResult r = run_korvo(dir.path, {"--out", out, "--biff-get", "P"}, o);
    EXPECT_EQ(r.status, 0);
    std::string shown = r.out;
    for (std::size_t at; (at = shown.find("[" + out + "/")) != std::string::npos;) shown.replace(at, out.size() + 2, "[OUT/");
    // Replacing every temporary name by the same word would hide a change in their order. Each
    // name gets a number at its first mention instead, so the creation and removal of one file
    // keep the same label and can be followed through the text.
    std::vector<std::string> temps;
    std::string numbered;
    const std::regex temp("Korvo_[0-9]+_[A-Za-z0-9]+\\.BIFF");
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), temp); it != std::sregex_iterator(); ++it) {
      auto known = std::find(temps.begin(), temps.end(), it->str());
      // A new name goes to the end of the list and `known` then points at it, so its distance from
      // the beginning is its number, for an old name and a new one alike.
      if (known == temps.end()) known = temps.insert(temps.end(), it->str());
      // The text between two matches is copied unchanged, and the piece after the last match is
      // added on return.
      numbered += shown.substr(last, it->position() - last) + "TEMP" + std::to_string(known - temps.begin());
      last = it->position() + it->length();
    }
    EXPECT_EQ(temps.size(), 6u);
    return numbered + shown.substr(last);
  };
  const std::string one = run_with("1", "one");
  EXPECT_EQ(count_of(one, "creating temp file"), 6u);
  EXPECT_EQ(count_of(one, "removing temp file"), 6u);
  // This proves that the sixth file's removal is mentioned at all. Without it the next comparison
  // would also hold with that line missing, as npos is larger than any position.
  EXPECT_LT(one.find("TEMP5] removing"), std::string::npos);
  EXPECT_LT(one.find("TEMP0] removing"), one.find("TEMP5] removing"));
  for (const char* threads : {"8", "3"}) EXPECT_EQ(run_with(threads, std::string("t") + threads), one) << threads;
  // Each archive is filled with a letter of its own and each resource has its own length, so bytes
  // taken from the wrong archive or the wrong place would show here.
  for (const auto& entry : fs::directory_iterator(dir / "one"))
    EXPECT_EQ(read_text(entry.path()), read_text(dir / "t8" / entry.path().filename()));
}

}  // namespace
}  // namespace korvo::e2e
