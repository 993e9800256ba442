// Tests of the TLK reader and writer, the display forms, the text index and
// the --string / --strfind listings.

#include "resources/tlk.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/backup.h"
#include "base/failure.h"
#include "base/output_file.h"
#include "base/state.h"
#include "test_support.h"

namespace korvo::resources {
namespace {

namespace ts = test_support;

class Tlk : public ::testing::Test {
 protected:
  void SetUp() override { base::reset_base_state(); }
  void TearDown() override { base::reset_base_state(); }
};

// What a function writes to a stream.
template <typename F>
std::string written_to_stream(F&& write) {
  std::FILE* f = test_support::temporary_stream();
  write(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

TEST_F(Tlk, ReadsEveryFieldAndWritesTheSameBytes) {
  std::vector<ts::TlkString> strings = {
      {"Hello", "GREET01", 5, -3, 12},
      {"", "", 7, 0, 0},
      {"line\r\nbreak", "EIGHTCHR", 0xFFFF, 2147483647, -2147483647 - 1},
      {std::string("zero\0byte", 9), "S", 1, 0, 0},
  };
  std::string image = ts::make_tlk(strings);
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("dialog.tlk", image);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[dialog.tlk] 4 string entries\n");
  ASSERT_EQ(table.size(), 4u);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].text, strings[i].text);
    EXPECT_EQ(table[i].sound, strings[i].sound);  // an 8-character name has no terminator
    EXPECT_EQ(table[i].flags, strings[i].flags);
    EXPECT_EQ(table[i].volume, strings[i].volume);
    EXPECT_EQ(table[i].pitch, strings[i].pitch);
  }
  EXPECT_EQ(marshal_tlk(table), image);
}

TEST_F(Tlk, RewritingPacksTextsInStrrefOrderWithLanguageZero) {
  // Two entries sharing one text and a third whose text comes first in the
  // data: the rewrite gives each entry its own copy, in strref order.
  std::string image = "TLK V1  ";
  ts::put_u16(image, 9);  // language id
  ts::put_u32(image, 3);
  ts::put_u32(image, 18 + 26 * 3);
  auto entry = [&](std::uint32_t offset, std::uint32_t length) {
    ts::put_u16(image, 7);
    image.append(8, '\0');
    ts::put_u32(image, 0);
    ts::put_u32(image, 0);
    ts::put_u32(image, offset);
    ts::put_u32(image, length);
  };
  entry(3, 5);
  entry(3, 5);
  entry(0, 3);
  image += "abcHello";
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("x.tlk", image);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(marshal_tlk(table), ts::make_tlk(std::vector<std::string>{"Hello", "Hello", "abc"}));
}

TEST_F(Tlk, EmptyTablesAndTrailingBytes) {
  std::string empty = ts::make_tlk(std::vector<std::string>{});
  ASSERT_EQ(empty.size(), 18u);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(load_tlk("e.tlk", empty).empty());
  EXPECT_TRUE(load_tlk("e.tlk", empty + "trailing junk").empty());
  testing::internal::GetCapturedStdout();
  std::string written = marshal_tlk({});
  EXPECT_EQ(written, empty);
  EXPECT_EQ(ts::get_u32(written, 14), 18u);
}

TEST_F(Tlk, TextOutsideTheFileIsReportedAndReadAsEmpty) {
  std::string image = ts::make_tlk(std::vector<std::string>{"one", "two", "three"});
  ts::patch_u32(image, 18 + 26 * 1 + 18, 0x7FFFFFF0);  // entry 1: offset far beyond the end
  ts::patch_u32(image, 18 + 26 * 2 + 18, 0xFFFFFFFF);  // entry 2 keeps a bad offset but...
  ts::patch_u32(image, 18 + 26 * 2 + 22, 0);           // ...length 0, so it reads as empty quietly
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("bad.tlk", image);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].text, "one");
  EXPECT_EQ(table[1].text, "");
  EXPECT_EQ(table[2].text, "");
  EXPECT_EQ(out, base::format("[bad.tlk] error with string entry 1: 96 + 2147483632 3 %d\n"
                              "[bad.tlk] 3 string entries\n",
                              static_cast<int>(image.size())));
}

