/*
 * Checks the text helpers for integer parsing, case conversion, printf-style formatting and the
 * escaping of control characters. They are called directly, with no fixture or shared state, so
 * the tests do not depend on their order. The parsing and escaping cases sit in tables that pair
 * an input with its exact result.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

// The whole text has to be a number: a leading blank or trailing letters refuse it. An underscore
// is accepted between two digits, so 1_000 is 1000 but 0x_1, 1__0 and 10_ give nothing, as does a
// value beyond 64 bits.
TEST(Text, ParseIntegerForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},          {"42", 42},        {"-17", -17},       {"0x10", 16},       {"0X1f", 31},
      {"0o17", 15},      {"0O7", 7},        {"0b101", 5},       {"0B1", 1},         {"1_000", 1000},
      {"0x_1", std::nullopt}, {"1__0", std::nullopt}, {"10_", std::nullopt}, {"_1", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
      {"0x", std::nullopt}, {"0b2", std::nullopt}, {"0o8", std::nullopt}, {" 1", std::nullopt},
      {"-0x10", -16},    {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_integer(c.text), c.value);
  }
}

TEST(Text, UpperCaseCoversLatin1Letters) {
  EXPECT_EQ(to_upper("abcXyz09_"), "ABCXYZ09_");
  EXPECT_EQ(to_upper("\xe9\xe0\xfe"), "\xc9\xc0\xde");
  // Lower case moves down by 0x20, e9 to c9. The same step would turn f7 into d7 and ff into df,
  // which are not their capitals.
  EXPECT_EQ(to_upper("\xf7\xff\xdf"), "\xf7\xff\xdf");  // division sign, y-umlaut, sharp s stay
  EXPECT_TRUE(equal_ignoring_case("sw1h01.itm", "SW1H01.ITM"));
  EXPECT_TRUE(equal_ignoring_case("\xe9t\xe9", "\xc9T\xc9"));
  EXPECT_FALSE(equal_ignoring_case("abc", "abd"));
}

TEST(Text, FormatHandlesLongOutput) {
  std::string long_text(2000, 'x');
  EXPECT_EQ(format("[%s] %d", long_text.c_str(), 7), "[" + long_text + "] 7");
  EXPECT_EQ(format("%-5s|%6.3f", "ab", 1.5), "ab   | 1.500");
}

// Names shown to a person: control characters become \xNN (line breaks and
// tabs too in a name; kept in a whole message), everything else stays.
TEST(Text, ControlCharactersAreShownEscaped) {
  // The view type lets a case hold a NUL byte: with its length of 10 given, the text goes on past
  // the NUL to the Z.
  const struct {
    std::string_view in;
    const char* name;
    const char* message;
  } cases[] = {
      {"SW1H01.ITM", "SW1H01.ITM", "SW1H01.ITM"},
      {std::string_view("A\x1b[2JB\x07\x7f\0Z", 10), "A\\x1B[2JB\\x07\\x7F\\x00Z", "A\\x1B[2JB\\x07\\x7F\\x00Z"},
      {"line\none\ttab\r", "line\\x0Aone\\x09tab\\x0D", "line\none\ttab\r"},
      {"\xe9t\xe9 \xc3\xa9", "\xe9t\xe9 \xc3\xa9", "\xe9t\xe9 \xc3\xa9"},  // Latin-1 and UTF-8 letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.name) << c.in;
    EXPECT_EQ(printable_message(c.in), c.message) << c.in;
  }
}

}  // namespace
}  // namespace korvo::base
