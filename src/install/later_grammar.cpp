// The later TP2 grammar, by recursive descent over the later lexer.

#include "install/later_grammar.h"

#include <algorithm>
#include <unordered_set>

#include "base/parse_context.h"
#include "base/text.h"
#include "dialogue/d_lexer.h"
#include "dialogue/d_parser.h"
#include "dialogue/tra.h"
#include "install/later_lexer.h"

namespace korvo::install {

namespace {

using dialogue::LocalString;

// The statement words of the later language and the words that only
// appear inside its statements.
const std::unordered_set<std::string_view>& extra_keywords() {
  // Built once on first use: the statement words from the lexer's side joined with the words
  // listed here. The set holds views, not copies, so a word added below must be a literal or
  // something else that outlives the set.
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> set = later_statement_words();
    // These words separate the parts of a statement, and a bare word found here ends an open-ended
    // list. In "STR_VAR a b RET c" the names stop at RET because RET is in this set; without it,
    // RET and c would be read as two more variable names.
    for (std::string_view w : {"PATCH_REINCLUDE", "INT_VAR", "STR_VAR", "RET", "RET_ARRAY", "IN", "AS", "NULL",
                               "EVALUATE_REGEXP", "CASE_SENSITIVE", "THEN"})
      set.insert(w);
    return set;
  }();
  return words;
}

}  // namespace

// at_text leans on this to decide where a list of bare words stops, and at_patch to refuse a
// keyword as the target of a plain assignment. Callers put bare words through it, not delimited
// texts, so ~BEGIN~ stays an ordinary text while BEGIN ends a list. The match against the extra
// words is exact, case included.
bool is_tp2_keyword(std::string_view word) {
  return dialogue::keyword_of(word).has_value() || extra_keywords().count(word) > 0;
}

namespace {

// Words that start a question inside an expression.
std::optional<QueryKind> query_of(std::string_view word) {
  // primary asks this table before it takes a word for a variable, and component_clause uses it to
  // see whether a predicate follows a subcomponent's title. A new question therefore needs a row
  // here as well as a case in query.
  static const std::pair<std::string_view, QueryKind> table[] = {
      {"FILE_EXISTS", QueryKind::FileExists},       {"FILE_EXISTS_IN_GAME", QueryKind::FileExistsInGame},
      {"FILE_SIZE", QueryKind::FileSize},           {"FILE_CONTAINS", QueryKind::FileContains},
      {"MOD_IS_INSTALLED", QueryKind::ModIsInstalled}, {"GAME_IS", QueryKind::GameIs},
      {"ENGINE_IS", QueryKind::EngineIs},           {"GAME_INCLUDES", QueryKind::GameIncludes},
      {"VARIABLE_IS_SET", QueryKind::VariableIsSet}, {"IS_AN_INT", QueryKind::IsAnInt},
      {"STRING_LENGTH", QueryKind::StringLength},   {"BUFFER_LENGTH", QueryKind::BufferLength},
      {"RESOLVE_STR_REF", QueryKind::ResolveStrRef}, {"ID_OF_LABEL", QueryKind::IdOfLabel},
      {"IDS_OF_SYMBOL", QueryKind::IdsOfSymbol},
  };
  for (const auto& [name, kind] : table)
    if (name == word) return kind;
  // No match is no error: the caller goes on to read the word as a plain value.
  return std::nullopt;
}

// One spelling of an operator. Several spellings may share an ExprOp, as "AND" and "&&" do, so the
// tree does not record which one the script used.
struct BinaryLevel {
  std::string_view token;
  ExprOp op;
};

// The binary operators by level, loosest first; every level groups to the
// left.
const std::vector<std::vector<BinaryLevel>>& binary_levels() {
  // The index in this vector is the level that binary and binary_op_at work with, so the order of
  // the rows is the precedence. Bitwise operators stand above the comparisons and so bind looser:
  // "a BAND 4 = 4" groups as "a BAND (4 = 4)". Operators in one row have equal rank: "1 | 2 & 2"
  // is "(1 | 2) & 2", which is 2.
  static const std::vector<std::vector<BinaryLevel>> levels = {
      {{"OR", ExprOp::Or}, {"||", ExprOp::Or}},
      {{"AND", ExprOp::And}, {"&&", ExprOp::And}},
      {{"BAND", ExprOp::BitAnd}, {"BOR", ExprOp::BitOr}, {"BXOR", ExprOp::BitXor}, {"&", ExprOp::BitAnd},
       {"|", ExprOp::BitOr}, {"^", ExprOp::BitXor}},
      {{"=", ExprOp::Equal}, {"==", ExprOp::Equal}, {"!=", ExprOp::NotEqual}, {"<", ExprOp::Less},
       {">", ExprOp::Greater}, {"<=", ExprOp::LessEqual}, {">=", ExprOp::GreaterEqual},
       {"STRING_EQUAL", ExprOp::StringEqual}, {"STRING_EQUAL_CASE", ExprOp::StringEqualCase},
       {"STR_EQ", ExprOp::StringEqualCase}, {"STRING_COMPARE", ExprOp::StringCompare},
       {"STRING_COMPARE_CASE", ExprOp::StringCompareCase}, {"STR_CMP", ExprOp::StringCompareCase},
       {"STRING_MATCHES_REGEXP", ExprOp::MatchesRegexp}, {"STRING_MATCHES_REGEXP_CASE", ExprOp::MatchesRegexpCase},
       {"STRING_CONTAINS_REGEXP", ExprOp::ContainsRegexp},
       {"STRING_CONTAINS_REGEXP_CASE", ExprOp::ContainsRegexpCase}},
      {{"BLSHIFT", ExprOp::ShiftLeft}, {"BRSHIFT", ExprOp::ShiftRight}, {"<<", ExprOp::ShiftLeft},
       {">>", ExprOp::ShiftRight}},
      {{"+", ExprOp::Add}, {"-", ExprOp::Subtract}},
      {{"*", ExprOp::Multiply}, {"/", ExprOp::Divide}, {"MODULO", ExprOp::Modulo}},
  };
  return levels;
}

using InlineFiles = std::vector<std::pair<std::string, std::string>>;

// Holds the whole state of one parse. The members that start with "at" look without consuming, the
// "accept" ones consume on a match and report it, and the "expect" ones raise a parse error when
// the token is missing. The other readers consume what they return. Errors leave by exception, so
// a parser that has raised one is not used further.
struct LaterParser {
  LaterTokens in;
  // Decides whether REPLACE_TEXTUALLY starts out treating its first text as a pattern. For a whole
  // script it changes during the parse: header_clause sets it for an ALWAYS block, and file sets
  // it again once the header is read.
  bool later_style = false;
  // Not owned, and may be null; then inline files are still consumed but dropped.
  InlineFiles* inline_files = nullptr;
  // One counter shared by blocks, statements and expressions, so a script that mixes them meets
  // the limit on their sum. It is changed through Level alone.
  int depth = 0;

  LaterParser(std::string_view text, bool style, InlineFiles* files)
      : in(text), later_style(style), inline_files(files) {}

  // Guard for one step of recursion: counts up when made and down when it goes out of scope, also
  // when an exception unwinds. A method that can recurse through user input holds one, which turns
  // overly deep input into a parse error instead of an exhausted stack. Copying is barred because
  // a copy would count down twice.
  struct Level {
    int& depth;
    // One construct can cost more than one step. A pair of parentheses costs two, one in unary and
    // one in expression; a PATCH_IF inside another's block also costs two, one in patch_into and
    // one in patch_block.
    explicit Level(int& counter) : depth(counter) {
      if (++depth > kMaxLaterNesting)
        base::parse_error(base::format("blocks or expressions nested more than %d deep", kMaxLaterNesting));
    }
    ~Level() { --depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  // -------------------------------------------------------------------------
  // Tokens

  // Inline files may stand between any two statements; they are taken
  // here, wherever a statement is looked for.
  const LToken& look() {
    // A loop, since inline files may follow one another. The files are stored in the order they
    // stand in the text. As the token tests below go through look, an inline file between two
    // parts of a statement is lifted out in the same way.
    while (peek(in).kind == LTok::InlineFile) {
      LToken t = take(in);
      if (inline_files) inline_files->emplace_back(t.text, t.body);
    }
    return peek(in);
  }
  bool at_word(std::string_view word) { return look().is(word); }
  bool accept_word(std::string_view word) {
    if (!at_word(word)) return false;
    take(in);
    return true;
  }
  bool accept_op(std::string_view op) {
    if (!look().is_op(op)) return false;
    take(in);
    return true;
  }
  void expect_word(std::string_view word) {
    // A string_view need not end in a NUL, so the length is passed along with "%.*s".
    if (!accept_word(word)) base::parse_error(base::format("expected %.*s", static_cast<int>(word.size()), word.data()));
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) base::parse_error(base::format("expected %.*s", static_cast<int>(op.size()), op.data()));
  }
  // The test that drives the open-ended lists: true for a delimited text whatever it says, and for
  // a bare word unless it is a keyword. #N and @N do not count here, although text takes them.
  bool at_text() {
    const LToken& t = look();
    return t.kind == LTok::String || (t.kind == LTok::Word && !is_tp2_keyword(t.text));
  }
  // A text argument: a delimited text or a bare word that is no keyword.
  std::string text() {
    // Takes a bare word without asking whether it is a keyword, so a caller with an optional or
    // repeated text must test at_text first. In a fixed position that test is not made, and a file
    // or variable may bear a keyword's name.
    const LToken& t = look();
    if (t.kind == LTok::String || t.kind == LTok::Word) return take(in).text;
    if (t.kind == LTok::StrRef || t.kind == LTok::TraRef) return take(in).text;
    base::parse_error("expected a string");
  }
  // Reads texts up to the first token at_text refuses, which stays unread. The list may be empty;
  // no error is raised for that.
  std::vector<std::string> text_list() {
    std::vector<std::string> list;
    while (at_text()) list.push_back(take(in).text);
    return list;
  }
  // EVAL before a text: its variables are substituted when it is used,
  // which the later actions do anyway.
  void skip_eval() {
    while (accept_word("EVAL") || accept_word("EVALUATE_BUFFER")) {
    }
  }
  // The number comes through text, so it may be written bare or delimited.
  std::int64_t integer() { return base::int_of_token(text()); }

