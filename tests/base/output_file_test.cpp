// Output files: replaced only on commit, permissions kept sane.

#include "base/failure.h"
#include "base/files.h"
#include "base/output_file.h"
#include "base/backup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Pieces of every size in every order arrive whole and in order, whether a
// file is written in one piece (straight to the file) or in many (the small
// ones gathered), closed on the writing thread or at the commit, made
// durable or not, new or replacing.
TEST_F(Util, PiecesOfAnySizeArriveInOrder) {
  const std::string large(5000, 'L');
  const std::vector<std::vector<std::string>> cases = {
      {"one small piece"}, {large}, {"a", "b", "c"}, {"a", large, "b"}, {large, "a", large}, {"", "a"}, {}};
  int n = 0;
  for (const auto& pieces : cases) {
    for (bool durable : {false, true}) {
      for (bool close_first : {false, true}) {
        const std::string name = "f" + std::to_string(n++ % 3) + ".bin";
        OutputFile out = open_plain(name);
        out.durable = durable;
        std::string expected;
        for (const std::string& piece : pieces) {
          write_bytes(out, piece);
          expected += piece;
        }
        if (close_first) close_output(out);
        commit(out);
        EXPECT_EQ(get(name), expected) << pieces.size() << " pieces, durable " << durable;
      }
    }
  }
}

TEST_F(Util, ReadOnlyFileIsMadeWritableNotWorldWritable) {
  put("ro.itm", "abc");
  ::chmod("ro.itm", 0444);
  write_file("ro.itm", "def", true);
  EXPECT_EQ(get("ro.itm"), "def");
  struct stat st;
  ASSERT_EQ(::stat("ro.itm", &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
#ifndef _WIN32
  // (Windows keeps no permissions for others: only the read-only attribute.)
  EXPECT_FALSE(st.st_mode & S_IWOTH);
#endif
}

// A file that did not exist is written under its own name (no temporary
// file, no rename) and is gone again when the write is dropped; one that a
// stale listing took for absent is still replaced through a temporary file.
TEST_F(Util, NewFilesAreWrittenInPlaceAndRemovedWhenDropped) {
  fs::create_directory("out");
  EXPECT_EQ(file_size("out/a.itm"), 0);  // lists out/
  {
    OutputFile out = open_for_writing("out/a.itm", true);
    EXPECT_TRUE(out.in_place);
    write_bytes(out, "partial");
    EXPECT_TRUE(fs::exists("out/a.itm"));
  }
  EXPECT_FALSE(fs::exists("out/a.itm"));
  EXPECT_EQ(file_size("out/a.itm"), 0);
  write_file("out/a.itm", "whole", true);
  EXPECT_EQ(file_size("OUT/A.ITM"), 5);

  // Made behind the cache's back within the same clock tick: exclusive
  // creation finds it, and the old bytes survive a dropped write.
  put("out/b.itm", "theirs");
  {
    OutputFile out = open_replacement("out/b.itm", "out/b.itm", true, true);
    EXPECT_FALSE(out.in_place);
    write_bytes(out, "ours");
  }
  EXPECT_EQ(get("out/b.itm"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 2);
}

// Closed on the thread that wrote it, an output is on disk whole but
// replaces nothing until its commit, and a dropped one leaves what was there.
TEST_F(Util, ClosedOutputsWaitForTheirCommitOrAreDropped) {
  fs::create_directory("out");
  put("out/old.bcs", "old");
  EXPECT_EQ(file_size("out/new.bcs"), 0);  // lists out/
  {
    OutputFile fresh = open_plain("out/new.bcs");
    OutputFile replacement = open_plain("out/old.bcs");
    write_bytes(fresh, "fresh");
    write_bytes(replacement, "replaced");
    close_output(fresh);
    close_output(replacement);
    EXPECT_EQ(get("out/new.bcs"), "fresh");
    EXPECT_EQ(get("out/old.bcs"), "old");
    EXPECT_THROW(write_bytes(fresh, "more"), Failure);
  }
  EXPECT_FALSE(fs::exists("out/new.bcs"));
  EXPECT_EQ(get("out/old.bcs"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 1);

  OutputFile fresh = open_plain("out/new.bcs");
  OutputFile replacement = open_plain("out/old.bcs");
  write_bytes(fresh, "fresh");
  write_bytes(replacement, "replaced");
  close_output(fresh);
  close_output(replacement);
  commit(fresh);
  commit(replacement);
  EXPECT_EQ(get("out/new.bcs"), "fresh");
  EXPECT_EQ(get("out/old.bcs"), "replaced");
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 2);
  EXPECT_THROW(commit(fresh), Failure);
}

}  // namespace
}  // namespace korvo::base
