// Tests of the BIFF reader: plain and compressed archives, extraction,
// corrupt archives, and the temporary files of inflated archives.

#include "resources/biff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/batch.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/platform.h"
#include "base/state.h"
#include "capture.h"
#include "test_support.h"

namespace korvo::resources {
namespace {

namespace fs = std::filesystem;
using test_support::BiffFileSpec;
using test_support::BiffTilesetSpec;
using test_support::make_bifc;
using test_support::make_bifc_chunk;
using test_support::make_biff;
using test_support::TempDir;
using test_support::write_bytes_file;

// Every test gets its own $TMPDIR, so the temporary files of inflated
// archives can be counted.
class Biff : public ::testing::Test {
 protected:
  void SetUp() override {
    base::reset_base_state();
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    test_support::set_environment("TMPDIR", temp_.path.c_str());
  }
  void TearDown() override {
    reset_temp_file_state();
    base::reset_base_state();
    test_support::set_environment("TMPDIR", old_tmpdir_.empty() ? nullptr : old_tmpdir_.c_str());
  }
  // Temporary files of inflated archives currently in $TMPDIR.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp_.path)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("Korvo_", 0) == 0 && name.size() > 11 &&
          name.compare(name.size() - 5, 5, ".BIFF") == 0)
        found.push_back(entry.path().string());
    }
    return found;
  }
  std::string write(const std::string& name, std::string_view bytes) {
    std::string path = dir_.file(name);
    write_bytes_file(path, bytes);
    return path;
  }

  TempDir temp_;  // $TMPDIR
  TempDir dir_;   // the archives
  std::string old_tmpdir_;
};

// The failure text of `operation`, with what it printed on the console.
template <typename F>
std::pair<std::string, std::string> failure_of(F&& operation) {
  return test_support::failure_text_and_output(operation);
}

std::string tiles(char fill, std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < count * size; ++i) out.push_back(static_cast<char>(fill + i % 7));
  return out;
}

std::string sample_biff() {
  return make_biff({{"first file", 1010, 0}, {"", 1005, 1}, {std::string(20000, 'x'), 1011, 2}},
                   {{tiles('a', 3, 16), 3, 16, 1003, 1 << 14}});
}

void expect_sample_contents(const BiffArchive& archive) {
  ASSERT_EQ(archive.files.size(), 3u);
  ASSERT_EQ(archive.tilesets.size(), 1u);
  EXPECT_EQ(archive.files[0].type, 1010);
  EXPECT_EQ(archive.files[0].size, 10u);
  EXPECT_EQ(archive.files[2].locator, 2u);
  EXPECT_EQ(archive.tilesets[0].tile_count, 3u);
  EXPECT_EQ(archive.tilesets[0].tile_size, 16u);
  EXPECT_EQ(archive.tilesets[0].locator, 1u << 14);
  EXPECT_EQ(extract_file(archive, 0), "first file");
  EXPECT_EQ(extract_file(archive, 1), "");
  EXPECT_EQ(extract_file(archive, 2), std::string(20000, 'x'));
  EXPECT_EQ(extract_tileset(archive, 0), tiles('a', 3, 16));
}

