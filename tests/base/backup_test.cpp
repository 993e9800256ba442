// Backups: copies and the uninstallation list of a backup period.

#include "base/backup.h"
#include "base/files.h"
#include "base/messages.h"

#include <gtest/gtest.h>

#include "temp_dir_fixture.h"

namespace korvo::base {
namespace {

// While a backup period is open, the first write to a file saves its old contents and lists its
// name; later writes to the same file add nothing. The list keeps the order of first writes and
// the spelling used then, so "OVERRIDE\\A.ITM" leaves the entry "override/A.ITM". B.ITM is listed
// without a copy, which is how a newly created file shows in the backup.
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
  // A.ITM already holds the copy of override/A.ITM, so the second file with that last component
  // gets another name. Ask backup_copy_path for the place of a copy; joining directory and file
  // name would find the wrong contents here.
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

// set_backup_directory copies old contents as set_backup does but opens no uninstallation list, so
// the copy is the only entry in bk.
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

// A plain file stands where the backup directory should go, so blocker/0 cannot be made and the
// list cannot be opened. That is reported as a warning, not thrown.
TEST_F(Util, UnopenableUninstallListWarns) {
  put("blocker", "file, not a directory");
  testing::internal::CaptureStdout();
  set_backup("blocker", 0);
  std::string out = testing::internal::GetCapturedStdout();
  // The system's reason follows the colon and differs between platforms, so only the text before
  // and after it is compared.
  EXPECT_EQ(out.rfind("WARNING: unable to open [blocker/0/UNINSTALL.0]: ", 0), 0u);
  EXPECT_NE(out.find("\nWill be unable to UNINSTALL later.\n"), std::string::npos);
}

}  // namespace
}  // namespace korvo::base
