// Names, whole-file loading and finding files whatever their case.

#include "base/backup.h"
#include "base/batch.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "temp_dir_fixture.h"

namespace korvo::base {
namespace {

// The names in a directory as they are on disk.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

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
  EXPECT_EQ(names_in("."), (std::set<std::string>{"Data", "override"}));
  EXPECT_EQ(names_in("override"), std::set<std::string>{"sw1h01.itm"});
}

TEST_F(Util, OutputDirectoriesAreMadeWhereMissing) {
  for (auto [name, folder] : {std::pair{"x.d", ""}, {"out/x.d", "out"}, {"a\\b/x.d", "a\\b"}, {"/x.d", "/"}})
    EXPECT_EQ(output_directory_of(name), folder) << name;
  put("Out/old.txt", "x");
  put("file", "x");
  open_log("made.log");
  // An existing folder in another case is used; the missing parts are made.
  EXPECT_TRUE(make_output_directory("out/new\\deeper"));
  EXPECT_TRUE(fs::is_directory("Out/new/deeper"));
  EXPECT_EQ(names_in("."), (std::set<std::string>{"Out", "file", "made.log"}));
  EXPECT_EQ(names_in("Out"), (std::set<std::string>{"new", "old.txt"}));
  EXPECT_TRUE(make_output_directory("Out"));
  EXPECT_TRUE(make_output_directory(""));
  EXPECT_FALSE(make_output_directory("file/sub"));  // a file is in the way
  close_logs();
  const std::string log = get("made.log");
  const std::string line = "[out/new\\deeper] created as output directory\n";
  EXPECT_EQ(log.substr(log.size() - line.size()), line);  // once, for the folder asked for
  EXPECT_EQ(log.find("created"), log.rfind("created"));
}

TEST_F(Util, ResolveCaseKnowsFilesThisRunCreated) {
  fs::create_directory("out");
  EXPECT_EQ(resolve_case("OUT/first.itm"), "out/first.itm");  // lists out/ once
  const std::string absolute = fs::current_path().generic_string();
  EXPECT_EQ(resolve_case(absolute + "/OUT/first.itm"), absolute + "/out/first.itm");
  std::size_t scans = directory_scans();
  for (int i = 0; i < 50; ++i) write_file(format("out/File%02d.Itm", i), "x", true);
  EXPECT_EQ(directory_scans(), scans);  // our own writes keep the listing current
  EXPECT_EQ(resolve_case("OUT/FILE07.ITM"), "out/File07.Itm");
  EXPECT_EQ(resolve_case("out/file49.itm"), "out/File49.Itm");
  // Every spelling of the directory reaches the same listing.
  for (const std::string& spelling : {std::string("./out/"), absolute + "/out/", std::string("out//./")}) {
    write_file(spelling + "Via.Itm", spelling, true);
    EXPECT_EQ(resolve_case("out/VIA.ITM"), "out/Via.Itm");
    EXPECT_EQ(resolve_case("./out/via.itm"), "./out/Via.Itm");
    EXPECT_EQ(file_size(absolute + "/out/via.ITM"), static_cast<std::int64_t>(spelling.size()));
  }
  // (Where case is ignored, an absolute spelling also reads the listings of
  // the directories on its way, such as the shared temporary directory,
  // which other programs change at any time.)
  if (!kFileNamesIgnoreCase) {
    EXPECT_EQ(directory_scans(), scans);
  }
  ASSERT_TRUE(make_directory("out/Sub"));
  write_file("OUT/SUB/a.txt", "a", true);
  EXPECT_EQ(get("out/Sub/a.txt"), "a");
}

// Files written and looked up on many threads at once keep the listing
// current: none of the changes makes a lookup read the directory again.
// A removed name leaves the other spellings of it findable.
TEST_F(Util, ListingsStayCurrentUnderWritesOnManyThreads) {
  fs::create_directory("many");
#ifdef _WIN32
  // (One name is one file there, whatever its case.)
  const std::vector<std::string> spellings = {"many/Same.itm"};
#else
  // Two spellings of one name, made by another program.
  const std::vector<std::string> spellings = {"many/Same.itm", "many/same.ITM"};
#endif
  for (const std::string& name : spellings) std::ofstream(name) << name;
  EXPECT_EQ(resolve_case("MANY/first.itm"), "many/first.itm");
  const std::size_t scans = directory_scans();
  batch_settings().threads = 8;
  run_batch(400, [](std::size_t i) {
    write_file(format("many/File%03zu.Itm", i), "x", true);
    EXPECT_EQ(resolve_case(format("MANY/FILE%03zu.ITM", i)), format("many/File%03zu.Itm", i));
    resolve_case(format("many/file%03zu.itm", 399 - i));
  });
  reset_batch_settings();
  EXPECT_EQ(directory_scans(), scans);
  for (std::size_t k = 0; k < spellings.size(); ++k) {
    const std::string& name = spellings[k];
    ASSERT_TRUE(remove_noted(name));
    // The other spelling while there is one, then the name as asked for.
    const std::string other = k + 1 < spellings.size() ? spellings[k + 1] : "many/SAME.itm";
    EXPECT_EQ(resolve_case("many/SAME.itm"), other) << name;
  }
  EXPECT_EQ(directory_scans(), scans);
}

// While the listings are trusted, lookups in a listed directory check its
// status no more; a change made by another program meanwhile is seen once
// the scope ends, this program's own at once.
TEST_F(Util, TrustedListingsAreNotCheckedAgain) {
  fs::create_directory("game");
  EXPECT_EQ(resolve_case("GAME/a.itm"), "game/a.itm");
  {
    TrustedListings trusted;
    const std::size_t checks = directory_checks();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(resolve_case(format("game/X%d.ITM", i)), format("game/X%d.ITM", i));
    write_file("game/Own.itm", "x", true);
    EXPECT_EQ(resolve_case("game/OWN.ITM"), "game/Own.itm");
    std::ofstream("game/Outside.itm") << "x";
    EXPECT_EQ(resolve_case("game/OUTSIDE.ITM"), "game/OUTSIDE.ITM");
    EXPECT_EQ(directory_checks(), checks);
  }
  EXPECT_EQ(resolve_case("game/OUTSIDE.ITM"), "game/Outside.itm");
}

// A directory spelled in another case than on disk is walked to once while
// the listings are trusted: the next files there are found through its
// listing, with no status check, as the walk would name them.
TEST_F(Util, TrustedWalkToADirectoryIsMadeOnce) {
  fs::create_directories("deep/dlg");
  std::ofstream("deep/dlg/a.dlg") << "x";
  std::ofstream("deep/dlg/B.DLG") << "x";
  {
    TrustedListings trusted;
    EXPECT_EQ(resolve_case("DEEP/DLG/A.DLG"), "deep/dlg/a.dlg");
    const std::size_t checks = directory_checks();
    EXPECT_EQ(resolve_case("DEEP/DLG/A.DLG"), "deep/dlg/a.dlg");
    EXPECT_EQ(resolve_case("DEEP/DLG/b.dlg"), "deep/dlg/B.DLG");
    EXPECT_EQ(resolve_case("DEEP/DLG/MISSING.DLG"), "deep/dlg/MISSING.DLG");
    // (Where case is ignored, the walk does not tell a missing file from
    // one it has not looked for, and the caller's status check decides.)
    if (!kFileNamesIgnoreCase) {
      EXPECT_EQ(resolve_existing("DEEP/DLG/MISSING.DLG"), std::nullopt);
    }
    EXPECT_EQ(directory_checks(), checks);
  }
  // Trust over, a renamed directory is seen at once.
  fs::rename("deep/dlg", "deep/Other");
  EXPECT_EQ(resolve_case("DEEP/DLG/A.DLG"), "deep/DLG/A.DLG");
}

// Another program adds a file to a listed directory and this program then
// writes into it: the listing must not take the directory's new time as if
// only our write had changed it, or the other program's file stays unseen.
// The same when the write is made while the listings are trusted.
TEST_F(Util, AnotherProgramsFileIsSeenAfterOurWrite) {
  fs::create_directory("shared");
  EXPECT_EQ(resolve_case("SHARED/a.itm"), "shared/a.itm");  // listed
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "checked");
    const std::string theirs = trusted ? "shared/Later.itm" : "shared/Theirs.itm";
    {
      std::optional<TrustedListings> trust;
      if (trusted) trust.emplace();
      std::ofstream(theirs) << "x";
      // (The other program's change gets a time of its own: file systems
      // with coarse times could give it the listing's. The standard library
      // cannot set a directory's time on Windows, whose times are fine.)
#ifndef _WIN32
      fs::last_write_time("shared", fs::last_write_time("shared") - std::chrono::hours(1));
#endif
      write_file(trusted ? "shared/Ours2.itm" : "shared/Ours.itm", "y", true);
    }
    EXPECT_EQ(resolve_case(to_upper(theirs)), theirs);
    EXPECT_EQ(file_size("shared/" + to_upper(last_component(theirs))), 1);
  }
  // With nobody else changing it, our writes keep the listing.
  const std::size_t scans = directory_scans();
  for (int i = 0; i < 20; ++i) write_file(format("shared/N%d.itm", i), "z", true);
  EXPECT_TRUE(remove_noted("shared/N3.itm"));
  EXPECT_EQ(resolve_case("SHARED/N7.ITM"), "shared/N7.itm");
  EXPECT_EQ(resolve_case("SHARED/N3.ITM"), "shared/N3.ITM");
  EXPECT_EQ(directory_scans(), scans);
}

}  // namespace
}  // namespace korvo::base
