// Tests of the game context: finding the game, resource lookup order,
// archives, deciphering, misses, string appending and replacement, the
// resource search, extraction, TLK merging and writing, and effect lists.

#include "resources/game.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/state.h"
#include "base/cipher.h"
#include "test_support.h"

namespace korvo::resources {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;

// Runs the game-context code against small games written to a temporary directory or built in
// memory. A disk-based test usually describes a game with sample_game, alters it, writes it with
// ts::write_game and loads it through load_in, then checks the returned GameContext and the calls
// made on it. Load settings, base state and the temporary-file list are shared by the whole
// process, so the fixture resets them around its tests; settings a test needs must be set after
// that reset and before the load. console_of and failure_of turn printed text and base::Failure
// into strings that can be compared.
class Load : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Some tests also call this in mid-body, because a load changes the settings it reads: load_game
  // adds the game's override directory to search_dirs, and a second load would otherwise start
  // from that longer list.
  static void reset() {
    base::reset_base_state();
    reset_load_settings();
    reset_temp_file_state();
  }

  // A game in `dir` with one plain and one compressed archive and an override.
  static ts::FixtureGame sample_game() {
    ts::FixtureGame game;
    ts::FixtureBiff items;
    items.key_name = "data\\Items.bif";
    items.disk_name = "Data/ITEMS.BIF";  // case differs from the KEY's name
    // Several tests depend on these lengths and positions: "archive sword" is 13 bytes and "second
    // sword" 12, as the extraction messages report, and the two archives together give the 6 KEY
    // resources counted after a load.
    items.resources = {{"SW1H01", "ITM", "archive sword"},
                       {"SW1H02", "ITM", "second sword"},
                       {"SPWI101", "SPL", "a spell with magic"}};
    ts::FixtureBiff scripts;
    scripts.key_name = "data\\Scripts.bif";
    scripts.disk_name = "Data/scripts.BIF";
    scripts.compressed = true;
    // Smaller than the 12 bytes of "archive area", so reading that resource has to join data from
    // more than one chunk.
    scripts.chunk_size = 7;
    // TILES is 20 bytes in two halves of 10, matching the trailing 10. The differing letters would
    // show a half that was lost, repeated or swapped.
    scripts.resources = {{"AR0100", "ARE", "archive area"},
                         {"STATS", "IDS", "1 ONE\n2 TWO\n"},
                         {"TILES", "TIS", std::string(10, 'x') + std::string(10, 'y'), 10}};
    game.biffs = {items, scripts};
    // Positions are the strrefs: "one" with sound SND1 is strref 1, which the index and search
    // tests look for.
    game.strings = {{"zero", ""}, {"one", "SND1"}, {"two", ""}};
    // Both names also exist in an archive with different text, so the bytes returned tell which
    // copy was used. The first is in lower case while the tests ask for SW1H01.
    game.override_files = {{"sw1h01", "itm", "override sword"}, {"AR0100", "ARE", "override area"}};
    return game;
  }

  // Replaces game_dirs and leaves the other settings as the test set them, so search directories,
  // language or a forced variant take effect here. It must not be called inside console_of, since
  // googletest allows one stdout capture at a time.
  GameContext load_in(const std::string& dir) {
    load_settings().game_dirs = {dir};
    testing::internal::CaptureStdout();
    GameContext game = load_game();
    testing::internal::GetCapturedStdout();
    return game;
  }

  ts::TempDir dir;
};

// Returns what f printed. A base::Failure that reaches this point ends the capture, marks the test
// as failed and still returns the partial output. Where a failure is expected, failure_of goes
// inside f: it consumes the exception first, so both the failure text and the console text can be
// checked.
template <typename F>
std::string console_of(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (const base::Failure& e) {
    std::string out = testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "failed: " << e.text << "\nconsole:\n" << out;
    return out;
  }
  return testing::internal::GetCapturedStdout();
}

// Returns the text of the base::Failure thrown by f. When nothing is thrown, the placeholder makes
// the caller's comparison fail with a readable message; other exception types pass through.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Failure& e) {
    return e.text;
  }
  return "(no failure)";
}

// The two marker bytes are added twice: once so that decipher accepts the input, and again in
// front of its result, which comes back without them.
std::string enciphered(std::string_view plain) {
  // The cipher is an exclusive-or, so deciphering the marked plain text
  // enciphers it.
  return "\xFF\xFF" + base::decipher("\xFF\xFF" + std::string(plain));
}

// Directory a exists without a key while b and c both have one, so taking the first entry of the
// list, or the last one with a key, would fail here.
TEST_F(Load, GameIsTheFirstCandidateHoldingChitinKey) {
  ts::write_game(dir.file("b"), sample_game());
  ts::write_game(dir.file("c"), {});
  fs::create_directories(dir.file("a"));
  // Names on disk in another case than the ones looked for.
  fs::rename(dir.file("b/chitin.key"), dir.file("b/CHITIN.KEY"));
  fs::rename(dir.file("b/dialog.tlk"), dir.file("b/Dialog.TLK"));
  load_settings().game_dirs = {dir.file("a"), dir.file("b"), dir.file("c")};
  load_settings().search_dirs = {"mods"};
  testing::internal::CaptureStdout();
  GameContext game = load_game();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(game.game_path, dir.file("b"));
  EXPECT_EQ(game.key.resources.size(), 6u);
  // The path keeps the lower-case spelling that was looked for, although the file on disk is now
  // Dialog.TLK.
  EXPECT_EQ(game.dialog_path, dir.file("b") + "/dialog.tlk");
  ASSERT_EQ(game.dialog.size(), 3u);
  EXPECT_FALSE(game.dialogf.has_value());
  EXPECT_EQ(game.dialogf_path, "(none)");
  EXPECT_FALSE(game.dialog_modified || game.dialogf_modified);
  // The chosen game's override goes behind the directories set beforehand, which therefore win
  // when both hold the same file.
  EXPECT_EQ(load_settings().search_dirs, (std::vector<std::string>{"mods", dir.file("b") + "/override"}));
  // The search key lists male text, male sound, female text and female sound. "one" with SND1
  // stands at strref 1.
  EXPECT_EQ(find_string_indexed({"one", "SND1", "", ""}, game.dialog, game.dialogf, game.dialog_index), 1);
}

