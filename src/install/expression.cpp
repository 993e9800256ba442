// Evaluating the expressions of the later TP2 language.

#include <cstring>
#include <limits>

#include "base/failure.h"
#include "base/pattern.h"
#include "base/text.h"
#include "dialogue/tra.h"
#include "install/action.h"
#include "install/engine.h"
#include "install/game_names.h"
#include "install/later_actions.h"
#include "install/patch.h"
#include "install/variables.h"

namespace korvo::install {

namespace {

// A value is an integer or a text; a text that reads as an integer counts
// as that integer wherever a number is needed.
struct Value {
  // Tells which member counts: `number` when true, `text` when false. The helpers below leave the
  // other member at its default.
  bool is_number = false;
  std::int64_t number = 0;
  std::string text;
};

Value number(std::int64_t n) { return Value{true, n, {}}; }
Value text_value(std::string t) { return Value{false, 0, std::move(t)}; }

// A text is converted only here, at the moment a number is needed, so it can pass through an
// expression untouched. One that does not read as an integer fails rather than counting as 0.
std::int64_t to_number(const Value& v) {
  if (v.is_number) return v.number;
  if (std::optional<std::int64_t> n = base::parse_integer(v.text)) return *n;
  base::failf("not a number: [%s]", v.text.c_str());
}

std::string to_text(const Value& v) { return v.is_number ? std::to_string(v.number) : v.text; }

// The expression functions take no run argument; they find the running script through the shared
// later_state(), which must therefore be set before a query is evaluated.
Tp2Run& current_run() {
  Tp2Run* run = later_state().run;
  if (!run) base::fail("no script is running");
  return *run;
}

// Declared early because the recursion is mutual: evaluate calls binary and query, which come back
// to it for their operands.
Value evaluate(const Expr& expr);

// A word or text: the variable it names (after substitution), else the
// integer it reads as, else a symbolic field name, else the text.
Value value_of(const ExprValue& v) {
  std::string text = substitute(v.text);
  // The variable lookup comes before the integer reading, so a variable whose name is itself a
  // number hides that number. Quoting does not prevent the lookup here, unlike in text_of.
  if (std::optional<std::string> value = tp2_variable(text)) {
    if (std::optional<std::int64_t> n = base::parse_integer(*value)) return number(*n);
    return text_value(*value);
  }
  if (std::optional<std::int64_t> n = base::parse_integer(text)) return number(*n);
  // Only a bare word can stand for a field offset; a quoted text with the same spelling stays a
  // text.
  if (!v.quoted) {
    if (std::optional<std::int64_t> offset = symbolic_location(text)) return number(*offset);
  }
  return text_value(text);
}

// The operands of the string operators are texts: substituted, and a bare
// word that names a variable stands for its value.
std::string text_of(const Expr& expr) {
  // A word or quoted text is handled without value_of, which would turn digits into a number and
  // lose their spelling: "007" stays "007" here, so it differs from "7" in a string comparison.
  if (const auto* v = std::get_if<ExprValue>(&expr.node)) {
    if (!v->quoted) {
      if (std::optional<std::string> value = tp2_variable(substitute(v->text))) return *value;
    }
    return substitute(v->text);
  }
  return to_text(evaluate(expr));
}

// std::string::compare promises only the sign of its result. Reducing it to -1, 0 or 1 gives
// scripts a fixed value to test against.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

std::int64_t compare_texts(const std::string& a, const std::string& b, bool ignore_case) {
  // Folding to upper case also affects the order: "_" sorts before "a" when case counts, but after
  // it here, since "A" is below "_" in ASCII.
  if (ignore_case) return sign(base::to_upper(a).compare(base::to_upper(b)));
  return sign(a.compare(b));
}

// `whole`: the pattern must match the whole text, else some part of it.
bool regexp_matches(const std::string& text, const std::string& pattern, bool ignore_case, bool whole) {
  if (!whole) return base::contains_match(base::compile_pattern(pattern, {.ignore_case = ignore_case, .game_text = true}), text);
  // The group makes the end anchor apply to the whole pattern. Without it, in a pattern with
  // alternatives such as a\|b, the $ would bind only to the last one.
  base::Pattern anchored =
      base::compile_pattern("\\(" + pattern + "\\)$", {.ignore_case = ignore_case, .anchored = true, .game_text = true});
  std::optional<base::PatternMatch> m = base::search(anchored, text);
  // The end position is compared as well, so a match that stops before the last character does not
  // count as whole.
  return m && m->end == text.size();
}

// `wide` only decides whether the true result fits in 64 bits; the number handed back is `result`,
// which the caller computed in integer arithmetic.
std::int64_t checked(long double wide, std::int64_t result) {
  if (wide > static_cast<long double>(std::numeric_limits<std::int64_t>::max()) ||
      wide < static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
    base::fail("arithmetic overflow in an expression");
  return result;
}

// The operators handled in this first switch evaluate their own operands, either to short-circuit
// or to keep them as texts. The others fall through to the shared evaluation below.
Value binary(const ExprBinary& b) {
  switch (b.op) {
    case ExprOp::And:
      // The right side is not evaluated when the left is 0, so a script can guard an operand that
      // would otherwise fail.
      return number(evaluate_condition(b.left.get()) && evaluate_condition(b.right.get()));
    case ExprOp::Or:
      return number(evaluate_condition(b.left.get()) || evaluate_condition(b.right.get()));
    case ExprOp::StringEqual:
    case ExprOp::StringEqualCase:
      // Yields 1 for equal texts, whereas the comparison operators below yield 0 for them. The
      // Case variants are the ones that ignore case.
      return number(compare_texts(text_of(b.left.get()), text_of(b.right.get()), b.op == ExprOp::StringEqualCase) == 0);
    case ExprOp::StringCompare:
    case ExprOp::StringCompareCase:
      return number(compare_texts(text_of(b.left.get()), text_of(b.right.get()), b.op == ExprOp::StringCompareCase));
    case ExprOp::MatchesRegexp:
    case ExprOp::MatchesRegexpCase:
      // A match yields 0 and a mismatch 1, as in a string comparison, so used directly as a
      // condition a match counts as false.
      return number(regexp_matches(text_of(b.left.get()), text_of(b.right.get()), b.op == ExprOp::MatchesRegexpCase,
                                   true)
                        ? 0
                        : 1);
    case ExprOp::ContainsRegexp:
    case ExprOp::ContainsRegexpCase:
      return number(regexp_matches(text_of(b.left.get()), text_of(b.right.get()), b.op == ExprOp::ContainsRegexpCase,
                                   false)
                        ? 0
                        : 1);
    default:
      break;
  }
  Value left = evaluate(b.left.get());
  Value right = evaluate(b.right.get());
  if (b.op == ExprOp::Equal || b.op == ExprOp::NotEqual) {
    // Two texts that are not numbers compare as texts.
    bool both_numbers = (left.is_number || base::parse_integer(left.text)) &&
                        (right.is_number || base::parse_integer(right.text));
    // Comparing "abc" with 5 compares the texts "abc" and "5" and yields unequal. The ordering
    // operators below would fail on the same operands with "not a number".
    bool equal = both_numbers ? to_number(left) == to_number(right) : to_text(left) == to_text(right);
    return number(b.op == ExprOp::Equal ? equal : !equal);
  }
  const std::int64_t x = to_number(left);
  const std::int64_t y = to_number(right);
  const long double wx = static_cast<long double>(x);
  const long double wy = static_cast<long double>(y);
  switch (b.op) {
    // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++;
    // checked then rejects a result that wrapped.
    case ExprOp::Add: return number(checked(wx + wy, static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y))));
    case ExprOp::Subtract: return number(checked(wx - wy, static_cast<std::int64_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y))));
    case ExprOp::Multiply: return number(checked(wx * wy, static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y))));
    case ExprOp::Divide:
    case ExprOp::Modulo:
      if (y == 0) base::fail("division by zero in an expression");
      // The quotient would be 2^63, one more than the largest value, and C++ leaves the remainder
      // undefined for this pair too.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) base::fail("arithmetic overflow in an expression");
      // Division truncates toward zero and the remainder takes the sign of the left side: -7 / 2
      // is -3 and -7 % 2 is -1.
      return number(b.op == ExprOp::Divide ? x / y : x % y);
    case ExprOp::Less: return number(x < y);
    case ExprOp::Greater: return number(x > y);
    case ExprOp::LessEqual: return number(x <= y);
    case ExprOp::GreaterEqual: return number(x >= y);
    case ExprOp::BitAnd: return number(x & y);
    case ExprOp::BitOr: return number(x | y);
    case ExprOp::BitXor: return number(x ^ y);
    case ExprOp::ShiftLeft:
    case ExprOp::ShiftRight: {
      // Shifts work on 32-bit fields; a count outside 0..63 gives 0.
      if (y < 0 || y > 63) return number(0);
      auto ux = static_cast<std::uint64_t>(x);
      return number(static_cast<std::int64_t>(b.op == ExprOp::ShiftLeft ? ux << y : ux >> y));
    }
    default:
      base::fail("unknown operator in an expression");
  }
}

