// Lexical pieces shared by the IDS, BCS and BAF lexers.

#include "script/lex.h"

#include <cstring>

#include "base/util.h"

namespace korvo::script {

void note_text_token(std::string_view token) {
  if (token.find('\n') == std::string_view::npos) base::note_token(token);
  else base::note_token_with_newlines(token);
}

void skip_blanks(std::string_view text, std::size_t& pos) {
  const std::size_t size = text.size();
  while (pos < size) {
    char c = text[pos];
    if (c == ' ' || c == '\r' || c == '\f') {
      // A run of blanks moves the column by its length, as one token would.
      std::size_t start = pos;
      while (pos < size && (text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\f')) ++pos;
      base::note_token(text.substr(start, pos - start));
    } else if (c == '\n') {
      base::note_newline();
      ++pos;
    } else if (c == '\t') {
      base::note_tab();
      ++pos;
    } else if (c == '/' && pos + 1 < size && text[pos + 1] == '/') {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = size;
      base::note_token(text.substr(pos, end - pos));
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
      note_text_token(text.substr(start, pos - start));
      if (depth > 0) base::lexer_error("unterminated comment");
    } else {
      return;
    }
  }
}

std::int32_t decimal_value(std::string_view digits, bool negative) {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10u + static_cast<std::uint32_t>(c - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int32_t hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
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