  bool at_dialogue_string() {
    const LToken& t = look();
    return t.kind == LTok::String || t.kind == LTok::StrRef || t.kind == LTok::TraRef ||
           t.kind == LTok::ForcedRef || (t.kind == LTok::Word && !is_tp2_keyword(t.text));
  }

  void collect(const LocalString& s) {
    // The collector lives in the parse state shared with the dialogue parser and is optional;
    // without one, nothing is recorded.
    auto& collector = dialogue::d_parse_state().inline_text_collector;
    if (!collector) return;
    // Two strings are the same only if both texts and both sounds agree. A repeated string is
    // recorded once, and the earlier entry keeps its place. The scan is linear in the number of
    // strings collected.
    for (const LocalString& known : *collector) {
      if (known.male_text == s.male_text && known.male_sound == s.male_sound &&
          known.female_text == s.female_text && known.female_sound == s.female_sound)
        return;
    }
    // New strings go to the front, so the list runs from the latest string to the first. Code that
    // reads the collector sees that reversed order.
    collector->insert(collector->begin(), s);
  }

  // #N, @N, !N text, or text [sound] [text [sound]] (the female text only
  // when delimited, since a bare word after a text starts the next clause).
  DialogueString dialogue_string() {
    // Several !N may stand before one string; they are kept in the order written and applied
    // backwards below.
    std::vector<std::int32_t> forced;
    while (look().kind == LTok::ForcedRef) forced.push_back(static_cast<std::int32_t>(take(in).number));
    DialogueString value;
    const LToken& t = look();
    if (t.kind == LTok::StrRef) {
      value = dialogue::StrRef{static_cast<std::int32_t>(take(in).number)};
    } else if (t.kind == LTok::TraRef) {
      value = dialogue::resolve_if_game(dialogue::TraRef{static_cast<std::int32_t>(take(in).number)});
    } else if (t.kind == LTok::String || (t.kind == LTok::Word && !is_tp2_keyword(t.text))) {
      LocalString s;
      s.male_text = take(in).text;
      if (look().kind == LTok::Sound) s.male_sound = take(in).text;
      // A bare word in this place is left unread. In "SAY 8 ~Hello~ WRITE_BYTE 4 1" the word after
      // the text begins the next patch, so only a second delimited text can be the female form.
      if (look().kind == LTok::String) {
        s.female_text = take(in).text;
        if (look().kind == LTok::Sound) s.female_sound = take(in).text;
      } else {
        // Without a female form the male text and sound serve for both, so later code finds both
        // halves filled in.
        s.female_text = s.male_text;
        s.female_sound = s.male_sound;
      }
      // Must come before the move below, which empties s. References such as #N and @N are not
      // collected, only strings written out in the script.
      collect(s);
      value = std::move(s);
    } else {
      base::parse_error("expected a string (~text~, #strref, @tra or !strref)");
    }
    // Works from the innermost number outwards. For "!5 !6 ~text~" the text is set under 6 and the
    // value becomes reference 6; then 5 is set to reference 6 and the value becomes reference 5.
    // The caller thus receives the first number written, and the chain leads to the text.
    for (auto it = forced.rbegin(); it != forced.rend(); ++it) {
      dialogue::set_forced_string(*it, value);
      value = dialogue::StrRef{*it};
    }
    return value;
  }

  // A variable to set: a word, a delimited name, or $name(key ...).
  VarName var_name() {
    // EVAL may precede any variable name read here, and it leaves no trace in the result.
    skip_eval();
    if (accept_op("$")) {
      VarName v;
      v.is_array = true;
      v.name = text();
      expect_op("(");
      // Commas between keys are optional: "$a(x, y)" and "$a(x y)" both give the name a with the
      // keys x and y. Keys are plain texts, not expressions. An empty pair of parentheses gives an
      // array name with no keys.
      while (!accept_op(")")) {
        if (look().kind == LTok::End) base::parse_error("expected )");
        if (accept_op(",")) continue;
        v.keys.push_back(text());
      }
      return v;
    }
    // A keyword is accepted as a name here, since callers come to this point when a variable must
    // follow.
    const LToken& t = look();
    if (t.kind == LTok::String || t.kind == LTok::Word) return VarName{take(in).text, {}, false};
    base::parse_error("expected a variable name");
  }

  // -------------------------------------------------------------------------
  // Expressions

  Expr expression() {
    // Top of the expression grammar: an optional "? :" over the binary levels. The last branch is
    // read by expression again, so the choice groups to the right: "a ? b : c ? d : e" is "a ? b :
    // (c ? d : e)".
    Level level(depth);
    Expr condition = binary(0);
    if (!accept_op("?")) return condition;
    Expr if_true = expression();
    expect_op(":");
    Expr if_false = expression();
    return Expr{ExprTernary{std::move(condition), std::move(if_true), std::move(if_false)}};
  }

  // Tells whether the next token is an operator of this one level, without consuming it. The level
  // must be a valid index into binary_levels; binary sees to that by turning to unary when it
  // reaches the end.
  std::optional<ExprOp> binary_op_at(std::size_t level) {
    const LToken& t = look();
    // Operators may be signs or words, but a delimited text is neither, so ~OR~ remains a value
    // and does not join two conditions.
    if (t.kind != LTok::Op && t.kind != LTok::Word) return std::nullopt;
    for (const BinaryLevel& b : binary_levels()[level])
      if (t.text == b.token) return b.op;
    return std::nullopt;
  }

  // Precedence climbing: the operands of a level are read by the next tighter one, down to unary.
  // An expression ends at the first token that is no operator at any level being read, which is
  // what lets two expressions stand side by side with nothing between them.
  Expr binary(std::size_t level) {
    if (level == binary_levels().size()) return unary();
    Expr left = binary(level + 1);
    // The loop folds each new operand into left, which gives left grouping: "10 - 3 - 2" becomes
    // "(10 - 3) - 2", or 5. A recursive call at the same level for the right side would give 9.
    while (std::optional<ExprOp> op = binary_op_at(level)) {
      take(in);
      // The guard ends with each turn of the loop, so a long flat chain of operators does not add
      // up towards the nesting limit; nesting inside the right operand does.
      Level guard(depth);
      Expr right = binary(level + 1);
      left = Expr{ExprBinary{*op, std::move(left), std::move(right)}};
    }
    return left;
  }

  // Prefix operators bind tighter than the binary ones because the operand is read by unary, not
  // by expression: "NOT a = b" is "(NOT a) = b". They may be stacked, each costing one nesting
  // level.
  Expr unary() {
    Level level(depth);
    const LToken& t = look();
    if (t.is_op("-") || t.is_op("!") || t.is_op("`") || t.is("NOT") || t.is("BNOT")) {
      // The operator is settled before the take below, as t refers to the lookahead token and must
      // not be used once that token is consumed. "-" is tested first, then the two spellings of
      // bitwise not; what remains is logical not.
      ExprOp op = t.is_op("-") ? ExprOp::Negate : (t.is("BNOT") || t.is_op("`")) ? ExprOp::BitNot : ExprOp::Not;
      take(in);
      Expr operand = unary();
      return Expr{ExprUnary{op, std::move(operand)}};
    }
    // "!0" reads as a forced string reference elsewhere; in an expression
    // it is NOT 0.
    if (t.kind == LTok::ForcedRef) {
      Expr operand = value_expr(std::to_string(take(in).number));
      return Expr{ExprUnary{ExprOp::Not, std::move(operand)}};
    }
    return primary();
  }

