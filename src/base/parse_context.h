#pragma once
// Parsing contexts: the stack of texts being parsed, their line and column,
// and the one report every lexer and parser prints before failing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace korvo::base {

struct ParseContext {
  int line = 1;
  int column = 0;
  int last_length = 0;
  std::string description;
  std::string current_token;  // the text shown after "Near Text: "
  bool nested = false;
};

struct ParseState {
  std::vector<ParseContext> stack;  // top is back()
};
ParseState& parse_state();
void reset_parse_state();

void push_context(std::string description);
void push_nested_context(std::string description);
void pop_context();
ParseContext& current_context();
// Pops the context it pushed when it goes out of scope.
struct ContextGuard {
  explicit ContextGuard(std::string description, bool nested = false);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
};

void note_newline();
void note_tab();
void note_token(std::string_view token);
void note_token_with_newlines(std::string_view token);
// Prints the common report for the current context and raises the
// parse-error failure.
[[noreturn]] void report_error(const char* kind, std::string_view message);
[[noreturn]] void lexer_error(std::string_view message);
[[noreturn]] void parse_error(std::string_view message);
std::int64_t int_of_token(std::string_view text);
std::string strip_delimiters(std::string_view text);

}  // namespace korvo::base
