#pragma once
// Expressions of the later TP2 language: the tree a number or a condition
// becomes (values, variables, operators, and the questions a script may ask
// about files, the game and other mods), and its evaluation.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dialogue/dlg.h"

namespace korvo::install {

// The recursive cases of the trees hold their operands through a small
// owning box, so a tree stays a plain value that copies deeply and compares
// by content.
template <typename T>
struct Box {
  std::vector<T> slot;  // exactly one element
  Box() = default;
  Box(T value) { slot.push_back(std::move(value)); }  // NOLINT: implicit on purpose
  const T& get() const { return slot.front(); }
  T& get() { return slot.front(); }
  // Written out, not defaulted: a defaulted comparison would need T complete
  // where Box<T> is first used, inside T's own alternatives.
  friend bool operator==(const Box& a, const Box& b) { return a.slot == b.slot; }
};

// A variable named in a script: a plain name, or an array element
// `$name(key ...)`, which is the variable "name_key_...". The keys are
// texts, substituted when the element is used.
struct VarName {
  std::string name;
  std::vector<std::string> keys;
  bool is_array = false;
  friend bool operator==(const VarName&, const VarName&) = default;
};

enum class ExprOp {
  Negate, Not, BitNot,
  Add, Subtract, Multiply, Divide, Modulo,
  Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual,
  And, Or, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
  StringEqual, StringEqualCase, StringCompare, StringCompareCase,
  MatchesRegexp, MatchesRegexpCase, ContainsRegexp, ContainsRegexpCase,
};

// The questions an expression can ask; their texts and operands are in
// ExprQuery.
enum class QueryKind {
  FileExists, FileExistsInGame, FileSize, FileContains, ModIsInstalled, GameIs, EngineIs,
  GameIncludes, VariableIsSet, IsAnInt, StringLength, BufferLength, ResolveStrRef, IdOfLabel,
  IdsOfSymbol,
};

struct Expr;

// A word, a number or a quoted text. Its value: the variable of that name
// (after %name% substitution) when there is one, else the integer it reads
// as, else a symbolic field name, else the text itself.
struct ExprValue {
  std::string text;
  bool quoted = false;
  friend bool operator==(const ExprValue&, const ExprValue&) = default;
};
struct ExprVariable {
  VarName name;
  friend bool operator==(const ExprVariable&, const ExprVariable&) = default;
};
struct ExprUnary {
  ExprOp op = ExprOp::Negate;
  Box<Expr> operand;
  friend bool operator==(const ExprUnary&, const ExprUnary&);
};
struct ExprBinary {
  ExprOp op = ExprOp::Add;
  Box<Expr> left;
  Box<Expr> right;
  friend bool operator==(const ExprBinary&, const ExprBinary&);
};
struct ExprTernary {
  Box<Expr> condition;
  Box<Expr> if_true;
  Box<Expr> if_false;
  friend bool operator==(const ExprTernary&, const ExprTernary&);
};
struct ExprQuery {
  QueryKind kind = QueryKind::FileExists;
  std::vector<std::string> texts;  // file names, patterns, game names, variable names
  std::vector<Expr> operands;      // FILE_SIZE's size, MOD_IS_INSTALLED's component ...
  std::vector<dialogue::DialogueString> strings;  // RESOLVE_STR_REF's text
  friend bool operator==(const ExprQuery&, const ExprQuery&);
};

struct Expr {
  std::variant<ExprValue, ExprVariable, ExprUnary, ExprBinary, ExprTernary, ExprQuery> node{};
  friend bool operator==(const Expr&, const Expr&) = default;
};

inline bool operator==(const ExprUnary& a, const ExprUnary& b) { return a.op == b.op && a.operand == b.operand; }
inline bool operator==(const ExprBinary& a, const ExprBinary& b) {
  return a.op == b.op && a.left == b.left && a.right == b.right;
}
inline bool operator==(const ExprTernary& a, const ExprTernary& b) {
  return a.condition == b.condition && a.if_true == b.if_true && a.if_false == b.if_false;
}
inline bool operator==(const ExprQuery& a, const ExprQuery& b) {
  return a.kind == b.kind && a.texts == b.texts && a.operands == b.operands && a.strings == b.strings;
}

// Expressions evaluated against the variables, the running script's game
// and (while patching) the current text. A text that does not read as an
// integer where one is needed fails with "not a number: [text]"; AND and OR
// evaluate their right side only when the left does not decide.
std::int64_t evaluate_number(const Expr& expr);
std::string evaluate_text(const Expr& expr);
bool evaluate_condition(const Expr& expr);

// A plain value, for the parser and the tests.
inline Expr value_expr(std::string text, bool quoted = false) { return Expr{ExprValue{std::move(text), quoted}}; }

}  // namespace korvo::install
