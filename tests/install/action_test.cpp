// The action interpreter on a small fixture game: 2DA appending by rows and
// columns, kits, music, script extension, strings, conditions, dialogue
// compiling through the run's operations, queued commands and file checks.
#include "install/action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timings.h"
#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/tra.h"
#include "install/engine.h"
#include "install/patch.h"
#include "install/uninstall.h"
#include "resources/game.h"
#include "capture.h"
#include "test_support.h"

namespace korvo::install {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;
using dialogue::StrRef;
using dialogue::TraRef;
using resources::LocalString;

// The same text goes into the first and third members and the other two stay empty, so a test gets
// this text whichever of the two an action reads.
LocalString text(const char* t) { return LocalString{t, "", t, ""}; }

// 2DA tables of the fixture game, held in its archive.
const char* const kKitlist =
    "2DA V1.0\r\n*\r\n  ROWNAME LOWER MIXED HELP KITFILE UNUSABLE\r\n"
    "28  BERSERKER 1 2 3 B 4 0x4000\r\n29  WIZARDSLAYER 1 2 3 W 4 0x4000\r\n";
// Six lines in all, of which the last four, the label line and three weapons, each take one word
// of a kit's weapprof_values.
const char* const kWeapprof =
    "2DA V1.0\r\n0\r\n  ID NAME A B\r\nBASTARDSWORD 89 1 2\r\nLONGSWORD 90 3 4\r\nSHORTSWORD 91 5 6\r\n";
// Unlike the two tables above this one ends its lines with a bare line feed, so a test can see the
// line ends being rewritten.
const char* const kSonglist = "2DA V1.0\nNONE\n  NAME FILE\n0 No_music ****\n1 Town town.mus\n";

// Gives each test its own game on disk, loaded and made the current directory, and a run to carry
// out actions in. The run's operations are replaced by ones that note their calls, so a test can
// check what COMPILE and UNINSTALL ask for and in which order without parsing D, TRA or TP2 files.
struct ActionTest : ::testing::Test {
  ts::TempDir dir;
  // Built from dir, so it has to be declared after it.
  std::string game_dir = dir.file("game");
  // Taken when the fixture is constructed, before SetUp changes the directory, so that TearDown
  // can go back.
  std::string old_cwd = fs::current_path().string();
  resources::GameContext game;
  std::vector<std::string> calls;  // the run's operations, in order
  // The run refers to this object and holds no copy: a test may replace an operation after SetUp
  // and the next action calls the new one.
  Tp2Operations operations;
  Tp2File script;
  // Optional because it can only be made once SetUp has loaded the game.
  std::optional<Tp2Run> run;
  std::optional<Tp2File> parsed;  // what parse_tp2_file gives; it fails without one

  // The order matters: state left by an earlier test is reset first, the game is written before it
  // becomes the current directory, and it is loaded from "." after that. The run is made last,
  // when game and operations are filled in.
  void SetUp() override {
    reset();
    ts::FixtureBiff biff;
    // 25STWEAP and LUABBR are left out, so the kit tests meet tables that do not exist. AR0100
    // comes before AR0200 in the archive, which the script test relies on for its order, and
    // AR0200 has nothing between its SC lines.
    biff.resources = {{"KITLIST", "2DA", kKitlist, 0},     {"WEAPPROF", "2DA", kWeapprof, 0},
                      {"CLASWEAP", "2DA", "CW\n", 0},      {"ABCLASRQ", "2DA", "AC\n", 0},
                      {"ABDCDSRQ", "2DA", "AD\n", 0},      {"ABDCSCRQ", "2DA", "AS\n", 0},
                      {"ALIGNMNT", "2DA", "AL\n", 0},      {"ABCLSMOD", "2DA", "AM\n", 0},
                      {"DUALCLAS", "2DA", "DC\n", 0},      {"K_F_H", "2DA", "x\n7 a\n", 0},
                      {"SONGLIST", "2DA", kSonglist, 0},   {"AR0100", "BCS", "SC\nA1\nSC\n", 0},
                      {"BALDUR", "BCS", "SC\nOLD\nSC\n", 0}, {"AR0200", "BCS", "SC\nSC\n", 0}};
    ts::FixtureGame fixture;
    fixture.biffs = {biff};
    // Hello is entry 1, 3 and 4, the last time with a sound, so that a change by text has several
    // entries to find. Five entries also make 5 the number of the first new string.
    fixture.strings = {{"zero", ""}, {"Hello", ""}, {"two", ""}, {"Hello", ""}, {"Hello", "SND"}};
    // The empty lines and bare line feeds are there to be lost when an action rewrites the table.
    fixture.override_files = {{"SPELLS", "2DA", "A B\n\n\nC D\n", 0}};
    ts::write_game(game_dir, fixture);
    fs::create_directories(game_dir + "/music");
    fs::current_path(game_dir);
    resources::load_settings().game_dirs = {"."};
    console_of([&] { game = resources::load_game(); });
    // New strings are numbered from the end of the loaded table, here from 5. Without this a kit's
    // new name would not get the number the kit test expects.
    dialogue::set_next_strref(static_cast<std::int32_t>(game.dialog.size()));
    base::open_log(dir.file("run.log"));
    operations.parse_tp2_file = [this](const std::string& path) -> Tp2File {
      calls.push_back("parse " + path);
      // The call is noted before it fails, so a test can see that the script was asked for.
      if (!parsed) base::fail("cannot parse " + path);
      return *parsed;
    };
    operations.load_tra_file = [this](const std::string& path) {
      // The depth tells whether a table was pushed for the action: 1 is the base table alone and 2
      // means one more on top.
      calls.push_back("tra " + path + " depth " + std::to_string(dialogue::tra_state().stack.size()));
    };
    operations.load_d_file = [this](const std::string& path) {
      // Compares addresses, so only the very game object of this fixture counts as set.
      const bool with_game = dialogue::tra_state().current_game == &game;
      calls.push_back("d " + path + (with_game ? " with game" : " without game"));
      // A name with "bad" in it stands for a D file that fails to load.
      if (path.find("bad") != std::string::npos) base::fail("bad D file");
    };
    operations.process_d_files = [this](resources::GameContext&, const std::string& out) {
      calls.push_back("process " + out);
    };
    // The run starts interactive and without a chosen language; tests change both through the run
    // itself.
    run.emplace(Tp2Run{game, operations, "mymod.tp2", true, std::nullopt, 0});
  }
  void TearDown() override {
    // The directory is left first, because dir is destroyed after TearDown and should not be the
    // current directory then.
    fs::current_path(old_cwd);
    reset();
  }
  // This state belongs to the process and not to the fixture, so it would carry over from one test
  // to the next. It is cleared at both ends, which also covers a test that ran before this fixture
  // was used.
  static void reset() {
    base::reset_base_state();
    base::reset_parse_state();
    base::reset_timing_state();
    base::reset_exit_command_state();
    resources::reset_load_settings();
    dialogue::reset_tra_state();
    reset_installer_variables();
    reset_installer_state();
  }