TEST_F(Tlk, CorruptHeadersFailWithoutReadingPastTheImage) {
  std::string good = ts::make_tlk(std::vector<std::string>{"a", "b"});
  std::string huge_count = good;
  ts::patch_u32(huge_count, 10, 0xFFFFFFFF);
  std::string one_entry_short = good.substr(0, 18 + 26 + 20);
  struct Case {
    const char* what;
    std::string image;
    bool after_signature;
  } cases[] = {
      {"empty", "", false},
      {"short signature", "TLK V", false},
      {"wrong signature", "TLK V2  " + good.substr(8), false},
      {"header cut", good.substr(0, 12), true},
      {"count beyond the file", huge_count, true},
      {"entry table cut", one_entry_short, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    try {
      load_tlk("c.tlk", c.image);
      ADD_FAILURE() << "loaded";
    } catch (const base::Failure& f) {
      if (!c.after_signature) EXPECT_EQ(f.text, "not a valid TLK file (wrong sig)");
      else EXPECT_NE(f.text.find("c.tlk"), std::string::npos) << f.text;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.after_signature ? "ERROR unmarshaling TLK file [c.tlk]" : "");
  }
}

TEST_F(Tlk, LoadedTableReadsEntriesOnFirstUseAndActsAsAVector) {
  std::string image = ts::make_tlk(std::vector<ts::TlkString>{{"one", "S1", 3, 4, 5}, {"two", ""}, {"three", ""}});
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("t.tlk", image);
  testing::internal::GetCapturedStdout();
  image.assign(image.size(), 'x');  // the table keeps its own copy
  EXPECT_EQ(pretty_string(table, 0), "~one~ [S1]");
  EXPECT_TRUE(table.in_image(0));  // display forms do not read entries in
  const TlkTable& view = table;
  EXPECT_EQ(view[0], (TlkEntry{3, "S1", 4, 5, "one"}));
  EXPECT_FALSE(table.in_image(0));

  // References stay valid as the table grows.
  TlkEntry& first = table[0];
  for (int i = 0; i < 100; ++i) table.push_back({7, "", 0, 0, "more"});
  first.text = "uno";
  EXPECT_EQ(table[0].text, "uno");

  // A copy shares the image but not the entries.
  TlkTable copy = table;
  copy[0].text = "changed";
  copy[1].text = "dos";
  EXPECT_EQ(table[0].text, "uno");
  EXPECT_EQ(table[1].text, "two");
  EXPECT_EQ(copy[2].text, "three");
  EXPECT_FALSE(copy == table);
  copy[0].text = "uno";
  copy[1].text = "two";
  EXPECT_TRUE(copy == table);

  std::vector<std::string> texts;
  for (const TlkEntry& entry : view) texts.push_back(entry.text);
  EXPECT_EQ(texts.size(), 103u);
  EXPECT_EQ(texts[2], "three");
  table.resize(2);
  table.resize(3);
  EXPECT_EQ(table.back(), TlkEntry{});
}

TEST_F(Tlk, RewritingEntriesStillInTheImageCleansTheirSoundField) {
  std::string image = ts::make_tlk(std::vector<ts::TlkString>{{"a", "AB"}});
  image.replace(18 + 2 + 3, 5, "junk!");  // bytes after the name's terminator
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("j.tlk", image);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(table.sound_at(0), "AB");
  EXPECT_EQ(marshal_tlk(table), ts::make_tlk(std::vector<ts::TlkString>{{"a", "AB"}}));
}

TEST_F(Tlk, IndexOfALoadedTableKeepsTheTextsItWasBuiltFrom) {
  testing::internal::CaptureStdout();
  TlkTable table = load_tlk("i.tlk", ts::make_tlk(std::vector<std::string>{"one", "two", "one"}));
  testing::internal::GetCapturedStdout();
  TlkIndex index = build_tlk_index(table);
  table[1].text = "one";    // changed after indexing: still recorded under "two"
  table[2].text = "three";  // likewise still under "one"
  std::optional<TlkTable> none;
  EXPECT_EQ(find_string_indexed({"one", "", "", ""}, table, none, index), 0);
  EXPECT_EQ(find_string_indexed({"two", "", "", ""}, table, none, index), std::nullopt);
  EXPECT_EQ(find_string_indexed({"three", "", "", ""}, table, none, index), std::nullopt);
  // Rebuilt, the index records the texts as they are now.
  index = build_tlk_index(table);
  EXPECT_EQ(find_string_indexed({"one", "", "", ""}, table, none, index), 1);
  EXPECT_EQ(find_string_indexed({"three", "", "", ""}, table, none, index), 2);
}

TEST_F(Tlk, DisplayForms) {
  TlkTable table = {{7, "GREET01", 0, 0, "Hello"}, {7, "", 0, 0, "a\r\nb\n\nc"}};
  EXPECT_EQ(pretty_string(table, 0), "~Hello~ [GREET01]");
  EXPECT_EQ(pretty_string(table, 1), "~a\r\nb\n\nc~");
  EXPECT_EQ(pretty_string(table, -1), "<Invalid Strref -1>");
  EXPECT_EQ(pretty_string(table, 2), "<Invalid Strref 2>");
  EXPECT_EQ(one_line_string(table, 1), "~abc~");
  EXPECT_EQ(one_line_string(table, 0), "~Hello~ [GREET01]");
  EXPECT_EQ(female_pretty_string(std::optional<TlkTable>{}, 0), "");
  EXPECT_EQ(female_pretty_string(std::optional<TlkTable>{table}, 0), "~Hello~ [GREET01]");
  EXPECT_EQ(female_pretty_string(std::optional<TlkTable>{table}, 5), "<Invalid Strref 5>");
}

TEST_F(Tlk, NewEntries) {
  auto [male, female] = make_tlk_entries({"he", "HSND", "she", ""});
  EXPECT_EQ(male, (TlkEntry{7, "HSND", 0, 0, "he"}));
  EXPECT_EQ(female, (TlkEntry{7, "", 0, 0, "she"}));
}

TEST_F(Tlk, FindStringPrefersTheHighestEqualEntry) {
  TlkTable male(12);
  for (int i = 0; i < 12; ++i) male[i].text = "text " + std::to_string(i);
  male[5] = {7, "SND", 0, 0, "same"};
  male[9] = {7, "SND", 0, 0, "same"};
  male[10] = {7, "", 0, 0, "same"};
  TlkIndex index = build_tlk_index(male);
  std::optional<TlkTable> none;
  EXPECT_EQ(find_string_indexed({"same", "SND", "", ""}, male, none, index), 9);
  EXPECT_EQ(find_string_indexed({"same", "", "", ""}, male, none, index), 10);
  EXPECT_EQ(find_string_indexed({"same", "OTHER", "", ""}, male, none, index), std::nullopt);
  EXPECT_EQ(find_string_indexed({"Same", "SND", "", ""}, male, none, index), std::nullopt);
  EXPECT_EQ(find_string_indexed({"text 3", "", "", ""}, male, none, index), 3);

  // A text changed after it was recorded is neither found under its new text
  // nor matched under its old one.
  male[3].text = "changed";
  EXPECT_EQ(find_string_indexed({"changed", "", "", ""}, male, none, index), std::nullopt);
  EXPECT_EQ(find_string_indexed({"text 3", "", "", ""}, male, none, index), std::nullopt);
}

TEST_F(Tlk, IndexTakesStringsRecordedAfterItsFirstLookup) {
  TlkTable table = {{7, "", 0, 0, "a"}, {7, "", 0, 0, "b"}};
  TlkIndex index = build_tlk_index(table);
  EXPECT_EQ(index_candidates(index, "a"), (std::vector<std::int32_t>{0}));
  // Enough new strrefs to outgrow the first set of chains.
  for (int i = 2; i < 40; ++i) {
    table.push_back({7, "", 0, 0, i % 2 ? "b" : "a"});
    index_string(index, table.back().text, i);
    if (i == 2) {
      EXPECT_EQ(index_candidates(index, "a"), (std::vector<std::int32_t>{2, 0}));
    }
  }
  EXPECT_EQ(index_candidates(index, "a").size(), 20u);
  EXPECT_EQ(index_candidates(index, "b").front(), 39);
  // Recording a strref again moves it to its new text.
  index_string(index, "c", 39);
  EXPECT_EQ(index_candidates(index, "c"), (std::vector<std::int32_t>{39}));
  EXPECT_EQ(index_candidates(index, "b").front(), 37);
  EXPECT_TRUE(index_candidates(TlkIndex{}, "a").empty());
}

TEST_F(Tlk, FindStringWithAFemaleTableNeedsBothTextsEqual) {
  TlkTable male = {{7, "", 0, 0, "a"}, {7, "", 0, 0, "a"}};
  std::optional<TlkTable> female = TlkTable{{7, "", 0, 0, "b"}, {7, "FS", 0, 0, "c"}};
  TlkIndex index = build_tlk_index(male);
  EXPECT_EQ(find_string_indexed({"a", "", "b", ""}, male, female, index), 0);
  EXPECT_EQ(find_string_indexed({"a", "", "c", "FS"}, male, female, index), 1);
  EXPECT_EQ(find_string_indexed({"a", "", "c", ""}, male, female, index), std::nullopt);
  EXPECT_EQ(find_string_indexed({"a", "", "x", ""}, male, female, index), std::nullopt);
  // A female table shorter than the male one matches nothing past its end.
  female->pop_back();
  EXPECT_EQ(find_string_indexed({"a", "", "c", "FS"}, male, female, index), std::nullopt);
}

TEST_F(Tlk, SaveWritesTheFileAndReports) {
  ts::TempDir dir;
  std::string name = dir.file("out.tlk");
  TlkTable table = {{3, "SND", 1, 2, "first"}, {7, "", 0, 0, "second"}};
  base::OutputFile out = base::open_for_writing(name, true);
  testing::internal::CaptureStdout();
  save_tlk(name, table, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[" + name + "] created, 2 string entries\n");
  EXPECT_EQ(ts::read_bytes_file(name), marshal_tlk(table));
}

TEST_F(Tlk, StringDisplayShowsTheFemaleTextOnlyWhenItDiffers) {
  TlkTable male = {{7, "", 0, 0, "same"}, {7, "M", 0, 0, "his"}, {7, "", 0, 0, "only"}};
  std::optional<TlkTable> female = TlkTable{{7, "", 0, 0, "same"}, {7, "F", 0, 0, "hers"}};
  std::string out = written_to_stream([&](std::FILE* f) { print_strings(male, female, {1, 0, 2, -4}, f); });
  EXPECT_EQ(out,
            "String #1 is ~his~ [M] (MALE)\nString #1 is ~hers~ [F] (FEMALE)\n"
            "String #0 is ~same~\n"
            "String #2 is ~only~ (MALE)\nString #2 is <Invalid Strref 2> (FEMALE)\n"
            "String #-4 is <Invalid Strref -4>\n");
  out = written_to_stream([&](std::FILE* f) { print_strings(male, std::nullopt, {1}, f); });
  EXPECT_EQ(out, "String #1 is ~his~ [M]\n");
}

TEST_F(Tlk, StringSearchIgnoresCaseAndKeepsStrrefOrder) {
  TlkTable table = {{7, "", 0, 0, "The Sword"}, {7, "S", 0, 0, "shield"}, {7, "", 0, 0, "axe"},
                    {7, "", 0, 0, "sword\nof fire"}};
  std::string out =
      written_to_stream([&](std::FILE* f) { find_strings(table, {"fire$", "SWO\\|hie"}, f); });
  EXPECT_EQ(out, "String #0 is ~The Sword~\nString #1 is ~shield~ [S]\nString #3 is ~sword\nof fire~\n");
}

}  // namespace
}  // namespace korvo::resources
