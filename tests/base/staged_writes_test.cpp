// Files an installer component writes again wait in memory until its end.

#include "base/staged_writes.h"

#include <gtest/gtest.h>

#include "base/backup.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "temp_dir_fixture.h"

namespace korvo::base {
namespace {

TEST_F(Util, FilesWrittenAgainWaitInMemoryUntilTheEndOfTheComponent) {
  fs::create_directory("override");
  put("override/table.2da", "original");
  testing::internal::CaptureStdout();
  set_backup("backup", 0);
  begin_staging();
  write_staged("override/table.2da", "first");
  write_staged("OVERRIDE/TABLE.2DA", "second, longer");
  write_staged("override/table.2da", "third");
  write_staged("override/new.2da", "new");
  // The first write is on disk, with its backup; the later ones are read
  // from memory.
  EXPECT_EQ(get("override/table.2da"), "first");
  EXPECT_EQ(get("backup/0/table.2da"), "original");
  EXPECT_EQ(load_file("override/TABLE.2da"), "third");
  EXPECT_EQ(file_size("override/table.2da"), 5);
  flush_staged();
  EXPECT_EQ(get("override/table.2da"), "third");
  EXPECT_EQ(get("override/new.2da"), "new");
  EXPECT_EQ(get("backup/0/table.2da"), "original");
  // One line per file in the uninstallation list, as plain writes give.
  end_backups();
  EXPECT_EQ(get("backup/0/UNINSTALL.0"), "override/table.2da\noverride/new.2da\n");

  // Dropped (the component failed): what waited is never written; a write
  // of its own replaces what waits.
  begin_staging();
  write_staged("override/table.2da", "fourth");
  write_staged("override/table.2da", "fifth");
  write_staged("override/new.2da", "newer");
  write_staged("override/new.2da", "newest");
  write_file("override/new.2da", "plain", true);
  EXPECT_EQ(load_file("override/new.2da"), "plain");
  drop_staged();
  EXPECT_EQ(get("override/table.2da"), "fourth");
  EXPECT_EQ(load_file("override/table.2da"), "fourth");
  EXPECT_EQ(get("override/new.2da"), "plain");
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace korvo::base