TEST_F(Load, MissingKeyOrDialogEndsTheBuild) {
  fs::create_directories(dir.file("empty"));
  // The second candidate is the working directory, so this test needs to run where no chitin.key
  // lies. Both candidates must appear in the message, one per line.
  load_settings().game_dirs = {dir.file("empty"), "."};
  std::string text;
  std::string out = console_of([&] { text = failure_of([] { load_game(); }); });
  EXPECT_EQ(text, "Unable to find CHITIN.KEY: run me in your main BGII directory");
  EXPECT_EQ(out, "\nERROR: Unable to find CHITIN.KEY in:\n\t" + dir.file("empty") + "\n\t.\n");

  // This game has a valid key, so the load gets past the first check and stops at the missing
  // string table instead.
  ts::write_game(dir.file("g"), {});
  fs::remove(dir.file("g/dialog.tlk"));
  load_settings().game_dirs = {dir.file("g")};
  out = console_of([&] { text = failure_of([] { load_game(); }); });
  EXPECT_EQ(text, "Unable to find DIALOG.TLK");
  EXPECT_NE(out.find("\nERROR: Unable to find DIALOG.TLK in:\n\t" + dir.file("g") +
                     "/dialog.tlk\n\nPlease run this program in your main BGII directory.\n"),
            std::string::npos)
      << out;
}

TEST_F(Load, TableFilesGivenOnTheCommandLine) {
  ts::FixtureGame fixture = sample_game();
  fixture.female_strings = std::vector<ts::TlkString>{{"f0", ""}};
  ts::write_game(dir.file("g"), fixture);
  ts::write_bytes_file(dir.file("mine.tlk"), ts::make_tlk(std::vector<std::string>{"mine"}));
  ts::write_bytes_file(dir.file("minef.tlk"), ts::make_tlk(std::vector<std::string>{"her"}));

  GameContext game = load_in(dir.file("g"));
  ASSERT_TRUE(game.dialogf.has_value());
  EXPECT_EQ(game.dialogf_path, dir.file("g") + "/dialogf.tlk");
  EXPECT_EQ((*game.dialogf)[0].text, "f0");

  // Tables named in the settings take the place of the game's own, even though the game directory
  // still holds both dialog.tlk and dialogf.tlk.
  load_settings().dialog_tlk = dir.file("mine.tlk");
  load_settings().dialogf_tlk = dir.file("minef.tlk");
  game = load_in(dir.file("g"));
  EXPECT_EQ(game.dialog_path, dir.file("mine.tlk"));
  EXPECT_EQ(game.dialog[0].text, "mine");
  EXPECT_EQ(game.dialogf_path, dir.file("minef.tlk"));

  // Without a game the --ftlkin table is ignored.
  testing::internal::CaptureStdout();
  // dialog_tlk is still set from above, so the context without a game has a usable one-entry table
  // and an index over it.
  GameContext none = null_game();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.game_path, " -- NO GAME -- ");
  EXPECT_EQ(none.dialog_path, dir.file("mine.tlk"));
  EXPECT_EQ(none.dialog.size(), 1u);
  EXPECT_EQ(find_string_indexed({"mine", "", "", ""}, none.dialog, none.dialogf, none.dialog_index), 0);
  EXPECT_FALSE(none.dialogf.has_value());
  EXPECT_EQ(none.dialogf_path, " -- NO DIALOGF.TLK -- ");
  // With the setting cleared there is no table to read either, and the path becomes a placeholder
  // while the tables stay empty.
  reset_load_settings();
  none = null_game();
  EXPECT_EQ(none.dialog_path, " -- NO DIALOG.TLK -- ");
  EXPECT_TRUE(none.dialog.empty());
  EXPECT_TRUE(none.key.resources.empty());
}

TEST_F(Load, ArchivesAreFoundThroughCdPathsFromIniFiles) {
  ts::FixtureGame fixture = sample_game();
  ts::write_game(dir.file("g"), fixture);
  // Move the items archive to a "CD" directory named by the INI file.
  fs::create_directories(dir.file("cd2/data"));
  fs::rename(dir.file("g/Data/ITEMS.BIF"), dir.file("cd2/data/Items.bif"));
  // The HD0 line must not count as a CD path, and the cd1 directory it names alongside is never
  // created, so a missing directory has to be passed over during the lookup.
  ts::write_bytes_file(dir.file("g/Baldur.ini"), "[Alias]\r\nCD1:=" + dir.file("cd1") +
                                                     "\r\nHD0:=x\r\nCD2:=" + dir.file("cd2") + "\r\n");
  GameContext game = load_in(dir.file("g"));
  // Paths come out in the reverse of their order in the INI file: CD2 before CD1.
  EXPECT_EQ(game.cd_paths, (std::vector<std::string>{dir.file("cd2"), dir.file("cd1")}));
  LoadedResource found = load_resource(game, false, "SW1H02", "ITM");
  EXPECT_EQ(found.bytes, "second sword");
  // The path names the game directory whichever directory held the archive.
  EXPECT_EQ(found.path, dir.file("g") + "/data/Items.bif");
}

