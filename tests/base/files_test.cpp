#include "base/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

namespace fs = std::filesystem;

struct TempDirFixture : ::testing::Test {
  fs::path dir;
  fs::path old_cwd;
  void SetUp() override {
    reset_base_state();
    char templ[] = "/tmp/korvo-util-XXXXXX";
    dir = ::mkdtemp(templ);
    old_cwd = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    reset_base_state();
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }
  static void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(name).parent_path().empty() ? "." : fs::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

using Util = TempDirFixture;

TEST(UtilNames, SplitExt) {
  struct Case {
    const char* name;
    const char* base;
    const char* ext;
  } cases[] = {{"a.b.c", "a.b", "c"},   {"dir.d/name", "dir.d/name", ""}, {"x.dlg", "x", "dlg"},
               {"c:foo", "c:foo", ""},  {"dir\\a.itm", "dir\\a", "itm"},  {"noext", "noext", ""},
               {"trailing.", "trailing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [base, ext] = split_ext(c.name);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(ext, c.ext);
  }
}

TEST(UtilFields, LittleEndianAndFixedText) {
  std::string data = write_u16(0xBEEF) + write_i32(-1) + write_u32_full(0x80000001u);
  EXPECT_EQ(read_u16(data, 0), 0xBEEF);
  EXPECT_EQ(read_i32(data, 2), -1);
  EXPECT_EQ(read_u32_full(data, 6), 0x80000001u);
  EXPECT_EQ(read_u8(data, 9), 0x80);
  EXPECT_THROW(read_u16(data, 9), Failure);
  EXPECT_THROW(read_i32(data, SIZE_MAX - 1), Failure);
  EXPECT_EQ(pad_name("ABCDEFGHIJ", 8), "ABCDEFGH");
  EXPECT_EQ(pad_name("AB", 4), std::string("AB\0\0", 4));
  EXPECT_EQ(fixed_string(std::string("AB\0CD", 5), 0, 5), "AB");
  EXPECT_EQ(fixed_string("ABCD", 1, 2), "BC");
  EXPECT_THROW(fixed_string("ABCD", 3, 2), Failure);
}

TEST(UtilContext, ReportGivesLineColumnAndNearText) {
  reset_parse_state();
  push_context("a.baf");
  note_token("IF");
  note_tab();  // column 2 -> 8
  note_token("See");
  note_newline();
  note_token("(Player1)");
  testing::internal::CaptureStdout();
  try {
    parse_error("oops");
    FAIL() << "parse_error returned";
  } catch (const Failure& f) {
    EXPECT_TRUE(f.parse_error);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[a.baf] PARSE ERROR at line 2 column 1-9\nNear Text: (Player1)\n\toops\n");

  // A nested context starts where the enclosing token began and says WARNING.
  push_nested_context("trigger list near line 2, column 1 of a.baf");
  testing::internal::CaptureStdout();
  EXPECT_THROW(lexer_error("bad"), Failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[trigger list near line 2, column 1 of a.baf] LEXER WARNING at line 2 column 1-0\nNear Text: \n\tbad\n");
  pop_context();
  pop_context();
  testing::internal::CaptureStdout();
  EXPECT_THROW(current_context(), Failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: no current parsing context");
}

TEST(UtilContext, TabsAndTokensWithNewlines) {
  reset_parse_state();
  ContextGuard guard("t");
  note_token("abc");
  note_tab();
  EXPECT_EQ(current_context().column, 8);
  note_tab();
  EXPECT_EQ(current_context().column, 16);
  note_token_with_newlines("xy");
  EXPECT_EQ(current_context().column, 18);
  EXPECT_EQ(current_context().last_length, 5);  // not reset at the start of the token
  note_token_with_newlines("~one\ntwo~");
  EXPECT_EQ(current_context().line, 2);
  EXPECT_EQ(current_context().column, 5);
  EXPECT_EQ(current_context().last_length, 4);  // a line break resets it
  EXPECT_EQ(int_of_token("0x20"), 32);
  testing::internal::CaptureStdout();
  EXPECT_THROW(int_of_token("x"), Failure);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Not An Integer"), std::string::npos);
  EXPECT_EQ(strip_delimiters("~abc~"), "abc");
}

TEST_F(Util, LoadFileMessages) {
  put("empty.txt", "");
  put("data.bin", std::string("a\0b", 3));
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_file("empty.txt"), "");
  EXPECT_EQ(load_file("data.bin"), std::string("a\0b", 3));
  EXPECT_THROW(load_file("missing.txt"), Failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: [empty.txt] is a 0 byte file\nERROR: error loading [missing.txt]\n");
  EXPECT_EQ(file_size("missing.txt"), 0);
  EXPECT_EQ(file_size("data.bin"), 3);
  EXPECT_FALSE(is_directory("data.bin"));
  fs::create_directory("sub");
  EXPECT_TRUE(is_directory("sub"));
  EXPECT_EQ(file_size("sub"), 0);
}

TEST_F(Util, ResolveCaseFindsFilesWhateverTheirCase) {
  put("Data/Area000A.bif", "x");
  put("override/sw1h01.itm", "yy");
  EXPECT_EQ(resolve_case("data\\AREA000A.BIF"), "Data/Area000A.bif");
  EXPECT_EQ(file_size("OVERRIDE/SW1H01.ITM"), 2);
  EXPECT_EQ(load_file("Override/Sw1h01.itm"), "yy");
  EXPECT_EQ(resolve_case("override/NEW.ITM"), "override/NEW.ITM");  // a new file keeps the name as built
  EXPECT_EQ(resolve_case("NOPE/x.itm"), "NOPE/x.itm");
  // Overwriting keeps the existing spelling.
  write_file("OVERRIDE/SW1H01.ITM", "zzz", true);
  EXPECT_EQ(get("override/sw1h01.itm"), "zzz");
  EXPECT_FALSE(fs::exists("OVERRIDE"));
}

TEST_F(Util, ResolveCaseKnowsFilesThisRunCreated) {
  fs::create_directory("out");
  EXPECT_EQ(resolve_case("OUT/first.itm"), "out/first.itm");  // lists out/ once
  std::size_t scans = directory_scans();
  for (int i = 0; i < 50; ++i) write_file(format("out/File%02d.Itm", i), "x", true);
  EXPECT_EQ(directory_scans(), scans);  // our own writes keep the listing current
  EXPECT_EQ(resolve_case("OUT/FILE07.ITM"), "out/File07.Itm");
  EXPECT_EQ(resolve_case("out/file49.itm"), "out/File49.Itm");
  ASSERT_TRUE(make_directory("out/Sub"));
  write_file("OUT/SUB/a.txt", "a", true);
  EXPECT_EQ(get("out/Sub/a.txt"), "a");
}

TEST_F(Util, OutputFileReplacesOnlyOnCommit) {
  put("game.tlk", "old");
  {
    OutputFile out = open_for_writing("game.tlk", true);
    write_bytes(out, "new contents");
    EXPECT_EQ(get("game.tlk"), "old");
    // Dropped without commit: the old file stays, no temporary is left.
  }
  EXPECT_EQ(get("game.tlk"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
  OutputFile out = open_for_writing("game.tlk", true);
  write_format(out, "%s-%d", "new", 2);
  commit(out);
  EXPECT_EQ(get("game.tlk"), "new-2");
  EXPECT_THROW(open_for_writing("no/such/dir/file", true), Failure);
}

TEST_F(Util, ReadOnlyFileIsMadeWritableNotWorldWritable) {
  put("ro.itm", "abc");
  ::chmod("ro.itm", 0444);
  write_file("ro.itm", "def", true);
  EXPECT_EQ(get("ro.itm"), "def");
  struct stat st;
  ASSERT_EQ(::stat("ro.itm", &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_FALSE(st.st_mode & S_IWOTH);
}

TEST_F(Util, BackupPeriodCopiesAndListsEachFileOnce) {
  put("override/A.ITM", "old-a");
  put("other/a.itm", "old-other");
  testing::internal::CaptureStdout();
  set_backup("backup", 3);
  write_file("override/A.ITM", "new-a", true);
  write_file("OVERRIDE\\A.ITM", "newer-a", true);  // same key: not copied or listed again
  write_file("override/B.ITM", "new-b", true);     // did not exist: listed only
  write_file("other/a.itm", "new-other", true);    // same last component, different file
  end_backups();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(get("backup/3/UNINSTALL.3"), "override/A.ITM\noverride/B.ITM\nother/a.itm\n");
  EXPECT_EQ(get("backup/3/A.ITM"), "old-a");
  EXPECT_FALSE(fs::exists("backup/3/B.ITM"));
  std::string other_copy = backup_copy_path("backup/3", "other/a.itm");
  EXPECT_NE(other_copy, "backup/3/A.ITM");
  EXPECT_EQ(get(other_copy), "old-other");
  EXPECT_EQ(backup_copy_path("backup/3", "override/A.ITM"), "backup/3/A.ITM");
  EXPECT_NE(out.find("[override/A.ITM] backed up to [backup/3/A.ITM]\n"), std::string::npos);
  // After the end of backups nothing is recorded.
  write_file("override/C.ITM", "c", true);
  EXPECT_EQ(get("backup/3/UNINSTALL.3"), "override/A.ITM\noverride/B.ITM\nother/a.itm\n");
}

// A script's empty BACKUP names the current directory, never the root.
TEST_F(Util, EmptyBackupDirectoryIsTheCurrentOne) {
  EXPECT_EQ(component_backup_directory("mymod/backup", 2), "mymod/backup/2");
  EXPECT_EQ(component_backup_directory("", 0), "./0");
  put("x.itm", "x-old");
  testing::internal::CaptureStdout();
  set_backup("", 0);
  write_file("x.itm", "x-new", true);
  end_backups();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get("0/x.itm"), "x-old");
  EXPECT_EQ(get("0/UNINSTALL.0"), "x.itm\n");
}

TEST_F(Util, BackupOptionDirectoryWithoutList) {
  put("x.itm", "x-old");
  fs::create_directory("bk");
  testing::internal::CaptureStdout();
  set_backup_directory("bk");
  write_file("x.itm", "x-new", true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get("bk/x.itm"), "x-old");
  EXPECT_EQ(std::distance(fs::directory_iterator("bk"), fs::directory_iterator()), 1);
}

TEST_F(Util, UnopenableUninstallListWarns) {
  put("blocker", "file, not a directory");
  testing::internal::CaptureStdout();
  set_backup("blocker", 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("WARNING: unable to open [blocker/0/UNINSTALL.0]: ", 0), 0u);
  EXPECT_NE(out.find("\nWill be unable to UNINSTALL later.\n"), std::string::npos);
}

TEST_F(Util, LogHeaderAndWriters) {
  set_command_line({"korvo", "--log", "k.log", "x.baf"});
  testing::internal::CaptureStdout();
  log_or_print("before %d\n", 1);
  open_log("k.log");
  log_and_print("both\n");
  log_or_print("log only now\n");
  log_only("quiet\n");
  open_log("no/such/dir/k.log");
  std::string out = testing::internal::GetCapturedStdout();
  close_logs();
  EXPECT_EQ(get("k.log"), "Korvo v " + std::string(kVersionString) +
                              " Log\n\n korvo --log k.log x.baf\nboth\nlog only now\nquiet\n");
  EXPECT_EQ(out.substr(0, 14), "before 1\nboth\n");
  EXPECT_NE(out.find("WARNING: unable to open log file [no/such/dir/k.log]: "), std::string::npos);
}

TEST(UtilCommands, QueueKeepsNewestFirstAndEachOnce) {
  reset_exit_command_state();
  queue_exit_command("a");
  queue_exit_command("b");
  queue_exit_command("a");
  EXPECT_EQ(exit_command_state().commands, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace korvo::base
