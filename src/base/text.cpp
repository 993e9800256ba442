// Formatting, Latin-1 case mapping and integer parsing.

#include "base/text.h"

#include <cstdio>
#include <vector>

namespace korvo::base {

// Formats, compares, parses and escapes text one byte at a time, without using the locale for
// letter case. The case functions share two Latin-1 byte mappings, and comparisons go through the
// upper-case one. parse_integer reports bad input as an empty optional, while vformat turns a
// formatting error into an empty string. The functions share no state between calls.
std::string vformat(const char* fmt, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::vector<char> big(static_cast<size_t>(needed) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, args);
  return std::string(big.data(), static_cast<size_t>(needed));
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

unsigned char upper_latin1(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // 0xDF and 0xFF stay as they are, because Latin-1 has no single-byte capital for them.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  return c;
}

unsigned char lower_latin1(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(upper_latin1(static_cast<unsigned char>(c)));
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(lower_latin1(static_cast<unsigned char>(c)));
  return out;
}

// The mapping is byte for byte, so texts of different length can never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper_latin1(static_cast<unsigned char>(a[i])) != upper_latin1(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Collects the magnitude unsigned and applies the sign last. "-0x1F" sets `negative`, takes base
// 16, then goes 1, 1 * 16 + 15 = 31 and returns -31.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    // A prefix without digits, such as "0x", passes here and is refused later through `any_digit`.
    if (base != 10) i += 2;
  }
  std::uint64_t value = 0;
  bool any_digit = false;
  bool last_was_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore only counts between digits.
      if (!last_was_digit || i + 1 >= text.size()) return std::nullopt;
      // Cleared so that a second underscore in a row is refused: "1_000" is accepted, "1__0" and
      // "0x_1" are not.
      last_was_digit = false;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Letters are decoded for any base, so this refuses "1a" in decimal and "0o8" in octal.
    if (digit >= base) return std::nullopt;
    // Tested before the multiplication, since an unsigned overflow would wrap unnoticed into a
    // smaller value.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
    any_digit = true;
    last_was_digit = true;
  }
  if (!any_digit) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is allowed
    // here and gives INT64_MIN. Subtracting while still unsigned avoids a signed overflow.
    if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Inserted text is not scanned again, so `to` may itself contain `from`.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) out += to;
    else out += c;
  }
  return out;
}

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string escape_controls(std::string_view text, bool keep_layout) {
  auto kept = [&](unsigned char c) { return !is_control(c) || (keep_layout && (c == '\n' || c == '\t' || c == '\r')); };
  std::size_t i = 0;
  while (i < text.size() && kept(static_cast<unsigned char>(text[i]))) ++i;
  // Text with nothing to escape is returned unchanged; otherwise the part already checked is
  // copied and the loop goes on from there.
  if (i == text.size()) return std::string(text);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kept(c)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // The high half of the byte comes first: 0x1B gives 1 and 11, written as "\x1B".
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view name) { return escape_controls(name, false); }

std::string printable_message(std::string_view text) { return escape_controls(text, true); }

}  // namespace korvo::base