  // The smallest pieces of an expression: a parenthesised expression, an array element, a text, a
  // #N number, a question or a word. A sign that starts none of these falls out of the switch to
  // the error at the end.
  Expr primary() {
    const LToken& t = look();
    switch (t.kind) {
      case LTok::Op:
        if (t.text == "(") {
          take(in);
          Expr inner = expression();
          expect_op(")");
          return inner;
        }
        if (t.text == "$") return Expr{ExprVariable{var_name()}};
        break;
      case LTok::String:
        // The true marks a text that was delimited; a bare word goes to value_expr without it.
        return value_expr(take(in).text, true);
      case LTok::StrRef:
        // In an expression "#12" is simply the number 12, although the lexer delivers it as a
        // string reference.
        return value_expr(std::to_string(take(in).number));
      case LTok::Word: {
        if (std::optional<QueryKind> kind = query_of(t.text)) {
          take(in);
          return query(*kind);
        }
        if (t.is("EVAL")) {
          // EVAL is dropped and the value after it is read in its place.
          take(in);
          return primary();
        }
        return value_expr(take(in).text);
      }
      default:
        break;
    }
    base::parse_error("expected a value (a number, a variable, a string or ( ))");
  }

  // Reads the arguments of a question whose word is already consumed. Texts, numeric operands and
  // strings go to separate lists in q, in the order written, so code that evaluates a question
  // must rely on that order for its kind.
  Expr query(QueryKind kind) {
    ExprQuery q;
    q.kind = kind;
    // The parentheses are optional, but an opening one must be closed.
    auto one_text = [&] {
      bool paren = accept_op("(");
      skip_eval();
      q.texts.push_back(text());
      if (paren) expect_op(")");
    };
    switch (kind) {
      case QueryKind::FileExists:
      case QueryKind::FileExistsInGame:
      case QueryKind::GameIs:
      case QueryKind::EngineIs:
      case QueryKind::GameIncludes:
      case QueryKind::IsAnInt:
      case QueryKind::StringLength:
        one_text();
        break;
      case QueryKind::VariableIsSet:
        if (look().is_op("$")) {
          VarName v = var_name();
          std::string name = v.name;
          // An array element is asked about by its flat name, the keys joined to it with
          // underscores: "$a(x y)" is looked up as "a_x_y". define_array joins compound keys in
          // the same way.
          for (const std::string& key : v.keys) name += "_" + key;
          q.texts.push_back(name);
        } else {
          one_text();
        }
        break;
      case QueryKind::FileSize:
      case QueryKind::ModIsInstalled:
        skip_eval();
        q.texts.push_back(text());
        // The second argument is read by unary, not expression, so that it ends before a following
        // operator: in "FILE_SIZE ~a~ 10 AND b" the AND joins the question to b and does not
        // become part of the size.
        q.operands.push_back(unary());
        break;
      case QueryKind::FileContains:
      case QueryKind::IdOfLabel:
        skip_eval();
        q.texts.push_back(text());
        skip_eval();
        q.texts.push_back(text());
        break;
      case QueryKind::BufferLength:
        break;
      case QueryKind::IdsOfSymbol: {
        const bool paren = accept_op("(");
        skip_eval();
        q.texts.push_back(text());
        skip_eval();
        q.texts.push_back(text());
        if (paren) expect_op(")");
        break;
      }
      case QueryKind::ResolveStrRef:
        // The parentheses are required here. A string may run on into a sound and a female text,
        // and the closing one marks where it ends.
        expect_op("(");
        q.strings.push_back(dialogue_string());
        expect_op(")");
        break;
    }
    return Expr{std::move(q)};
  }

  // -------------------------------------------------------------------------
  // Conditions made only of the early predicates keep the early grouping
  // (NOT, then OR, then AND); anything else is an expression.

  bool early_condition_ahead() {
    // Looks ahead on a copy of the lexer, so the parse itself does not move whatever the answer.
    // Tokens already peeked have left the lexer, and so they are put in first by hand; without
    // them the scan would start in the middle of the condition.
    LaterLexer scan = in.lexer;
    scan.scanning = true;
    std::vector<LToken> tokens;
    if (in.ahead) tokens.push_back(*in.ahead);
    if (in.second) tokens.push_back(*in.second);
    try {
      for (;;) {
        if (!tokens.empty()) {
          const LToken& last = tokens.back();
          // The scan stops at THEN or BEGIN, or at the end of the text. That last token is dropped
          // below, so the checks see the condition alone.
          if (last.is("THEN") || last.is("BEGIN") || last.kind == LTok::End) break;
        }
        tokens.push_back(next_later_token(scan));
        // Bounds the work on input where no BEGIN follows for a long time. A condition beyond 4096
        // tokens is read as an expression.
        if (tokens.size() > 4096) return false;
      }
    } catch (...) {
      // A token the lexer refuses only means that this is no early condition. The expression path
      // then reads the same text from the start.
      return false;
    }
    tokens.pop_back();  // THEN or BEGIN
    // Counts the arguments still owed to the last predicate. For "FILE_SIZE ~a~ ~10~ OR
    // FILE_EXISTS ~b~" it goes 2, 1, 0, then 1, 0, and the answer is yes. A variable, a comparison
    // or another question makes it no.
    std::size_t args = 0;
    bool any = false;
    for (const LToken& t : tokens) {
      if (args > 0) {
        if (t.kind != LTok::String && t.kind != LTok::Word) return false;
        --args;
        continue;
      }
      if (t.is_op("(") || t.is_op(")") || t.is("AND") || t.is("OR") || t.is("NOT")) continue;
      if (t.is("FILE_EXISTS") || t.is("FILE_EXISTS_IN_GAME")) {
        args = 1;
      } else if (t.is("FILE_SIZE") || t.is("FILE_CONTAINS")) {
        args = 2;
      } else {
        return false;
      }
      any = true;
    }
    // Requires at least one predicate, so an empty condition or bare parentheses do not qualify,
    // and no argument may be missing at the end. Parentheses are not matched here; that is left to
    // the parse that follows.
    return any && args == 0;
  }

  // AND is the loosest operator here and OR binds tighter, the reverse of binary_levels. "A AND B
  // OR C" is "A AND (B OR C)" on this path but "(A AND B) OR C" as an expression, so sending a
  // condition down the other path can change its result.
  Predicate early_predicate() {
    Predicate left = early_or();
    while (accept_word("AND")) left = And{std::move(left), early_or()};
    return left;
  }
  // Reads a run of conditions joined by OR, grouped to the left, and hands the result up as one
  // operand of AND.
  Predicate early_or() {
    Predicate left = early_unary();
    while (accept_word("OR")) left = Or{std::move(left), early_unary()};
    return left;
  }
  // NOT applies to the single predicate or parenthesised condition after it. The predicate words
  // accepted here must match those in early_condition_ahead: one known only to the scan would pass
  // there and end in the error below.
  Predicate early_unary() {
    Level level(depth);
    if (accept_op("(")) {
      Predicate inner = early_predicate();
      expect_op(")");
      return inner;
    }
    if (accept_word("NOT")) return Not{early_unary()};
    if (accept_word("FILE_EXISTS")) return FileExists{text()};
    if (accept_word("FILE_EXISTS_IN_GAME")) return FileExistsInGame{text()};
    if (accept_word("FILE_SIZE")) {
      std::string path = text();
      return FileSize{std::move(path), integer()};
    }
    if (accept_word("FILE_CONTAINS")) {
      std::string path = text();
      return FileContains{std::move(path), text()};
    }
    base::parse_error("expected a condition");
  }

  // -------------------------------------------------------------------------
  // Patches

  bool at_patch() {
    // Says whether a patch starts here, without consuming anything. patch_into counts on this
    // answer, and patch_list and copy_tail use it to know where the patches stop.
    const LToken& t = look();
    if (t.kind != LTok::Word) return false;
    // Keep this list in step with the branches of patch_into. A word listed here but without a
    // branch there would be treated as the variable of a plain assignment.
    static const std::unordered_set<std::string_view> words = {
        "SAY", "REPLACE", "REPLACE_TEXTUALLY", "REPLACE_BCS_BLOCK", "R_B_B", "WRITE_BYTE", "WRITE_SHORT",
        "WRITE_LONG", "WRITE_ASCII", "WRITE_ASCIIE", "WRITE_EVALUATED_ASCII", "INSERT_BYTES", "DELETE_BYTES",
        "SET", "SPRINT", "TEXT_SPRINT", "PATCH_IF", "WHILE", "FOR", "PATCH_FOR_EACH", "PHP_EACH", "READ_BYTE",
        "READ_SHORT", "READ_LONG", "READ_SBYTE", "READ_SSHORT", "READ_SLONG", "READ_ASCII", "READ_STRREF",
        "PATCH_PRINT", "PATCH_WARN", "INNER_ACTION", "INNER_PATCH", "INNER_PATCH_SAVE", "COUNT_2DA_ROWS",
        "COUNT_2DA_COLS", "READ_2DA_ENTRY", "SET_2DA_ENTRY", "PATCH_INCLUDE", "PATCH_REINCLUDE", "LPF", "LPM",
        "LAUNCH_PATCH_FUNCTION", "LAUNCH_PATCH_MACRO", "EVALUATE_BUFFER", "PATCH_SILENT", "PATCH_VERBOSE",
        "DEFINE_ARRAY", "DEFINE_ASSOCIATIVE_ARRAY", "COUNT_REGEXP_INSTANCES", "TO_LOWER", "TO_UPPER",
        "CLEAR_ARRAY", "PRETTY_PRINT_2DA", "PATCH_BASH_FOR", "DECOMPILE_DLG_TO_D", "COMPILE_D_TO_DLG",
        "DECOMPILE_BCS_TO_BAF", "COMPILE_BAF_TO_BCS", "DECOMPILE_AND_PATCH",
    };
    if (words.count(t.text)) return true;
    // name = expr, name += expr ...
    if (is_tp2_keyword(t.text)) return false;
    // Two tokens are needed, as a bare word is a patch only when an assignment sign follows. An
    // array element starts with "$", not with a word, and so must be written with SET.
    const LToken& next = peek_second(in);
    return next.kind == LTok::Op &&
           (next.text == "=" || next.text == "+=" || next.text == "-=" || next.text == "*=" || next.text == "/=");
  }

