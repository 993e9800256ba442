#pragma once
// Capturing what a piece of code prints on standard output, for tests that
// compare the console word for word. The capture is always released, also
// when the code raises, so that one failing test does not swallow the output
// of the next.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/failure.h"

namespace korvo::test_support {

// Runs `f` and gives what it printed; an exception goes on to the caller.
template <typename F>
std::string stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Runs `f`, expecting it to raise a Failure; gives what it printed.
template <typename F>
std::string failure_output(F&& f) {
  ::testing::internal::CaptureStdout();
  bool failed = false;
  try {
    f();
  } catch (const base::Failure&) {
    failed = true;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failed) << "no failure; printed:\n" << out;
  return out;
}

// Runs `f`; gives its failure text ("(no failure)" when it raised none) and
// what it printed.
template <typename F>
std::pair<std::string, std::string> failure_text_and_output(F&& f) {
  ::testing::internal::CaptureStdout();
  std::string text = "(no failure)";
  try {
    f();
  } catch (const base::Failure& failure) {
    text = failure.text;
  }
  return {text, ::testing::internal::GetCapturedStdout()};
}

}  // namespace korvo::test_support
