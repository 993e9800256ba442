// Output files: replaced only on commit, permissions kept sane.

#include "base/failure.h"
#include "base/files.h"
#include "base/output_file.h"
#include "base/backup.h"

#include <gtest/gtest.h>

#include "temp_dir_fixture.h"

namespace korvo::base {
namespace {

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

}  // namespace
}  // namespace korvo::base
