#pragma once
// Lexical pieces shared by the IDS, BCS and BAF lexers: blanks and comments
// with the parsing-context updates, character classes, 32-bit integers, and a
// report that prints like an error but lets parsing go on.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvo::script {

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips blanks, line feeds and comments from `pos`, noting each in the current
// parsing context: space, carriage return and form feed count one column, a
// tab moves to the next multiple of 8, a line feed starts the next line.
// "//" runs to the end of the line; "/*" ... "*/" nests and may span lines.
// An open block comment at the end is the lexical error "unterminated comment".
void skip_blanks(std::string_view text, std::size_t& pos);

// Reads the decimal digits at `pos` (after an optional '-' already consumed by
// the caller, given as `negative`) as a 32-bit value; longer numbers wrap
// modulo 2^32, as the games' own 32-bit fields do.
std::int32_t decimal_value(std::string_view digits, bool negative);
std::int32_t hex_value(std::string_view digits);

// Notes a token that may hold line feeds (strings, block comments).
void note_text_token(std::string_view token);

// Prints the common report for the current context with `kind` and `message`
// without stopping the parse (the "note case" and "()" reports).
void report_and_continue(const char* kind, std::string_view message);

}  // namespace korvo::script