TEST_F(Biff, PlainArchiveIsReadInPlace) {
  std::string path = write("data/plain.bif", sample_biff());
  ::testing::internal::CaptureStdout();
  BiffArchive archive = load_biff(path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[" + path + "] " + std::to_string(sample_biff().size()) +
                " bytes, 3 file entries, 1 tileset entries\n");
  EXPECT_EQ(archive.name, path);
  // The name as the program spells it ("/" between its parts).
  std::string spelled = path;
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  EXPECT_EQ(archive.data_path, spelled);
  expect_sample_contents(archive);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(Biff, TableLayoutEdges) {
  // No tilesets; and no files, so the tileset table starts at the table offset.
  BiffArchive files_only = load_biff(write("a.bif", make_biff({{"abc", 1007, 0}})));
  EXPECT_TRUE(files_only.tilesets.empty());
  EXPECT_EQ(extract_file(files_only, 0), "abc");

  BiffArchive tiles_only = load_biff(write("b.bif", make_biff({}, {{tiles('k', 2, 5), 2, 5}})));
  EXPECT_TRUE(tiles_only.files.empty());
  EXPECT_EQ(extract_tileset(tiles_only, 0), tiles('k', 2, 5));

  // A table placed after the data, as some tools write it.
  std::string image = "BIFFV1  ";
  test_support::put_u32(image, 1);
  test_support::put_u32(image, 0);
  test_support::put_u32(image, 24);
  image += "DATA";
  test_support::put_u32(image, 0);
  test_support::put_u32(image, 20);
  test_support::put_u32(image, 4);
  test_support::put_u32(image, 1007);
  EXPECT_EQ(extract_file(load_biff(write("c.bif", image)), 0), "DATA");
}

TEST_F(Biff, CompressedArchiveMatchesThePlainOne) {
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{8192}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    std::string path = write("data/packed.bif", make_bifc(sample_biff(), chunk));
    {
      BiffArchive archive = load_biff(path);
      EXPECT_EQ(archive.name, path);
      EXPECT_EQ(archive.size, sample_biff().size());
      expect_sample_contents(archive);

      auto temps = temp_files();
      ASSERT_EQ(temps.size(), 1u);
      EXPECT_EQ(archive.data_path, temps[0]);
      // Read as the program reads it: on Windows only an opening that lets
      // the file be deleted may share it.
      EXPECT_EQ(base::load_file(temps[0]), sample_biff());
      remove_temporary_files();
    }
    // Once the archive is closed (on Windows the file goes with its handle).
    EXPECT_TRUE(temp_files().empty());
  }
}

// An archive of many chunks is inflated across threads: the same bytes as
// on one thread, and for bad chunks the same report, that of the first one
// (chunks 30 and 300 of 430 declare one byte too many: other runs of chunks
// fail too, but only the first failure is told, as one thread tells it).
TEST_F(Biff, ArchivesInflatedAcrossThreadsGiveTheBytesAndReportOfOneThread) {
  const std::string image = sample_biff();
  std::string bad = "BIFCV1.0";
  test_support::put_u32(bad, static_cast<std::uint32_t>(image.size()));
  std::size_t chunks = 0, first_bad = 0;
  for (std::size_t at = 0; at < image.size(); at += 50, ++chunks) {
    const std::string piece = image.substr(at, 50);
    if (chunks == 30) first_bad = bad.size() + 8;  // where its stream starts
    bad += chunks == 30 || chunks == 300 ? make_bifc_chunk(piece, static_cast<std::uint32_t>(piece.size() + 1))
                                        : make_bifc_chunk(piece);
  }
  ASSERT_GT(chunks, 400u);
  const std::string good_path = write("data/good.bif", make_bifc(image, 50));
  const std::string bad_path = write("data/bad.bif", bad);
  std::pair<std::string, std::string> one;
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    base::batch_settings().threads = threads;
    {
      BiffArchive archive = load_biff(good_path);
      expect_sample_contents(archive);
    }
    remove_temporary_files();
    auto failed = failure_of([&] { load_biff(bad_path); });
    failed.second = std::regex_replace(failed.second, std::regex("Korvo_[0-9]+_[A-Za-z0-9]+"), "TEMP");
    if (threads == 1) one = failed;
    else EXPECT_EQ(failed, one);
    EXPECT_TRUE(temp_files().empty());
  }
  base::reset_batch_settings();
  EXPECT_EQ(one.first, "BIFC decompression error");
  EXPECT_NE(one.second.find("chunk at offset " + std::to_string(first_bad) + " "), std::string::npos)
      << one.second;
}