// Read backwards, the five entries show the rule: "..\cd5" is appended to the game directory with
// its backslash kept, the drive path and "/abs/cd3" stay as written, an empty value becomes the
// game directory plus "/", and "cd1" becomes a folder below it.
TEST_F(Load, RelativeCdPathsBelongToTheGameDirectory) {
  ts::write_game(dir.file("g"), sample_game());
  ts::write_bytes_file(dir.file("g/Baldur.ini"),
                       "CD1:=cd1\r\nCD2:=\r\nCD3:=/abs/cd3\r\nCD4:=C:\\BG2\\CD4\\\r\nCD5:=..\\cd5\r\n");
  const std::string g = dir.file("g");
  EXPECT_EQ(load_in(g).cd_paths,
            (std::vector<std::string>{g + "/..\\cd5", "C:\\BG2\\CD4\\", "/abs/cd3", g + "/", g + "/cd1"}));
}

TEST_F(Load, LookupOrderSearchDirectoriesOverrideThenArchives) {
  ts::write_game(dir.file("g"), sample_game());
  ts::write_bytes_file(dir.file("mods/AR0100.ARE"), "search area");
  ts::write_bytes_file(dir.file("mods/EMPTY.ITM"), "");
  ts::write_bytes_file(dir.file("loose/foo.BAF"), "loose file");
  // Set before the load, so that the game's override is added after it and the search order is
  // mods, override, archives.
  load_settings().search_dirs = {dir.file("mods")};
  GameContext game = load_in(dir.file("g"));
  std::string g = dir.file("g");
  // With search_first false the directories are skipped: AR0100 then gives "archive area" although
  // mods and the override both hold a copy. An archive path is built from the KEY's name with its
  // backslash turned round, so it reads data/Items.bif and not the disk's Data/ITEMS.BIF. The
  // loose/foo case carries a directory part and is read as a file of its own.
  struct Case {
    bool search_first;
    std::string name, ext, bytes, path;
  } cases[] = {
      {true, "AR0100", "ARE", "search area", dir.file("mods") + "/AR0100.ARE"},
      {false, "AR0100", "ARE", "archive area", g + "/data/Scripts.bif"},
      {true, "SW1H01", "ITM", "override sword", g + "/override/SW1H01.ITM"},
      {false, "SW1H01", "ITM", "archive sword", g + "/data/Items.bif"},
      {true, "sw1h02", "itm", "second sword", g + "/data/Items.bif"},
      {true, dir.file("loose/foo"), "BAF", "loose file", dir.file("loose/foo") + ".BAF"},
      {false, "TILES", "TIS", std::string(10, 'x') + std::string(10, 'y'), g + "/data/Scripts.bif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "." + c.ext + (c.search_first ? " search first" : ""));
    LoadedResource found;
    // A miss in one case is recorded as a test failure by console_of, and the loop goes on with
    // the next case.
    console_of([&] { found = load_resource(game, c.search_first, c.name, c.ext); });
    EXPECT_EQ(found.bytes, c.bytes);
    EXPECT_EQ(found.path, c.path);
  }
  // Each archive was opened once, the compressed one inflated once.
  EXPECT_EQ(game.loaded_biffs.size(), 2u);
  EXPECT_EQ(temp_file_state().paths.size(), 1u);
}

// A colon counts as a separator after a drive letter, so "C:foo" is a file while "1:b" is not;
// ".." alone has no separator and stays a resource name. No shared state is touched, hence a plain
// TEST.
TEST(LoadNames, DirectoryPartsMarkFiles) {
  // Resource names never hold a separator, so any separator marks a file,
  // whether or not the path starts with one.
  struct Case {
    const char* name;
    bool file;
  } cases[] = {{"AR0100", false}, {"..", false},     {"1:b", false},      {"mymod/foo", true},
               {"./foo", true},   {"..\\foo", true}, {"/abs/foo", true}, {"C:foo", true},
               {"\\share", true}};
  for (const Case& c : cases) EXPECT_EQ(has_directory_part(c.name), c.file) << c.name;
}

TEST_F(Load, IdsResourcesAreDeciphered) {
  ts::FixtureGame fixture = sample_game();
  // This is STATS.IDS in the compressed archive. Together with OVER.IDS in the override it covers
  // deciphering on both lookup routes.
  fixture.biffs[1].resources[1].data = enciphered("0 ZERO\n");
  fixture.override_files.push_back({"OVER", "IDS", enciphered("5 FIVE\n")});
  fixture.override_files.push_back({"TABLE", "2DA", enciphered("2DA V1.0\n")});
  // Just the marker, with nothing behind it to decipher; such a file must come back unchanged, not
  // empty.
  fixture.override_files.push_back({"TINY", "IDS", "\xFF\xFF"});
  ts::write_game(dir.file("g"), fixture);
  GameContext game = load_in(dir.file("g"));
  EXPECT_EQ(load_resource(game, true, "STATS", "IDS").bytes, "0 ZERO\n");
  EXPECT_EQ(load_resource(game, true, "OVER", "IDS").bytes, "5 FIVE\n");
  // Deciphering depends on the IDS type and not on the marker alone: the 2DA comes back still
  // enciphered, marker included.
  EXPECT_EQ(load_resource(game, true, "TABLE", "2DA").bytes, enciphered("2DA V1.0\n"));
  EXPECT_EQ(load_resource(game, true, "TINY", "IDS").bytes, "\xFF\xFF");
}

TEST_F(Load, MissesAreReportedOnceUnlessToleratedOrQuiet) {
  ts::write_game(dir.file("g"), sample_game());
  load_settings().search_dirs = {"mods"};
  GameContext game = load_in(dir.file("g"));
  std::string text;
  std::string out = console_of([&] { text = failure_of([&] { load_resource(game, true, "NOPE", "ITM"); }); });
  EXPECT_EQ(text, "resource NOPE.ITM not found");
  // The report lists the places in the order tried: the search directory, the override, then the
  // KEY. The mods directory need not exist to be named.
  EXPECT_EQ(out, "\nERROR locating resource:\nCannot read [mods/NOPE.ITM]\nCannot read [" + dir.file("g") +
                     "/override/NOPE.ITM]\nResource [NOPE] [ITM] not found in KEY file:\n\t[" +
                     dir.file("g") + "/chitin.key]\n");
  // Without the directory search the two "Cannot read" lines are absent. failure_of is used here
  // just to absorb the exception, and its result is dropped.
  out = console_of([&] { failure_of([&] { load_resource(game, false, "NOPE", "ITM"); }); });
  EXPECT_EQ(out, "\nERROR locating resource:\nResource [NOPE] [ITM] not found in KEY file:\n\t[" +
                     dir.file("g") + "/chitin.key]\n");

  // The tolerated name matches regardless of case. Such a miss does not throw: the caller gets
  // empty bytes, a placeholder path and no console output.
  load_settings().missing_ok = {"nope.itm"};
  LoadedResource found;
  out = console_of([&] { found = load_resource(game, true, "NOPE", "ITM"); });
  EXPECT_EQ(found.bytes, "");
  EXPECT_EQ(found.path, "(resource not found)");
  EXPECT_EQ(out, "");

  // The flag silences the report but not the failure, and it lasts for one miss: load_resource
  // clears it, as the check below confirms.
  quiet_next_miss() = true;
  out = console_of([&] { text = failure_of([&] { load_resource(game, true, "OTHER", "ITM"); }); });
  EXPECT_EQ(text, "resource OTHER.ITM not found");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(quiet_next_miss());

  // An unknown extension is reported by the KEY and then as a miss.
  out = console_of([&] { text = failure_of([&] { load_resource(game, false, "X", "QQQ"); }); });
  EXPECT_EQ(text, "resource X.QQQ not found");
  // rfind with position 0 tests for a prefix, since the ordinary miss report follows this line.
  EXPECT_EQ(out.rfind("ERROR: unknown resource extension [QQQ]\n", 0), 0u) << out;
}

TEST_F(Load, AppendedStringsAreIndexedAndFlagTheTables) {
  GameContext game;
  game.dialog.resize(1000);
  for (int i = 0; i < 1000; ++i) game.dialog[i].text = "old " + std::to_string(i);
  game.dialog_index = build_tlk_index(game.dialog);
  // A separate copy, so both tables start with 1000 entries and the appended strings must land at
  // 1000 and 1001 in each.
  game.dialogf = game.dialog;
  // Each pending string carries the strref already promised for it, so appending must keep to this
  // order and start at the current table size.
  PendingStrings pending = {{{"new one", "S1", "nouvelle", "F1"}, 1000}, {{"new two", "", "deux", ""}, 1001}};
  std::string out = console_of([&] { append_strings(game, pending); });
  // The count covers male text: "new one" and "new two" are 7 characters each, giving 14.
  // "nouvelle" and "deux" are not included.
  EXPECT_EQ(out, "14 characters added to DIALOG.TLK\n");
  ASSERT_EQ(game.dialog.size(), 1002u);
  ASSERT_EQ(game.dialogf->size(), 1002u);
  EXPECT_EQ(game.dialog[1000], (TlkEntry{7, "S1", 0, 0, "new one"}));
  EXPECT_EQ((*game.dialogf)[1001], (TlkEntry{7, "", 0, 0, "deux"}));
  EXPECT_TRUE(game.dialog_modified && game.dialogf_modified);
  // Finding the new strings shows that append_strings extends the index along with the table;
  // without that, a later lookup of the same text would miss them.
  EXPECT_EQ(find_string_indexed(pending[0].first, game.dialog, game.dialogf, game.dialog_index), 1000);
  EXPECT_EQ(find_string_indexed(pending[1].first, game.dialog, game.dialogf, game.dialog_index), 1001);
  EXPECT_EQ(find_string_indexed({"old 7", "", "old 7", ""}, game.dialog, game.dialogf, game.dialog_index), 7);
}

TEST_F(Load, FemaleStringsLandAtTheMaleStrrefs) {
  // A female table shorter than the male one is padded with the male entries
  // first, so the new female text stays at the strref promised for it.
  GameContext game;
  game.dialog = {{7, "", 0, 0, "m0"}, {7, "", 0, 0, "m1"}, {7, "", 0, 0, "m2"}};
  // One female entry against three male ones: padding adds m1 and m2 at positions 1 and 2, and f3
  // then falls at 3, the same place as m3.
  game.dialogf = TlkTable{{7, "", 0, 0, "f0"}};
  console_of([&] { append_strings(game, {{{"m3", "", "f3", ""}, 3}}); });
  ASSERT_EQ(game.dialogf->size(), 4u);
  EXPECT_EQ((*game.dialogf)[1].text, "m1");
  EXPECT_EQ((*game.dialogf)[3].text, "f3");

  // Without a female table the female entries are dropped.
  game.dialogf.reset();
  // The append above set this flag, so it is cleared to let the check below show that the second
  // append left it alone.
  game.dialogf_modified = false;
  console_of([&] { append_strings(game, {{{"m4", "", "f4", ""}, 4}}); });
  EXPECT_EQ(game.dialog.size(), 5u);
  EXPECT_FALSE(game.dialogf_modified);
}

TEST_F(Load, SetStringChecksTheRangeAndLeavesTheIndex) {
  GameContext game;
  game.dialog = {{7, "", 0, 0, "a"}, {7, "", 0, 0, "b"}};
  game.dialog_index = build_tlk_index(game.dialog);
  std::string text;
  // 2 is the table size and so the first strref past the end; -1 covers the other side. The upper
  // figure in the message is the table size, while the last accepted strref is 1.
  for (int strref : {2, -1}) {
    std::string out = console_of([&] {
      text = failure_of([&] { set_string(game, strref, {7, "", 0, 0, "x"}, {7, "", 0, 0, "y"}); });
    });
    EXPECT_EQ(text, "SET_STRING out of range");
    EXPECT_EQ(out, base::format("SET_STRING %d out of range 0 -- 2\n", strref));
  }
  EXPECT_FALSE(game.dialog_modified);
  // Without a female table the second entry has nowhere to go, and only the male flag is raised.
  set_string(game, 1, {3, "SND", 1, 2, "new"}, {7, "", 0, 0, "y"});
  EXPECT_EQ(game.dialog[1], (TlkEntry{3, "SND", 1, 2, "new"}));
  EXPECT_TRUE(game.dialog_modified);
  EXPECT_FALSE(game.dialogf_modified);
  // set_string changes the entry without touching the index, so the replaced text cannot be found
  // through it. Code that needs such lookups has to call build_tlk_index again.
  EXPECT_EQ(find_string_indexed({"new", "SND", "", ""}, game.dialog, game.dialogf, game.dialog_index),
            std::nullopt);

  game.dialogf = TlkTable{{7, "", 0, 0, "fa"}};
  // Strref 1 lies past the one-entry female table, which grows by one to take it. The range check
  // goes by the male table, which has two entries.
  set_string(game, 1, {7, "", 0, 0, "m"}, {7, "", 0, 0, "f"});
  EXPECT_EQ(*game.dialogf, (TlkTable{{7, "", 0, 0, "fa"}, {7, "", 0, 0, "f"}}));
  EXPECT_TRUE(game.dialogf_modified);
}

TEST_F(Load, SearchListsMatchingResourcesOfTheTypes) {
  ts::FixtureGame fixture = sample_game();
  // 64 filler bytes with strref 1 written over bytes 8 to 11. That gives one resource whose name
  // field points at a real string, "one".
  std::string named(0x40, 'n');
  ts::patch_u32(named, 8, 1);  // strref at offset 8
  fixture.biffs[0].resources.push_back({"NAMED", "ITM", named + "SWORD"});
  ts::write_game(dir.file("g"), fixture);
  GameContext game = load_in(dir.file("g"));
  std::FILE* f = test_support::temporary_stream();
  // Types and patterns ignore case, and one matching pattern is enough. "^override a" can match
  // only at the start of the data, which picks out the override copy of AR0100.
  console_of([&] { search_resources(game, f, {"itm", "ARE"}, {"sWoRd", "^override a"}); });
  // Setting the name offset makes the second search add the string found through the strref at
  // byte 8. Both searches write to the same stream, so their results follow each other below.
  load_settings().string_name_offset = 8;
  console_of([&] { search_resources(game, f, {"ITM"}, {"sword$"}); });
  std::rewind(f);
  char buffer[1024] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  // SW1H01 and AR0100 are searched in their override copies. The strref
  // fields of the first two lie in their text, far beyond DIALOG.TLK.
  auto invalid = [](std::string_view bytes) {
    return base::format("<Invalid Strref %d>", base::read_i32(bytes, 8));
  };
  EXPECT_EQ(std::string(buffer, n),
            "  SW1H01.ITM in [data\\Items.bif] matches\n"
            "  SW1H02.ITM in [data\\Items.bif] matches\n"
            "   NAMED.ITM in [data\\Items.bif] matches\n"
            "  AR0100.ARE in [data\\Scripts.bif] matches\n"
            "  SW1H01.ITM in [data\\Items.bif] matches [" + invalid("override sword") + "]\n"
            "  SW1H02.ITM in [data\\Items.bif] matches [" + invalid("second sword") + "]\n"
            "   NAMED.ITM in [data\\Items.bif] matches [one]\n");
  std::string text;
  console_of([&] { text = failure_of([&] { search_resources(game, stdout, {"QQQ"}, {"x"}); }); });
  EXPECT_EQ(text, "not found");
}

TEST_F(Load, ExtractionTakesArchiveCopiesOfMatchingNames) {
  ts::write_game(dir.file("g"), sample_game());
  fs::create_directories(dir.file("out"));
  GameContext game = load_in(dir.file("g"));
  std::FILE* errors = test_support::temporary_stream();
  std::string out = console_of([&] {
    extract_resources(game, "sw1h0", dir.file("out"), errors);  // anchored: not "1H0"
    // With no match, the pattern is tried as a resource name with an empty extension, which
    // explains the "[]" in the console text and the "1H0." in the error stream.
    extract_resources(game, "1H0", dir.file("out"), errors);    // no match: taken as a name
    extract_resources(game, "../evil.itm", dir.file("out"), errors);
  });
  std::rewind(errors);
  char buffer[1024] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, errors);
  std::fclose(errors);
  std::string g = dir.file("g"), o = dir.file("out");
  // Cuts out the part between the first extracted file and the error for 1H0, so that other
  // console output around it does not matter.
  std::size_t first = out.find("[" + o);
  EXPECT_EQ(out.substr(first, out.find("ERROR: unknown resource extension []") - first),
            "[" + o + "/SW1H01.ITM] 13 bytes, created from [" + g + "/data/Items.bif]\n" + "[" + o +
                "/SW1H02.ITM] 12 bytes, created from [" + g + "/data/Items.bif]\n");
  EXPECT_NE(out.find("Resource [1H0] [] not found in KEY file"), std::string::npos) << out;
  // The override holds "override sword" under this name, so these bytes show that extraction reads
  // the archive and passes over the override.
  EXPECT_EQ(ts::read_bytes_file(o + "/SW1H01.ITM"), "archive sword");
  // Neither problem throws: extract_resources writes them to the stream it was given and returns,
  // so one bad name does not end the run.
  EXPECT_EQ(std::string(buffer, n),
            "[1H0] resource 1H0. not found\n"
            "[../evil.itm] refused: a resource name to extract may not hold \"/\", \"\\\" or \"..\"\n");
  // "../evil.itm" relative to out would land in the parent directory, so that is where both
  // spellings are looked for.
  EXPECT_FALSE(fs::exists(dir.file("evil.itm")) || fs::exists(dir.file("EVIL.ITM")));
}

