// Tests of the KEY index: parsing, corrupt images, the type table, lookups
// and the three listings.

#include "resources/key.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/failure.h"
#include "base/state.h"
#include "test_support.h"

namespace korvo::resources {
namespace {

using test_support::KeyBiffSpec;
using test_support::KeyResourceSpec;
using test_support::make_key;
using test_support::make_locator;

class Key : public ::testing::Test {
 protected:
  void SetUp() override { base::reset_base_state(); }
  void TearDown() override { base::reset_base_state(); }
};

// Runs `write` on a temporary stream and returns what it wrote.
template <typename F>
std::string capture(F&& write) {
  std::FILE* out = test_support::temporary_stream();
  write(out);
  std::string text;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

std::string failure_of(std::string_view image) {
  try {
    load_key("chitin.key", image);
  } catch (const base::Failure& failure) {
    return failure.text;
  }
  return "(no failure)";
}

std::string sample_key() {
  return make_key({{"data\\AREA000A.bif", 1234, 1}, {"data\\Items.bif", 99, 5}},
                  {{"AR0100", 1010, make_locator(0, 3)},
                   {"SW1H01", 1005, make_locator(1, 0)},
                   {"AR0100", 1003, make_locator(0, 0, 1)},
                   {"AR0100", 1010, make_locator(1, 7)},
                   {"lower", 1005, make_locator(1, 1)},
                   {"ODD", 1234, make_locator(1, 2)}});
}

TEST_F(Key, LoadReadsBothTablesInFileOrderAndReportsTheCounts) {
  ::testing::internal::CaptureStdout();
  KeyIndex key = load_key("chitin.key", sample_key());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[chitin.key] 2 BIFFs, 6 resources\n");

  ASSERT_EQ(key.biffs.size(), 2u);
  EXPECT_EQ(key.biffs[0].file_name, "data\\AREA000A.bif");
  EXPECT_EQ(key.biffs[0].length, 1234);
  EXPECT_EQ(key.biffs[1].file_name, "data\\Items.bif");
  EXPECT_EQ(key.biffs[1].locations, 5);
  ASSERT_EQ(key.resources.size(), 6u);
  EXPECT_EQ(key.resources[1].name, "SW1H01");
  EXPECT_EQ(key.resources[1].type, 1005);
  EXPECT_EQ(key.resources[1].biff_index, 1);
  EXPECT_EQ(key.resources[2].tileset_index, 1);
}

TEST_F(Key, LocatorSplitsIntoBiffTilesetAndFileIndex) {
  const struct {
    std::uint32_t locator;
    int biff, tileset, file;
  } cases[] = {
      {0x00C04005, 12, 1, 5},
      {0x00000000, 0, 0, 0},
      {0xFFFFFFFF, 4095, 63, 16383},
      {0x00103FFF, 1, 0, 16383},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    KeyIndex key = load_key("k", make_key({}, {{"X", 1005, c.locator}}));
    EXPECT_EQ(key.resources[0].biff_index, c.biff);
    EXPECT_EQ(key.resources[0].tileset_index, c.tileset);
    EXPECT_EQ(key.resources[0].file_index, c.file);
  }
}

TEST_F(Key, ArchiveNamesAreCutAtTheirFirstZeroByte) {
  std::string image = make_key({{"data\\A.bif", 0, 1}}, {{"X", 1005, 0}});
  // Claim a longer name, running into the resource table: the zero
  // terminator still ends it.
  test_support::patch_u16(image, 24 + 8, 16);
  EXPECT_EQ(load_key("k", image).biffs[0].file_name, "data\\A.bif");
}

TEST_F(Key, WrongSignatureIsRejected) {
  for (std::string image : {std::string(), std::string("KEY V1 "), std::string("KEY V2  ") +
                                                                        std::string(16, '\0'),
                            std::string("BIFFV1  ") + std::string(16, '\0')}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(failure_of(image), "not a valid KEY file (wrong sig)");
  }
}

TEST_F(Key, CorruptTablesFailWithAMessageNamingTheFile) {
  const std::string good = sample_key();
  struct Case {
    const char* what;
    std::string image;
    const char* expected;
  };
  std::string huge_biffs = good, huge_resources = good, far_name = good, far_table = good;
  test_support::patch_u32(huge_biffs, 8, 0xFFFFFFFF);
  test_support::patch_u32(huge_resources, 12, 0x40000000);
  test_support::patch_u32(far_name, 24 + 4, 0xFFFFFFF0);
  test_support::patch_u32(far_table, 20, static_cast<std::uint32_t>(good.size() - 13));
  const Case cases[] = {
      {"header cut short", good.substr(0, 20),
       "KEY [chitin.key] is cut short: 20 bytes, the header needs 24"},
      {"BIFF count past the end", huge_biffs,
       "KEY [chitin.key]: the BIFF table (4294967295 entries at offset 24) runs past the end of "
       "the file"},
      {"resource count past the end", huge_resources,
       "KEY [chitin.key]: the resource table (1073741824 entries"},
      {"resource table cut short", good.substr(0, good.size() - 1),
       "KEY [chitin.key]: the resource table (6 entries"},
      {"resource table offset near the end", far_table, "KEY [chitin.key]: the resource table"},
      {"archive name outside the file", far_name,
       "KEY [chitin.key]: the file name of BIFF entry 0 (18 bytes at offset 4294967280) lies "
       "outside the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(c.image).rfind(c.expected, 0), 0u) << failure_of(c.image);
  }
}

TEST_F(Key, EmptyKeyListsNothingAndFindsNothing) {
  for (const KeyIndex& key : {KeyIndex{}, load_key("k", make_key({}, {}))}) {
    EXPECT_FALSE(find_resource_entry(key, "AR0100", "ARE"));
    EXPECT_FALSE(locate_resource(key, "AR0100", "ARE"));
    EXPECT_TRUE(all_resource_names(key).empty());
    EXPECT_EQ(capture([&](std::FILE* f) {
                list_biffs(key, f);
                list_resources(key, f);
                list_biff_contents(key, f, {"DATA\\AREA000A.BIF"});
              }),
              "");
  }
}

TEST_F(Key, TypeTableMapsBothWays) {
  const struct {
    const char* extension;
    std::uint16_t code;
  } cases[] = {{"BMP", 1},     {"WAV", 4},     {"BAM", 1000}, {"TIS", 1003}, {"ARE", 1010},
               {"2DA", 1012},  {"BS", 1017},   {"BIO", 1022}, {"BAH", 1100}, {"INI", 2050},
               {"SRC", 2051}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(type_of_extension(c.extension), c.code);
    EXPECT_EQ(type_of_extension(base::to_lower(c.extension)), c.code);
    EXPECT_EQ(extension_of_type(c.code), c.extension);
  }
  EXPECT_EQ(extension_of_type(1234), "0x4D2");
  EXPECT_EQ(extension_of_type(0), "0x0");
  EXPECT_EQ(extension_of_type(0xFFFF), "0xFFFF");
}

TEST_F(Key, UnknownExtensionIsReportedAndNotFound) {
  ::testing::internal::CaptureStdout();
  try {
    type_of_extension("xyz");
    ADD_FAILURE() << "no failure";
  } catch (const base::Failure& failure) {
    EXPECT_EQ(failure.text, "not found");
  }
  EXPECT_FALSE(find_type_of_extension("0x4D2"));
  KeyIndex key = load_key("k", sample_key());
  EXPECT_FALSE(find_resource_entry(key, "ODD", "0x4D2"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: unknown resource extension [XYZ]\n"
            "[k] 2 BIFFs, 6 resources\n"
            "ERROR: unknown resource extension [0X4D2]\n");
}

TEST_F(Key, LookupIgnoresTheCaseOfTheQueryAndFindsTheFirstEntry) {
  KeyIndex key = load_key("k", sample_key());
  auto area = find_resource_entry(key, "ar0100", "are");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->type, 1010);
  EXPECT_EQ(area->biff_index, 0);  // not the later AR0100.ARE in archive 1
  EXPECT_EQ(area->file_index, 3);

  auto tileset = find_resource_entry(key, "AR0100", "TIS");
  ASSERT_TRUE(tileset);
  EXPECT_EQ(tileset->tileset_index, 1);

  // Stored names are compared byte for byte with the upper-cased query.
  EXPECT_FALSE(find_resource_entry(key, "lower", "ITM"));
  EXPECT_FALSE(find_resource_entry(key, "AR0100", "BCS"));
  EXPECT_FALSE(find_resource_entry(key, "AR0100X", "ARE"));
}

TEST_F(Key, LookupUpperCasesLatin1Letters) {
  KeyIndex key = load_key("k", make_key({{"a.bif", 0, 1}}, {{"\xC9T\xC9", 1011, 0}}));
  EXPECT_TRUE(find_resource_entry(key, "\xE9t\xE9", "dlg"));
}

TEST_F(Key, IndexBuiltByHandKeepsTheFirstDuplicate) {
  KeyIndex key = make_key_index({{0, "a.bif", 1}, {0, "b.bif", 1}},
                                {{"DUP", 1007, 1, 0, 0}, {"DUP", 1007, 2, 0, 1}});
  auto location = locate_resource(key, "dup", "bcs");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->archive, "a.bif");
  EXPECT_EQ(location->file_index, 1);
}

TEST_F(Key, LargeIndexFindsEveryEntryAndKeepsTheFirstOfEachPair) {
  // Names that differ only in their last bytes, two types each, then every
  // tenth pair again: the probing must keep the earlier entry and find all.
  std::vector<KeyResourceEntry> entries;
  for (int i = 0; i < 10000; ++i)
    for (std::uint16_t type : {std::uint16_t{1010}, std::uint16_t{1007}})
      entries.push_back({base::format("AR%04d", i), type, i, 0, 0});
  const std::size_t first_count = entries.size();
  for (std::size_t i = 0; i < first_count; i += 10) {
    KeyResourceEntry again = entries[i];
    again.file_index = -1;
    entries.push_back(again);
  }
  KeyIndex key = make_key_index({{0, "a.bif", 1}}, entries);
  for (std::size_t i = 0; i < first_count; ++i) {
    auto found = find_entry_index(key, entries[i].name, entries[i].type);
    ASSERT_TRUE(found) << entries[i].name;
    ASSERT_EQ(*found, i) << entries[i].name;
  }
  EXPECT_FALSE(find_entry_index(key, "AR10000", 1010));
  EXPECT_FALSE(find_entry_index(key, "AR0001", 1011));
  EXPECT_FALSE(find_entry_index(key, "AR0001AR0001", 1010));
  EXPECT_FALSE(find_entry_index(KeyIndex{}, "AR0001", 1010));
}

TEST_F(Key, LocateTurnsTheArchiveNameIntoAPath) {
  KeyIndex key = load_key(
      "k", make_key({{"data\\AREA000A.bif", 0, 1}, {"cd2:\\data\\x.bif", 0, 1}},
                    {{"AR0100", 1010, make_locator(0, 3)}, {"AR0100", 1003, make_locator(1, 0, 2)}}));
  auto area = locate_resource(key, "AR0100", "ARE");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->archive, "data/AREA000A.bif");
  EXPECT_EQ(area->file_index, 3);
  EXPECT_EQ(area->tileset_index, 0);
  auto tileset = locate_resource(key, "AR0100", "TIS");
  ASSERT_TRUE(tileset);
  EXPECT_EQ(tileset->archive, "cd2//data/x.bif");
  EXPECT_EQ(tileset->tileset_index, 2);
}

TEST_F(Key, ResourceInAMissingArchiveFailsItsLookupOnly) {
  KeyIndex key = load_key("k", make_key({{"a.bif", 0, 1}}, {{"GOOD", 1005, make_locator(0, 0)},
                                                            {"BAD", 1005, make_locator(9, 0)}}));
  EXPECT_TRUE(locate_resource(key, "GOOD", "ITM"));
  try {
    locate_resource(key, "BAD", "ITM");
    ADD_FAILURE() << "no failure";
  } catch (const base::Failure& failure) {
    EXPECT_EQ(failure.text, "resource BAD.ITM refers to BIFF entry 9, but the KEY lists only 1");
  }
  EXPECT_EQ(biff_entry_of(key, key.resources[1]), nullptr);
  EXPECT_EQ(capture([&](std::FILE* f) { list_biff_contents(key, f, {"A.BIF"}); }),
            "[a.bif] contains     GOOD.ITM at index 0\n");
}

TEST_F(Key, AllResourceNamesFollowFileOrder) {
  KeyIndex key = load_key("k", sample_key());
  EXPECT_EQ(all_resource_names(key),
            (std::vector<std::string>{"AR0100.ARE", "SW1H01.ITM", "AR0100.TIS", "AR0100.ARE",
                                      "lower.ITM", "ODD.0x4D2"}));
}

TEST_F(Key, ListingsWriteTheirExactLines) {
  KeyIndex key = load_key("k", sample_key());
  EXPECT_EQ(capture([&](std::FILE* f) { list_biffs(key, f); }),
            "[data\\AREA000A.bif]\t     1234 bytes,   1 locations\n"
            "[data\\Items.bif]\t       99 bytes,   5 locations\n");
  EXPECT_EQ(capture([&](std::FILE* f) { list_files(key, f); }),
            "AR0100.ARE\nSW1H01.ITM\nAR0100.TIS\nAR0100.ARE\nlower.ITM\nODD.0x4D2\n");
  // TIS resources show their tileset index, others their file index; the
  // archive names are matched in upper case.
  EXPECT_EQ(capture([&](std::FILE* f) { list_biff_contents(key, f, {"DATA\\AREA000A.BIF"}); }),
            "[data\\AREA000A.bif] contains   AR0100.ARE at index 3\n"
            "[data\\AREA000A.bif] contains   AR0100.TIS at index 1\n");
  EXPECT_EQ(capture([&](std::FILE* f) {
              list_biff_contents(key, f, {"DATA\\ITEMS.BIF", "DATA\\AREA000A.BIF"});
            }),
            "[data\\AREA000A.bif] contains   AR0100.ARE at index 3\n"
            "[data\\Items.bif] contains   SW1H01.ITM at index 0\n"
            "[data\\AREA000A.bif] contains   AR0100.TIS at index 1\n"
            "[data\\Items.bif] contains   AR0100.ARE at index 7\n"
            "[data\\Items.bif] contains    lower.ITM at index 1\n"
            "[data\\Items.bif] contains      ODD.0x4D2 at index 2\n");
  // Either separator finds the archive the KEY names with a backslash; a
  // name that is only a last component does not.
  for (const char* asked : {"DATA/ITEMS.BIF", "data/Items.bif", "DATA\\ITEMS.BIF"})
    EXPECT_EQ(capture([&](std::FILE* f) { list_biff_contents(key, f, {asked}); }),
              "[data\\Items.bif] contains   SW1H01.ITM at index 0\n"
              "[data\\Items.bif] contains   AR0100.ARE at index 7\n"
              "[data\\Items.bif] contains    lower.ITM at index 1\n"
              "[data\\Items.bif] contains      ODD.0x4D2 at index 2\n")
        << asked;
  EXPECT_EQ(capture([&](std::FILE* f) { list_biff_contents(key, f, {"ITEMS.BIF"}); }), "");
}

TEST_F(Key, SafeResourceNames) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"AR0100", true},  {"A.B", true},      {"...", false},    {"..", false},
      {"../X", false},   {"A/B", false},     {"A\\B", false},   {"C:X", false},
      {"", false},       {"\xE9T\xE9", true}, {"SPWI101", true}, {"X..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_resource_name(c.name), c.safe);
  }
}

}  // namespace
}  // namespace korvo::resources