  // The form with BEGIN and END, where anything that is not a patch is an error. That check also
  // ends the loop when the text runs out before END.
  std::vector<Patch> patch_block() {
    Level level(depth);
    expect_word("BEGIN");
    std::vector<Patch> patches;
    while (!accept_word("END")) {
      if (!at_patch()) base::parse_error("expected a patch or END");
      patch_into(patches);
    }
    return patches;
  }

  // The form without BEGIN and END: stops quietly at the first token that starts no patch and
  // leaves it to the caller.
  std::vector<Patch> patch_list() {
    std::vector<Patch> patches;
    while (at_patch()) patch_into(patches);
    return patches;
  }

  // A length is written "#8" or "(expression)". The vector serves as an optional: it holds one
  // expression, or none when no length was given. "#8" arrives as a string reference token and is
  // turned back into the number 8.
  std::vector<Expr> optional_length() {
    std::vector<Expr> length;
    if (look().kind == LTok::StrRef) {
      length.push_back(value_expr(std::to_string(take(in).number)));
    } else if (accept_op("(")) {
      length.push_back(expression());
      expect_op(")");
    }
    return length;
  }

  // Reads "name op expression" for SET, OUTER_SET and the clauses of FOR loops. The operator is
  // kept as its text, "=" or one of the four compound forms, and is not expanded here.
  Assign assignment(bool keyword_taken) {
    (void)keyword_taken;
    Assign a;
    a.name = var_name();
    const LToken& t = look();
    if (t.kind == LTok::Op && (t.text == "=" || t.text == "+=" || t.text == "-=" || t.text == "*=" || t.text == "/=")) {
      a.op = take(in).text;
    } else {
      base::parse_error("expected = after the variable name");
    }
    a.value = expression();
    return a;
  }

  // With translated_ok a string reference may stand in place of the text; it then goes into
  // translated and text stays empty. A written-out text goes into text even so, and is not
  // recorded by collect.
  Sprint sprint(bool translated_ok) {
    Sprint s;
    s.name = var_name();
    skip_eval();
    const LToken& t = look();
    if (translated_ok && (t.kind == LTok::TraRef || t.kind == LTok::StrRef || t.kind == LTok::ForcedRef)) {
      s.translated.push_back(dialogue_string());
    } else {
      s.text = text();
    }
    return s;
  }

  // The assignments of FOR ( ... ; ... ; ... ): SET or plain, separated by
  // commas or written one after another.
  template <typename Node>
  std::vector<Node> for_clause(std::string_view end) {
    // Node is Patch or Tp2Action, both of which can hold an Assign, so the patch and action loops
    // share this code. An empty clause gives an empty list.
    std::vector<Node> list;
    while (!look().is_op(end)) {
      if (look().kind == LTok::End) base::parse_error(base::format("expected %.*s", static_cast<int>(end.size()), end.data()));
      if (accept_op(",")) continue;
      // ++name and --name step by one.
      if (look().is_op("+") || look().is_op("-")) {
        // The sign is expected twice as two separate tokens. "++i" becomes the assignment "i += 1"
        // and "--i" becomes "i -= 1", so nothing later needs to know of a step operator.
        const bool up = take(in).text == "+";
        expect_op(up ? "+" : "-");
        Assign step;
        step.name = var_name();
        step.op = up ? "+=" : "-=";
        step.value = value_expr("1");
        list.push_back(Node{std::move(step)});
        continue;
      }
      // The keyword is optional, and both spellings are taken in either kind of loop.
      if (!accept_word("SET")) accept_word("OUTER_SET");
      list.push_back(Node{assignment(false)});
    }
    // Consumes the closing sign itself, so callers must not expect it again. That is why the FOR
    // branches check for the second ";" after the condition but not for the first ";" or the ")".
    take(in);
    return list;
  }

