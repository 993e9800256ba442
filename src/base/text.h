#pragma once
// Text helpers shared by every unit: the checked printf-style formatter, the
// Latin-1 upper-casing used for every name comparison, and the integer syntax
// of scripts and command-line arguments.

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Marks a function as printf-like, so the compiler checks its callers. On
// Windows plain "printf" would mean the Microsoft dialect, which lacks %zu;
// Korvo's formatting there uses the C99 one.
#ifdef _WIN32
#define KORVO_PRINTF(a, b) __attribute__((format(gnu_printf, a, b)))
#else
#define KORVO_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif

namespace korvo::base {

// printf-style formatting into a std::string; the compiler checks each call's
// arguments against its format.
std::string format(const char* fmt, ...) KORVO_PRINTF(1, 2);
std::string vformat(const char* fmt, va_list args);

// In a variadic function: formats its arguments after `fmt` into a new
// std::string named `out`.
#define KORVO_FORMAT_ARGS(fmt, out) \
  va_list args;                     \
  va_start(args, fmt);              \
  std::string out = vformat(fmt, args); \
  va_end(args)

// Upper case of one Latin-1 byte: a-z and the accented letters
// 0xE0-0xFE (but not 0xF7, the division sign) map to their capitals.
unsigned char upper_latin1(unsigned char c);
unsigned char lower_latin1(unsigned char c);
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Equality ignoring Latin-1 case.
bool equal_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The integer syntax: optional minus sign, then decimal digits, or digits of
// base 16, 8 or 2 after 0x, 0o or 0b (either case); an underscore between
// digits is ignored. Values that do not fit 64 bits are refused.
std::optional<std::int64_t> parse_integer(std::string_view text);

// A name read from a file (a resource, a path, a script's name) made safe to
// show: every control character (below 0x20, and 0x7F) becomes "\xNN", so
// that it cannot move the cursor, clear the screen or start a terminal
// sequence, nor break a message into lines.
std::string printable(std::string_view name);
// The same for a whole message: its line breaks and tabs are kept.
std::string printable_message(std::string_view text);

// Replaces every occurrence of `from` (a single character) with `to`.
std::string replace_all(std::string_view text, char from, std::string_view to);

}  // namespace korvo::base
