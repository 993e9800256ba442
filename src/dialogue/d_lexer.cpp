// The lexer shared by D, TRA, TP2 and installation-log text.

#include "dialogue/d_lexer.h"

#include <unordered_map>

#include "base/text.h"
#include "base/parse_context.h"

namespace korvo::dialogue {

namespace {

// Turns text into tokens one at a time, on demand. next_token skips blanks and comments from
// lx.pos, reads one token and leaves lx.pos just past it; bare words go through keyword_of, which
// picks a keyword kind or leaves a plain STRING. What is consumed is also passed to the base note
// functions, so a new branch must note its lexeme as well as move lx.pos. Parsers work through
// peek, take, accept and expect, which keep one token of lookahead in the TokenStream; the lexer's
// position is then already past the peeked token.
constexpr const char* kKeywordNames[kKeywordCount] = {
    "ACTION_IF",         "ADD_KIT",
    "ADD_MUSIC",         "ADD_STATE_TRIGGER",
    "ADD_TRANS_TRIGGER", "ALLOW_MISSING",
    "APPEND",            "APPENDI",
    "APPEND_COL",        "AT_EXIT",
    "AT_INTERACTIVE_EXIT", "AT_INTERACTIVE_UNINSTALL",
    "AT_UNINSTALL",      "AUTHOR",
    "AUTO_TRA",          "BACKUP",
    "BEGIN",             "CHAIN2",
    "CHAIN3",            "COMPILE",
    "COPY",              "COPY_EXISTING",
    "COPY_EXISTING_REGEXP", "COPY_TRANS",
    "DELETE_BYTES",      "DO",
    "ELSE",              "END",
    "EXIT",              "EXTEND_BOTTOM",
    "EXTEND_TOP",        "EXTEND_TOP_REGEXP",
    "EXTEND_BOTTOM_REGEXP", "EXTERN",
    "FAIL",              "FLAGS",
    "FORBID_FILE",       "GOTO",
    "IF",                "IF_SIZE_IS",
    "INSERT_BYTES",      "INTERJECT",
    "INTERJECT_COPY_TRANS", "JOURNAL",
    "LANGUAGE",          "MENU_STYLE",
    "MKDIR",             "PRINT",
    "REPLACE",           "REPLACE_ACTION_TEXT",
    "REPLACE_BCS_BLOCK", "REPLACE_SAY",
    "REPLACE_STATE_TRIGGER", "REPLACE_TEXTUALLY",
    "REPLACE_TRIGGER_TEXT", "REPLY",
    "REQUIRE_FILE",      "SAY",
    "SET_WEIGHT",        "STRING_SET",
    "THEN",              "UNLESS",
    "USING",             "UNINSTALL",
    "WEIGHT",            "WRITE_ASCII",
    "WRITE_BYTE",        "WRITE_LONG",
    "WRITE_SHORT",       "FILE_EXISTS",
    "FILE_EXISTS_IN_GAME", "FILE_SIZE",
    "FILE_CONTAINS",     "AND",
    "OR",                "NOT",
    "ADD_TRANS_ACTION",  "ALTER_TRANS",
    "REPLACE_TRANS_ACTION", "REPLACE_TRANS_TRIGGER",
    "REPLACE_ACTION_TEXT_REGEXP", "REPLACE_TRIGGER_TEXT_REGEXP",
    "SOLVED_JOURNAL",    "UNSOLVED_JOURNAL",
};

// A second spelling for an existing kind. The token's text keeps the word as written, but
// token_name gives the table's spelling: CHAIN yields Tok::CHAIN3, which messages call "CHAIN3".
struct Alias {
  const char* word;
  Tok kind;
};
constexpr Alias kAliases[] = {
    {"A_S_T", Tok::ADD_STATE_TRIGGER},  {"A_T_T", Tok::ADD_TRANS_TRIGGER},
    {"CHAIN", Tok::CHAIN3},             {"EXTEND", Tok::EXTEND_BOTTOM},
    {"I_C_T", Tok::INTERJECT_COPY_TRANS}, {"I_S_I", Tok::IF_SIZE_IS},
    {"R_A_T", Tok::REPLACE_ACTION_TEXT}, {"R_B_B", Tok::REPLACE_BCS_BLOCK},
    {"R_S_T", Tok::REPLACE_STATE_TRIGGER}, {"R_T_T", Tok::REPLACE_TRIGGER_TEXT},
};

// The keys are views into string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, Tok>& keyword_table() {
  static const std::unordered_map<std::string_view, Tok> table = [] {
    std::unordered_map<std::string_view, Tok> t;
    // The position in kKeywordNames is the Tok value, so the names must stand in the order of the
    // enum; swapping two entries would swap their meanings here and in token_name.
    for (int i = 0; i < kKeywordCount; ++i) t.emplace(kKeywordNames[i], static_cast<Tok>(i));
    // emplace keeps an entry that is already there, so an alias spelled like a keyword would have
    // no effect.
    for (const Alias& a : kAliases) t.emplace(a.word, a.kind);
    return t;
  }();
  return table;
}

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// '_', '#', '-' and '.' may continue a word but not start one: "a#12" is one word, while "#12" is
// a reference.
bool is_word_char(unsigned char c) {
  return is_alnum(c) || c == '_' || c == '#' || c == '-' || c == '.';
}

// Skips a block comment whose "/*" starts at `pos`. Comments nest; the depth
// is a counter, so no nesting depth can exhaust the stack.
void skip_block_comment(Lexer& lx) {
  std::string_view in = lx.input;
  std::size_t start = lx.pos;
  std::size_t p = lx.pos + 2;
  std::size_t depth = 1;
  while (p < in.size()) {
    if (in[p] == '*' && p + 1 < in.size() && in[p + 1] == '/') {
      p += 2;
      if (--depth == 0) break;
    } else if (in[p] == '/' && p + 1 < in.size() && in[p + 1] == '*') {
      p += 2;
      ++depth;
    } else {
      ++p;
    }
  }
  // Noted and passed over before the depth is checked, so an unterminated comment has used up the
  // rest of the input when the error is raised.
  base::note_token_with_newlines(in.substr(start, p - start));
  lx.pos = p;
  if (depth != 0) base::lexer_error("unterminated comment");
}

// A reference token: the marker at `pos`, an optional minus sign when
// `signed_ok`, then digits. Returns false when no digits follow.
bool lex_reference(Lexer& lx, bool signed_ok, Token& out) {
  std::string_view in = lx.input;
  std::size_t p = lx.pos + 1;
  bool negative = false;
  if (signed_ok && p < in.size() && in[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t digits = p;
  while (p < in.size() && is_digit(in[p])) ++p;
  // Nothing has been noted or moved yet, so the caller can go on to try the character as something
  // else.
  if (p == digits) return false;
  std::string_view lexeme = in.substr(lx.pos, p - lx.pos);
  base::note_token(lexeme);
  lx.pos = p;
  // Strrefs and translation numbers are 32-bit; longer digit runs cannot name one.
  std::int64_t value = 0;
  for (std::size_t i = digits; i < p; ++i) {
    value = value * 10 + (in[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the run is. The
    // negative side reaches one further: "#-2147483648" passes, "#2147483648" fails.
    if (value > 0x7FFFFFFFLL + (negative ? 1 : 0)) {
      base::lexer_error(base::format("number out of range [%.*s]", static_cast<int>(lexeme.size()),
                                     lexeme.data()));
    }
  }
  // The text keeps marker and sign: "#-12" gives text "#-12" and number -12.
  out.text = std::string(lexeme);
  out.number = negative ? -value : value;
  return true;
}

}  // namespace

// The match is exact and case-sensitive: "BEGIN" is a keyword, "Begin" is not.
std::optional<Tok> keyword_of(std::string_view word) {
  // Every keyword and alias starts with a capital letter: labels, numbers
  // and most names are told apart without hashing them.
  if (word.empty() || word[0] < 'A' || word[0] > 'Z') return std::nullopt;
  const auto& table = keyword_table();
  auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const char* token_name(Tok kind) {
  int index = static_cast<int>(kind);
  if (index < kKeywordCount) return kKeywordNames[index];
  switch (kind) {
    case Tok::STRING: return "a string";
    case Tok::SOUND: return "a sound [...]";
    case Tok::STRING_REF: return "a string reference #N";
    case Tok::FORCED_STRING_REF: return "a forced string reference !N";
    case Tok::TRANS_REF: return "a translation reference @N";
    case Tok::EQUALS: return "=";
    case Tok::EQUALSEQUALS: return "==";
    case Tok::LPAREN: return "(";
    case Tok::RPAREN: return ")";
    case Tok::PLUS: return "+";
    case Tok::END_OF_INPUT: return "end of input";
    default: return "?";
  }
}

Token next_token(Lexer& lx) {
  std::string_view in = lx.input;
  for (;;) {
    if (lx.pos >= in.size()) {
      // The position stays at the end, so further calls return END_OF_INPUT again.
      base::note_token("");
      return Token{Tok::END_OF_INPUT, "", 0};
    }
    unsigned char c = static_cast<unsigned char>(in[lx.pos]);
    switch (c) {
      case ' ':
      case '\r':
      case '\f':
        base::note_token(in.substr(lx.pos, 1));
        ++lx.pos;
        continue;
      case '\t':
        base::note_tab();
        ++lx.pos;
        continue;
      case '\n':
        base::note_newline();
        ++lx.pos;
        continue;
      default:
        break;
    }
    if (c == '/' && lx.pos + 1 < in.size() && in[lx.pos + 1] == '/') {
      std::size_t end = in.find('\n', lx.pos);
      if (end == std::string_view::npos) end = in.size();
      base::note_token(in.substr(lx.pos, end - lx.pos));
      // Stops before the line break, which the next round then counts through note_newline.
      lx.pos = end;
      continue;
    }
    if (c == '/' && lx.pos + 1 < in.size() && in[lx.pos + 1] == '*') {
      skip_block_comment(lx);
      continue;
    }
    if (is_alnum(c)) {
      std::size_t p = lx.pos + 1;
      while (p < in.size() && is_word_char(static_cast<unsigned char>(in[p]))) ++p;
      std::string_view word = in.substr(lx.pos, p - lx.pos);
      base::note_token(word);
      lx.pos = p;
      std::optional<Tok> kw = keyword_of(word);
      // Numbers come out as STRING too, with the digits in text and number left at 0.
      return Token{kw ? *kw : Tok::STRING, std::string(word), 0};
    }
    // "%" delimits texts whose bytes hold a "~" or a '"'.
    if (c == '~' || c == '"' || c == '%' || c == '[') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      // There is no escape: the text runs to the next same delimiter, across line breaks if need
      // be, and "~~" gives an empty string. Keywords are not looked up here, so "~BEGIN~" is a
      // STRING.
      std::size_t end = in.find(close, lx.pos + 1);
      if (end != std::string_view::npos) {
        std::string_view lexeme = in.substr(lx.pos, end + 1 - lx.pos);
        base::note_token_with_newlines(lexeme);
        lx.pos = end + 1;
        return Token{c == '[' ? Tok::SOUND : Tok::STRING,
                     std::string(lexeme.substr(1, lexeme.size() - 2)), 0};
      }
      // No closing delimiter: the opening one is a character of its own.
    }
    Token ref;
    if (c == '#' && lex_reference(lx, true, ref)) {
      ref.kind = Tok::STRING_REF;
      return ref;
    }
    if (c == '!' && lex_reference(lx, true, ref)) {
      ref.kind = Tok::FORCED_STRING_REF;
      return ref;
    }
    if (c == '@' && lex_reference(lx, true, ref)) {
      ref.kind = Tok::TRANS_REF;
      return ref;
    }
    if (c == '=') {
      // Takes the longer form first: "===" reads as "==" and then "=".
      bool two = lx.pos + 1 < in.size() && in[lx.pos + 1] == '=';
      std::string_view lexeme = in.substr(lx.pos, two ? 2 : 1);
      base::note_token(lexeme);
      lx.pos += lexeme.size();
      return Token{two ? Tok::EQUALSEQUALS : Tok::EQUALS, std::string(lexeme), 0};
    }
    if (c == '+') {
      base::note_token(in.substr(lx.pos, 1));
      ++lx.pos;
      return Token{Tok::PLUS, "+", 0};
    }
    if (c == '(' || c == ')') {
      base::note_token(in.substr(lx.pos, 1));
      ++lx.pos;
      return Token{c == '(' ? Tok::LPAREN : Tok::RPAREN, std::string(1, static_cast<char>(c)), 0};
    }
    std::string_view bad = in.substr(lx.pos, 1);
    base::note_token(bad);
    // The position is still on the bad character, so the loop relies on lexer_error not returning.
    // The precision of 1 is needed because the view has no terminating zero.
    base::lexer_error(base::format("invalid character [%.*s]", 1, bad.data()));
  }
}

// The reference points into the stream's lookahead slot and is good only until take, accept or
// expect empties it.
const Token& peek(TokenStream& in) {
  if (!in.ahead) in.ahead = next_token(in.lexer);
  return *in.ahead;
}

Token take(TokenStream& in) {
  peek(in);
  Token t = std::move(*in.ahead);
  // Without the reset the next peek would hand out the moved-from token again.
  in.ahead.reset();
  return t;
}

// On a mismatch the token stays in the lookahead, so callers can try one kind after another.
bool accept(TokenStream& in, Tok kind) {
  if (peek(in).kind != kind) return false;
  in.ahead.reset();
  return true;
}

// The token is taken only when it matches; on a mismatch it is still the lookahead when the error
// is raised.
Token expect(TokenStream& in, Tok kind) {
  if (peek(in).kind != kind) base::parse_error(base::format("expected %s", token_name(kind)));
  return take(in);
}

}  // namespace korvo::dialogue