  // Reads one patch and appends it to out. The caller must have seen at_patch, or the word itself,
  // beforehand, as the last branch takes whatever is left for an assignment. Most branches fill a
  // node in the order the parts are written, so the order of the calls is the grammar.
  void patch_into(std::vector<Patch>& out) {
    Level level(depth);
    // Taken by value: w refers into this copy and is still compared after further tokens have been
    // consumed.
    LToken t = take(in);
    const std::string& w = t.text;
    if (w == "PATCH_SILENT" || w == "PATCH_VERBOSE") return;
    if (w == "SAY") {
      Expr offset = expression();
      out.push_back(SayAt{std::move(offset), dialogue_string()});
    } else if (w == "REPLACE") {
      skip_eval();
      std::string from = text();
      out.push_back(Replace{std::move(from), dialogue_string()});
    } else if (w == "REPLACE_TEXTUALLY") {
      ReplaceTextually r;
      // The starting mode comes from the script's style, and the options below may then appear in
      // any order. EXACT_MATCH turns pattern matching off whatever the style; of two options that
      // contradict each other, the later one counts.
      r.pattern = later_style;
      for (;;) {
        if (accept_word("EXACT_MATCH")) r.pattern = false;
        else if (accept_word("CASE_INSENSITIVE")) r.ignore_case = true;
        else if (accept_word("CASE_SENSITIVE")) r.ignore_case = false;
        else if (accept_word("EVALUATE_REGEXP") || accept_word("EVAL")) r.evaluate = true;
        else break;
      }
      r.from = text();
      r.to = text();
      optional_length();
      out.push_back(std::move(r));
    } else if (w == "REPLACE_BCS_BLOCK" || w == "R_B_B") {
      std::string a = text();
      out.push_back(ReplaceBcsBlock{std::move(a), text()});
    } else if (w == "WRITE_BYTE" || w == "WRITE_SHORT" || w == "WRITE_LONG") {
      WriteField f;
      f.width = w == "WRITE_BYTE" ? 1 : w == "WRITE_SHORT" ? 2 : 4;
      // Offset and value follow each other with no sign between. In "WRITE_BYTE a + 1 5" the first
      // expression ends before 5, which no operator joins to it, so the offset is a + 1 and the
      // value 5.
      f.offset = expression();
      f.value = expression();
      out.push_back(std::move(f));
    } else if (w == "WRITE_ASCII" || w == "WRITE_ASCIIE" || w == "WRITE_EVALUATED_ASCII") {
      WriteText f;
      // Two of the three words ask for evaluation by themselves; plain WRITE_ASCII gets it when
      // EVAL stands before the text.
      f.evaluate = w != "WRITE_ASCII";
      f.offset = expression();
      if (accept_word("EVAL")) f.evaluate = true;
      f.text = text();
      f.length = optional_length();
      out.push_back(std::move(f));
    } else if (w == "INSERT_BYTES" || w == "DELETE_BYTES") {
      Expr offset = expression();
      Expr count = expression();
      if (w == "INSERT_BYTES") out.push_back(InsertAt{std::move(offset), std::move(count)});
      else out.push_back(DeleteAt{std::move(offset), std::move(count)});
    } else if (w == "SET") {
      out.push_back(assignment(true));
    } else if (w == "SPRINT") {
      out.push_back(sprint(true));
    } else if (w == "TEXT_SPRINT") {
      out.push_back(sprint(false));
    } else if (w == "PATCH_IF") {
      PatchIf p;
      p.condition = expression();
      accept_word("THEN");
      p.then_patches = patch_block();
      if (accept_word("ELSE")) {
        if (at_word("PATCH_IF")) {
          // An ELSE PATCH_IF becomes the one entry of else_patches, read by a recursive call. Each
          // link of such a chain therefore nests deeper and counts towards the limit.
          patch_into(p.else_patches);
        } else {
          p.else_patches = patch_block();
        }
      }
      out.push_back(std::move(p));
    } else if (w == "WHILE") {
      PatchWhile p;
      p.condition = expression();
      p.body = patch_block();
      out.push_back(std::move(p));
    } else if (w == "FOR") {
      PatchFor p;
      expect_op("(");
      p.init = for_clause<Patch>(";");
      p.condition = expression();
      expect_op(";");
      p.step = for_clause<Patch>(")");
      p.body = patch_block();
      out.push_back(std::move(p));
    } else if (w == "PATCH_FOR_EACH") {
      PatchForEach p;
      p.name = var_name();
      expect_word("IN");
      p.items = text_list();
      p.body = patch_block();
      out.push_back(std::move(p));
    } else if (w == "PHP_EACH") {
      PatchPhpEach p;
      p.array = text();
      expect_word("AS");
      p.key = var_name();
      expect_op("=>");
      p.value = var_name();
      p.body = patch_block();
      out.push_back(std::move(p));
    } else if (w.rfind("READ_", 0) == 0 && (w == "READ_BYTE" || w == "READ_SHORT" || w == "READ_LONG" ||
                                             w == "READ_SBYTE" || w == "READ_SSHORT" || w == "READ_SLONG")) {
      ReadField r;
      // The sixth letter S marks a signed read, except in READ_SHORT, where it begins SHORT.
      // READ_SSHORT is signed and leaves "SHORT", width 2; READ_SHORT is unsigned and leaves
      // "SHORT" too; READ_SBYTE leaves "BYTE", width 1.
      r.is_signed = w[5] == 'S' && w != "READ_SHORT";
      std::string_view kind = std::string_view(w).substr(r.is_signed ? 6 : 5);
      r.width = kind == "BYTE" ? 1 : kind == "SHORT" ? 2 : 4;
      r.offset = expression();
      r.name = var_name();
      // The fallback is a vector used as an optional: empty means that the script gave no ELSE
      // value.
      if (accept_word("ELSE")) r.fallback.push_back(expression());
      out.push_back(std::move(r));
    } else if (w == "READ_ASCII") {
      ReadAscii r;
      r.offset = expression();
      r.name = var_name();
      if (accept_word("ELSE")) text();
      r.length = optional_length();
      // Without a length the read runs to the NUL. With one it covers that length, unless NULL
      // follows and asks for both.
      r.up_to_nul = r.length.empty();
      if (accept_word("NULL")) r.up_to_nul = true;
      out.push_back(std::move(r));
    } else if (w == "READ_STRREF") {
      ReadStrref r;
      r.offset = expression();
      r.name = var_name();
      out.push_back(std::move(r));
    } else if (w == "PATCH_PRINT" || w == "PATCH_WARN") {
      out.push_back(PrintText{dialogue_string(), w == "PATCH_WARN"});
    } else if (w == "INNER_ACTION") {
      // From here patches can contain actions, and actions such as COPY contain patches. The two
      // sides call each other, which is why they share one nesting counter.
      out.push_back(InnerAction{action_block()});
    } else if (w == "INNER_PATCH" || w == "INNER_PATCH_SAVE") {
      InnerPatch p;
      p.save = w == "INNER_PATCH_SAVE";
      if (p.save) p.name = var_name();
      skip_eval();
      p.text = text();
      p.patches = patch_block();
      out.push_back(std::move(p));
    } else if (w == "COUNT_2DA_ROWS") {
      Count2daRows c;
      c.columns = expression();
      c.name = var_name();
      out.push_back(std::move(c));
    } else if (w == "COUNT_2DA_COLS") {
      out.push_back(Count2daCols{var_name()});
    } else if (w == "READ_2DA_ENTRY") {
      Read2daEntry r;
      r.row = expression();
      r.column = expression();
      r.columns = expression();
      r.name = var_name();
      out.push_back(std::move(r));
    } else if (w == "SET_2DA_ENTRY") {
      Set2daEntry s;
      s.row = expression();
      s.column = expression();
      s.columns = expression();
      s.value = expression();
      out.push_back(std::move(s));
    } else if (w == "PATCH_INCLUDE" || w == "PATCH_REINCLUDE") {
      out.push_back(Include{text_list()});
    } else if (w == "LPF" || w == "LAUNCH_PATCH_FUNCTION") {
      out.push_back(launch(true, false));
    } else if (w == "LPM" || w == "LAUNCH_PATCH_MACRO") {
      out.push_back(launch(true, true));
    } else if (w == "EVALUATE_BUFFER") {
      out.push_back(EvaluateBuffer{});
    } else if (w == "DEFINE_ARRAY" || w == "DEFINE_ASSOCIATIVE_ARRAY") {
      out.push_back(define_array(w == "DEFINE_ASSOCIATIVE_ARRAY"));
    } else if (w == "TO_LOWER" || w == "TO_UPPER") {
      out.push_back(ChangeCase{var_name(), w == "TO_UPPER"});
    } else if (w == "CLEAR_ARRAY") {
      out.push_back(ClearArray{text()});
    } else if (w == "PRETTY_PRINT_2DA") {
      out.push_back(PrettyPrint2da{});
    } else if (w == "DECOMPILE_DLG_TO_D" || w == "COMPILE_D_TO_DLG" || w == "DECOMPILE_BCS_TO_BAF" ||
               w == "COMPILE_BAF_TO_BCS") {
      // The four words differ in nothing but the direction of the conversion, so one node with a
      // kind covers them.
      const ConvertKind kind = w == "DECOMPILE_DLG_TO_D"   ? ConvertKind::DlgToD
                               : w == "COMPILE_D_TO_DLG"   ? ConvertKind::DToDlg
                               : w == "DECOMPILE_BCS_TO_BAF" ? ConvertKind::BcsToBaf
                                                             : ConvertKind::BafToBcs;
      out.push_back(ConvertText{kind});
    } else if (w == "DECOMPILE_AND_PATCH") {
      out.push_back(DecompileAndPatch{patch_block()});
    } else if (w == "PATCH_BASH_FOR") {
      PatchBashFor p;
      p.directory = text();
      p.pattern = text();
      p.body = patch_block();
      out.push_back(std::move(p));
    } else if (w == "COUNT_REGEXP_INSTANCES") {
      CountRegexp c;
      for (;;) {
        if (accept_word("CASE_SENSITIVE")) c.ignore_case = false;
        else if (accept_word("CASE_INSENSITIVE")) c.ignore_case = true;
        else if (accept_word("EXACT_MATCH")) c.exact = true;
        else if (accept_word("EVALUATE_REGEXP")) continue;
        else break;
      }
      c.pattern = text();
      c.name = var_name();
      out.push_back(std::move(c));
    } else {
      // name = expr: the word taken is the variable.
      Assign a;
      // at_patch has already seen an assignment sign after the word, so the next token is taken as
      // the operator without a second check.
      a.name = VarName{w, {}, false};
      a.op = take(in).text;
      a.value = expression();
      out.push_back(std::move(a));
    }
  }

  // name BEGIN value ... END (keys 0, 1, 2 ...), or with `associative`
  // name BEGIN key [, key ...] => value ... END.
  DefineArray define_array(bool associative) {
    // Both forms end as pairs of key and value. "BEGIN p q END" gives 0 to p and 1 to q, while the
    // associative "BEGIN a, b => c END" gives a_b to c. Pairs stay in written order, and a
    // repeated key is kept, not merged.
    DefineArray d;
    d.name = text();
    expect_word("BEGIN");
    std::int64_t index = 0;
    while (!accept_word("END")) {
      if (look().kind == LTok::End) base::parse_error("expected END");
      // Commas between entries are optional and skipped here; those inside a compound key are
      // taken further down.
      if (accept_op(",")) continue;
      if (!associative) {
        d.entries.emplace_back(std::to_string(index++), text());
        continue;
      }
      std::string key = text();
      while (accept_op(",")) key += "_" + text();
      expect_op("=>");
      d.entries.emplace_back(std::move(key), text());
    }
    return d;
  }

  // -------------------------------------------------------------------------
  // Functions

  LaunchFunction launch(bool patch, bool macro) {
    // Reads a call of a function or macro. A macro has just a name, so it returns before the
    // sections and needs no END. A function's sections may come in any order and more than once,
    // each adding to its list, and END is required even when there are none.
    LaunchFunction f;
    f.patch = patch;
    f.macro = macro;
    f.name = text();
    if (macro) return f;
    for (;;) {
      if (accept_word("INT_VAR")) {
        while (at_text() || look().kind == LTok::Word) {
          if (is_tp2_keyword(look().text) && look().kind == LTok::Word) break;
          std::string name = take(in).text;
          if (accept_op("=")) {
            f.int_vars.emplace_back(name, expression());
          } else {
            // A bare name passes the caller's variable of the same name: "INT_VAR a" means a = a.
            f.int_vars.emplace_back(name, value_expr(name));
          }
        }
      } else if (accept_word("STR_VAR")) {
        while (at_text()) {
          std::string name = take(in).text;
          if (accept_op("=")) {
            skip_eval();
            f.str_vars.emplace_back(name, text());
          } else {
            // The same shorthand for texts: "STR_VAR x" is stored as x with "%x%", a reference to
            // the variable and not its name.
            f.str_vars.emplace_back(name, "%" + name + "%");
          }
        }
      } else if (accept_word("RET") || accept_word("RET_ARRAY")) {
        while (at_text()) {
          std::string name = take(in).text;
          if (accept_op("=")) {
            f.rets.emplace_back(name, text());
          } else {
            // "RET x = y" is stored as the pair x and y, and a bare "RET x" as x and x. RET_ARRAY
            // names go into the same list.
            f.rets.emplace_back(name, name);
          }
        }
      } else {
        break;
      }
    }
    expect_word("END");
    return f;
  }

