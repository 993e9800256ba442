#pragma once
// Lexical pieces shared by the IDS, BCS and BAF lexers: the position of the
// text being lexed, blanks and comments, character classes, 32-bit integers,
// and a report that prints like an error but lets parsing go on.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvo::script {

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The line, column and last token of the text being lexed, kept here and
// written into the current parsing context only when something may read it
// (a report, a lookup that may report, the end of the text): updating the
// context for every token would cost more than the lexing itself. The
// updates are those of the context's own note_* routines.
struct LexPosition {
  int line = 1;
  int column = 0;
  int last_length = 0;
  std::string_view token;
  bool has_token = false;

  // Starts from the current parsing context.
  LexPosition();
  // Writes the position into the current parsing context.
  void sync() const;

  void newline() {
    ++line;
    column = 1;
    last_length = 0;
  }
  void tab() { column = column - column % 8 + 8; }
  void note(std::string_view t) {
    token = t;
    has_token = true;
    last_length = static_cast<int>(t.size());
    column += last_length;
  }
  // A token that may hold line feeds (strings, block comments): each line
  // feed starts a line, and the token's length counts from the last one.
  void note_text(std::string_view t);
};

// The common report at `pos` (after writing it into the context).
[[noreturn]] void lexer_error_at(const LexPosition& pos, std::string_view message);
[[noreturn]] void parse_error_at(const LexPosition& pos, std::string_view message);

// Skips blanks, line feeds and comments from `pos`: space, carriage return
// and form feed count one column, a tab moves to the next multiple of 8, a
// line feed starts the next line. "//" runs to the end of the line; "/*" ...
// "*/" nests and may span lines. An open block comment at the end is the
// lexical error "unterminated comment".
void skip_blanks(std::string_view text, std::size_t& pos, LexPosition& where);

// skip_blanks with the two common cases, spaces and line feeds, handled in
// line. A blank is never shown as a token (the next token, or the empty one
// at the end, is always noted after it), so a run of spaces only moves the
// column.
inline void skip_space(std::string_view text, std::size_t& pos, LexPosition& where) {
  const std::size_t size = text.size();
  while (pos < size) {
    char c = text[pos];
    if (c == '\n') {
      where.newline();
      ++pos;
    } else if (c == ' ') {
      ++pos;
      ++where.column;
    } else {
      if (c == '\t' || c == '\r' || c == '\f' || c == '/') skip_blanks(text, pos, where);
      return;
    }
  }
}

// The digits (after an optional '-' given as `negative`) as a 32-bit value;
// longer numbers wrap modulo 2^32, as the games' own 32-bit fields do.
std::int32_t decimal_value(std::string_view digits, bool negative);
std::int32_t hex_value(std::string_view digits);

// Prints the common report for the current context with `kind` and `message`
// without stopping the parse (the "note case" and "()" reports).
void report_and_continue(const char* kind, std::string_view message);

}  // namespace korvo::script