// A killed run cannot remove its inflated archive; the next run that inflates
// one removes those whose process is gone, and nothing else.
TEST_F(Biff, InflatedArchivesOfRunsThatAreGoneAreRemovedByTheNextRun) {
  const std::string own = inflated_archive_prefix(base::process_id()) + "aaaaaa.BIFF";
#ifdef _WIN32
  // (No process id is sure to be alive there but the test's own.)
  const std::string alive = own;
#else
  const std::string alive = inflated_archive_prefix(1) + "bbbbbb.BIFF";  // the first process is always there
#endif
  const std::string gone = inflated_archive_prefix(999999) + "cccccc.BIFF";
  const std::string kept[] = {own, alive, "Korvo_123456.BIFF", "Korvo_999999_.BIFF", "other_999999_x.BIFF"};
  for (const std::string& name : kept) write_bytes_file(temp_.file(name), "x");
  write_bytes_file(temp_.file(gone), "x");
  fs::create_directory(temp_.file(inflated_archive_prefix(999999) + "dddddd.BIFF"));

  ::testing::internal::CaptureStdout();
  BiffArchive archive = load_biff(write("data/packed.bif", make_bifc(sample_biff(), 4096)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[" + temp_.file(gone) + "] removed: left by an interrupted run\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(temp_.file(gone)));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(temp_.file(name))) << name;
  EXPECT_TRUE(fs::is_directory(temp_.file(inflated_archive_prefix(999999) + "dddddd.BIFF")));
  // The run's own inflated archive carries its process id.
  long pid = 0;
  EXPECT_TRUE(is_inflated_archive_name(fs::path(archive.data_path).filename().string(), pid));
  EXPECT_EQ(pid, base::process_id());
}