  // Reads a definition, whose sections look like those of launch but mean defaults: an INT_VAR
  // without a value is 0 and a STR_VAR without one is the empty text, where a call would pass the
  // caller's variable. RET lists names alone. A macro has no sections, and its body follows the
  // name.
  DefineFunction define(bool patch, bool macro) {
    DefineFunction d;
    d.patch = patch;
    d.macro = macro;
    d.name = text();
    if (!macro) {
      for (;;) {
        if (accept_word("INT_VAR")) {
          while (at_text()) {
            std::string name = take(in).text;
            if (accept_op("=")) d.int_vars.emplace_back(name, expression());
            else d.int_vars.emplace_back(name, value_expr("0"));
          }
        } else if (accept_word("STR_VAR")) {
          while (at_text()) {
            std::string name = take(in).text;
            if (accept_op("=")) {
              skip_eval();
              d.str_vars.emplace_back(name, text());
            } else {
              d.str_vars.emplace_back(name, "");
            }
          }
        } else if (accept_word("RET") || accept_word("RET_ARRAY")) {
          while (at_text()) d.rets.push_back(take(in).text);
        } else {
          break;
        }
      }
    }
    // The flag picks the kind of body, and one of the two lists is left empty.
    if (patch) {
      d.patches = patch_block();
    } else {
      d.actions = action_block();
    }
    return d;
  }

  // -------------------------------------------------------------------------
  // Actions

  bool at_action() {
    const LToken& t = look();
    if (t.kind != LTok::Word) return false;
    // Keep this list in step with actions_into. Its last branch takes any word without a branch of
    // its own for the launch of an action macro.
    static const std::unordered_set<std::string_view> words = {
        "COPY", "COPY_EXISTING", "COPY_EXISTING_REGEXP", "COMPILE", "MKDIR", "REQUIRE_FILE", "FORBID_FILE",
        "APPEND", "APPEND_COL", "EXTEND_TOP", "EXTEND_BOTTOM", "EXTEND", "EXTEND_TOP_REGEXP",
        "EXTEND_BOTTOM_REGEXP", "AT_EXIT", "AT_INTERACTIVE_EXIT", "AT_INTERACTIVE_UNINSTALL", "AT_UNINSTALL",
        "ADD_MUSIC", "STRING_SET", "UNINSTALL", "ADD_KIT", "FAIL", "PRINT", "WARN", "ACTION_IF", "OUTER_SET",
        "OUTER_SPRINT", "OUTER_TEXT_SPRINT", "OUTER_WHILE", "OUTER_FOR", "ACTION_FOR_EACH", "ACTION_PHP_EACH",
        "ACTION_DEFINE_ARRAY", "ACTION_DEFINE_ASSOCIATIVE_ARRAY", "INCLUDE", "LOAD_TRA",
        "DEFINE_ACTION_FUNCTION", "DEFINE_PATCH_FUNCTION", "DEFINE_ACTION_MACRO", "DEFINE_PATCH_MACRO", "LAF",
        "LAM", "LAUNCH_ACTION_FUNCTION", "LAUNCH_ACTION_MACRO", "SILENT", "VERBOSE", "ACTION_TO_LOWER",
        "ACTION_TO_UPPER", "ACTION_CLEAR_ARRAY", "ACTION_BASH_FOR", "CREATE",
    };
    return words.count(t.text) > 0;
  }

  // The loop ends at a missing END too, since the end of the text is no action and actions_into
  // raises an error for it.
  std::vector<Tp2Action> action_block() {
    Level level(depth);
    expect_word("BEGIN");
    std::vector<Tp2Action> actions;
    while (!accept_word("END")) actions_into(actions, true);
    return actions;
  }

  // Constraints and COPY's later options, in any order after the patches.
  void copy_tail(Copy& c) {
    // Patches and options may alternate, so patches found after an option are appended to those
    // already read. The first token that is neither ends the whole COPY and stays unread for the
    // next statement.
    for (;;) {
      if (at_patch()) {
        std::vector<Patch> more = patch_list();
        for (Patch& p : more) c.patches.push_back(std::move(p));
      } else if (accept_word("IF")) {
        // CopyConstraint holds one of several types, so the wanted one is named outright.
        c.constraints.emplace_back(std::in_place_type<IfContains>, IfContains{text()});
      } else if (accept_word("UNLESS")) {
        c.constraints.emplace_back(std::in_place_type<UnlessContains>, UnlessContains{text()});
      } else if (accept_word("IF_SIZE_IS") || accept_word("I_S_I")) {
        c.constraints.emplace_back(std::in_place_type<IfSizeIs>, IfSizeIs{integer()});
      } else if (accept_word("BUT_ONLY") || accept_word("BUT_ONLY_IF_IT_CHANGES")) {
        c.but_only = true;
      } else if (accept_word("IF_EXISTS")) {
        c.if_exists = true;
      } else {
        return;
      }
    }
  }

  Copy copy(bool get_existing, bool use_regexp) {
    Copy c;
    c.get_existing = get_existing;
    c.use_regexp = use_regexp;
    c.later = true;
    // These marks are accepted in any number and leave no trace in the node.
    while (accept_op("+") || accept_op("-") || accept_word("GLOB")) {
    }
    while (at_text()) {
      // Source first, in a statement of its own: the order in which the arguments of a call are
      // evaluated is unspecified, so two reads inside one call could swap source and destination.
      std::string source = take(in).text;
      c.files.emplace_back(std::move(source), text());
    }
    copy_tail(c);
    return c;
  }

  // One reader for ExtendTop and ExtendBottom, which must keep the same field names for it to
  // compile.
  template <typename Extend>
  Extend extend(bool use_regexp) {
    Extend e;
    e.use_regexp = use_regexp;
    e.script = text();
    e.file = text();
    for (;;) {
      // Tested ahead of at_patch on purpose. EVALUATE_BUFFER is also a patch word, but here it
      // sets a flag, and in the other order this branch would not see it.
      if (accept_word("EVALUATE_BUFFER") || accept_word("EVAL")) {
        e.evaluate = true;
      } else if (accept_word("USING")) {
        for (std::string& t : text_list()) e.tra_files.push_back(std::move(t));
      } else if (at_patch()) {
        std::vector<Patch> more = patch_list();
        for (Patch& p : more) e.patches.push_back(std::move(p));
      } else {
        break;
      }
    }
    return e;
  }

  // Fourteen texts in fixed order, then three strings each led by SAY. The texts are read before
  // any is assigned, so the index in s is the position in the script.
  KitDefinition kit() {
    std::string s[14];
    for (std::string& t : s) t = text();
    KitDefinition k;
    k.name = s[0];
    k.clasweap_row = s[1];
    k.weapprof_values = s[2];
    k.abclasrq_row = s[3];
    k.abclsmod_row = s[4];
    k.abdcdsrq_row = s[5];
    k.abdcscrq_row = s[6];
    k.alignmnt_row = s[7];
    k.dualclas_row = s[8];
    k.kit_file = s[9];
    k.kit_tables = s[10];
    k.kitlist_tail = s[11];
    k.luabbr_value = s[12];
    // S14 in words, "$" standing for the empty text.
    std::string_view last = s[13];
    std::size_t i = 0;
    // Splits the last text at blanks and tabs; runs of them count as one, and leading or trailing
    // ones add no entry. "3 $ 5" gives three values: 3, the empty text and 5. "$" is needed
    // because an empty column could not otherwise be written.
    while (i < last.size()) {
      while (i < last.size() && (last[i] == ' ' || last[i] == '\t')) ++i;
      if (i == last.size()) break;
      std::size_t start = i;
      while (i < last.size() && last[i] != ' ' && last[i] != '\t') ++i;
      std::string_view word = last.substr(start, i - start);
      k.stweap_values.emplace_back(word == "$" ? std::string_view() : word);
    }
    expect_word("SAY");
    k.lower = dialogue_string();
    expect_word("SAY");
    k.mixed = dialogue_string();
    expect_word("SAY");
    k.help = dialogue_string();
    return k;
  }

  // The conditions that may follow APPEND and APPEND_COL, gathered in written order until another
  // token comes. KEEP_CRLF is accepted among them and adds nothing.
  std::vector<CopyConstraint> constraints() {
    std::vector<CopyConstraint> list;
    for (;;) {
      if (accept_word("IF")) list.emplace_back(std::in_place_type<IfContains>, IfContains{text()});
      else if (accept_word("UNLESS")) list.emplace_back(std::in_place_type<UnlessContains>, UnlessContains{text()});
      else if (accept_word("IF_SIZE_IS") || accept_word("I_S_I")) list.emplace_back(std::in_place_type<IfSizeIs>, IfSizeIs{integer()});
      else if (accept_word("KEEP_CRLF")) continue;
      else return list;
    }
  }