Value query(const ExprQuery& q) {
  Tp2Run& run = current_run();
  // Stands in when no parsed script is set, so the predicates still get a valid reference. It must
  // live as long as `script`.
  const Tp2File empty_script;
  const Tp2File& script = later_state().script ? *later_state().script : empty_script;
  auto text_at = [&](std::size_t i) { return substitute(q.texts.at(i)); };
  switch (q.kind) {
    case QueryKind::FileExists: {
      std::string path = text_at(0);
      // Inline files are looked up first, under their upper-case name, so such a file exists for
      // the script whatever the disk holds.
      if (later_state().inline_files.count(base::to_upper(path))) return number(1);
      // This is the overload that takes a run, a script and a predicate, not the expression
      // evaluator of the same name.
      return number(evaluate(run, script, Predicate{FileExists{path}}));
    }
    case QueryKind::FileExistsInGame:
      return number(evaluate(run, script, Predicate{FileExistsInGame{text_at(0)}}));
    case QueryKind::FileSize:
      return number(evaluate(run, script, Predicate{FileSize{text_at(0), evaluate_number(q.operands.at(0))}}));
    case QueryKind::FileContains:
      return number(evaluate(run, script, Predicate{FileContains{text_at(0), text_at(1)}}));
    case QueryKind::ModIsInstalled:
      return number(mod_is_installed(text_at(0), evaluate_number(q.operands.at(0))));
    case QueryKind::GameIs:
      return number(game_is(run.game, text_at(0), false));
    case QueryKind::EngineIs:
      return number(game_is(run.game, text_at(0), true));
    case QueryKind::GameIncludes:
      return number(game_includes(run.game, text_at(0)));
    case QueryKind::VariableIsSet:
      return number(tp2_variable(text_at(0)).has_value());
    case QueryKind::IsAnInt: {
      std::string t = text_at(0);
      // A text that names a variable is judged by that variable's value, any other text by itself.
      if (std::optional<std::string> value = tp2_variable(t)) t = *value;
      return number(base::parse_integer(t).has_value());
    }
    case QueryKind::StringLength: {
      std::string t = text_at(0);
      // Counts bytes after substitution. A bare variable name is measured as written; its value
      // counts only through %name%.
      return number(static_cast<std::int64_t>(t.size()));
    }
    case QueryKind::BufferLength:
      // The buffer pointer is null unless a text is being patched, hence the check before it is
      // used.
      if (!later_state().buffer) base::fail("BUFFER_LENGTH outside a patch");
      return number(static_cast<std::int64_t>(later_state().buffer->size()));
    case QueryKind::ResolveStrRef:
      return number(dialogue::resolve(run.game, q.strings.at(0)).value);
    case QueryKind::IdOfLabel:
      return number(id_of_label(text_at(0), text_at(1)));
    case QueryKind::IdsOfSymbol:
      return number(ids_of_symbol(run.game, text_at(0), text_at(1)));
  }
  base::fail("unknown question in an expression");
}

