// Tests of the shared D/TRA/TP2 lexer: token forms, keywords and aliases,
// comments, positions and the lexical error reports.

#include "dialogue/d_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "base/parse_context.h"

namespace korvo::dialogue {
namespace {

// A row that leaves number out gets 0, and the comparison still runs. So a plain word such as "12"
// must come back as a STRING with number 0, not 12.
struct Lexed {
  Tok kind;
  std::string text;
  std::int64_t number = 0;
};

// Reads tokens until END_OF_INPUT, which is not stored, so an empty input gives an empty vector.
// The guard's name "test.d" is the one printed in the error reports below. A base::Failure passes
// through to the caller, and lex_error relies on that.
std::vector<Lexed> lex_all(std::string_view input) {
  base::ContextGuard context("test.d");
  Lexer lx{input, 0};
  std::vector<Lexed> out;
  for (;;) {
    Token t = next_token(lx);
    if (t.kind == Tok::END_OF_INPUT) return out;
    out.push_back({t.kind, t.text, t.number});
  }
}

class DLexer : public ::testing::Test {
 protected:
  void SetUp() override { base::reset_parse_state(); }
};

TEST_F(DLexer, TokenForms) {
  struct Case {
    const char* input;
    std::vector<Lexed> expected;
  };
  // The longest operator wins from the left: "===" gives "==" and then "=", while "++" has no
  // token of its own and gives two PLUS. A "#" inside a word stays part of it, as in "a-b#1", but
  // at the start and followed by a number it makes a STRING_REF.
  const Case cases[] = {
      {"foo.dlg a-b#1 12", {{Tok::STRING, "foo.dlg"}, {Tok::STRING, "a-b#1"}, {Tok::STRING, "12"}}},
      {"~a \"b\" c~", {{Tok::STRING, "a \"b\" c"}}},
      {"\"x ~y~\"", {{Tok::STRING, "x ~y~"}}},
      {"~two\nlines~[SND01]", {{Tok::STRING, "two\nlines"}, {Tok::SOUND, "SND01"}}},
      {"~~", {{Tok::STRING, ""}}},
      // "%" delimits texts that hold the other delimiters.
      {"%a ~b~ \"c\"% %%", {{Tok::STRING, "a ~b~ \"c\""}, {Tok::STRING, ""}}},
      {"++ + ~t~+x", {{Tok::PLUS, "+"}, {Tok::PLUS, "+"}, {Tok::PLUS, "+"}, {Tok::STRING, "t"},
                      {Tok::PLUS, "+"}, {Tok::STRING, "x"}}},
      {"SOLVED_JOURNAL ALTER_TRANS", {{Tok::SOLVED_JOURNAL, "SOLVED_JOURNAL"},
                                      {Tok::ALTER_TRANS, "ALTER_TRANS"}}},
      {"#12 #-1 !7 !-3 @42 @-1",
       {{Tok::STRING_REF, "#12", 12},
        {Tok::STRING_REF, "#-1", -1},
        {Tok::FORCED_STRING_REF, "!7", 7},
        {Tok::FORCED_STRING_REF, "!-3", -3},
        {Tok::TRANS_REF, "@42", 42},
        {Tok::TRANS_REF, "@-1", -1}}},
      {"= == === ( )",
       {{Tok::EQUALS, "="},
        {Tok::EQUALSEQUALS, "=="},
        {Tok::EQUALSEQUALS, "=="},
        {Tok::EQUALS, "="},
        {Tok::LPAREN, "("},
        {Tok::RPAREN, ")"}}},
      // Keywords are matched case-sensitively against the whole word.
      {"BEGIN begin BEGINX", {{Tok::BEGIN, "BEGIN"}, {Tok::STRING, "begin"}, {Tok::STRING, "BEGINX"}}},
      {"/* a /* b */ c */ x // y\nz", {{Tok::STRING, "x"}, {Tok::STRING, "z"}}},
      {"x // no final line break", {{Tok::STRING, "x"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<Lexed> got = lex_all(c.input);
    // Stops the test on a length mismatch, because the loop below indexes both vectors by the size
    // of the first.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.expected[i].kind) << i;
      EXPECT_EQ(got[i].text, c.expected[i].text) << i;
      EXPECT_EQ(got[i].number, c.expected[i].number) << i;
    }
  }
}

TEST_F(DLexer, AliasesGiveTheKeywordToken) {
  const std::pair<const char*, Tok> cases[] = {
      {"A_S_T", Tok::ADD_STATE_TRIGGER}, {"A_T_T", Tok::ADD_TRANS_TRIGGER},
      {"CHAIN", Tok::CHAIN3},            {"EXTEND", Tok::EXTEND_BOTTOM},
      {"I_C_T", Tok::INTERJECT_COPY_TRANS}, {"INTERJECT_COPY_TRANS", Tok::INTERJECT_COPY_TRANS},
      {"I_S_I", Tok::IF_SIZE_IS},        {"R_A_T", Tok::REPLACE_ACTION_TEXT},
      {"R_B_B", Tok::REPLACE_BCS_BLOCK}, {"R_S_T", Tok::REPLACE_STATE_TRIGGER},
      {"R_T_T", Tok::REPLACE_TRIGGER_TEXT},
  };
  // Both spellings must map to one token kind, so code that receives the token need not know which
  // was written. CHAIN gives CHAIN3 and EXTEND gives EXTEND_BOTTOM.
  for (const auto& [word, kind] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(keyword_of(word), kind);
  }
  // Every keyword of the table is found under its own name.
  for (int i = 0; i < kKeywordCount; ++i) {
    // The cast relies on the keyword kinds being the first kKeywordCount values of Tok, numbered
    // from 0. A kind that is not a keyword, placed among them, would break this round trip.
    EXPECT_EQ(keyword_of(token_name(static_cast<Tok>(i))), static_cast<Tok>(i));
  }
  EXPECT_FALSE(keyword_of("Begin"));
}

// Runs the lexer to the end and returns what it printed and the failure.
std::pair<std::string, std::string> lex_error(std::string_view input) {
  // The report goes to standard output while the failure travels as an exception, so both are
  // gathered here. GoogleTest allows one capture at a time, so the matching GetCapturedStdout has
  // to run before the next case starts its own.
  testing::internal::CaptureStdout();
  std::string error;
  try {
    lex_all(input);
  } catch (const base::Failure& f) {
    error = f.text;
  }
  return {testing::internal::GetCapturedStdout(), error};
}

TEST_F(DLexer, ErrorsAreReportedWithPosition) {
  struct Case {
    const char* input;
    const char* report;
  };
  const Case cases[] = {
      {"@- 1", "\n[test.d] LEXER ERROR at line 1 column 0-0\nNear Text: @\n\tinvalid character [@]\n"},
      {"%open", "\n[test.d] LEXER ERROR at line 1 column 0-0\nNear Text: %\n\tinvalid character [%]\n"},
      {"a/b", "\n[test.d] LEXER ERROR at line 1 column 1-1\nNear Text: /\n\tinvalid character [/]\n"},
      {"x\n  ~open", "\n[test.d] LEXER ERROR at line 2 column 3-3\nNear Text: ~\n\tinvalid character [~]\n"},
      {"# 1", "\n[test.d] LEXER ERROR at line 1 column 0-0\nNear Text: #\n\tinvalid character [#]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto [printed, error] = lex_error(c.input);
    EXPECT_EQ(printed, c.report);
    EXPECT_FALSE(error.empty());
  }
  auto [printed, error] = lex_error("x /* a /* b */ c");
  EXPECT_NE(printed.find("LEXER ERROR"), std::string::npos);
  EXPECT_NE(printed.find("\tunterminated comment\n"), std::string::npos);
}

TEST_F(DLexer, CountsLinesAndTabs) {
  base::ContextGuard context("pos.d");
  Lexer lx{"a\n\tbb\r\n/* x\ny */ ccc", 0};
  next_token(lx);
  // After a token is read, the context's column is one past its last character: "a" fills column 0
  // and leaves 1.
  EXPECT_EQ(base::current_context().line, 1);
  EXPECT_EQ(base::current_context().column, 1);
  next_token(lx);  // bb after a tab: columns 8-9
  EXPECT_EQ(base::current_context().line, 2);
  EXPECT_EQ(base::current_context().column, 10);
  next_token(lx);  // ccc after a two-line comment
  EXPECT_EQ(base::current_context().line, 4);
  EXPECT_EQ(base::current_context().current_token, "ccc");
}

TEST_F(DLexer, DeepCommentsAndLongInputsDoNotExhaustTheStack) {
  const int depth = 200000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "/*";
  deep += " x ";
  for (int i = 0; i < depth; ++i) deep += "*/";
  deep += " word";
  std::vector<Lexed> got = lex_all(deep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "word");

  // One word and one delimited text of 1048576 characters each, since the two token forms could
  // each run out of stack on length alone.
  std::string many(1 << 20, 'a');
  many += " ~";
  many += std::string(1 << 20, 'b');
  many += "~";
  got = lex_all(many);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text.size(), 1u << 20);
}

TEST_F(DLexer, OverlongReferencesAreRefused) {
  auto [printed, error] = lex_error("#99999999999");
  EXPECT_NE(printed.find("number out of range [#99999999999]"), std::string::npos);
  // Both ends of the 32-bit signed range are still accepted. The LL suffix keeps the expected
  // value independent of the width of int.
  EXPECT_EQ(lex_all("#2147483647 #-2147483648")[1].number, -2147483648LL);
}

TEST_F(DLexer, StreamLexesOnlyWhenAsked) {
  base::ContextGuard context("s.d");
  TokenStream in("BEGIN foo");
  // Building the stream must not read a token, or the context would already name BEGIN and errors
  // raised before the first read would point too far ahead.
  EXPECT_EQ(base::current_context().current_token, "");
  EXPECT_TRUE(accept(in, Tok::BEGIN));
  EXPECT_EQ(base::current_context().current_token, "BEGIN");
  // Testing for END has to lex the next token, so the context moves on to "foo". The refused token
  // stays in the stream, and the expect call below still gets it.
  EXPECT_FALSE(accept(in, Tok::END));
  EXPECT_EQ(base::current_context().current_token, "foo");
  EXPECT_EQ(expect(in, Tok::STRING).text, "foo");
  // Peeking at the end can be repeated without failing or moving on.
  EXPECT_EQ(peek(in).kind, Tok::END_OF_INPUT);
  EXPECT_EQ(peek(in).kind, Tok::END_OF_INPUT);
}

}  // namespace
}  // namespace korvo::dialogue