  // ACTION_IF cond [THEN] BEGIN ... END [ELSE BEGIN ... END | ELSE ACTION_IF ...]
  Tp2Action action_if() {
    Level level(depth);
    // The choice must be made before anything is consumed, because the two paths group AND and OR
    // differently and build different nodes: ActionIf with a Predicate, or ActionIfExpr with an
    // Expr.
    if (early_condition_ahead()) {
      ActionIf a;
      a.condition = early_predicate();
      accept_word("THEN");
      a.then_actions = action_block();
      if (accept_word("ELSE")) a.else_actions = else_branch();
      return a;
    }
    ActionIfExpr a;
    a.condition = expression();
    accept_word("THEN");
    a.then_actions = action_block();
    if (accept_word("ELSE")) a.else_actions = else_branch();
    return a;
  }

  std::vector<Tp2Action> else_branch() {
    // A chained ACTION_IF is wrapped as the one action of the branch, so both forms of ELSE give a
    // plain list.
    if (accept_word("ACTION_IF")) return {action_if()};
    return action_block();
  }

  // One action; SILENT and VERBOSE add nothing. `in_block` is true inside
  // BEGIN ... END.
  void actions_into(std::vector<Tp2Action>& out, bool in_block) {
    (void)in_block;
    // Checked here and not left to the callers, because the loops that read up to END call this
    // without looking first.
    if (!at_action()) base::parse_error("expected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...)");
    Level level(depth);
    // A copy, since w refers to its text while more tokens are taken.
    LToken t = take(in);
    const std::string& w = t.text;
    if (w == "SILENT" || w == "VERBOSE") return;
    if (w == "COPY") {
      out.push_back(copy(false, false));
    } else if (w == "COPY_EXISTING") {
      out.push_back(copy(true, false));
    } else if (w == "COPY_EXISTING_REGEXP") {
      out.push_back(copy(true, true));
    } else if (w == "COMPILE") {
      Compile c;
      // EVAL may stand before, between or after the file names, and applies to the whole COMPILE.
      for (;;) {
        if (accept_word("EVALUATE_BUFFER") || accept_word("EVAL")) c.evaluate = true;
        else if (at_text()) c.d_files.push_back(take(in).text);
        else break;
      }
      if (accept_word("USING")) c.tra_files = text_list();
      out.push_back(std::move(c));
    } else if (w == "MKDIR") {
      out.push_back(Mkdir{text_list()});
    } else if (w == "REQUIRE_FILE") {
      std::string path = text();
      out.push_back(RequireFile{std::move(path), dialogue_string()});
    } else if (w == "FORBID_FILE") {
      std::string path = text();
      out.push_back(ForbidFile{std::move(path), dialogue_string()});
    } else if (w == "APPEND") {
      std::string file = text();
      std::string row = text();
      out.push_back(Append{std::move(file), std::move(row), constraints()});
    } else if (w == "APPEND_COL") {
      std::string file = text();
      std::string values = text();
      std::vector<std::string> entries;
      // Same splitting as for the last text of a kit: blanks and tabs separate the entries and "$"
      // stands for an empty one, so "a $ b" fills three rows.
      for (std::size_t i = 0; i < values.size();) {
        while (i < values.size() && (values[i] == ' ' || values[i] == '\t')) ++i;
        if (i == values.size()) break;
        std::size_t start = i;
        while (i < values.size() && values[i] != ' ' && values[i] != '\t') ++i;
        std::string word = values.substr(start, i - start);
        entries.push_back(word == "$" ? std::string() : word);
      }
      out.push_back(AppendCol{std::move(file), std::move(entries), constraints()});
    } else if (w == "EXTEND_TOP") {
      out.push_back(extend<ExtendTop>(false));
    } else if (w == "EXTEND_TOP_REGEXP") {
      out.push_back(extend<ExtendTop>(true));
    } else if (w == "EXTEND_BOTTOM" || w == "EXTEND") {
      out.push_back(extend<ExtendBottom>(false));
    } else if (w == "EXTEND_BOTTOM_REGEXP") {
      out.push_back(extend<ExtendBottom>(true));
    } else if (w == "AT_EXIT") {
      out.push_back(AtExit{text()});
    } else if (w == "AT_INTERACTIVE_EXIT") {
      out.push_back(AtInteractiveExit{text()});
    } else if (w == "AT_UNINSTALL") {
      out.push_back(AtUninstall{text()});
    } else if (w == "AT_INTERACTIVE_UNINSTALL") {
      out.push_back(AtInteractiveUninstall{text()});
    } else if (w == "ADD_MUSIC") {
      std::string name = text();
      out.push_back(AddMusic{std::move(name), text()});
    } else if (w == "STRING_SET") {
      std::string target = text();
      out.push_back(StringSet{std::move(target), dialogue_string()});
    } else if (w == "UNINSTALL") {
      std::string file = text();
      out.push_back(Uninstall{std::move(file), integer()});
    } else if (w == "ADD_KIT") {
      out.push_back(AddKit{kit()});
    } else if (w == "FAIL") {
      out.push_back(Fail{dialogue_string()});
    } else if (w == "PRINT" || w == "WARN") {
      out.push_back(PrintText{dialogue_string(), w == "WARN"});
    } else if (w == "ACTION_IF") {
      out.push_back(action_if());
    } else if (w == "OUTER_SET") {
      out.push_back(assignment(true));
    } else if (w == "OUTER_SPRINT") {
      out.push_back(sprint(true));
    } else if (w == "OUTER_TEXT_SPRINT") {
      out.push_back(sprint(false));
    } else if (w == "OUTER_WHILE") {
      ActionWhile a;
      a.condition = expression();
      a.body = action_block();
      out.push_back(std::move(a));
    } else if (w == "OUTER_FOR") {
      ActionFor a;
      expect_op("(");
      // for_clause has already consumed the first ";", so the condition follows at once.
      a.init = for_clause<Tp2Action>(";");
      a.condition = expression();
      expect_op(";");
      a.step = for_clause<Tp2Action>(")");
      a.body = action_block();
      out.push_back(std::move(a));
    } else if (w == "ACTION_FOR_EACH") {
      ActionForEach a;
      a.name = var_name();
      expect_word("IN");
      a.items = text_list();
      a.body = action_block();
      out.push_back(std::move(a));
    } else if (w == "ACTION_PHP_EACH") {
      ActionPhpEach a;
      a.array = text();
      expect_word("AS");
      a.key = var_name();
      expect_op("=>");
      a.value = var_name();
      a.body = action_block();
      out.push_back(std::move(a));
    } else if (w == "ACTION_DEFINE_ARRAY") {
      out.push_back(define_array(false));
    } else if (w == "ACTION_DEFINE_ASSOCIATIVE_ARRAY") {
      out.push_back(define_array(true));
    } else if (w == "INCLUDE") {
      out.push_back(Include{text_list()});
    } else if (w == "LOAD_TRA") {
      out.push_back(LoadTra{text_list()});
    } else if (w == "DEFINE_ACTION_FUNCTION") {
      out.push_back(define(false, false));
    } else if (w == "DEFINE_PATCH_FUNCTION") {
      out.push_back(define(true, false));
    } else if (w == "DEFINE_ACTION_MACRO") {
      out.push_back(define(false, true));
    } else if (w == "DEFINE_PATCH_MACRO") {
      out.push_back(define(true, true));
    } else if (w == "LAF" || w == "LAUNCH_ACTION_FUNCTION") {
      out.push_back(launch(false, false));
    } else if (w == "ACTION_TO_LOWER" || w == "ACTION_TO_UPPER") {
      out.push_back(ChangeCase{var_name(), w == "ACTION_TO_UPPER"});
    } else if (w == "CREATE") {
      Create c;
      c.type = text();
      c.resref = text();
      // The number of texts settles their meaning. With two they are type and name; with three the
      // middle one is the version. It is first read as the name, then moved over when a third text
      // turns up.
      if (at_text()) {
        c.version = std::move(c.resref);
        c.resref = text();
      }
      c.patches = patch_list();
      out.push_back(std::move(c));
    } else if (w == "ACTION_CLEAR_ARRAY") {
      out.push_back(ClearArray{text()});
    } else if (w == "ACTION_BASH_FOR") {
      ActionBashFor a;
      a.directory = text();
      a.pattern = text();
      a.body = action_block();
      out.push_back(std::move(a));
    } else {  // LAM, LAUNCH_ACTION_MACRO
      out.push_back(launch(false, true));
    }
  }

  // Counterpart of patch_list for actions written without BEGIN and END. It stops at the first
  // token that starts no action; the caller decides whether that is an error.
  std::vector<Tp2Action> action_list() {
    std::vector<Tp2Action> actions;
    while (at_action()) actions_into(actions, false);
    return actions;
  }

  // -------------------------------------------------------------------------
  // The script