Value evaluate(const Expr& expr) {
  return std::visit(
      dialogue::overloaded{
          [](const ExprValue& v) { return value_of(v); },
          [](const ExprVariable& v) {
            std::string name = variable_name(v.name);
            if (std::optional<std::string> value = tp2_variable(name)) {
              if (std::optional<std::int64_t> n = base::parse_integer(*value)) return number(*n);
              return text_value(*value);
            }
            // An unset variable yields its own name as a text, so using it as a number fails with
            // that name in the message.
            return text_value(name);
          },
          [](const ExprUnary& u) {
            switch (u.op) {
              case ExprOp::Not:
                return number(!evaluate_condition(u.operand.get()));
              case ExprOp::BitNot:
                return number(~to_number(evaluate(u.operand.get())));
              default: {
                std::int64_t n = to_number(evaluate(u.operand.get()));
                // The smallest 64-bit integer has no positive counterpart, so negating it would
                // overflow.
                if (n == std::numeric_limits<std::int64_t>::min()) base::fail("arithmetic overflow in an expression");
                return number(-n);
              }
            }
          },
          [](const ExprBinary& b) { return binary(b); },
          [](const ExprTernary& t) {
            // Only the chosen branch is evaluated, so a failure waiting in the other one does not
            // surface.
            return evaluate_condition(t.condition.get()) ? evaluate(t.if_true.get()) : evaluate(t.if_false.get());
          },
          [](const ExprQuery& q) { return query(q); },
      },
      expr.node);
}

}  // namespace

std::int64_t evaluate_number(const Expr& expr) { return to_number(evaluate(expr)); }

// Values follow value_of, so a quoted text that names a variable gives the variable's value, and
// whatever reads as an integer comes back in plain decimal form.
std::string evaluate_text(const Expr& expr) {
  if (const auto* v = std::get_if<ExprValue>(&expr.node)) {
    Value value = value_of(*v);
    return to_text(value);
  }
  return to_text(evaluate(expr));
}

// A text that is not an integer is neither true nor false here: it fails in evaluate_number.
bool evaluate_condition(const Expr& expr) { return evaluate_number(expr) != 0; }

}  // namespace korvo::install