  static std::string console_of(const std::function<void()>& action) {
    return test_support::stdout_of(action);
  }
  // Runs the action; gives its failure text ("" for none) and keeps the console.
  std::string act(const Tp2Action& action, std::string* console = nullptr) {
    std::string failure;
    std::string out = console_of([&] {
      try {
        // The failure is caught inside the captured call, so the capture ends normally and the
        // console text printed before the failure is still returned. Other exceptions are not
        // caught here and fail the test.
        run_action(*run, script, action);
      } catch (const base::Failure& f) {
        failure = f.text;
      }
    });
    // The text replaces what the caller's string held, so one string can serve several actions in
    // a row.
    if (console != nullptr) *console = out;
    return failure;
  }
  // This is the whole log since SetUp, so a text looked for may also come from an earlier action
  // of the same test.
  std::string log_text() const { return ts::read_bytes_file(dir.file("run.log")); }
  std::string game_file(const std::string& name) const { return ts::read_bytes_file(game_dir + "/" + name); }
  bool exists(const std::string& name) const { return fs::exists(game_dir + "/" + name); }
};

// ---------------------------------------------------------------------------
// APPEND, APPEND_COL, SET_COL

TEST_F(ActionTest, AppendRewritesLineEndsAndAddsTheRow) {
  std::string console;
  // The table's three line feeds in a row collapse: empty lines are dropped, the remaining lines
  // get carriage return and line feed, and the new row goes last.
  ASSERT_EQ(act(Append{"spells.2da", "X Y", {}}, &console), "");
  EXPECT_EQ(console, "Appending game text ...\n");
  // Written over the existing file, whatever the case of its name.
  EXPECT_EQ(game_file("override/SPELLS.2DA"), "A B\r\nC D\r\nX Y\r\n");
  // Collects the names that differ only in case. One entry means the action wrote to the existing
  // SPELLS.2DA and did not put a spells.2da beside it.
  std::vector<std::string> spellings;
  for (const auto& entry : fs::directory_iterator(game_dir + "/override"))
    if (base::to_upper(entry.path().filename().string()) == "SPELLS.2DA")
      spellings.push_back(entry.path().filename().string());
  EXPECT_EQ(spellings, std::vector<std::string>{"SPELLS.2DA"});
  EXPECT_NE(log_text().find("Appended text to [spells.2da]\n"), std::string::npos);
  // Read through the game: the KEY copy when override has none.
  ASSERT_EQ(act(Append{"CLASWEAP.2DA", "row", {}}), "");
  EXPECT_EQ(game_file("override/CLASWEAP.2DA"), "CW\r\nrow\r\n");
}

TEST_F(ActionTest, AppendConstraints) {
  struct Case {
    std::vector<CopyConstraint> constraints;
    bool written;
    const char* logged;
  };
  // Text in the log is cut to its first ten characters, so 0123456789ABC appears as 0123456789...
  // The search respects case: "a b" is not found in "A B". The table has 3 + 3 + 4 = 10 bytes, so
  // size 10 lets the row in and 11 does not. With two constraints both must hold, and the last
  // case fails on the second.
  const Case cases[] = {
      {{UnlessContains{"C D"}}, false, "Not appending [0123456789...] to [spells.2da] because it DOES contains [C D]\n"},
      {{IfContains{"Q"}}, false, "Not appending [0123456789...] to [spells.2da] because it does NOT contain [Q]\n"},
      {{IfContains{"A B"}}, true, "May append [0123456789...] to [spells.2da] because it DOES contain [A B]\n"},
      {{UnlessContains{"a b"}}, true, "May append [0123456789...] to [spells.2da] because it does NOT contain [a b]\n"},
      {{IfSizeIs{10}}, true, ""},
      {{IfSizeIs{11}}, false, ""},
      {{IfContains{"A"}, UnlessContains{"D"}}, false, "because it DOES contains [D]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(log_text());
    // Puts the original table back, since the case before may have added a row.
    ts::write_bytes_file(game_dir + "/override/SPELLS.2DA", "A B\n\n\nC D\n");
    ASSERT_EQ(act(Append{"spells.2da", "0123456789ABC", c.constraints}), "");
    // Any change counts as written, so a refused append may not even rewrite the line ends.
    EXPECT_EQ(game_file("override/SPELLS.2DA") != "A B\n\n\nC D\n", c.written);
    // The size constraints are not expected to log anything; their empty text is found in any log.
    EXPECT_NE(log_text().find(c.logged), std::string::npos);
  }
}

TEST_F(ActionTest, AppendToMissingTable) {
  // Not tolerated: the lookup's failure, nothing written.
  EXPECT_EQ(act(Append{"NOPE.2DA", "row", {}}), "resource NOPE.2DA not found");
  EXPECT_FALSE(exists("override/NOPE.2DA"));
  // Tolerated: the table reads as empty.
  resources::load_settings().missing_ok = {"NOPE.2DA"};
  // The tolerated name is in upper case and the action's in lower case, so the two are matched
  // regardless of case.
  ASSERT_EQ(act(Append{"nope.2da", "row", {}}), "");
  // The missing table counts as empty text, which still makes one empty line in front of the row.
  // The file gets the name as the action spells it.
  EXPECT_EQ(game_file("override/nope.2da"), "\r\nrow\r\n");
}

TEST_F(ActionTest, AppendColumnWise) {
  std::string console;
  // Three values for the two lines left once empty lines are dropped. The count must agree
  // exactly, and the file is not touched when it does not.
  EXPECT_EQ(act(AppendCol{"SPELLS.2DA", {"1", "2", "3"}, {}}, &console), "cannot append column-wise to SPELLS.2DA");
  EXPECT_EQ(console,
            "Appending game text column-wise ...\n"
            "Cannot append column-wise because there are 2 lines in SPELLS.2DA but I was only given 3 things to "
            "append\n");
  EXPECT_EQ(game_file("override/SPELLS.2DA"), "A B\n\n\nC D\n");

  // One value goes to each line. An empty value still brings its separating space, so the second
  // line ends in "D ".
  ASSERT_EQ(act(AppendCol{"SPELLS.2DA", {"1", ""}, {UnlessContains{"zz"}}}), "");
  EXPECT_EQ(game_file("override/SPELLS.2DA"), "A B 1\r\nC D \r\n");
  EXPECT_NE(log_text().find("May append cols to [SPELLS.2DA] because it does NOT contain [zz]\n"), std::string::npos);
  EXPECT_NE(log_text().find("Appended text to [SPELLS.2DA] column-wise\n"), std::string::npos);

  // A constraint that refuses the columns is not a failure: the action gives no error and the
  // table keeps the column added before.
  ASSERT_EQ(act(AppendCol{"SPELLS.2DA", {"1", "2"}, {IfContains{"zz"}}}), "");
  EXPECT_NE(log_text().find("Not appending cols to [SPELLS.2DA] because it does NOT contain [zz]\n"),
            std::string::npos);
  EXPECT_EQ(game_file("override/SPELLS.2DA"), "A B 1\r\nC D \r\n");

  // An empty or tolerated missing table ends the action without error.
  resources::load_settings().missing_ok = {"GONE.2DA"};
  ASSERT_EQ(act(AppendCol{"GONE.2DA", {"1"}, {}}), "");
  EXPECT_NE(log_text().find("[GONE.2DA]: empty or does not exist\n"), std::string::npos);
  EXPECT_FALSE(exists("override/GONE.2DA"));
}

TEST_F(ActionTest, SetColumnWise) {
  ts::write_bytes_file(game_dir + "/override/T.2DA", "a b c\nd\n");
  // Columns count from 0, so column 1 is the b of the first line. The second line has no such
  // column and gets an empty one.
  ASSERT_EQ(act(SetCol{"T.2DA", {"X", ""}, 1}), "");
  // A cell is set in 20 columns: one letter and 19 spaces, or 20 spaces for the empty value.
  const std::string pad(19, ' ');
  EXPECT_EQ(game_file("override/T.2DA"),
            "a" + pad + "X" + pad + "c" + pad + "\r\n" + "d" + pad + std::string(20, ' ') + "\r\n");
  EXPECT_NE(log_text().find("Set text in [T.2DA] column-wise\n"), std::string::npos);

  std::string console;
  // One value for two lines is refused, as with appended columns.
  EXPECT_EQ(act(SetCol{"T.2DA", {"X"}, 1}, &console), "cannot set column-wise to T.2DA");
  EXPECT_NE(console.find("Cannot set column-wise because there are 2 lines in T.2DA but I was only given 1 things to "
                         "append\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Table functions and names

TEST_F(ActionTest, NextRowAndColumnCount) {
  // The rows of the kit list are numbered 28 and 29, so the next is 30; the song list ends at 1
  // and gives 2.
  EXPECT_EQ(next_row(game, "KITLIST.2DA"), 30);
  EXPECT_EQ(next_row(game, "songlist.2da"), 2);
  // A row such as "SHORTSWORD 91 5 6" has three cells when its label is not counted.
  EXPECT_EQ(column_count(game, "WEAPPROF.2DA"), 3);
  // One word on each line leaves neither a row number nor a column to count. Both functions then
  // print their own message and fail.
  ts::write_bytes_file(game_dir + "/override/FLAT.2DA", "a\nb\n");
  std::string failure;
  std::string console = ActionTest::console_of([&] {
    try {
      next_row(game, "FLAT.2DA");
    } catch (const base::Failure& f) {
      failure = f.text;
    }
  });
  EXPECT_NE(failure, "");
  EXPECT_EQ(console, "ERROR: cannot find line numbers in FLAT.2DA\n");
  console = ActionTest::console_of([&] { EXPECT_THROW(column_count(game, "FLAT.2DA"), base::Failure); });
  EXPECT_EQ(console, "ERROR: cannot find col numbers in FLAT.2DA\n");
}

TEST_F(ActionTest, NamesThatWouldLeaveTheOverrideDirectoryAreRefused) {
  ts::write_bytes_file(game_dir + "/mymod/x.mus", "M");
  KitDefinition kit;
  kit.name = "EVIL";
  // This file does not exist, yet the test expects the message about the name: the names must be
  // checked before the kit file is opened.
  kit.kit_file = "mymod/x.2da";
  kit.kit_tables = "K_F_H ../../ESCAPE";
  // The names leave the directory with a slash, with a backslash, from a script action, through
  // the second of a kit's tables, and as a music file whose last path part is "..".
  const Tp2Action actions[] = {
      Append{"../escape.2da", "row", {}},
      AppendCol{"..\\escape.2da", {"a"}, {}},
      ExtendTop{false, "../escape.bcs", "mymod/new.bcs", {}},
      AddKit{kit},
      AddMusic{"song", "mymod/.."},
  };
  for (const Tp2Action& action : actions) {
    std::string console;
    EXPECT_NE(act(action, &console), "");
    EXPECT_NE(console.find("cannot be written to override: the name may not be empty or hold"), std::string::npos)
        << console;
  }
  // Seen from override, "../escape.2da" would land in the game directory and "../../ESCAPE" one
  // level higher, beside it. Both places are looked at.
  EXPECT_FALSE(exists("escape.2da"));
  EXPECT_FALSE(fs::exists(dir.file("ESCAPE.2DA")));
  // The kit failed before its first row went in.
  EXPECT_FALSE(exists("override/CLASWEAP.2DA"));
  // The song's name is checked before its row is appended, so the song list has no entry without a
  // file.
  EXPECT_FALSE(exists("override/SONGLIST.2DA"));
}

// ---------------------------------------------------------------------------
// Kits and music

KitDefinition my_kit() {
  // A complete kit with a row or value for every table the action writes; the tests change single
  // fields to make it fail.
  KitDefinition kit;
  kit.name = "MYKIT";
  kit.clasweap_row = "MYKIT 1 1";
  // One word for each of the last four lines of WEAPPROF: 5 goes to the label line, $ to
  // BASTARDSWORD, 6 to LONGSWORD and 7 to SHORTSWORD.
  kit.weapprof_values = "5 $ 6 7";
  kit.abclasrq_row = "MYKIT rq";
  kit.abclsmod_row = "MYKIT md";
  kit.abdcdsrq_row = "MYKIT ds";
  kit.abdcscrq_row = "MYKIT sc";
  kit.dualclas_row = "MYKIT du";
  kit.alignmnt_row = "MYKIT al";
  kit.kit_file = "mymod/mykit.2da";
  kit.kit_tables = "K_F_H";
  // Two names point at existing strings and the mixed one is new text, so the kit's row shows both
  // ways of getting a number.
  kit.lower = StrRef{1};
  kit.mixed = text("Mixed kit");
  kit.help = StrRef{2};
  kit.kitlist_tail = "0x4000 3";
  kit.stweap_values = {"a", ""};
  kit.luabbr_value = "Kit";
  return kit;
}

TEST_F(ActionTest, AddKitWritesEveryTableAndSetsTheKitNumber) {
  ts::write_bytes_file(game_dir + "/mymod/mykit.2da", "KITDATA");
  // The action changes the list of tolerated misses while it runs. The entry BEFORE.2DA below lets
  // the test see that the list it found is put back, without OTHER.2DA or names of the kit's own.
  script.allow_missing = {"OTHER.2DA"};
  resources::load_settings().missing_ok = {"BEFORE.2DA"};
  std::string console;
  ASSERT_EQ(act(AddKit{my_kit()}, &console), "");
  EXPECT_EQ(console.substr(0, 21), "Adding MYKIT Kit ...\n");
  EXPECT_NE(console.find("Added MYKIT Kit\n"), std::string::npos);
  // The new string of the mixed name is queued after the table's last entry.
  EXPECT_EQ(game_file("override/KITLIST.2DA"),
            std::string(kKitlist) + "30  MYKIT 1 5 2 MYKIT 3 0x4000 3\r\n");
  EXPECT_EQ(game_file("override/CLASWEAP.2DA"), "CW\r\nMYKIT 1 1\r\n");
  // The table has two more lines than the kit has values. The first two lines get empty values,
  // which leaves just the separating space at their ends.
  EXPECT_EQ(game_file("override/WEAPPROF.2DA"),
            "2DA V1.0 \r\n0 \r\n  ID NAME A B 5\r\nBASTARDSWORD 89 1 2 $\r\nLONGSWORD 90 3 4 6\r\n"
            "SHORTSWORD 91 5 6 7\r\n");
  EXPECT_EQ(game_file("override/ALIGNMNT.2DA"), "AL\r\nMYKIT al\r\n");
  EXPECT_EQ(game_file("override/DUALCLAS.2DA"), "DC\r\nMYKIT du\r\n");
  EXPECT_EQ(game_file("override/ABCLSMOD.2DA"), "AM\r\nMYKIT md\r\n");
  // The kit's own file is copied byte for byte and not treated as a table: no line end is added.
  EXPECT_EQ(game_file("override/MYKIT.2DA"), "KITDATA");
  // This table did not exist. It counts as empty, so the row follows one empty line.
  EXPECT_EQ(game_file("override/LUABBR.2DA"), "\r\nMYKIT     Kit\r\n");
  // The row is numbered on from the table's last one, 7, and holds the number of the new kit, 30.
  EXPECT_EQ(game_file("override/K_F_H.2DA"), "x\r\n7 a\r\n8  30\r\n");
  // A missing weapon table is passed over and the kit still succeeds, because columns cannot be
  // added where there are no lines.
  EXPECT_FALSE(exists("override/25STWEAP.2DA"));
  EXPECT_NE(log_text().find("[25STWEAP.2DA]: empty or does not exist\n"), std::string::npos);
  // The kit's number is kept in a variable named after the kit, so later actions can use it.
  EXPECT_EQ(substitute_variables("%MYKIT%"), "30");
  EXPECT_EQ(resources::load_settings().missing_ok, std::vector<std::string>{"BEFORE.2DA"});

  // Present in override/kitlist.2da now (any case): skipped, no failure.
  ASSERT_EQ(act(AddKit{my_kit()}, &console), "");
  EXPECT_EQ(console, "Adding MYKIT Kit ...\n\n\nERROR: Kit [MYKIT] already present! Skipping!\n\n");
}

TEST_F(ActionTest, AddKitSetsTheWeaponColumnAndRestoresToleratedMissesOnFailure) {
  ts::write_bytes_file(game_dir + "/mymod/mykit.2da", "KITDATA");
  // Rows of different length: r1 reaches column 4, while r2 and r3 are too short for it.
  ts::write_bytes_file(game_dir + "/override/25STWEAP.2DA", "h\nl\nr1 a b c d\nr2 e\nr3\n");
  resources::load_settings().missing_ok = {"BEFORE.2DA"};
  ASSERT_EQ(act(AddKit{my_kit()}), "");
  // Builds a line as the column action writes it, with cells of 20 columns. A word may not be
  // longer than 20 characters, or the unsigned subtraction would wrap. The words are taken by
  // value because they are padded in place.
  auto cells = [](std::vector<std::string> words) {
    std::string out;
    for (std::string& w : words) out += w.append(20 - w.size(), ' ');
    return out + "\r\n";
  };
  // Column W + 1 = 4, counting the row label as column 0: the values two
  // empty texts, the kit's name, then its own values.
  EXPECT_EQ(game_file("override/25STWEAP.2DA"), cells({"h", ""}) + cells({"l", ""}) +
                                                    cells({"r1", "a", "b", "c", "MYKIT"}) +
                                                    cells({"r2", "e", "a"}) + cells({"r3", ""}));

  // A kit whose file is missing fails in the middle, and the tolerated
  // misses are put back all the same.
  KitDefinition other = my_kit();
  // The name has to be a new one: a kit already in the kit list is skipped without a failure.
  other.name = "OTHERKIT";
  other.kit_file = "mymod/none.2da";
  EXPECT_EQ(act(AddKit{other}), "mymod/none.2da: No such file or directory");
  EXPECT_EQ(resources::load_settings().missing_ok, std::vector<std::string>{"BEFORE.2DA"});
}

// A kit that fails part way has written some tables already; the
// component's backup takes the game back to where it was.
TEST_F(ActionTest, AFailedKitIsUndoneFromTheComponentsBackup) {
  // This copy in override takes the place of the archive's table, so there is an older file for
  // the backup to bring back.
  ts::write_bytes_file(game_dir + "/override/CLASWEAP.2DA", "OLD CW\n");
  KitDefinition kit = my_kit();
  kit.kit_file = "mymod/none.2da";
  script.backup = "mymod/backup";
  // The script needs a component at index 0, the number used both for the backup and for the undo.
  script.components = {Tp2Component{text("kit"), {AddKit{kit}}}};
  fs::create_directories(game_dir + "/mymod/backup");
  // The backup has to be set up before the action runs, or the files written would not be recorded
  // in it.
  console_of([&] { base::set_backup(script.backup, 0); });
  EXPECT_EQ(act(AddKit{kit}), "mymod/none.2da: No such file or directory");
  // The row is already in and the line ends are rewritten, although the action failed at the kit
  // file. The action itself takes nothing back.
  EXPECT_EQ(game_file("override/CLASWEAP.2DA"), "OLD CW\r\nMYKIT 1 1\r\n");
  console_of([&] {
    // The backup is ended first, and only then is the same component undone from it.
    base::end_backups();
    undo_component(script, "mymod.tp2", 0, false);
  });
  // The bytes are the old ones, down to the bare line feed.
  EXPECT_EQ(game_file("override/CLASWEAP.2DA"), "OLD CW\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(game_dir + "/override")) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  // Just the two files from before the kit remain; a table the kit created must be gone.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CLASWEAP.2DA", "SPELLS.2DA"}));
}

TEST_F(ActionTest, AddMusicAppendsTheSongAndCopiesTheFile) {
  ts::write_bytes_file(game_dir + "/mymod/mysong.mus", "MUSIC");
  std::string console;
  ASSERT_EQ(act(AddMusic{"mysong", "mymod/mysong.mus"}, &console), "");
  EXPECT_EQ(game_file("music/mysong.mus"), "MUSIC");
  EXPECT_EQ(game_file("override/SONGLIST.2DA"),
            "2DA V1.0\r\nNONE\r\n  NAME FILE\r\n0 No_music ****\r\n1 Town town.mus\r\n2 mysong mysong.mus\r\n");
  // The song list ends at row 1, so the song gets number 2, kept in a variable named after it.
  EXPECT_EQ(substitute_variables("%mysong%"), "2");
  EXPECT_EQ(console.substr(0, 24), "Adding mysong Music ...\n");
  // The last 19 characters are the closing message, which must be the final thing printed.
  EXPECT_EQ(console.substr(console.size() - 19), "Added mysong Music\n");
}

// ---------------------------------------------------------------------------
// EXTEND_TOP, EXTEND_BOTTOM

TEST_F(ActionTest, ExtendScripts) {
  ts::write_bytes_file(game_dir + "/mymod/new.bcs", "SC\nNEW\nSC\n");
  // The SC lines frame a script. Only what stands between them is taken from the new file and
  // placed before or after the old content.
  ASSERT_EQ(act(ExtendTop{false, "baldur.bcs", "mymod/new.bcs", {}}), "");
  EXPECT_EQ(game_file("override/baldur.bcs"), "SC\nNEW\nOLD\nSC\n");
  EXPECT_NE(log_text().find("Extended script [baldur.bcs] with [mymod/new.bcs]\n"), std::string::npos);
  // The next action would otherwise extend the result in override; without it the script is read
  // from the archive again.
  fs::remove(game_dir + "/override/baldur.bcs");
  ASSERT_EQ(act(ExtendBottom{false, "baldur.bcs", "mymod/new.bcs", {}}), "");
  EXPECT_EQ(game_file("override/baldur.bcs"), "SC\nOLD\nNEW\nSC\n");

  // Every KEY script the pattern matches from its start, in reverse KEY
  // order; an empty old script adds no empty line. Patches change the block.
  ASSERT_EQ(act(ExtendTop{true, "ar0", "mymod/new.bcs", {ReplaceTextually{"NEW", "PATCHED"}}}), "");
  EXPECT_EQ(game_file("override/AR0100.BCS"), "SC\nPATCHED\nA1\nSC\n");
  EXPECT_EQ(game_file("override/AR0200.BCS"), "SC\nPATCHED\nSC\n");
  const std::string log = log_text();
  // AR0200 is logged first although AR0100 stands first in the archive.
  EXPECT_LT(log.find("Extended script [AR0200.BCS]"), log.find("Extended script [AR0100.BCS]"));

  std::string console;
  // The source has 10 bytes, so offset 0x100 (256) lies outside and the patch fails. The check
  // asks for some failure and leaves its text open.
  EXPECT_EQ(act(ExtendBottom{false, "baldur.bcs", "mymod/new.bcs", {WriteByte{"0x100", "1"}}}, &console) != "", true);
  EXPECT_NE(console.find("ERROR: [mymod/new.bcs] -> [baldur.bcs] Patching Failed (EXTEND_TOP/BOTTOM)\n"),
            std::string::npos);
  // The script still has its content from the earlier EXTEND_BOTTOM, so a failed patch writes
  // nothing.
  EXPECT_EQ(game_file("override/baldur.bcs"), "SC\nOLD\nNEW\nSC\n");
  ts::write_bytes_file(game_dir + "/mymod/plain.txt", "no script");
  // A source that is neither a script source nor a compiled script fails
  // before anything is written.
  EXPECT_EQ(act(ExtendTop{false, "baldur.bcs", "mymod/plain.txt", {}}), "cannot extend [baldur.bcs] with [mymod/plain.txt]");
  EXPECT_EQ(game_file("override/baldur.bcs"), "SC\nOLD\nNEW\nSC\n");
}

// ---------------------------------------------------------------------------
// STRING_SET

TEST_F(ActionTest, StringSetChangesEveryStringWithTheText) {
  std::string console;
  // The target is not a number, so it is looked for as text. The matches are changed from the
  // highest number to the lowest.
  ASSERT_EQ(act(StringSet{"Hello", text("Good day")}, &console), "");
  // Entry 4 has a sound but the same text: it counts too.
  EXPECT_EQ(console, "Changing string #4\nChanging string #3\nChanging string #1\n");
  for (int n : {1, 3, 4}) EXPECT_EQ(game.dialog[static_cast<std::size_t>(n)].text, "Good day");
  EXPECT_EQ(game.dialog[0].text, "zero");

  // @7 leads to @8 and from there to a text, while @9 and @10 lead to each other and have no text
  // at all.
  dialogue::add_translations({{7, TraRef{8}}, {8, text("Translated")}, {9, TraRef{10}}, {10, TraRef{9}}});
  // A target may be a number in hexadecimal, and the translation is followed through both steps.
  ASSERT_EQ(act(StringSet{"0x2", TraRef{7}}), "");
  EXPECT_EQ(game.dialog[2].text, "Translated");

  struct Case {
    StringSet action;
    const char* failure;
  };
  // With five strings the valid targets are 0 to 4. The first case names 17 and yet reports the
  // string reference, so the kind of the new value is checked before the range.
  const Case cases[] = {
      {{"17", StrRef{5}}, "SET_STRING does not allow #strrefs"},
      {{"Nobody says this", text("x")}, "ERROR: STRING_SET"},
      {{"2", TraRef{99}}, "No translation provided for @99"},
      {{"2", TraRef{9}}, "the translation of @9 refers back to itself"},
      {{"99", text("x")}, "SET_STRING out of range"},
      {{"-1", text("x")}, "SET_STRING out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.target);
    EXPECT_EQ(act(c.action, &console), c.failure);
  }
  // Two of the failing cases aim at entry 2, and it keeps the text set before them.
  EXPECT_EQ(game.dialog[2].text, "Translated");
}

// ---------------------------------------------------------------------------
// ACTION_IF and its conditions

TEST_F(ActionTest, Conditions) {
  ts::write_bytes_file(game_dir + "/empty.txt", "");
  ts::write_bytes_file(game_dir + "/full.txt", "Some Dragon here");
  // Evaluating this one fails, since the file cannot be read. It therefore shows whether And and
  // Or look at their right side.
  const Predicate missing_contains = FileContains{"missing.txt", "x"};
  struct Case {
    Predicate predicate;
    bool value;
  };
  // An empty file does not count as existing, and a missing one has size 0. The text searched for
  // is a pattern that ignores case: DRAG.N finds Dragon, but ^Dragon does not, as the file starts
  // with Some. "Some Dragon here" has 16 bytes.
  const Case cases[] = {
      {FileExists{"empty.txt"}, false},
      {FileExists{"full.txt"}, true},
      {FileExists{"missing.txt"}, false},
      {FileSize{"full.txt", 16}, true},
      {FileSize{"missing.txt", 0}, true},
      {FileContains{"full.txt", "DRAG.N"}, true},
      {FileContains{"full.txt", "^Dragon"}, false},
      {FileExistsInGame{"baldur.bcs"}, true},
      {FileExistsInGame{"spells.2da"}, true},
      {Not{Predicate{FileExists{"full.txt"}}}, false},
      // The right side is not looked at when the left decides.
      {And{Predicate{FileExists{"missing.txt"}}, missing_contains}, false},
      {Or{Predicate{FileExists{"full.txt"}}, missing_contains}, true},
      {And{Predicate{FileExists{"full.txt"}}, Predicate{FileSize{"empty.txt", 0}}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Starts as the wrong answer, so that only the result of evaluate can make the check pass.
    bool value = !cases[i].value;
    console_of([&] { value = evaluate(*run, script, cases[i].predicate); });
    EXPECT_EQ(value, cases[i].value);
  }
  // A failed game lookup reports the miss, then counts as absent; a name the
  // script allows to be missing counts as present.
  std::string console = console_of([&] { EXPECT_FALSE(evaluate(*run, script, FileExistsInGame{"nope.itm"})); });
  EXPECT_NE(console.find("\nERROR locating resource:\n"), std::string::npos);
  resources::load_settings().missing_ok = {"NOPE.ITM"};
  EXPECT_TRUE(evaluate(*run, script, FileExistsInGame{"nope.itm"}));
  // An unreadable file fails the condition's action.
  console_of([&] { EXPECT_THROW(evaluate(*run, script, missing_contains), base::Failure); });

  // The empty file makes the condition false, so the then branch must stay silent. Both actions of
  // the else branch run in order; the text given in place is printed bare and the one taken from
  // the game's table between tildes.
  ActionIf branch;
  branch.condition = FileExists{"empty.txt"};
  branch.then_actions = {Print{text("then")}};
  branch.else_actions = {Print{text("else")}, Print{StrRef{2}}};
  ASSERT_EQ(act(branch, &console), "");
  EXPECT_EQ(console, "\nelse\n\n~two~\n");
  EXPECT_NE(log_text().find("IF evaluates to false\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Checks, messages, directories, queued commands

TEST_F(ActionTest, RequiredAndForbiddenFiles) {
  ts::write_bytes_file(game_dir + "/here.txt", "12345");
  ts::write_bytes_file(game_dir + "/empty.txt", "");
  std::string console;
  EXPECT_EQ(act(RequireFile{"here.txt", text("needed")}, &console), "");
  EXPECT_EQ(console, "Checking for required files ...\n");
  EXPECT_NE(log_text().find("[here.txt] 5 bytes"), std::string::npos);
  // An empty file counts as not found. The failure carries the file's name, while the script's own
  // message goes to the console.
  EXPECT_EQ(act(RequireFile{"empty.txt", text("needed")}, &console), "empty.txt");
  EXPECT_EQ(console, "Checking for required files ...\n[empty.txt] not found\n\nneeded\n");

  EXPECT_EQ(act(ForbidFile{"here.txt", text("go away")}, &console), "here.txt");
  EXPECT_EQ(console, "Checking for forbidden files ...\n[here.txt] found: 5 bytes\n\ngo away\n");
  // For a forbidden file absence is the good outcome, noted in the log without a failure.
  EXPECT_EQ(act(ForbidFile{"gone.txt", text("go away")}, &console), "");
  EXPECT_NE(log_text().find("[gone.txt] not found (as desired)\n"), std::string::npos);

  EXPECT_EQ(act(Fail{text("broken")}, &console), "broken");
  EXPECT_EQ(console, "FAILURE:\nbroken\n");

  // The parent is listed before its child, and override is there already, which is no error.
  EXPECT_EQ(act(Mkdir{{"newdir", "newdir/sub", "override"}}, &console), "");
  EXPECT_EQ(console, "Creating 3 directories\n");
  EXPECT_TRUE(fs::is_directory(game_dir + "/newdir/sub"));
}

TEST_F(ActionTest, CommandsQueuedForTheEnd) {
  ts::set_environment("KORVO_VIEWER", "myviewer");
  ASSERT_EQ(act(AtExit{"VIEW mymod/readme.txt"}), "");
  // The same command a second time is not queued again.
  ASSERT_EQ(act(AtExit{"VIEW mymod/readme.txt"}), "");
  ASSERT_EQ(act(AtInteractiveExit{"view other.txt"}), "");
  // Outside an uninstall this action queues nothing.
  ASSERT_EQ(act(AtUninstall{"uninstall-only"}), "");
  // From here on the run is not interactive, so the next command is dropped instead of queued.
  run->interactive = false;
  ASSERT_EQ(act(AtInteractiveExit{"not now"}), "");
  // Taken back before the check so that other tests do not see the viewer. The commands already
  // hold its name, as it was filled in when they were queued.
  ts::set_environment("KORVO_VIEWER", nullptr);
  // The command queued last comes first in the list, and the leading VIEW is recognised in lower
  // case too.
  EXPECT_EQ(base::exit_command_state().commands,
            (std::vector<std::string>{"myviewer other.txt", "myviewer mymod/readme.txt"}));
}

// ---------------------------------------------------------------------------
// COMPILE

TEST_F(ActionTest, CompileLoadsTranslationsAroundTheDialogues) {
  // The second flag has nothing to do with translations; the action has to find AutoTra among the
  // flags.
  script.flags = {AutoTra{"mymod/%s"}, MenuStyle{"0"}};
  // Its second member, english, is what takes the place of "%s" in the paths.
  run->chosen_language = Tp2Language{"English", "english", {}};
  std::string console;
  ASSERT_EQ(act(Compile{{"mymod/a.d", "mymod\\d\\B.x.d"}, {"mymod/%s/setup.tra"}}, &console), "");
  // The action's own TRA file is loaded first, then for each dialogue the automatic one just
  // before the D file, and the processing follows when all are loaded. Only the last extension is
  // replaced, so B.x.d gives B.x.TRA, and a backslash separates directories as well.
  EXPECT_EQ(calls, (std::vector<std::string>{"tra mymod/english/setup.tra depth 2",
                                             "tra mymod/english/a.TRA depth 2", "d mymod/a.d with game",
                                             "tra mymod/english/B.x.TRA depth 2",
                                             "d mymod\\d\\B.x.d with game", "process override"}));
  EXPECT_EQ(console, "Compiling 2 dialogue(s) ...\nProcessing 2 dialogue(s) ... (please be patient)\n");
  // The pushed table is gone again and no game is left set, so translations do not leak into later
  // actions.
  EXPECT_EQ(dialogue::tra_state().stack.size(), 1u);
  EXPECT_EQ(dialogue::tra_state().current_game, nullptr);

  // Without a language "%s" stays; a failure pops the table all the same.
  calls.clear();
  run->chosen_language.reset();
  EXPECT_EQ(act(Compile{{"mymod/bad.d"}, {}}), "bad D file");
  // The failing file ends the action, so no "process" entry follows.
  EXPECT_EQ(calls, (std::vector<std::string>{"tra mymod/%s/bad.TRA depth 2", "d mymod/bad.d with game"}));
  EXPECT_EQ(dialogue::tra_state().stack.size(), 1u);
  EXPECT_EQ(dialogue::tra_state().current_game, nullptr);
}

TEST_F(ActionTest, CompileReadsTheDTextWithTheInstallerVariables) {
  set_variable("MYKIT", "C#KIT");
  std::vector<std::string> seen;
  // Replaces the operation from SetUp and notes what the substitution makes of a text at the
  // moment a D file would be read.
  operations.load_d_file = [&](const std::string& path) {
    const auto& substitute = dialogue::d_parse_state().substitute;
    seen.push_back(substitute ? substitute("~%MYKIT%~ %OTHER%") : "none");
    if (path.find("bad") != std::string::npos) base::fail("bad D file");
  };
  ASSERT_EQ(act(Compile{{"mymod/a.d"}, {}}), "");
  EXPECT_EQ(act(Compile{{"mymod/bad.d"}, {}}), "bad D file");
  // An unknown name stays as written; outside COMPILE nothing is substituted.
  EXPECT_EQ(seen, (std::vector<std::string>{"~C#KIT~ %OTHER%", "~C#KIT~ %OTHER%"}));
  // Checked after a success and a failure, so the substitution must be taken back on both ways
  // out.
  EXPECT_FALSE(dialogue::d_parse_state().substitute);
}

// ---------------------------------------------------------------------------
// UNINSTALL

TEST_F(ActionTest, UninstallOtherComponents) {
  // A component that is not in the installation log needs no work: it counts as success and its
  // script is not parsed.
  ASSERT_EQ(act(Uninstall{"other.tp2", 3}), "");
  EXPECT_NE(log_text().find("other.tp2 component #3 not present, good.\n"), std::string::npos);
  EXPECT_TRUE(calls.empty());

  // Installed, but its script no longer parses: the uninstall reports failure.
  installer_state().installation_log = {{"other.tp2", 0, 3, LogState::Installed}};
  std::string console;
  // parsed is still empty, so the script cannot be read. The log entry has to stay Installed,
  // since nothing was undone.
  EXPECT_EQ(act(Uninstall{"other.tp2", 3}, &console), "unable to uninstall other.tp2 component #3");
  EXPECT_EQ(calls, std::vector<std::string>{"parse other.tp2"});
  EXPECT_EQ(installer_state().installation_log.front().state, LogState::Installed);

  // Installed and undoable: its files go, and it is uninstalled for good.
  ts::write_bytes_file(game_dir + "/override/NEW.ITM", "new");
  // The list of files to remove lies under the script's backup directory in a folder named after
  // the component, here 0. Its path must agree with the backup member set below.
  ts::write_bytes_file(game_dir + "/other/backup/0/UNINSTALL.0", "override/NEW.ITM\n");
  parsed = Tp2File{};
  parsed->backup = "other/backup";
  parsed->components = {Tp2Component{text("other"), {}}};
  // Component 0 this time, the index of the only component in the parsed script.
  installer_state().installation_log = {{"other.tp2", 0, 0, LogState::Installed}};
  EXPECT_EQ(act(Uninstall{"other.tp2", 0}), "");
  EXPECT_FALSE(exists("override/NEW.ITM"));
  EXPECT_EQ(installer_state().installation_log.front().state, LogState::Permanently_Uninstalled);
}

}  // namespace
}  // namespace korvo::install