  // One clause of a component; false when the next token starts none.
  bool component_clause(Tp2Component& c) {
    // Clauses and actions may be mixed in a component, as file tries this method before each
    // action. A clause that can occur more than once adds to a list.
    if (accept_word("DESIGNATED")) {
      c.designated.push_back(integer());
    } else if (accept_word("LABEL")) {
      c.labels.push_back(text());
    } else if (accept_word("GROUP")) {
      c.groups.push_back(dialogue_string());
    } else if (accept_word("SUBCOMPONENT")) {
      Subcomponent s;
      s.title = dialogue_string();
      // A predicate is looked for only when the next token plainly starts one: "(", "!", NOT or a
      // question word. Any other word may begin the next clause or action, so a condition on a
      // plain variable must stand in parentheses.
      const LToken& t = look();
      if (t.is_op("(") || t.is_op("!") || t.is("NOT") || (t.kind == LTok::Word && query_of(t.text)))
        s.predicate.push_back(expression());
      // A component has at most one subcomponent entry, and a later SUBCOMPONENT replaces an
      // earlier one.
      c.subcomponent.clear();
      c.subcomponent.push_back(std::move(s));
    } else if (accept_word("REQUIRE_PREDICATE")) {
      Expr condition = expression();
      c.require_predicates.push_back(RequirePredicate{std::move(condition), dialogue_string()});
    } else if (at_word("REQUIRE_COMPONENT") || at_word("FORBID_COMPONENT")) {
      // One reader serves both words; which list receives the entry is remembered before the rest
      // is read.
      bool require = take(in).text == "REQUIRE_COMPONENT";
      ComponentCondition cc;
      cc.tp2_file = text();
      cc.component = integer();
      cc.message = dialogue_string();
      (require ? c.require_components : c.forbid_components).push_back(std::move(cc));
    } else if (accept_word("DEPRECATED")) {
      c.deprecated.push_back(dialogue_string());
    } else if (accept_word("INSTALL_BY_DEFAULT")) {
      c.install_by_default = true;
    } else if (accept_word("NO_LOG_RECORD") || accept_word("FORCED_SUBCOMPONENT")) {
    } else {
      return false;
    }
    return true;
  }

  // Reads one clause of the header, or returns false and consumes nothing. Some clauses also mark
  // the script as later style: SUPPORT, VERSION, README, ASK_EVERY_COMPONENT, AUTO_EVAL_STRINGS,
  // NO_IF_EVAL_BUG and ALWAYS. BACKUP, AUTHOR, AUTO_TRA, MENU_STYLE, ALLOW_MISSING and LANGUAGE do
  // not.
  bool header_clause(Tp2File& f) {
    const LToken& t = look();
    if (t.kind != LTok::Word) return false;
    // Copied, as t is no longer valid after the take in each branch while SUPPORT is still
    // compared after it.
    std::string w = t.text;
    if (w == "BACKUP") {
      take(in);
      f.backup = text();
    } else if (w == "AUTHOR" || w == "SUPPORT") {
      take(in);
      f.author = text();
      if (w == "SUPPORT") f.later_style = true;
    } else if (w == "VERSION") {
      take(in);
      f.version = {text()};
      f.later_style = true;
    } else if (w == "README") {
      take(in);
      f.readme = text_list();
      f.later_style = true;
    } else if (w == "AUTO_TRA") {
      take(in);
      f.flags.push_back(AutoTra{text()});
    } else if (w == "MENU_STYLE") {
      take(in);
      f.flags.push_back(MenuStyle{text()});
    } else if (w == "ALLOW_MISSING") {
      take(in);
      // Stored in upper case, so a lookup has to use an upper-case name.
      for (const std::string& name : text_list()) f.allow_missing.push_back(base::to_upper(name));
    } else if (w == "LANGUAGE") {
      take(in);
      Tp2Language language;
      language.name = text();
      language.directory = text();
      language.tra_files = text_list();
      f.languages.push_back(std::move(language));
    } else if (w == "ASK_EVERY_COMPONENT") {
      take(in);
      f.ask_every_component = true;
      f.later_style = true;
    } else if (w == "AUTO_EVAL_STRINGS") {
      take(in);
      f.auto_eval_strings = true;
      f.later_style = true;
    } else if (w == "NO_IF_EVAL_BUG") {
      take(in);
      f.later_style = true;
    } else if (w == "ALWAYS") {
      take(in);
      f.later_style = true;
      // The parser's own flag is set now, since the actions of this block are read before file
      // copies the header's answer over. Otherwise a REPLACE_TEXTUALLY in them would start in the
      // other mode.
      later_style = true;
      while (!accept_word("END")) actions_into(f.always, true);
    } else {
      return false;
    }
    return true;
  }

  Tp2File file() {
    Tp2File f;
    f.later_grammar = true;
    // Must be set before the first look, or inline files at the head of the script would be
    // dropped. It points into the local result, so the parser is of no further use once f has been
    // returned.
    inline_files = &f.inline_files;
    // The header's clauses decide the rules for the rest of the script, so
    // the header is read in full before any component.
    while (header_clause(f)) {
    }
    // Fixed from here on for all components.
    later_style = f.later_style;
    // The numbers the components are known by in the log and their backup
    // directories: two components with one number would share a backup.
    std::unordered_set<std::int64_t> numbers;
    // Starts one below zero so that the first component without a number of its own becomes 0.
    std::int64_t number = -1;
    while (look().kind != LTok::End) {
      // The component loop below stops at the first token it does not know. That token shows up
      // here, and the message depends on whether a component has been read yet.
      if (!look().is("BEGIN")) {
        base::parse_error(f.components.empty()
                              ? "expected LANGUAGE, BEGIN or the end of the header"
                              : "expected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...) or BEGIN");
      }
      take(in);
      Tp2Component component;
      component.name = dialogue_string();
      for (;;) {
        // Clauses go first. A token that is neither clause nor action closes the component.
        if (component_clause(component)) continue;
        if (!at_action()) break;
        actions_into(component.actions, false);
      }
      // Without DESIGNATED a component follows on from the one before it, not from its position:
      // with 10 on the second of three, the numbers are 0, 10 and 11. If several are given, the
      // first counts.
      number = component.designated.empty() ? number + 1 : component.designated.front();
      if (number < 0 || number > kMaxComponentNumber)
        base::parse_error(base::format("component number %lld is out of range (0 to %d)",
                                       static_cast<long long>(number), kMaxComponentNumber));
      // Given and counted numbers share one set. Two components that count to 0 and 1, followed by
      // one with DESIGNATED 1, therefore raise this error.
      if (!numbers.insert(number).second)
        base::parse_error(base::format("two components have the number %lld", static_cast<long long>(number)));
      f.components.push_back(std::move(component));
    }
    return f;
  }
};

}  // namespace

Tp2File parse_later_tp2(std::string_view text) {
  // Style and inline file list are placeholders here: file sets both itself. The parser reads from
  // the caller's text, which must stay alive during the call.
  LaterParser parser(text, false, nullptr);
  return parser.file();
}

// Classifies a text by how it begins, to tell a full script from a bare list of actions or
// patches. None means that the text opens with a header word or BEGIN, or that its first token
// cannot be read. No exception from the lexer leaves this function.
HeaderlessKind headerless_kind(std::string_view text) {
  LaterLexer lx{text, 0, true};
  LToken first;
  try {
    // Leading inline files say nothing about the kind of text and are passed over.
    do first = next_later_token(lx);
    while (first.kind == LTok::InlineFile);
  } catch (...) {
    return HeaderlessKind::None;
  }
  static const std::unordered_set<std::string_view> header = {
      "BACKUP", "AUTHOR", "SUPPORT", "VERSION", "README", "AUTO_TRA", "MENU_STYLE", "ALLOW_MISSING", "LANGUAGE",
      "ASK_EVERY_COMPONENT", "AUTO_EVAL_STRINGS", "NO_IF_EVAL_BUG", "ALWAYS", "BEGIN"};
  if (first.kind == LTok::Word && header.count(first.text)) return HeaderlessKind::None;
  // An empty text, or one with nothing but inline files, counts as an empty list of actions.
  if (first.kind == LTok::End) return HeaderlessKind::Actions;
  // A fresh parser starts again from the beginning, because at_patch needs two tokens to recognise
  // "name = expr". It has no list for inline files, so those it passes are not recorded; the real
  // parse collects them.
  LaterParser probe(text, false, nullptr);
  probe.in.lexer.scanning = true;
  try {
    // A text that opens with "x = 1" is a list of patches. A word that starts neither kind falls
    // through to Actions, where parsing then reports it.
    if (probe.at_patch() && !probe.at_action()) return HeaderlessKind::Patches;
  } catch (...) {
  }
  return HeaderlessKind::Actions;
}

// For a text without a header: the style comes from the caller, and inline files are appended to
// the caller's list, which may already hold some. If an error is raised, files found up to then
// remain in it.
std::vector<Tp2Action> parse_later_actions(std::string_view text, bool later_style, InlineFiles& inline_files) {
  LaterParser parser(text, later_style, &inline_files);
  std::vector<Tp2Action> actions = parser.action_list();
  // action_list stops quietly at a token it does not know, so leftover text has to be caught here
  // or it would be ignored.
  if (parser.look().kind != LTok::End) base::parse_error("expected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...)");
  return actions;
}

// The same contract as parse_later_actions, for a list of patches: an empty text gives an empty
// list, and anything after the last patch is an error.
std::vector<Patch> parse_later_patches(std::string_view text, bool later_style, InlineFiles& inline_files) {
  LaterParser parser(text, later_style, &inline_files);
  std::vector<Patch> patches = parser.patch_list();
  if (parser.look().kind != LTok::End) base::parse_error("expected a patch");
  return patches;
}

}  // namespace korvo::install
