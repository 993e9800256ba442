// Raising failures and reading the text of the one being handled.

#include "base/failure.h"

#include "base/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>

namespace korvo::base {

// Throws Failure from ready-made or printf-style text, and turns the exception being handled back
// into text.
void fail(std::string text) { throw Failure{std::move(text), false}; }

void failf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Failure{std::move(text), false};
}

std::string current_error_text() {
  try {
    // Rethrowing lets the handlers below choose by type; with no exception being handled, this
    // would end the program.
    throw;
  } catch (const Failure& f) {
    return f.text;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base, which would otherwise take it.
    return "Out_of_memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string system_error_text(const std::string& name) {
  return name + ": " + last_error_text();
}

}  // namespace korvo::base