// "BIF V1.0": one stream after a file name, inflated through the same
// temporary file as the chunked form; a wrong length or a name or stream cut
// short fails and leaves no temporary file.
TEST_F(Biff, SingleStreamArchiveMatchesThePlainOneAndFailsCleanly) {
  std::string path = write("data/single.bif", test_support::make_bif_v1(sample_biff()));
  {
    BiffArchive archive = load_biff(path);
    EXPECT_EQ(archive.size, sample_biff().size());
    expect_sample_contents(archive);
    ASSERT_EQ(temp_files().size(), 1u);
    remove_temporary_files();
  }

  const std::string good = test_support::make_bif_v1(sample_biff(), "AREA.BIF");
  const struct {
    const char* what;
    std::string image;
    std::string expected;
  } cases[] = {
      {"wrong length", test_support::make_bif_v1(sample_biff(), "X.BIF", 10), "BIFC decompression error"},
      {"no name length", "BIF V1.0\x05", "BIF [" + dir_.file("bad.bif") + "]: the header is cut short (9 of 12 bytes)"},
      {"name past the end", "BIF V1.0" + std::string("\x40\0\0\0", 4) + "AREA",
       "BIF [" + dir_.file("bad.bif") + "]: the file name of 64 bytes runs past the end of the file"},
      {"stream cut short", good.substr(0, good.size() - 10), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = write("bad.bif", c.image);
    auto [text, printed] = failure_of([&] { load_biff(bad); });
    if (!c.expected.empty()) {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_NE(printed.find("ERROR: BIFF [" + bad + "] cannot be loaded: "), std::string::npos);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(temp_file_state().paths.empty());
  }
}

TEST_F(Biff, CompressedArchiveMessagesNameTheArchive) {
  std::string path = write("packed.bif", make_bifc(sample_biff(), 4096));
  std::string log = dir_.file("run.log");
  base::open_log(log);
  BiffArchive archive = load_biff(path);
  std::string temp = archive.data_path;
  remove_temporary_files();
  base::close_logs();
  std::string text = test_support::read_bytes_file(log);
  const std::string expected[] = {
      "[" + temp + "] creating temp file\n",
      "[" + path + "] Decompressing compressed BIFF\n",
      "[" + path + "] Decompression BIFC complete\n",
      "[" + path + "] " + std::to_string(sample_biff().size()) +
          " bytes, 3 file entries, 1 tileset entries\n",
      "[" + temp + "] removing temp file\n",
  };
  std::size_t at = 0;
  for (const std::string& line : expected) {
    std::size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "in:\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

TEST_F(Biff, ChunkOfTheWrongSizeFailsAndLeavesNoTemporaryFile) {
  const std::string data(5000, 'q');
  const struct {
    const char* what;
    std::uint32_t declared;
  } cases[] = {{"declared larger", 5001}, {"declared smaller", 4999}, {"declared empty", 0}};
  // The same whether the archive is inflated whole or read on demand: the
  // header read at load inflates the bad chunk either way.
  for (const bool on_demand : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (on_demand ? ", on demand" : ""));
    std::string chunk = make_bifc_chunk(data, c.declared);
    std::string image = "BIFCV1.0" + std::string(4, '\0') + make_bifc_chunk("BIFFV1  ") + chunk;
    std::string path = write("bad.bif", image);
    auto [text, printed] = failure_of([&] { load_biff(path, on_demand); });
    EXPECT_EQ(text, "BIFC decompression error");
    const std::uint32_t compressed = test_support::get_u32(chunk, 4);
    const std::size_t offset = 12 + make_bifc_chunk("BIFFV1  ").size() + 8;
    EXPECT_NE(printed.find(base::format(
                  "ERROR: [%s] chunk at offset %zu was supposed to have %u bytes of compressed "
                  "data that expanded to %u, but in reality they expanded to 5000",
                  path.c_str(), offset, compressed, c.declared)),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("ERROR: BIFF [" + path +
                           "] cannot be loaded: BIFC decompression error\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(temp_file_state().paths.empty());
  }
}

TEST_F(Biff, CorruptCompressedArchivesFailCleanly) {
  std::string good_chunk = make_bifc_chunk(sample_biff());
  std::string flipped = good_chunk;
  flipped[8 + 10] = static_cast<char>(flipped[8 + 10] ^ 0x55);
  std::string short_stream = good_chunk;
  test_support::patch_u32(short_stream, 4, test_support::get_u32(good_chunk, 4) - 6);
  short_stream.resize(short_stream.size() - 6);
  std::string past_end = good_chunk;
  test_support::patch_u32(past_end, 4, 0x7FFFFFFF);
  const std::string head = "BIFCV1.0" + std::string(4, '\0');
  const struct {
    const char* what;
    std::string image;
    std::string expected;
  } cases[] = {
      {"corrupt stream", head + flipped, "uncompress"},
      {"stream cut short", head + short_stream, "uncompress"},
      {"garbage stream", head + std::string("\x10\0\0\0\x04\0\0\0abcd", 12), "uncompress"},
      {"empty stream", head + std::string("\x10\0\0\0\0\0\0\0", 8), "uncompress"},
      {"chunk past the end", head + past_end,
       "BIFC [%s]: the chunk at offset 20 claims 2147483647 bytes of compressed data, but only "},
      {"chunk header cut short", head + good_chunk + "\x01\x02\x03",
       "BIFC [%s]: the chunk header at offset %zu is cut short (3 of 8 bytes)"},
      {"nothing inflated", head, "read 0 of 20 bytes from [%s]"},
      {"inflated header too short", head + make_bifc_chunk("BIFFV1  \x01"),
       "read 9 of 20 bytes from [%s]"},
  };
  for (const bool on_demand : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (on_demand ? ", on demand" : ""));
    std::string path = write("corrupt.bif", c.image);
    auto [text, printed] = failure_of([&] { load_biff(path, on_demand); });
    const std::size_t cut = (head + good_chunk).size();
    std::string want = c.expected;
    std::size_t s = want.find("%s");
    if (s != std::string::npos) want.replace(s, 2, path);
    std::size_t z = want.find("%zu");
    if (z != std::string::npos) want.replace(z, 3, std::to_string(cut));
    EXPECT_EQ(text.substr(0, want.size()), want);
    EXPECT_NE(printed.find("ERROR: BIFF [" + path + "] cannot be loaded: " + text + "\n"),
              std::string::npos);
    EXPECT_TRUE(temp_files().empty());
  }
}

// Read on demand, a compressed archive gives every entry as inflating it
// whole does, whatever chunks its entries straddle, and needs no temporary
// file; a bad chunk fails only the entries that lie in it.
TEST_F(Biff, CompressedArchiveReadOnDemandGivesTheSameEntries) {
  for (const std::size_t chunk_size : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk_size);
    std::string path = write("packed.bif", make_bifc(sample_biff(), chunk_size));
    BiffArchive archive = load_biff(path, true);
    EXPECT_EQ(archive.size, sample_biff().size());
    expect_sample_contents(archive);
    EXPECT_TRUE(temp_files().empty());
  }
  // Chunks of 1000 bytes: the header, the tables and the first entry lie in
  // the first chunk, the 20,000 'x' of the third entry run on to the 21st.
  std::string image = make_bifc(sample_biff(), 1000);
  std::size_t at = 12;
  for (int chunk = 0; chunk < 5; ++chunk) at += 8 + test_support::get_u32(image, at + 4);
  image[at + 8 + 4] = static_cast<char>(image[at + 8 + 4] ^ 0x5A);  // inside the sixth chunk's stream
  const std::string path = write("damaged.bif", image);
  BiffArchive archive = load_biff(path, true);
  EXPECT_EQ(extract_file(archive, 0), "first file");
  auto [text, printed] = failure_of([&] { extract_file(archive, 2); });
  EXPECT_TRUE(text == "uncompress" || text == "BIFC decompression error") << text;
  EXPECT_NE(printed.find("ERROR: BIFF [" + path + "]: unable to extract file 2\n"), std::string::npos) << printed;
  auto [whole, whole_printed] = failure_of([&] { load_biff(path); });
  EXPECT_EQ(whole, text);
}

TEST_F(Biff, WrongSignatures) {
  const struct {
    const char* what;
    std::string image;
    std::string expected;
  } cases[] = {
      {"empty file", "", "not a valid BIFF file (wrong sig)"},
      {"seven bytes", "BIFFV1 ", "not a valid BIFF file (wrong sig)"},
      {"other format", std::string("KEY V1  ") + std::string(16, '\0'),
       "BIFF file signature unsupported: KEY V1  "},
      {"other version", "BIFFV2  1234567890", "BIFF file signature unsupported: BIFFV2  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("x.bif", c.image);
    auto [text, printed] = failure_of([&] { load_biff(path); });
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(printed, "ERROR: BIFF [" + path + "] cannot be loaded: " + c.expected + "\n");
  }
  auto [text, printed] = failure_of([&] { load_biff(dir_.file("missing.bif")); });
  EXPECT_NE(text.find("missing.bif"), std::string::npos);
  EXPECT_EQ(printed.rfind("ERROR: BIFF [" + dir_.file("missing.bif") + "] cannot be loaded: ", 0),
            0u);
}

TEST_F(Biff, TablesPastTheEndOfTheFileAreRefusedBeforeReading) {
  const std::string good = sample_biff();
  std::string many_files = good, many_tilesets = good, far_table = good;
  test_support::patch_u32(many_files, 8, 0xFFFFFFFF);
  test_support::patch_u32(many_tilesets, 12, 0x10000000);
  test_support::patch_u32(far_table, 16, 0xFFFFFFF0);
  const struct {
    const char* what;
    std::string image;
    std::string expected;
  } cases[] = {
      {"header cut short", good.substr(0, 19), "read 19 of 20 bytes from [%s]"},
      {"file count", many_files, "read " + std::to_string(good.size() - 20) + " of " +
                       std::to_string(16ull * 0xFFFFFFFF + 20)},
      {"tileset count", many_tilesets, "read " + std::to_string(good.size() - 20) + " of 5368709168"},
      {"table offset", far_table, "read 0 of 68 bytes from [%s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("big.bif", c.image);
    std::string want = c.expected;
    if (auto s = want.find("%s"); s != std::string::npos) want.replace(s, 2, path);
    auto [text, printed] = failure_of([&] { load_biff(path); });
    EXPECT_EQ(text.substr(0, want.size()), want);
  }
}

TEST_F(Biff, ExtractionOutsideTheArchiveFails) {
  std::string image = make_biff({{"abcd", 1007, 0}, {"efgh", 1007, 1}}, {{"0123456789", 2, 5}});
  std::string past = image;
  test_support::patch_u32(past, 20 + 16 + 8, 1000);      // file 1 size
  test_support::patch_u32(past, 20 + 32 + 12, 0x40000000);  // tile size
  std::string path = write("e.bif", past);
  BiffArchive archive = load_biff(path);
  const struct {
    const char* what;
    bool tileset;
    int index;
    std::string expected;
  } cases[] = {
      {"negative file index", false, -1, "file index -1 is outside the 2 file entries of [%s]"},
      {"file index past the table", false, 2, "file index 2 is outside the 2 file entries of [%s]"},
      {"tileset index past the table", true, 1,
       "tileset index 1 is outside the 1 tileset entries of [%s]"},
      {"file data past the end", false, 1, "read 14 of 1000 bytes from [%s]"},
      {"tileset data past the end", true, 0, "read 10 of 2147483648 bytes from [%s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.expected;
    want.replace(want.find("%s"), 2, path);
    auto [text, printed] = failure_of([&] {
      if (c.tileset) extract_tileset(archive, c.index);
      else extract_file(archive, c.index);
    });
    EXPECT_EQ(text, want);
    EXPECT_EQ(printed, base::format("ERROR: BIFF [%s]: unable to extract %s %d\n", path.c_str(),
                                    c.tileset ? "tileset" : "file", c.index));
  }
  EXPECT_EQ(extract_file(archive, 0), "abcd");
}

TEST_F(Biff, ArchiveNameFromTheKeyFindsTheFileWhateverItsCase) {
  write("data/area000a.bif", make_biff({{"area", 1010, 0}}));
  BiffArchive archive = load_biff(dir_.path + "/data\\AREA000A.bif");
  EXPECT_EQ(archive.name, dir_.path + "/data\\AREA000A.bif");
  EXPECT_EQ(extract_file(archive, 0), "area");
}

TEST_F(Biff, TemporaryFilesAreRemovedAtExit) {
  std::string path = write("packed.bif", make_bifc(sample_biff(), 512));
  // The child process inflates the archive and exits without calling
  // remove_temporary_files: the exit handler removes the file.
  EXPECT_EXIT(
      {
        BiffArchive archive = load_biff(path);
        std::exit(fs::exists(archive.data_path) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(temp_files().empty());

#ifdef _WIN32
  // A run that ends without any of its own clean-up (as when it is killed)
  // leaves none either: the system removes the file with its last handle.
  EXPECT_EXIT(
      {
        BiffArchive archive = load_biff(path);
        std::_Exit(fs::exists(archive.data_path) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(temp_files().empty());
#else
  // An interrupted run removes them too, and still dies of its signal.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          BiffArchive archive = load_biff(path);
          if (!fs::exists(archive.data_path)) std::exit(3);
          std::raise(signal_number);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_TRUE(temp_files().empty());
  }
#endif
}

TEST_F(Biff, InflatingAnImageInMemoryGivesTheSameBytes) {
  std::string biff = sample_biff();
  std::string out;
  inflate_bifc("mem", make_bifc(biff, 777), [&](std::string_view piece) { out += piece; });
  EXPECT_EQ(out, biff);
}

}  // namespace
}  // namespace korvo::resources
