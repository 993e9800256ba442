// Lexical pieces shared by the IDS, BCS and BAF lexers.

#include "script/lex.h"

#include "base/util.h"

namespace korvo::script {

// Keeps track of where a lexer stands in a text, skips blanks and comments, and turns digit runs
// into 32-bit values. A position starts as a copy of the current parsing context and then moves on
// its own, so the context stays behind until sync copies the position back. The two error
// functions sync before they raise, so their reports show the place reached. report_and_continue
// takes no position, so its caller must have synced first.
LexPosition::LexPosition() {
  const base::ParseContext& c = base::current_context();
  line = c.line;
  column = c.column;
  last_length = c.last_length;
}

// When no token has been noted since construction, the context keeps the token it already had.
void LexPosition::sync() const {
  base::ParseContext& c = base::current_context();
  c.line = line;
  c.column = column;
  c.last_length = last_length;
  if (has_token) c.current_token.assign(token);
}

void LexPosition::note_text(std::string_view t) {
  if (t.find('\n') == std::string_view::npos) {
    note(t);
    return;
  }
  token = t;
  has_token = true;
  for (char ch : t) {
    if (ch == '\n') {
      newline();
    } else {
      ++column;
      ++last_length;
    }
  }
}

void lexer_error_at(const LexPosition& pos, std::string_view message) {
  pos.sync();
  base::lexer_error(message);
}

void parse_error_at(const LexPosition& pos, std::string_view message) {
  pos.sync();
  base::parse_error(message);
}

void skip_blanks(std::string_view text, std::size_t& pos, LexPosition& where) {
  const std::size_t size = text.size();
  while (pos < size) {
    char c = text[pos];
    if (c == ' ' || c == '\r' || c == '\f') {
      // A run of blanks moves the column by its length, as one token would.
      std::size_t start = pos;
      while (pos < size && (text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\f')) ++pos;
      where.note(text.substr(start, pos - start));
    } else if (c == '\n') {
      where.newline();
      ++pos;
    } else if (c == '\t') {
      where.tab();
      ++pos;
    } else if (c == '/' && pos + 1 < size && text[pos + 1] == '/') {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = size;
      where.note(text.substr(pos, end - pos));
      // The line feed itself is left for the next round, which counts the new line.
      pos = end;
    } else if (c == '/' && pos + 1 < size && text[pos + 1] == '*') {
      std::size_t start = pos;
      int depth = 1;
      pos += 2;
      while (pos < size && depth > 0) {
        if (text[pos] == '/' && pos + 1 < size && text[pos + 1] == '*') {
          ++depth;
          pos += 2;
        } else if (text[pos] == '*' && pos + 1 < size && text[pos + 1] == '/') {
          --depth;
          pos += 2;
        } else {
          ++pos;
        }
      }
      where.note_text(text.substr(start, pos - start));
      if (depth > 0) lexer_error_at(where, "unterminated comment");
    } else {
      return;
    }
  }
}

std::int32_t decimal_value(std::string_view digits, bool negative) {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10u + static_cast<std::uint32_t>(c - '0');
  // Negating while unsigned avoids signed overflow: 2147483648 with a minus gives the lowest
  // 32-bit value.
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int32_t hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. The digits must
    // already have passed is_hex_digit.
    std::uint32_t d = is_digit(c) ? static_cast<std::uint32_t>(c - '0')
                                  : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
    value = (value << 4) | d;
  }
  return static_cast<std::int32_t>(value);
}

void report_and_continue(const char* kind, std::string_view message) {
  try {
    base::report_error(kind, message);
  } catch (const base::Failure&) {
    // The report is printed; these problems do not stop the parse.
  }
}

}  // namespace korvo::script
