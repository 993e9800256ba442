// COPY actions and patches: symbolic locations, installer variables, script
// bodies, every patch with its bounds, and copies into a small fixture game.
#include "install/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/timings.h"
#include "base/backup.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/tra.h"
#include "resources/game.h"
#include "test_support.h"

namespace korvo::install {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;
using dialogue::StrRef;
using resources::LocalString;

// The text of the failure `action` raises ("" when it raises none).
std::string failure_of(const std::function<void()>& action) {
  // Only base::Failure is turned into text. Another exception type passes through, so an
  // unexpected error still fails the test instead of looking like an ordinary failure message.
  try {
    action();
  } catch (const base::Failure& failure) {
    return failure.text;
  }
  return "";
}

// Standard output written while `action` runs.
std::string console_of(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  // googletest allows one stdout capture at a time, so the capture has to be ended before the
  // exception goes on; otherwise the next console_of would abort. For the same reason calls to
  // this helper must not be nested. With failure_of inside `action` the output of a failing call
  // is returned; with failure_of outside, it is dropped.
  try {
    action();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Builds the string byte by byte, so zero bytes are kept. A plain string literal converted to
// std::string would end at its first zero.
std::string bytes_of(std::initializer_list<unsigned char> values) {
  std::string out;
  for (unsigned char v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Base for the tests here, including CopyTest. The installer keeps its variables, string queue,
// log and settings in process-wide state, so each test starts and ends with a reset; without it, a
// variable set in one test would be substituted in the next.
struct PatchTest : ::testing::Test {
  ts::TempDir dir;
  resources::GameContext game;

  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    base::reset_base_state();
    base::reset_parse_state();
    base::reset_timing_state();
    resources::reset_load_settings();
    dialogue::reset_tra_state();
    reset_installer_variables();
  }

  // A string table of "zero", "one", "two" (without a KEY), enough for the
  // patches that resolve strings.
  void use_strings() {
    // The position in the list is the strref: "zero" is 0, "one" is 1, "two" is 2. The tests below
    // depend on these numbers.
    for (const char* text : {"zero", "one", "two"}) {
      resources::TlkEntry entry;
      entry.text = text;
      game.dialog.push_back(entry);
    }
    // Built after the last entry is added, so that lookups by text find all three strings.
    game.dialog_index = resources::build_tlk_index(game.dialog);
    // New texts are numbered from the end of the table, so the first one queued gets strref 3.
    dialogue::set_next_strref(static_cast<std::int32_t>(game.dialog.size()));
  }

  // Runs one patch with its console output discarded. A Failure still reaches the caller, because
  // console_of rethrows it. Since this captures stdout itself, tests that want the output call
  // apply_patch directly inside their own console_of.
  std::string apply(std::string bytes, const Patch& patch) {
    std::string result;
    console_of([&] { result = apply_patch(game, std::move(bytes), patch); });
    return result;
  }
};

// ---------------------------------------------------------------------------
// Symbolic locations

TEST_F(PatchTest, SymbolicLocationTable) {
  auto table = symbolic_locations();
  ASSERT_EQ(table.size(), 82u);
  std::set<std::string> names;
  // The set drops duplicates, so a size equal to the table's proves that no name is listed twice.
  for (const SymbolicLocation& entry : table) names.insert(entry.name);
  EXPECT_EQ(names.size(), 82u);
  struct Case {
    const char* text;
    std::int64_t offset;
  };
  // Several names may share an offset: NAME2 and STORE_NAME are both 0xC, BIO and EXISTANCE5 both
  // 0x1CC. Text that is not a name is read as an integer, in decimal, hexadecimal or binary with
  // underscores, so "0b1_0" gives 2. A negative offset resolves without complaint here and is
  // refused only when a patch tries to write at it.
  const Case cases[] = {{"NAME1", 0x8},          {"NAME2", 0xC},         {"STORE_NAME", 0xC},
                        {"BIO", 0x1CC},          {"EXISTANCE5", 0x1CC},  {"UNIDENTIFIED_DESC", 0x50},
                        {"DESC", 0x54},          {"AREA_DAY", 0x104},    {"SET_A_TRAP", 0x1C4},
                        {"SELECT_ACTION7", 0x13C}, {"0x1cc", 0x1CC},     {"12", 12},
                        {"-4", -4},              {"0b1_0", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_offset(c.text), c.offset);
  }
  // Exact and case-sensitive.
  EXPECT_FALSE(symbolic_location("name1"));
  // A trailing space is not trimmed, so the lookup misses.
  EXPECT_FALSE(symbolic_location("NAME1 "));
}

TEST_F(PatchTest, UnknownLocationListsTheWholeTableThenFails) {
  std::string text;
  // failure_of sits inside console_of so that the listing printed before the failure is kept along
  // with its text.
  std::string out = console_of([&] { text = failure_of([] { resolve_offset("BAD_NAME"); }); });
  EXPECT_EQ(text, "Not An Integer");
  const std::string head = "ERROR: unknown symbolic patch location [BAD_NAME]\n";
  // An ASSERT, because the substr below would throw if the output were shorter than the heading.
  ASSERT_EQ(out.substr(0, head.size()), head);
  std::string listing = out.substr(head.size());
  std::size_t lines = 0;
  // Counts the entries by searching again from one character past the start of each match; without
  // that step the loop would find the same entry for ever.
  for (std::size_t at = 0; (at = listing.find("\tKnown symbolic location [", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 82u);
  EXPECT_NE(listing.find("\tKnown symbolic location [BIO] means 0x1cc\n"), std::string::npos);
  EXPECT_NE(listing.find("\tKnown symbolic location [NAME1] means 0x8\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Installer variables

TEST_F(PatchTest, VariablesSubstituteNewestFirstWithValuesAsTheyStand) {
  // With A substituted first, "[%A%|%B%|%C%]" becomes "[%B%|%B%|%C%]" and then "[x|x|%C%]". In the
  // opposite order the %B% brought in by A would remain. %C% was never set and stays as written.
  set_variable("B", "x");
  set_variable("A", "%B%");  // set later, so substituted first
  EXPECT_EQ(substitute_variables("[%A%|%B%|%C%]"), "[x|x|%C%]");
  set_variable("K.T", "7");  // the name is a pattern: "." is any character
  EXPECT_EQ(substitute_variables("%KIT% %K.T%"), "7 7");
  set_variable("P", "a\\1\\\\b");  // backslashes in a value are not special
  EXPECT_EQ(substitute_variables("%P%"), "a\\1\\\\b");
  EXPECT_EQ(installer_variables().entries.front().name, "P");

  // A name that makes a malformed pattern fails when it is set.
  std::size_t before = installer_variables().entries.size();
  EXPECT_NE(failure_of([] { set_variable("\\(", "1"); }), "");
  // The failed call must not leave a half-added entry, since the list is walked again at each
  // later substitution.
  EXPECT_EQ(installer_variables().entries.size(), before);
}

// ---------------------------------------------------------------------------
// Script bodies

TEST_F(PatchTest, ScriptBody) {
  struct Case {
    const char* bytes;
    const char* body;  // nullptr: not a BCS script
  };
  // The body runs from just after the first line feed up to the line feed before the last S, which
  // is itself left out. In the CRLF case the first line feed is at index 3 and the last S at 8, so
  // the body is bytes 4 to 6, "CR" and its carriage return. Empty input is accepted and has an
  // empty body.
  const Case cases[] = {
      {"", ""},
      {"SC\nSC\n", ""},
      {"SC\nCR\nCO\nCO\nCR\nSC\n", "CR\nCO\nCO\nCR"},
      {"SC\r\nCR\r\nSC\r\n", "CR\r"},  // lines are cut at the line feed only
      {"SC", nullptr},                 // no line feed
      {"\n\n", nullptr},               // no S
      {"SC\n", nullptr},               // the last S comes before the first line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // An empty body is a valid answer, so failure is marked by nullptr and not by "".
    if (c.body != nullptr) {
      EXPECT_EQ(script_body(c.bytes), c.body);
      continue;
    }
    std::string text;
    std::string out = console_of([&] { text = failure_of([&] { script_body(c.bytes); }); });
    EXPECT_EQ(text, "not a BCS script");
    EXPECT_EQ(out, "ERROR: not a BCS script\n");
  }
}

// ---------------------------------------------------------------------------
// Patches on bytes

TEST_F(PatchTest, BytePatchesAndTheirBounds) {
  // Five different values, so that a shifted or lost byte shows up in the result of an insert or
  // delete.
  const std::string five = bytes_of({1, 2, 3, 4, 5});
  const std::string zeros(4, '\0');
  // Kept as text and parsed only after substitution: WRITE_LONG turns %MYKIT% into 0x2A and stores
  // 42, while REPLACE_TEXTUALLY inserts the four characters "0x2A". WRITE_ASCII does no
  // substitution, so there %MYKIT% counts as 7 characters and overruns a 4-byte file.
  set_variable("MYKIT", "0x2A");
  struct Case {
    const char* what;
    std::string input;
    Patch patch;
    std::string result;  // when error is empty
    std::string error;   // the failure's text
  };
  // A write must end within the file: 2 bytes at offset 2 of 4 fit, at offset 3 they do not. An
  // insert may start at the very end, which appends. WRITE_SHORT keeps the low 16 bits: 70000 is
  // 0x11170, so 0x1170 is stored as 0x70, 0x11. WRITE_LONG takes both -1 and 0xFFFFFFFF, with the
  // same bytes. The huge insert reports 2^40 + 5 bytes, and the INT64_MAX delete shows that the
  // bounds check must not overflow when offset and count are combined.
  const std::vector<Case> cases = {
      {"byte", zeros, WriteByte{"0x2", "255"}, bytes_of({0, 0, 255, 0}), ""},
      {"byte too big", zeros, WriteByte{"0x2", "256"}, "", "WRITE_BYTE value 256 is not in 0..255"},
      {"byte negative", zeros, WriteByte{"0", "-1"}, "", "WRITE_BYTE value -1 is not in 0..255"},
      {"byte not a number", zeros, WriteByte{"0", "ten"}, "", "Not An Integer"},
      {"short low 16 bits", zeros, WriteShort{"1", "70000"}, bytes_of({0, 0x70, 0x11, 0}), ""},
      {"short at the end", zeros, WriteShort{"2", "1"}, bytes_of({0, 0, 1, 0}), ""},
      {"short past the end", zeros, WriteShort{"3", "1"}, "",
       "cannot write 2 byte(s) at offset 3 of a file of 4 bytes"},
      {"long -1", zeros, WriteLong{"0", "-1"}, bytes_of({255, 255, 255, 255}), ""},
      {"long full 32 bits", zeros, WriteLong{"0", "0xFFFFFFFF"}, bytes_of({255, 255, 255, 255}), ""},
      {"long from a variable", zeros, WriteLong{"0", "%MYKIT%"}, bytes_of({0x2A, 0, 0, 0}), ""},
      {"long wider than 32 bits", zeros, WriteLong{"0", "0x100000000"}, "",
       "WRITE_LONG value 4294967296 does not fit 32 bits"},
      {"long negative offset", zeros, WriteLong{"-1", "0"}, "",
       "cannot write 4 byte(s) at offset -1 of a file of 4 bytes"},
      {"ascii fits", std::string(9, '\0'), WriteAscii{"0x6", "ABC"}, std::string(6, '\0') + "ABC", ""},
      {"ascii past the end", std::string(9, '\0'), WriteAscii{"0x8", "ABC"}, "",
       "cannot write 3 byte(s) at offset 8 of a file of 9 bytes"},
      {"ascii keeps %", zeros, WriteAscii{"0", "%MYKIT%"}, "", "cannot write 7 byte(s) at offset 0 of a file of 4 bytes"},
      {"insert", five, InsertBytes{4, 2}, bytes_of({1, 2, 3, 4, 0, 0, 5}), ""},
      {"insert at the end", five, InsertBytes{5, 1}, bytes_of({1, 2, 3, 4, 5, 0}), ""},
      {"insert past the end", five, InsertBytes{6, 1}, "", "cannot insert 1 byte(s) at offset 6 of a file of 5 bytes"},
      {"insert negative count", five, InsertBytes{0, -1}, "",
       "cannot insert -1 byte(s) at offset 0 of a file of 5 bytes"},
      {"insert beyond any loadable size", five, InsertBytes{0, 1LL << 40}, "",
       "INSERT_BYTES would make the file 1099511627781 bytes long (max 16777211)"},
      {"delete", five, DeleteBytes{1, 3}, bytes_of({1, 5}), ""},
      {"delete all", five, DeleteBytes{0, 5}, "", ""},
      {"delete past the end", five, DeleteBytes{1, 5}, "", "cannot delete 5 byte(s) at offset 1 of a file of 5 bytes"},
      {"delete negative count", five, DeleteBytes{4, -2}, "",
       "cannot delete -2 byte(s) at offset 4 of a file of 5 bytes"},
      {"delete huge count", five, DeleteBytes{1, INT64_MAX}, "",
       "cannot delete 9223372036854775807 byte(s) at offset 1 of a file of 5 bytes"},
      {"replace textually", "abcb", ReplaceTextually{"b", "X"}, "aXcX", ""},
      {"replace literally", "a.c abc", ReplaceTextually{".", "!"}, "a!c abc", ""},
      {"replace with the match", "abcb", ReplaceTextually{"b", "<\\0>"}, "a<b>c<b>", ""},
      {"replace: groups insert nothing", "ab", ReplaceTextually{"b", "[\\1]"}, "a[]", ""},
      {"replace: doubled backslash", "ab", ReplaceTextually{"b", "\\\\"}, "a\\", ""},
      {"replace: variables first", "ab", ReplaceTextually{"b", "%MYKIT%"}, "a0x2A", ""},
      {"replace: no overlap", "aaa", ReplaceTextually{"aa", "b"}, "ba", ""},
      {"replace nothing found", "abc", ReplaceTextually{"z", "y"}, "abc", ""},
      {"replace empty text", "abc", ReplaceTextually{"", "y"}, "", "REPLACE_TEXTUALLY: the text to replace is empty"},
  };
  // The replacement cases search for literal text, so "." matches only a dot and there are no
  // groups for "\1" to insert, while "\0" stands for the match. The search resumes after each
  // match: in "aaa" the pair at 0 becomes "b" and the single "a" left over stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result;
    std::string text = failure_of([&] { result = apply(c.input, c.patch); });
    EXPECT_EQ(text, c.error);
    // Success is decided by the empty error, not by the result, because deleting all five bytes
    // succeeds with an empty file.
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST_F(PatchTest, StringPatchesResolveToStrrefs) {
  use_strings();
  std::string cre = ts::make_cre(-1, -1);
  std::string out = apply(cre, Say{"NAME1", StrRef{5}});
  EXPECT_EQ(ts::get_u32(out, 0x8), 5u);
  // The strref fills bytes 8 to 11, so the rest of the file from byte 12 must be unchanged.
  EXPECT_EQ(out.substr(12), cre.substr(12));
  // A strref given as a number is written as it stands; 5 is accepted although the table holds
  // only three strings.
  EXPECT_EQ(ts::get_u32(apply(cre, Say{"0x1cc", StrRef{5}}), 0x1CC), 5u);
  EXPECT_EQ(ts::get_u32(apply(cre, Say{"BIO", StrRef{6}}), 0x1CC), 6u);

  // An existing text is found again; a new one is queued at the next strref.
  EXPECT_EQ(ts::get_u32(apply(cre, Say{"NAME2", LocalString{"two", "", "", ""}}), 0xC), 2u);
  // "new" is not among strrefs 0 to 2, so it takes the next free one, 3.
  EXPECT_EQ(ts::get_u32(apply(cre, Say{"NAME2", LocalString{"new", "", "", ""}}), 0xC), 3u);
  // Only "new" was queued; "two" was found in the table and added nothing.
  EXPECT_EQ(dialogue::queued_count(), 1u);

  // REPLACE puts the strref in as decimal text at each occurrence, so its length may differ from
  // the marker's. "one" is strref 1, and a strref of -1 gives "-1".
  EXPECT_EQ(apply("x@@y@@", Replace{"@@", LocalString{"one", "", "", ""}}), "x1y1");
  EXPECT_EQ(apply("x@@y", Replace{"@@", StrRef{-1}}), "x-1y");

  // A bad location fails before the string is resolved: nothing is queued
  // for a patch that cannot be written.
  std::string console;
  EXPECT_EQ(failure_of([&] {
              console = console_of([&] { apply_patch(game, cre, Say{"BAD_NAME", LocalString{"lost", "", "", ""}}); });
            }),
            "Not An Integer");
  // Offset 0 is a valid location, but the 4-byte strref does not fit a 3-byte file. This bound too
  // is checked before the text is resolved.
  EXPECT_EQ(failure_of([&] { apply_patch(game, "abc", Say{"0", LocalString{"lost", "", "", ""}}); }),
            "cannot write 4 byte(s) at offset 0 of a file of 3 bytes");
  // Still just "new" from above. Had either failing patch resolved "lost" first, the count would
  // have grown.
  EXPECT_EQ(dialogue::queued_count(), 1u);
}

TEST_F(PatchTest, ReplaceBcsBlock) {
  // Only the bodies of these files take part, without the outer SC lines: "CR\nOLD\nCO" is
  // searched for and "CR\nNEW\\1\nCO" is put in its place. That is how one block can be found in
  // the middle of a longer script.
  ts::write_bytes_file(dir.file("old.bcs"), "SC\nCR\nOLD\nCO\nSC\n");
  ts::write_bytes_file(dir.file("new.bcs"), "SC\nCR\nNEW\\1\nCO\nSC\n");
  ts::write_bytes_file(dir.file("empty.bcs"), "SC\nSC\n");
  const std::string script = "SC\nCR\nA\nCO\nCR\nOLD\nCO\nSC\n";
  std::string result;
  std::string out = console_of([&] {
    result = apply_patch(game, script, ReplaceBcsBlock{dir.file("old.bcs"), dir.file("new.bcs")});
  });
  // The new block goes in under the replacement rules: "\1" inserts nothing.
  EXPECT_EQ(result, "SC\nCR\nA\nCO\nCR\nNEW\nCO\nSC\n");
  // A replacement that succeeds prints nothing, so output from this patch means that the block was
  // not found.
  EXPECT_EQ(out, "");

  // An absent block, and the empty block of a script without blocks, leave
  // the bytes as they were with a warning.
  for (const char* old_file : {"new.bcs", "empty.bcs"}) {
    SCOPED_TRACE(old_file);
    out = console_of([&] {
      result = apply_patch(game, script, ReplaceBcsBlock{dir.file(old_file), dir.file("new.bcs")});
    });
    // The empty body would match at any position if it were searched for, so it has to count as
    // not found.
    EXPECT_EQ(result, script);
    EXPECT_EQ(out, "WARNING: cannot find block matching [" + dir.file(old_file) + "]\n");
  }
}

// ---------------------------------------------------------------------------
// Copies into a fixture game

struct CopyTest : PatchTest {
  // Set by make_game; the helpers below that read or list the override directory need that call
  // first.
  std::string game_dir;

  // AR0100.ARE, SW1H01.ITM, AR0200.ARE, IMOEN.CRE in one archive, in this
  // KEY order, plus the resources `extra` adds after them.
  void make_game(std::vector<ts::FixtureResource> extra = {}) {
    // The order of these resources matters, because pattern copies follow the KEY order. The two
    // areas have different contents, so a test can tell which one was copied. AROVER.ARE lies only
    // in override and has no KEY entry.
    game_dir = dir.file("game");
    ts::FixtureBiff biff;
    biff.resources = {{"AR0100", "ARE", ts::make_are({}), 0},
                      {"SW1H01", "ITM", ts::make_itm({}), 0},
                      {"AR0200", "ARE", ts::make_are({1}), 0},
                      {"IMOEN", "CRE", ts::make_cre(1, 2), 0}};
    for (auto& r : extra) biff.resources.push_back(std::move(r));
    ts::FixtureGame fixture;
    fixture.biffs = {biff};
    fixture.strings = {{"zero", ""}, {"one", ""}};
    fixture.override_files = {{"AROVER", "ARE", "override only", 0}};
    ts::write_game(game_dir, fixture);
    // The directory must be set before load_game, which takes no argument and finds the game
    // through these settings.
    resources::load_settings().game_dirs = {game_dir};
    console_of([&] { game = resources::load_game(); });
    // The fixture has two strings, 0 and 1, so the first new text gets strref 2.
    dialogue::set_next_strref(static_cast<std::int32_t>(game.dialog.size()));
    // Copies write their details to this log and only a short heading to the console, which is why
    // the tests check both.
    base::open_log(dir.file("run.log"));
  }

  std::string log_text() const { return ts::read_bytes_file(dir.file("run.log")); }
  std::string override_file(const std::string& name) const {
    return ts::read_bytes_file(game_dir + "/override/" + name);
  }
  // The failure text of the copy ("" for success) and its console output.
  std::string copy(const Copy& action, std::string* console = nullptr) {
    // failure_of runs inside the capture, so `console` also receives what was printed before a
    // failure.
    std::string text;
    std::string out = console_of([&] { text = failure_of([&] { run_copy(game, Tp2File{}, action); }); });
    if (console != nullptr) *console = out;
    return text;
  }
  // get_existing makes the source a resource name looked up in the game. Without it, as in the
  // plain copies below, the source is a path on disk.
  static Copy existing(std::string source, std::string target) {
    Copy action;
    action.get_existing = true;
    action.files = {{std::move(source), std::move(target)}};
    return action;
  }
  // Here the source is a pattern over KEY resource names and the target is a directory, to which
  // each matching name is appended.
  static Copy by_pattern(std::string pattern, std::string target) {
    Copy action = existing(std::move(pattern), std::move(target));
    action.use_regexp = true;
    return action;
  }
  std::vector<std::string> override_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(game_dir + "/override"))
      names.push_back(entry.path().filename().string());
    // The directory iterator gives no fixed order. Sorting is by byte, so upper-case names come
    // before lower-case ones in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CopyTest, PatternCopiesKeyResourcesInReverseKeyOrder) {
  make_game();
  const std::string override_dir = game_dir + "/override";
  std::string console;
  // The lower-case pattern matches AR0100 and AR0200, so case is ignored.
  ASSERT_EQ(copy(by_pattern("ar0.*", override_dir), &console), "");
  // The heading counts the pairs as written in the action, not the files they expand to: one
  // pattern, two files copied.
  EXPECT_EQ(console, "Copying 1 file(s) ...\n");
  EXPECT_EQ(override_listing(), (std::vector<std::string>{"AR0100.ARE", "AR0200.ARE", "AROVER.ARE"}));
  EXPECT_EQ(override_file("AR0200.ARE"), ts::make_are({1}));
  // The last match in the KEY is copied first.
  std::string log = log_text();
  std::size_t second = log.find("Copied [AR0200.ARE] to [" + override_dir + "/AR0200.ARE]\n");
  std::size_t first = log.find("Copied [AR0100.ARE] to [" + override_dir + "/AR0100.ARE]\n");
  ASSERT_NE(second, std::string::npos);
  // Needed before the comparison: npos is the largest value, so a missing line would pass as the
  // later one.
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_NE(base::timing_report("").find("saving files"), std::string::npos);

  // Matched from the first character; a file only in override is no
  // candidate; a pattern matching nothing is tried as a resource name.
  EXPECT_EQ(expand_copy_patterns(game, {{"0100", "o"}, {"AROVER.*", "o"}, {"S", "o"}}),
            (std::vector<std::pair<std::string, std::string>>{
                {"0100", "o"}, {"AROVER.*", "o"}, {"SW1H01.ITM", "o/SW1H01.ITM"}}));
  // Nothing matches, so the pattern itself is kept as the source and then looked up as a resource
  // called "ZZ.*".
  EXPECT_EQ(copy(by_pattern("ZZ.*", override_dir)), "resource ZZ.* not found");
}

TEST_F(CopyTest, KeyNamesThatWouldLeaveTheDestinationAreRefused) {
  // Joined to the destination, the first name would step through "..", and the second does the
  // same where a backslash separates directories. Both begin with "AR", so the pattern below
  // selects them along with the two ordinary areas.
  make_game({{"AR/../X", "ITM", "escapes", 0}, {"AR..\\Y", "ITM", "escapes", 0}});
  std::string console;
  // A refused name costs only a warning; the copy goes on with the other matches and succeeds.
  ASSERT_EQ(copy(by_pattern("AR", game_dir + "/override"), &console), "");
  EXPECT_NE(console.find("WARNING: not copying [AR/../X.ITM]: a resource name from the KEY may not hold"),
            std::string::npos);
  EXPECT_NE(console.find("WARNING: not copying [AR..\\Y.ITM]"), std::string::npos);
  EXPECT_EQ(override_listing(), (std::vector<std::string>{"AR0100.ARE", "AR0200.ARE", "AROVER.ARE"}));
  EXPECT_FALSE(fs::exists(game_dir + "/X.ITM"));
  EXPECT_FALSE(fs::exists(game_dir + "/override/X.ITM"));

  // When every match is refused, the pattern itself is the source, and fails.
  EXPECT_EQ(copy(by_pattern("AR/", game_dir + "/override")), "AR/.: No such file or directory");
  EXPECT_EQ(override_listing(), (std::vector<std::string>{"AR0100.ARE", "AR0200.ARE", "AROVER.ARE"}));
}

TEST_F(CopyTest, PlainCopiesOfFilesAndDirectories) {
  make_game();
  const std::string override_dir = game_dir + "/override";
  ts::write_bytes_file(dir.file("mymod/files/a.itm"), "A");
  ts::write_bytes_file(dir.file("mymod/files/b.spl"), "B");
  // Copying a directory takes only the files directly in it, so c.itm must not appear in override.
  ts::write_bytes_file(dir.file("mymod/files/sub/c.itm"), "C");
  Copy action;
  // The first target is an existing directory and receives files under their own names; the second
  // is a file path and gives the copy a new name.
  action.files = {{dir.file("mymod/files"), override_dir},
                  {dir.file("mymod/files/a.itm"), override_dir + "/renamed.itm"}};
  ASSERT_EQ(copy(action), "");
  EXPECT_EQ(override_listing(), (std::vector<std::string>{"AROVER.ARE", "a.itm", "b.spl", "renamed.itm"}));
  EXPECT_EQ(override_file("a.itm"), "A");
  EXPECT_EQ(override_file("renamed.itm"), "A");
  EXPECT_NE(log_text().find("Copied [" + dir.file("mymod/files/b.spl") + "] to [" + override_dir + "/b.spl]\n"),
            std::string::npos);

  // A destination that is a directory takes the source's last component.
  action.files = {{dir.file("mymod/files/a.itm"), override_dir}};
  // a.itm is already there from the first copy, so this also overwrites an existing file.
  ASSERT_EQ(copy(action), "");
  EXPECT_NE(log_text().find("Copied [" + dir.file("mymod/files/a.itm") + "] to [" + override_dir + "/a.itm]\n"),
            std::string::npos);
}

TEST_F(CopyTest, ConstraintsSkipFilesWithADebugLogLine) {
  make_game();
  const std::string target = game_dir + "/override/X.CRE";
  const std::string cre = ts::make_cre(1, 2);
  struct Case {
    CopyConstraint constraint;
    bool copied;
    std::string log_line;
  };
  // Containment is case-sensitive, unlike the lookup of resource names. Each skipping case has its
  // own log line, which gives the value that was not met.
  const Case cases[] = {
      {IfContains{"CRE V1.0"}, true, ""},
      {IfContains{"cre v1.0"}, false,
       "Not copying [IMOEN.CRE] to [" + target + "] because it does NOT contain [cre v1.0]\n"},
      {UnlessContains{"ITM"}, true, ""},
      {UnlessContains{"CRE"}, false, "Not copying [IMOEN.CRE] to [" + target + "] because it DOES contain [CRE]\n"},
      {IfSizeIs{static_cast<std::int64_t>(cre.size())}, true, ""},
      {IfSizeIs{static_cast<std::int64_t>(cre.size()) + 1}, false,
       base::format("Not copying [IMOEN.CRE] to [%s] because size is %d, NOT %d\n", target.c_str(),
                    static_cast<int>(cre.size()), static_cast<int>(cre.size()) + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    // A file left by an earlier case that copied would make a skipped copy look as if it had been
    // made. Removing a file that does not exist is not an error.
    fs::remove(target);
    Copy action = existing("IMOEN.CRE", target);
    // The first failing constraint decides; one that passes comes after it.
    action.constraints = {c.constraint, IfSizeIs{static_cast<std::int64_t>(cre.size())}};
    std::string console;
    // A skipped file is not a failure: the copy returns normally, and the console shows the same
    // heading as when the file is copied.
    ASSERT_EQ(copy(action, &console), "");
    EXPECT_EQ(console, "Copying 1 file(s) ...\n");
    EXPECT_EQ(fs::exists(target), c.copied);
    if (!c.copied) {
      EXPECT_NE(log_text().find(c.log_line), std::string::npos);
    }
  }
}

TEST_F(CopyTest, PatchesApplyInOrderAndAFailureWritesNothing) {
  make_game();
  const std::string target = game_dir + "/override/IMOEN.CRE";
  Copy action = existing("imoen.cre", target);
  // Three neighbouring fields: the signature in bytes 0 to 7, NAME1 in 8 to 11 and NAME2 in 12 to
  // 15. Each can be checked without disturbing the others.
  action.patches = {Say{"NAME1", LocalString{"brand new", "", "", ""}}, WriteLong{"NAME2", "7"},
                    WriteAscii{"0", "CRE V9.9"}};
  ASSERT_EQ(copy(action), "");
  std::string written = override_file("IMOEN.CRE");
  EXPECT_EQ(written.substr(0, 8), "CRE V9.9");
  EXPECT_EQ(ts::get_u32(written, 8), 2u);  // the first new strref
  EXPECT_EQ(ts::get_u32(written, 12), 7u);

  // A failing patch: the message, the failure, and the old file untouched.
  action.patches = {WriteLong{"NAME2", "9"}, WriteAscii{"0x320", "beyond the end"}};
  std::string console;
  std::string text = copy(action, &console);
  // 0x320 is 800 and the text has 14 characters. The size equals that of the written file because
  // the earlier patches overwrote bytes without adding any.
  EXPECT_EQ(text, base::format("cannot write 14 byte(s) at offset 800 of a file of %zu bytes", written.size()));
  EXPECT_EQ(console, "Copying 1 file(s) ...\nERROR: [imoen.cre] -> [" + target + "] Patching Failed (COPY) (" +
                         text + ")\n");
  // The first patch of this run, which sets NAME2 to 9, had succeeded in memory. The file still
  // holds 7, so patched bytes reach the disk only after the whole list has passed.
  EXPECT_EQ(override_file("IMOEN.CRE"), written);

  // A missing source fails the copy and writes nothing.
  Copy missing = existing("NOSUCH.CRE", game_dir + "/override/NOSUCH.CRE");
  EXPECT_EQ(copy(missing), "resource NOSUCH.CRE not found");
  EXPECT_FALSE(fs::exists(game_dir + "/override/NOSUCH.CRE"));
  Copy plain_missing;
  plain_missing.files = {{dir.file("nothing.itm"), game_dir + "/override/nothing.itm"}};
  EXPECT_NE(copy(plain_missing), "");
  // The target must not be created, not even empty, when the source cannot be read.
  EXPECT_FALSE(fs::exists(game_dir + "/override/nothing.itm"));
}

TEST_F(CopyTest, OverwrittenFilesAreBackedUpAndListed) {
  make_game();
  // Set before the copy, so that the old file is saved before it is overwritten. The 0 names both
  // the subdirectory and the list, UNINSTALL.0.
  base::set_backup(dir.file("backup"), 0);
  const std::string target = game_dir + "/override/AROVER.ARE";
  Copy action;
  // Source and target are the same file, so its contents must be read before the target is
  // written.
  action.files = {{game_dir + "/override/AROVER.ARE", target}};
  action.patches = {ReplaceTextually{"only", "ONLY"}};
  ASSERT_EQ(copy(action), "");
  EXPECT_EQ(override_file("AROVER.ARE"), "override ONLY");
  // The backup holds the bytes from before the patch, with "only" still in lower case.
  EXPECT_EQ(ts::read_bytes_file(dir.file("backup/0/AROVER.ARE")), "override only");
  // Listed as the program spells paths ("/" between their parts).
  std::string listed = target;
  // On Windows the temporary path may contain backslashes, which would not match the list.
  std::replace(listed.begin(), listed.end(), '\\', '/');
  EXPECT_NE(ts::read_bytes_file(dir.file("backup/0/UNINSTALL.0")).find(listed), std::string::npos);
}

}  // namespace
}  // namespace korvo::install
