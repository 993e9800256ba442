// The parsing-context stack and the parse-error report.

#include "base/parse_context.h"

#include "base/messages.h"
#include "base/platform.h"
#include "base/text.h"

namespace korvo::base {

// Keeps a per-thread stack of the texts being parsed; its top entry takes the position updates and
// supplies the error report. The note_ functions advance that entry as input is consumed, leaving
// column just past the last token and last_length telling how far back it began. A context must be
// pushed first, since current_context() fails on an empty stack.
ParseState& parse_state() {
  // Each thread parses with its own stack (batch workers read files of their own).
  return per_thread<ParseState>();
}

void reset_parse_state() { parse_state() = ParseState{}; }

void push_context(std::string description) {
  ParseContext c;
  c.description = std::move(description);
  parse_state().stack.push_back(std::move(c));
}

void push_nested_context(std::string description) {
  ParseContext c;
  c.description = std::move(description);
  c.nested = true;
  auto& stack = parse_state().stack;
  if (!stack.empty()) {
    // The embedded text starts where the enclosing token began.
    const ParseContext& outer = stack.back();
    c.line = outer.line;
    // The outer column is already past the enclosing token: column 12 after a 5-byte token gives
    // 7.
    c.column = outer.column - outer.last_length;
  }
  c.last_length = 0;
  // Must follow the last use of `outer`, which push_back may leave dangling by reallocating.
  stack.push_back(std::move(c));
}

void pop_context() {
  auto& stack = parse_state().stack;
  // Tolerates an empty stack, so a ContextGuard still alive after reset_parse_state() can be
  // destroyed.
  if (!stack.empty()) stack.pop_back();
}

ParseContext& current_context() {
  auto& stack = parse_state().stack;
  if (stack.empty()) {
    log_and_print("ERROR: no current parsing context");
    fail("no current parsing context");
  }
  return stack.back();
}

ContextGuard::ContextGuard(std::string description, bool nested) {
  if (nested) push_nested_context(std::move(description));
  else push_context(std::move(description));
}

ContextGuard::~ContextGuard() { pop_context(); }

void note_newline() {
  ParseContext& c = current_context();
  c.line += 1;
  c.column = 1;
  c.last_length = 0;
}

void note_tab() {
  ParseContext& c = current_context();
  // Moves to the next multiple of 8: 5 becomes 8, and 8 becomes 16.
  c.column = c.column - c.column % 8 + 8;
}

void note_token(std::string_view token) {
  ParseContext& c = current_context();
  c.current_token.assign(token);
  c.last_length = static_cast<int>(token.size());
  c.column += c.last_length;
}

// last_length restarts at each newline, so an error range covers only the token's last line:
// "ab\ncd" leaves column 3 and length 2, reported as 1-2.
void note_token_with_newlines(std::string_view token) {
  ParseContext& c = current_context();
  c.current_token.assign(token);
  for (char ch : token) {
    if (ch == '\n') {
      c.line += 1;
      c.column = 1;
      c.last_length = 0;
    } else {
      c.column += 1;
      c.last_length += 1;
    }
  }
}

void report_error(const char* kind, std::string_view message) {
  ParseContext& c = current_context();
  std::string text = format("\n[%s] %s %s at line %d column %d-%d\nNear Text: %s\n\t%.*s\n",
                            c.description.c_str(), kind, c.nested ? "WARNING" : "ERROR", c.line,
                            c.column - c.last_length, c.column - 1, c.current_token.c_str(),
                            static_cast<int>(message.size()), message.data());
  write_message(stdout, text);
  // Raised for nested contexts too, although their report is labelled WARNING.
  throw Failure{"Parse error", true};
}

void lexer_error(std::string_view message) { report_error("LEXER", message); }
void parse_error(std::string_view message) { report_error("PARSE", message); }

std::int64_t int_of_token(std::string_view text) {
  auto value = parse_integer(text);
  if (!value) parse_error("Not An Integer");
  return *value;
}

std::string strip_delimiters(std::string_view text) {
  // Text too short to hold both delimiters yields an empty string; which characters are removed is
  // not checked.
  if (text.size() < 2) return std::string();
  return std::string(text.substr(1, text.size() - 2));
}

}  // namespace korvo::base
