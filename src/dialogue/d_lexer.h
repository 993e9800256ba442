#pragma once
// The one lexer of D, TRA, TP2 and installation-log text: keywords and their
// aliases, delimited texts, the four reference tokens, nested comments, and
// position tracking into the current parsing context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::dialogue {

// Keyword tokens first, in the order of the keyword table, then the others.
enum class Tok {
  ACTION_IF,
  ADD_KIT,
  ADD_MUSIC,
  ADD_STATE_TRIGGER,
  ADD_TRANS_TRIGGER,
  ALLOW_MISSING,
  APPEND,
  APPENDI,
  APPEND_COL,
  AT_EXIT,
  AT_INTERACTIVE_EXIT,
  AT_INTERACTIVE_UNINSTALL,
  AT_UNINSTALL,
  AUTHOR,
  AUTO_TRA,
  BACKUP,
  BEGIN,
  CHAIN2,
  CHAIN3,
  COMPILE,
  COPY,
  COPY_EXISTING,
  COPY_EXISTING_REGEXP,
  COPY_TRANS,
  DELETE_BYTES,
  DO,
  ELSE,
  END,
  EXIT,
  EXTEND_BOTTOM,
  EXTEND_TOP,
  EXTEND_TOP_REGEXP,
  EXTEND_BOTTOM_REGEXP,
  EXTERN,
  FAIL,
  FLAGS,
  FORBID_FILE,
  GOTO,
  IF,
  IF_SIZE_IS,
  INSERT_BYTES,
  INTERJECT,
  INTERJECT_COPY_TRANS,
  JOURNAL,
  LANGUAGE,
  MENU_STYLE,
  MKDIR,
  PRINT,
  REPLACE,
  REPLACE_ACTION_TEXT,
  REPLACE_BCS_BLOCK,
  REPLACE_SAY,
  REPLACE_STATE_TRIGGER,
  REPLACE_TEXTUALLY,
  REPLACE_TRIGGER_TEXT,
  REPLY,
  REQUIRE_FILE,
  SAY,
  SET_WEIGHT,
  STRING_SET,
  THEN,
  UNLESS,
  USING,
  UNINSTALL,
  WEIGHT,
  WRITE_ASCII,
  WRITE_BYTE,
  WRITE_LONG,
  WRITE_SHORT,
  FILE_EXISTS,
  FILE_EXISTS_IN_GAME,
  FILE_SIZE,
  FILE_CONTAINS,
  AND,
  OR,
  NOT,
  // Words of the later dialect of D.
  ADD_TRANS_ACTION,
  ALTER_TRANS,
  REPLACE_TRANS_ACTION,
  REPLACE_TRANS_TRIGGER,
  REPLACE_ACTION_TEXT_REGEXP,
  REPLACE_TRIGGER_TEXT_REGEXP,
  SOLVED_JOURNAL,
  UNSOLVED_JOURNAL,
  // Tokens that are not keywords.
  STRING,             // a plain word, or text in ~...~, "..." or %...%
  SOUND,              // text in [...]
  STRING_REF,         // #N
  FORCED_STRING_REF,  // !N
  TRANS_REF,          // @N or @-N
  EQUALS,
  EQUALSEQUALS,
  LPAREN,
  RPAREN,
  PLUS,  // "+", which opens and ends the short form of a transition
  END_OF_INPUT,
};

inline constexpr int kKeywordCount = static_cast<int>(Tok::UNSOLVED_JOURNAL) + 1;

struct Token {
  Tok kind = Tok::END_OF_INPUT;
  // STRING and SOUND: the text without delimiters; keywords and plain words:
  // the word; other tokens: the text as written.
  std::string text;
  // STRING_REF, FORCED_STRING_REF and TRANS_REF: the number.
  std::int64_t number = 0;
};

// The token a word stands for when it is a keyword or an alias; case matters.
std::optional<Tok> keyword_of(std::string_view word);
// The keyword as written in the table, or a short name for the other tokens.
const char* token_name(Tok kind);

// Lexes `input` from the start. Every token and every blank updates the
// current parsing context (line, column, the text shown in error reports),
// so a context must be pushed before the first call to next_token.
struct Lexer {
  std::string_view input;
  std::size_t pos = 0;
};

// The next token; END_OF_INPUT at the end, every time it is asked again.
// Errors: "invalid character [%s]" and "unterminated comment", reported
// through the lexer-error report.
Token next_token(Lexer& lexer);

// One token of lookahead over the lexer, for the grammars. A token is lexed
// only when it is first looked at, so after take() the position in the
// context is still that of the token just taken.
struct TokenStream {
  Lexer lexer;
  std::optional<Token> ahead;
  explicit TokenStream(std::string_view input) : lexer{input, 0} {}
};

const Token& peek(TokenStream& in);
Token take(TokenStream& in);
// Takes the next token if it is of `kind`.
bool accept(TokenStream& in, Tok kind);
// Takes the next token, which must be of `kind`; otherwise a parse error
// "expected %s" naming the token wanted.
Token expect(TokenStream& in, Tok kind);

}  // namespace korvo::dialogue
