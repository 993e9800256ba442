#pragma once
// Failures: the exception every unit raises, carrying the text that messages
// show as its error text, and the texts of system errors.

#include <string>

#include "base/text.h"

namespace korvo::base {

// A failure carries the text that messages show as its "error text".
// `parse_error` marks the failure raised by the parse-error report.
struct Failure {
  std::string text;
  bool parse_error = false;
};

[[noreturn]] void fail(std::string text);
[[noreturn]] void failf(const char* fmt, ...) KORVO_PRINTF(1, 2);
// The error text of the exception being handled (call inside a catch block):
// a Failure's text, a standard exception's what(), or "unknown error".
std::string current_error_text();
// The text of the last system error for `name` ("name: No such file or directory").
std::string system_error_text(const std::string& name);

}  // namespace korvo::base
