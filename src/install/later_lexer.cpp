// The lexer of the later TP2 language.

#include "install/later_lexer.h"

#include <iterator>

#include <string_view>
#include <unordered_set>

#include "base/parse_context.h"
#include "base/text.h"

namespace korvo::install {

namespace {

// The tests compare ASCII ranges and ignore the locale. Bytes from 128 up are therefore never part
// of a word: outside strings, comments and inline files they end as an invalid character.
bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Digits start a word too, so a plain number such as 12 reaches the parser as a Word token and not
// as a kind of its own.
bool starts_word(unsigned char c) { return is_alnum(c) || c == '_' || c == '%'; }
// '#' and '.' may continue a word, as in a#b.c, but are not in starts_word. The hyphen is absent
// because it depends on both neighbours; next_later_token decides it.
bool continues_word(unsigned char c) { return is_alnum(c) || c == '_' || c == '#' || c == '.' || c == '%'; }

// A scanning lexer leaves the parsing context alone and never reports.
struct LexError {};

void note(LaterLexer& lx, std::string_view token) {
  if (!lx.scanning) base::note_token(token);
}
// For lexemes that may span lines: block comments, strings and inline files.
void note_lines(LaterLexer& lx, std::string_view token) {
  if (!lx.scanning) base::note_token_with_newlines(token);
}
// Never returns, so callers need no fallback value after it. In scanning mode the exception ends
// in uses_later_language.
[[noreturn]] void error(LaterLexer& lx, std::string_view message) {
  if (lx.scanning) throw LexError{};
  base::lexer_error(message);
}

// Block comments nest, as in the other texts of the installer; the depth
// is a counter.
void skip_block_comment(LaterLexer& lx) {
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
  // The text is noted before the error is raised, so the context already covers the comment when
  // the message is made.
  note_lines(lx, in.substr(start, p - start));
  lx.pos = p;
  if (depth != 0) error(lx, "unterminated comment");
}

// Reads the mark at lx.pos, an optional minus and digits. On false neither the position nor the
// context has changed, so the caller can try another reading of the same character. On true the
// caller still has to set the kind.
bool lex_reference(LaterLexer& lx, bool signed_ok, LToken& out) {
  std::string_view in = lx.input;
  std::size_t p = lx.pos + 1;
  bool negative = false;
  if (signed_ok && p < in.size() && in[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t digits = p;
  while (p < in.size() && is_digit(in[p])) ++p;
  if (p == digits) return false;
  // A reference is followed by a blank or punctuation, never by a letter:
  // "#8" is a number, "#foo" is part of a word.
  if (p < in.size() && (is_alpha(in[p]) || in[p] == '_')) return false;
  std::string_view lexeme = in.substr(lx.pos, p - lx.pos);
  note(lx, lexeme);
  lx.pos = p;
  std::int64_t value = 0;
  for (std::size_t i = digits; i < p; ++i) {
    value = value * 10 + (in[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the digits run.
    // The limits are those of a signed 32-bit number: #2147483647 and #-2147483648 pass,
    // #2147483648 is an error.
    if (value > 0x7FFFFFFFLL + (negative ? 1 : 0)) {
      error(lx, base::format("number out of range [%.*s]", static_cast<int>(lexeme.size()), lexeme.data()));
    }
  }
  out.text = std::string(lexeme);
  out.number = negative ? -value : value;
  return true;
}

// <<<<<<<< name, the rest of that line; the contents run from the next
// line up to the line that starts with >>>>>>>>.
LToken lex_inline_file(LaterLexer& lx) {
  std::string_view in = lx.input;
  std::size_t start = lx.pos;
  std::size_t name_start = lx.pos + 8;
  std::size_t line_end = in.find('\n', name_start);
  if (line_end == std::string_view::npos) line_end = in.size();
  std::string name(in.substr(name_start, line_end - name_start));
  // Trimming also removes the carriage return of a CRLF line. Blanks inside the name stay.
  std::size_t a = name.find_first_not_of(" \t\r");
  std::size_t b = name.find_last_not_of(" \t\r");
  name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
  std::size_t body_start = line_end < in.size() ? line_end + 1 : in.size();
  std::size_t close = std::string_view::npos;
  std::size_t close_line = 0;
  // The bound is "<=" because p may equal the size after a final newline; substr accepts that
  // position and returns an empty view, which simply does not match.
  for (std::size_t p = body_start; p <= in.size();) {
    // The closing line may be indented.
    std::size_t q = p;
    while (q < in.size() && (in[q] == ' ' || in[q] == '\t')) ++q;
    if (in.substr(q, 8) == ">>>>>>>>") {
      close = q;
      // The start of the line is kept apart from the marks so that the indentation before them
      // stays out of the body.
      close_line = p;
      break;
    }
    std::size_t next = in.find('\n', p);
    if (next == std::string_view::npos) break;
    p = next + 1;
  }
  // A missing name is an error even when the contents are closed, and its message wins if both
  // faults occur. The rest of the input is consumed first.
  if (close == std::string_view::npos || name.empty()) {
    lx.pos = in.size();
    note_lines(lx, in.substr(start));
    error(lx, name.empty() ? "inline file without a name" : "unterminated inline file");
  }
  LToken t;
  t.kind = LTok::InlineFile;
  t.text = name;
  // The body keeps its last line end: a line "hi" between the two marks gives "hi\n". It is taken
  // raw, so quotes and comment signs in it mean nothing.
  t.body = std::string(in.substr(body_start, close_line - body_start));
  note_lines(lx, in.substr(start, close + 8 - start));
  // Only the eight marks are consumed; what follows them on that line is read as ordinary tokens.
  lx.pos = close + 8;
  return t;
}

// The first entry that matches wins, so a longer operator must stand before its own prefixes: with
// "<" ahead of "<=", the text "<=" would become two tokens.
constexpr std::string_view kOperators[] = {
    "<<<<<<<<", "&&", "||", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "=>",
    "`", "(",  ")",  "=",  "<",  ">",  "+",  "-",  "*",  "/",  "!",  "?",  ":",  ";",  ",",  "$", "&", "|", "^",
};

}  // namespace

// Each pass consumes blanks or a comment and goes on, returns a token, or raises an error. The
// order of the tests matters: comments come before the "/" operator, and references before the "!"
// operator. At the end of the input, repeated calls keep returning the default token.
LToken next_later_token(LaterLexer& lx) {
  std::string_view in = lx.input;
  for (;;) {
    if (lx.pos >= in.size()) {
      note(lx, "");
      return LToken{};
    }
    unsigned char c = static_cast<unsigned char>(in[lx.pos]);
    if (c == ' ' || c == '\r' || c == '\f') {
      note(lx, in.substr(lx.pos, 1));
      ++lx.pos;
      continue;
    }
    if (c == '\t') {
      if (!lx.scanning) base::note_tab();
      ++lx.pos;
      continue;
    }
    if (c == '\n') {
      if (!lx.scanning) base::note_newline();
      ++lx.pos;
      continue;
    }
    if (c == '/' && lx.pos + 1 < in.size() && in[lx.pos + 1] == '/') {
      std::size_t end = in.find('\n', lx.pos);
      if (end == std::string_view::npos) end = in.size();
      // The newline is left in place for the next pass, which counts it through note_newline.
      note(lx, in.substr(lx.pos, end - lx.pos));
      lx.pos = end;
      continue;
    }
    if (c == '/' && lx.pos + 1 < in.size() && in[lx.pos + 1] == '*') {
      skip_block_comment(lx);
      continue;
    }
    if (starts_word(c)) {
      std::size_t p = lx.pos + 1;
      // So x-y is one word while x-1 gives x, "-" and 1; subtracting one name from another needs a
      // blank. A digit before the hyphen also joins (1-a), but a '%' does not: %a%-b splits.
      for (;;) {
        if (p < in.size() && continues_word(static_cast<unsigned char>(in[p]))) {
          ++p;
        } else if (p + 1 < in.size() && in[p] == '-' && is_alnum(static_cast<unsigned char>(in[p - 1])) &&
                   is_alpha(static_cast<unsigned char>(in[p + 1]))) {
          // A hyphen between letters belongs to the word (setup-mymod);
          // before a digit it is a minus sign (x-1).
          ++p;
        } else {
          break;
        }
      }
      std::string_view word = in.substr(lx.pos, p - lx.pos);
      note(lx, word);
      lx.pos = p;
      return LToken{LTok::Word, std::string(word), {}, 0};
    }
    // Five tildes enclose text that may itself hold single tildes. Without a closing five, control
    // falls to the rule below, where the first two tildes make an empty string.
    if (c == '~' && in.substr(lx.pos, 5) == "~~~~~") {
      std::size_t end = in.find("~~~~~", lx.pos + 5);
      if (end != std::string_view::npos) {
        std::string_view lexeme = in.substr(lx.pos, end + 5 - lx.pos);
        note_lines(lx, lexeme);
        lx.pos = end + 5;
        return LToken{LTok::String, std::string(lexeme.substr(5, lexeme.size() - 10)), {}, 0};
      }
    }
    // There are no escapes: the first closing character ends the string, and other quote
    // characters inside are plain text.
    if (c == '~' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : static_cast<char>(c);
      std::size_t end = in.find(close, lx.pos + 1);
      if (end != std::string_view::npos) {
        std::string_view lexeme = in.substr(lx.pos, end + 1 - lx.pos);
        note_lines(lx, lexeme);
        lx.pos = end + 1;
        return LToken{c == '[' ? LTok::Sound : LTok::String, std::string(lexeme.substr(1, lexeme.size() - 2)),
                      {}, 0};
      }
      // An unclosed '[' is not reported here; it matches no later rule and ends as an invalid
      // character.
      if (c != '[') error(lx, "unterminated string");
    }
    LToken ref;
    if (c == '#' && lex_reference(lx, true, ref)) {
      ref.kind = LTok::StrRef;
      return ref;
    }
    // "!5" is a reference, while "!x" and "! 5" fail here and yield the "!" operator.
    if (c == '!' && lex_reference(lx, true, ref)) {
      ref.kind = LTok::ForcedRef;
      return ref;
    }
    if (c == '@' && lex_reference(lx, true, ref)) {
      ref.kind = LTok::TraRef;
      return ref;
    }
    if (c == '#') {
      // A word that starts with '#' (#foo): rare, but names may hold it.
      std::size_t p = lx.pos + 1;
      while (p < in.size() && continues_word(static_cast<unsigned char>(in[p]))) ++p;
      // A lone '#' makes no word and falls through to the invalid character error.
      if (p > lx.pos + 1) {
        std::string_view word = in.substr(lx.pos, p - lx.pos);
        note(lx, word);
        lx.pos = p;
        return LToken{LTok::Word, std::string(word), {}, 0};
      }
    }
    for (std::string_view op : kOperators) {
      if (in.substr(lx.pos, op.size()) != op) continue;
      if (op == "<<<<<<<<") return lex_inline_file(lx);
      note(lx, op);
      lx.pos += op.size();
      return LToken{LTok::Op, std::string(op), {}, 0};
    }
    std::string_view bad = in.substr(lx.pos, 1);
    note(lx, bad);
    // The position has not moved, so the loop relies on error never returning; otherwise it would
    // meet the same byte forever.
    error(lx, base::format("invalid character [%.*s]", 1, bad.data()));
  }
}

// `ahead` holds the next token and `second` the one after it. The returned reference is good only
// until the next take.
const LToken& peek(LaterTokens& in) {
  if (!in.ahead) {
    if (in.second) {
      in.ahead = std::move(in.second);
      // A moved-from optional still counts as filled, so without the reset the emptied token would
      // be delivered again.
      in.second.reset();
    } else {
      in.ahead = next_later_token(in.lexer);
    }
  }
  return *in.ahead;
}

// The first token must be fetched before the second, or the two would swap places. Looking ahead
// also notes tokens in the parsing context, which may thus be two tokens past what the parser has
// taken.
const LToken& peek_second(LaterTokens& in) {
  peek(in);
  if (!in.second) in.second = next_later_token(in.lexer);
  return *in.second;
}

LToken take(LaterTokens& in) {
  peek(in);
  LToken t = std::move(*in.ahead);
  // Leaves the slot empty so that the next peek refills it, from `second` first if that is filled.
  in.ahead.reset();
  return t;
}

namespace {

// The words of the later language's statements and clauses.
constexpr std::string_view kStatementWords[] = {
    "VERSION", "README", "SUPPORT", "ASK_EVERY_COMPONENT", "AUTO_EVAL_STRINGS", "NO_IF_EVAL_BUG",
    "ALWAYS", "DESIGNATED", "LABEL", "GROUP", "SUBCOMPONENT", "REQUIRE_PREDICATE",
    "REQUIRE_COMPONENT", "FORBID_COMPONENT", "DEPRECATED", "INSTALL_BY_DEFAULT", "OUTER_SET",
    "OUTER_SPRINT", "OUTER_TEXT_SPRINT", "SET", "SPRINT", "TEXT_SPRINT", "ACTION_DEFINE_ARRAY",
    "ACTION_DEFINE_ASSOCIATIVE_ARRAY", "PHP_EACH", "ACTION_PHP_EACH", "OUTER_WHILE", "WHILE",
    "OUTER_FOR", "FOR", "ACTION_FOR_EACH", "PATCH_FOR_EACH", "PATCH_IF", "READ_BYTE", "READ_SHORT",
    "READ_LONG", "READ_SBYTE", "READ_SSHORT", "READ_SLONG", "READ_ASCII", "READ_STRREF",
    "WRITE_ASCIIE", "WRITE_EVALUATED_ASCII", "BUT_ONLY", "BUT_ONLY_IF_IT_CHANGES", "IF_EXISTS",
    "INNER_ACTION", "INNER_PATCH", "INNER_PATCH_SAVE", "PATCH_PRINT", "PATCH_WARN", "COUNT_2DA_ROWS",
    "COUNT_2DA_COLS", "READ_2DA_ENTRY", "SET_2DA_ENTRY", "EXACT_MATCH", "CASE_INSENSITIVE", "INCLUDE",
    "PATCH_INCLUDE", "LOAD_TRA", "DEFINE_ACTION_FUNCTION", "DEFINE_PATCH_FUNCTION",
    "DEFINE_ACTION_MACRO", "DEFINE_PATCH_MACRO", "LAF", "LPF", "LAM", "LPM", "LAUNCH_ACTION_FUNCTION",
    "LAUNCH_PATCH_FUNCTION", "LAUNCH_ACTION_MACRO", "LAUNCH_PATCH_MACRO", "WARN", "SILENT", "VERBOSE",
    "EVALUATE_BUFFER", "EVAL", "GLOB", "PATCH_SILENT", "PATCH_VERBOSE", "DEFINE_ARRAY",
    "DEFINE_ASSOCIATIVE_ARRAY", "COUNT_REGEXP_INSTANCES", "TO_LOWER", "TO_UPPER", "ACTION_TO_LOWER",
    "ACTION_TO_UPPER", "CLEAR_ARRAY", "ACTION_CLEAR_ARRAY", "PRETTY_PRINT_2DA", "ACTION_BASH_FOR",
    "PATCH_BASH_FOR", "DECOMPILE_DLG_TO_D", "COMPILE_D_TO_DLG", "DECOMPILE_BCS_TO_BAF", "COMPILE_BAF_TO_BCS",
    "DECOMPILE_AND_PATCH", "CREATE",
};

}  // namespace

// The views point at string literals, so they stay valid for the whole run. Lookups are exact and
// case-sensitive.
const std::unordered_set<std::string_view>& later_statement_words() {
  static const std::unordered_set<std::string_view> words(std::begin(kStatementWords), std::end(kStatementWords));
  return words;
}

namespace {

// Words that only the later language knows, in places where the early
// grammar expects a keyword: its statements and the words of its
// expressions.
const std::unordered_set<std::string_view>& later_words() {
  static const std::unordered_set<std::string_view> words = [] {
    // A copy, so the words added below do not leak into later_statement_words.
    std::unordered_set<std::string_view> set = later_statement_words();
    for (std::string_view w :
         {"GAME_IS", "ENGINE_IS", "GAME_INCLUDES", "MOD_IS_INSTALLED", "VARIABLE_IS_SET", "IS_AN_INT", "STRING_EQUAL",
          "STRING_EQUAL_CASE", "STR_EQ", "STRING_COMPARE", "STRING_COMPARE_CASE", "STR_CMP", "STRING_MATCHES_REGEXP",
          "STRING_CONTAINS_REGEXP", "STRING_LENGTH", "BUFFER_LENGTH", "RESOLVE_STR_REF", "ID_OF_LABEL", "IDS_OF_SYMBOL", "MODULO",
          "BAND", "BOR", "BXOR", "BNOT", "BLSHIFT", "BRSHIFT"})
      set.insert(w);
    return set;
  }();
  return words;
}

}  // namespace

// Decides at the first telling token and reads no further: a text that begins with SET is later
// style even if a string further on is unterminated. Contents of strings are not looked at.
bool uses_later_language(std::string_view text) {
  LaterLexer lx{text, 0, true};
  try {
    for (;;) {
      LToken t = next_later_token(lx);
      switch (t.kind) {
        case LTok::End:
          return false;
        case LTok::InlineFile:
          return true;
        case LTok::Op:
          // Parentheses alone decide nothing; any other operator does. "!5" arrives as a reference
          // and so does not count.
          if (t.text != "(" && t.text != ")") return true;
          break;
        case LTok::Word:
          if (t.text.find('%') != std::string::npos || later_words().count(t.text)) return true;
          break;
        default:
          break;
      }
    }
  } catch (const LexError&) {
    // Reached only when nothing before the unreadable spot was telling.
    return false;
  }
}

}  // namespace korvo::install