TEST_F(Load, MergeReplacesLeadingEntriesAndWritingNeedsAChange) {
  ts::FixtureGame fixture = sample_game();
  fixture.female_strings = std::vector<ts::TlkString>{{"f0", ""}};
  ts::write_game(dir.file("g"), fixture);
  // Five entries against the game's three: the first three replace the game's entries and m3 and
  // m4 are dropped, so the table keeps its size.
  ts::write_bytes_file(dir.file("g/override/MERGE.TLK"),
                       ts::make_tlk(std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  GameContext game = load_in(dir.file("g"));
  std::string out_file = dir.file("new.tlk");
  // Nothing has been changed since the load, so both save calls must return without creating a
  // file.
  console_of([&] {
    save_dialog(game, out_file);
    save_dialogf(game, dir.file("newf.tlk"));
  });
  EXPECT_FALSE(fs::exists(out_file) || fs::exists(dir.file("newf.tlk")));

  // Given in lower case while the file is MERGE.TLK; it is found in the override directory that
  // the load added to the search.
  console_of([&] { merge_tlk(game, "merge.tlk"); });
  EXPECT_TRUE(game.dialog_modified);
  ASSERT_EQ(game.dialog.size(), 3u);
  EXPECT_EQ(game.dialog[2].text, "m2");
  std::string out = console_of([&] {
    save_dialog(game, out_file);
    save_dialogf(game, dir.file("newf.tlk"));
  });
  EXPECT_EQ(out, "[" + out_file + "] created, 3 string entries\n");
  // Whole entries are replaced, not just their text: the file equals a table made from three bare
  // strings, so the sound SND1 of strref 1 is gone too.
  EXPECT_EQ(ts::read_bytes_file(out_file), ts::make_tlk(std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_FALSE(fs::exists(dir.file("newf.tlk")));
}

TEST_F(Load, EffectsOfEffItemAndSpellFiles) {
  // The fifth value, 3, is not taken from an EFF file: the summary has 0 there, and 0 for the
  // offset as well.
  auto eff = read_eff_effects(ts::make_eff({12, 2, -5, 7, 3, ""}));
  EXPECT_EQ(eff, (std::vector<EffectSummary>{{12, 2, -5, 7, 0, 0}}));
  EXPECT_EQ(failure_of([] { read_eff_effects("EFF V1.0"); }), "not a valid EFF v2.0 file (wrong sig)");

  ts::ItemSpec layout;
  layout.global_effects = {{1, 1, 10, 20, 4, ""}};
  layout.abilities = {{{2, 2, 30, 40, 0, ""}, {3, 1, 0, 0, 1, ""}}};
  std::string item = ts::make_itm(layout);
  // The header holds the offset of the effect blocks at 0x6A. Blocks are 48 bytes, global effects
  // first and then those of the abilities, so the three summaries start at this offset, 48 after
  // it and 96 after it.
  std::uint32_t at = ts::get_u32(item, 0x6A);
  EXPECT_EQ(read_itm_spl_effects(item),
            (std::vector<EffectSummary>{{1, 1, 10, 20, 4, static_cast<std::int32_t>(at)},
                                        {2, 2, 30, 40, 0, static_cast<std::int32_t>(at + 48)},
                                        {3, 1, 0, 0, 1, static_cast<std::int32_t>(at + 96)}}));
  EXPECT_EQ(read_itm_spl_effects(ts::make_spl(layout)).size(), 3u);
  // The later versions: longer headers, the same effect offset and blocks.
  for (auto [version, item_file] : {std::pair{"V1.1", true}, {"V2.0", true}, {"V2.0", false}}) {
    SCOPED_TRACE(version);
    ts::ItemSpec later = layout;
    later.version = version;
    std::string image = item_file ? ts::make_itm(later) : ts::make_spl(later);
    std::vector<EffectSummary> effects = read_itm_spl_effects(image);
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[1].opcode, 2);
    EXPECT_EQ(effects[0].offset, static_cast<std::int32_t>(ts::get_u32(image, 0x6A)));
  }

  std::string bare = ts::make_itm({});
  struct Case {
    const char* what;
    // The limit is one block. An offset up to 47 bytes past the end quietly gives no effects,
    // while 48 or more also prints "oops". The last case works out to 0xFFFFFFFF, the largest
    // value the field can hold, to catch an overflow when a block size is added.
    std::uint64_t beyond;  // effect offset minus file length
    bool oops;
  } cases[] = {{"offset at the end", 0, false}, {"less than a block beyond", 47, false},
               {"a block beyond", 48, true}, {"far beyond", 0xFFFFFFFFull - bare.size(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = bare;
    ts::patch_u32(image, 0x6A, static_cast<std::uint32_t>(image.size() + c.beyond));
    std::vector<EffectSummary> effects;
    std::string out = console_of([&] { effects = read_itm_spl_effects(image); });
    EXPECT_TRUE(effects.empty());
    EXPECT_EQ(out, c.oops ? "oops\n" : "");
  }
  // The first input is long enough but has the wrong signature; the second starts like an item yet
  // ends after 8 bytes, well before the offset field at 0x6A.
  for (std::string bad : {std::string("CRE V1.0") + std::string(200, '\0'), std::string("ITM V1  ")}) {
    std::vector<EffectSummary> effects;
    EXPECT_EQ(console_of([&] { effects = read_itm_spl_effects(bad); }), "oops\n");
    EXPECT_TRUE(effects.empty());
  }
}

// Minimal directories of each game: the marker resources in the KEY or the
// game directory, and the layout of an Enhanced Edition; the override, where
// mods put other games' tables, does not count. The reason names the game
// of the family where its markers tell.
TEST_F(Load, VariantIsDetectedFromMarkersAndLayout) {
  struct Case {
    const char* what;
    std::vector<ts::FixtureResource> in_key;
    std::vector<ts::FixtureResource> in_override;
    std::vector<std::pair<std::string, std::string>> files;
    std::string tlk_folder;
    GameVariant expected;
    // Matched as a fragment anywhere in the reported reason, so a case can check just the ending,
    // such as "; BG2:EE by movies/pocketzz.wbm".
    std::string reason;
    // Most cases leave this alone; the totl case replaces it because its marker is the form of the
    // archive name in the KEY, a leading backslash.
    std::string key_name = "data\\DEFAULT.bif";
  };
  const std::vector<ts::FixtureResource> kits = {{"KITLIST", "2DA", "k"}, {"SONGLIST", "2DA", "s"}};
  const std::vector<ts::FixtureResource> iwd = {{"EXPTABLE", "2DA", "e"}, {"MUSIC", "2DA", "m"}};
  const std::vector<Case> cases = {
      {"no marker", {}, {}, {}, ".", GameVariant::bg2, "no marker of another game"},
      {"bg2", kits, {}, {}, ".", GameVariant::bg2, "KITLIST.2DA and SONGLIST.2DA"},
      {"bg1", {{"AR2600", "ARE", "a"}}, {}, {}, ".", GameVariant::bg1, "AR2600.ARE without KITLIST.2DA"},
      {"bg2 with Candlekeep (Tutu)", {{"AR2600", "ARE", "a"}, {"KITLIST", "2DA", "k"}}, {}, {}, ".",
       GameVariant::bg2, ""},
      {"iwd, a marker in the game directory", {{"EXPTABLE", "2DA", "e"}}, {}, {{"music.2da", "m"}}, ".",
       GameVariant::iwd, "EXPTABLE.2DA and MUSIC.2DA without KITLIST.2DA"},
      {"iwd with kits is not iwd", {{"EXPTABLE", "2DA", "e"}, {"MUSIC", "2DA", "m"}, {"KITLIST", "2DA", "k"}}, {},
       {}, ".", GameVariant::bg2, ""},
      {"a mod's tables of other games in the override", kits,
       {{"SUBRACES", "2DA", "s"}, {"EXPTABLE", "2DA", "e"}, {"MUSIC", "2DA", "m"}, {"AR2600", "ARE", "a"}},
       {{"override/var.var", "v"}, {"override/RESDATA.INI", "r"}, {"override/BEAST.INI", "b"}}, ".",
       GameVariant::bg2, "KITLIST.2DA and SONGLIST.2DA"},
      {"iwd2", {{"SUBRACES", "2DA", "s"}, {"EXPTABLE", "2DA", "e"}}, {}, {}, ".", GameVariant::iwd2, ""},
      {"pst", {}, {}, {{"var.var", "v"}, {"Resdata.ini", "r"}, {"BEAST.INI", "b"}}, ".", GameVariant::pst, ""},
      {"pst needs all three", {}, {}, {{"var.var", "v"}, {"BEAST.INI", "b"}}, ".", GameVariant::bg2, ""},
      {"ee", kits, {}, {}, "lang/en_US", GameVariant::ee, "lang/en_US/dialog.tlk"},
      {"iwd:ee", kits, {}, {{"movies/HOWSEER.WBM", "w"}}, "lang/de_DE", GameVariant::ee,
       "lang/de_DE/dialog.tlk; IWD:EE by movies/howseer.wbm"},
      {"eet", kits, {}, {{"movies/pocketzz.wbm", "w"}, {"override/EET.flag", "f"}}, "lang/en_US", GameVariant::ee,
       "; EET by movies/pocketzz.wbm and override/EET.flag"},
      {"bg2:ee", kits, {}, {{"movies/pocketzz.wbm", "w"}}, "lang/en_US", GameVariant::ee,
       "; BG2:EE by movies/pocketzz.wbm"},
      {"pst:ee", {}, {}, {{"data/MrtGhost.bif", "m"}, {"data/shaders.bif", "s"}}, "lang/en_US", GameVariant::ee,
       "; PST:EE by data/MrtGhost.bif and data/shaders.bif"},
      {"how", {iwd[0], iwd[1], {"CHMB1A1", "BAM", "b"}, {"TRACKING", "2DA", "t"}}, {}, {}, ".", GameVariant::iwd,
       "; HoW by CHMB1A1.BAM and TRACKING.2DA"},
      {"totl", iwd, {}, {}, ".", GameVariant::iwd, "; TotL by archive names beginning with \\",
       "\\data\\zcHMar.bif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so marker files left by one game cannot sway the detection
    // of the next.
    ts::TempDir game_dir;
    ts::FixtureGame game;
    ts::FixtureBiff biff;
    biff.key_name = c.key_name;
    biff.disk_name = "data/DEFAULT.bif";
    biff.resources = c.in_key;
    // Keeps the archive from being empty in the cases that put no marker in the KEY.
    biff.resources.push_back({"DUMMY", "ITM", "x"});
    game.biffs = {biff};
    game.override_files = c.in_override;
    game.files = c.files;
    game.tlk_folder = c.tlk_folder;
    ts::write_game(game_dir.path, game);
    reset();
    GameContext loaded = load_in(game_dir.path);
    EXPECT_EQ(variant_name(loaded.variant), std::string(variant_name(c.expected)));
    // Detection is run a second time because the loaded context is checked just for the variant,
    // while the reason comes from detect_variant's own result.
    const std::string reason = detect_variant(game_dir.path, loaded.key).reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// The KEY names NAME.bif; the disk holds the single-stream NAME.cbf.
TEST_F(Load, CompressedArchiveStoredAsCbfStandsInForTheBif) {
  ts::FixtureGame game;
  ts::FixtureBiff packed;
  packed.key_name = "data\\Packed.bif";
  packed.disk_name = "data/PACKED.CBF";
  packed.single_stream = true;
  packed.resources = {{"COMPIDS", "IDS", "1 ONE\n"}};
  game.biffs = {packed};
  ts::write_game(dir.path, game);
  GameContext loaded = load_in(dir.path);
  testing::internal::CaptureStdout();
  // The name in the KEY has no file behind it, so this works only if the lookup moves on to the
  // .cbf of the same base name, whatever its case, and unpacks it.
  EXPECT_EQ(load_resource(loaded, false, "COMPIDS", "IDS").bytes, "1 ONE\n");
  testing::internal::GetCapturedStdout();
}

TEST_F(Load, ForcedVariantOverridesDetectionAndServesNoGameRuns) {
  ts::FixtureGame game;
  game.biffs = {ts::FixtureBiff{}};
  // SUBRACES.2DA is a marker from the iwd2 case above and has no part in the pst one, so a result
  // of pst can come only from the setting.
  game.biffs[0].resources = {{"SUBRACES", "2DA", "s"}};
  ts::write_game(dir.path, game);
  load_settings().forced_variant = GameVariant::pst;
  EXPECT_EQ(load_in(dir.path).variant, GameVariant::pst);
  EXPECT_EQ(null_game().variant, GameVariant::pst);
  reset();
  // With neither a game to inspect nor a forced variant, bg2 is the default.
  EXPECT_EQ(null_game().variant, GameVariant::bg2);
  EXPECT_EQ(run_variant(), GameVariant::bg2);
  EXPECT_EQ(variant_of_name("IWD2"), GameVariant::iwd2);
  EXPECT_FALSE(variant_of_name("bg3"));
}

// An Enhanced Edition reads its string tables from lang/<code>: the code
// given, else the one its baldur.lua names, else en_US; and its archives
// may live under the language folder too.
TEST_F(Load, EnhancedEditionTablesAndArchivesComeFromTheLanguageFolder) {
  ts::FixtureGame game;
  ts::FixtureBiff local;
  local.key_name = "data\\Local.bif";
  // The KEY says data\Local.bif, but the file lies under lang/de_DE, so it can be found only
  // through the language folder.
  local.disk_name = "lang/de_DE/data/local.bif";
  local.resources = {{"LOCAL", "ITM", "localised"}};
  game.biffs = {local};
  game.strings = {{"Deutsch", ""}};
  game.tlk_folder = "lang/de_DE";
  // The English table has two strings and the German one has one, so the table size as well as the
  // text shows which was read.
  game.files = {{"lang/en_US/dialog.tlk", ts::make_tlk(std::vector<std::string>{"English", "two"})},
                {"baldur.lua", "SetPrivateProfileString('Language','Text','de_DE')\n"}};
  ts::write_game(dir.path, game);

  GameContext from_setting = load_in(dir.path);
  EXPECT_EQ(from_setting.variant, GameVariant::ee);
  ASSERT_EQ(from_setting.dialog.size(), 1u);
  EXPECT_EQ(from_setting.dialog[0].text, "Deutsch");
  EXPECT_EQ(load_resource(from_setting, false, "LOCAL", "ITM").bytes, "localised");

  reset();
  // The setting wins over baldur.lua, which still names de_DE.
  load_settings().language = "en_US";
  EXPECT_EQ(load_in(dir.path).dialog[0].text, "English");

  reset();
  // A language that is not a plain folder name ends the load, so the value cannot lead out of the
  // lang folder. load_game is called directly here so that the capture can be closed after the
  // throw.
  load_settings().language = "../../etc";
  load_settings().game_dirs = {dir.path};
  testing::internal::CaptureStdout();
  EXPECT_THROW(load_game(), base::Failure);
  testing::internal::GetCapturedStdout();

  // A setting naming something other than a folder is ignored.
  reset();
  // The same kind of value in baldur.lua is treated more mildly than in the setting: it is
  // skipped, and the choice falls to en_US.
  ts::write_bytes_file(dir.file("baldur.lua"), "SetPrivateProfileString('Language','Text','../x')\n");
  EXPECT_EQ(load_in(dir.path).dialog[0].text, "English");

  // No setting and no English tables: the language the game has.
  reset();
  std::remove(dir.file("baldur.lua").c_str());
  std::remove(dir.file("lang/en_US/dialog.tlk").c_str());
  EXPECT_EQ(load_in(dir.path).dialog[0].text, "Deutsch");
}

}  // namespace
}  // namespace korvo::resources
