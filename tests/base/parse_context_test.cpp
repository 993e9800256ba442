// The parse-error report: line, column and near text.

#include "base/failure.h"
#include "base/parse_context.h"
#include "base/state.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

TEST(UtilContext, ReportGivesLineColumnAndNearText) {
  reset_parse_state();
  push_context("a.baf");
  note_token("IF");
  note_tab();  // column 2 -> 8
  note_token("See");
  note_newline();
  note_token("(Player1)");
  testing::internal::CaptureStdout();
  try {
    parse_error("oops");
    FAIL() << "parse_error returned";
  } catch (const Failure& f) {
    EXPECT_TRUE(f.parse_error);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[a.baf] PARSE ERROR at line 2 column 1-9\nNear Text: (Player1)\n\toops\n");

  // A nested context starts where the enclosing token began and says WARNING.
  push_nested_context("trigger list near line 2, column 1 of a.baf");
  testing::internal::CaptureStdout();
  EXPECT_THROW(lexer_error("bad"), Failure);
  // No token has been noted in the nested context yet, so the near text is blank and the range is
  // empty, written 1-0.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[trigger list near line 2, column 1 of a.baf] LEXER WARNING at line 2 column 1-0\nNear Text: \n\tbad\n");
  // One pop for each push empties the stack, after which asking for the current context fails.
  pop_context();
  pop_context();
  testing::internal::CaptureStdout();
  EXPECT_THROW(current_context(), Failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: no current parsing context");
}

TEST(UtilContext, TabsAndTokensWithNewlines) {
  reset_parse_state();
  ContextGuard guard("t");
  note_token("abc");
  note_tab();
  EXPECT_EQ(current_context().column, 8);
  note_tab();
  EXPECT_EQ(current_context().column, 16);
  note_token_with_newlines("xy");
  EXPECT_EQ(current_context().column, 18);
  // The 3 of "abc" plus the 2 of "xy": this call adds to the last length, and the tabs between
  // left it alone.
  EXPECT_EQ(current_context().last_length, 5);  // not reset at the start of the token
  note_token_with_newlines("~one\ntwo~");
  EXPECT_EQ(current_context().line, 2);
  // Only "two~" follows the line break. Its four characters are the whole last length, while the
  // column stands one higher.
  EXPECT_EQ(current_context().column, 5);
  EXPECT_EQ(current_context().last_length, 4);  // a line break resets it
  EXPECT_EQ(int_of_token("0x20"), 32);
  testing::internal::CaptureStdout();
  // A token that is no number prints its message before throwing, hence the capture.
  EXPECT_THROW(int_of_token("x"), Failure);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Not An Integer"), std::string::npos);
  EXPECT_EQ(strip_delimiters("~abc~"), "abc");
}

}  // namespace
}  // namespace korvo::base
