#pragma once
// The lexer of the later TP2 language: words (keywords are words the
// grammar recognises), delimited texts, the reference tokens, operators and
// inline files, with positions kept in the current parsing context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvo::install {

enum class LTok {
  Word,       // a bare word: a keyword, a name, a number, a %variable%
  String,     // text in ~...~, "..." or ~~~~~...~~~~~
  Sound,      // text in [...]
  StrRef,     // #N
  ForcedRef,  // !N
  TraRef,     // @N
  Op,         // punctuation and operators: ( ) = == != < > <= >= + - * / ...
  InlineFile, // <<<<<<<< name ... >>>>>>>>: text is the name, body the contents
  End,
};

struct LToken {
  LTok kind = LTok::End;
  std::string text;
  std::string body;         // InlineFile: the contents
  std::int64_t number = 0;  // the reference tokens
  bool is(std::string_view word) const { return kind == LTok::Word && text == word; }
  bool is_op(std::string_view op) const { return kind == LTok::Op && text == op; }
};

struct LaterLexer {
  std::string_view input;
  std::size_t pos = 0;
  // When set, the lexer keeps away from the parsing context and reports no
  // error: a lexing fault ends the input instead. Used by the quick scan
  // that decides which grammar reads a script.
  bool scanning = false;
};

// The next token; End at the end, every time it is asked again. Errors:
// "invalid character [%s]", "unterminated comment", "unterminated inline
// file", through the lexer-error report.
LToken next_later_token(LaterLexer& lexer);

// One token of lookahead, with a second one for the few rules that need it.
struct LaterTokens {
  LaterLexer lexer;
  std::optional<LToken> ahead;
  std::optional<LToken> second;
  explicit LaterTokens(std::string_view input) : lexer{input, 0, false} {}
};

const LToken& peek(LaterTokens& in);
const LToken& peek_second(LaterTokens& in);
LToken take(LaterTokens& in);

// True when the text uses anything the early grammar cannot read: a word of
// the later language in a place of a keyword, or an operator. The scan is
// tolerant: it stops quietly at anything it cannot lex.
bool uses_later_language(std::string_view text);

// The words of the later language's statements and clauses: the core that
// the test above and the grammar's keywords (later_grammar.h) both take.
const std::unordered_set<std::string_view>& later_statement_words();

}  // namespace korvo::install
