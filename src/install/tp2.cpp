// The TP2 grammar and the installation-log grammar over the shared D lexer,
// by recursive descent.

#include "install/tp2.h"

#include <algorithm>
#include <optional>

#include "base/timings.h"
#include "base/text.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "dialogue/d_lexer.h"
#include "dialogue/d_parser.h"
#include "install/later_grammar.h"
#include "install/later_lexer.h"

namespace korvo::install {

// ---------------------------------------------------------------------------
// The trees' members, compiled here once (see tp2.h).

Patch::Patch() = default;
Patch::Patch(const Patch&) = default;
// The noexcept matters to std::vector, which moves its elements when it grows only if the move
// cannot throw; without it, each growth of a patch list would copy whole nested trees.
Patch::Patch(Patch&&) noexcept = default;
Patch& Patch::operator=(const Patch&) = default;
Patch& Patch::operator=(Patch&&) noexcept = default;
Patch::~Patch() = default;
bool operator==(const Patch& a, const Patch& b) {
  // The casts pick std::variant's own comparison, which checks that both hold the same alternative
  // and then compares the two values. Comparing a and b as they are would call this operator again
  // without end.
  return static_cast<const PatchVariant&>(a) == static_cast<const PatchVariant&>(b);
}

Tp2Action::Tp2Action() = default;
Tp2Action::Tp2Action(const Tp2Action&) = default;
Tp2Action::Tp2Action(Tp2Action&&) noexcept = default;
Tp2Action& Tp2Action::operator=(const Tp2Action&) = default;
Tp2Action& Tp2Action::operator=(Tp2Action&&) noexcept = default;
Tp2Action::~Tp2Action() = default;
bool operator==(const Tp2Action& a, const Tp2Action& b) {
  return static_cast<const Tp2ActionVariant&>(a) == static_cast<const Tp2ActionVariant&>(b);
}

// The comparisons of the statements that hold patches or actions.
bool operator==(const Copy& a, const Copy& b) {
  // The fields are listed by hand here and in the comparisons below, so a field added to one of
  // these structs must be added to its comparison too, or values that differ in it compare equal.
  // Comparing the nested lists recurses through the operators of Patch and Tp2Action.
  return a.get_existing == b.get_existing && a.use_regexp == b.use_regexp && a.files == b.files && a.patches == b.patches && a.constraints == b.constraints && a.but_only == b.but_only && a.if_exists == b.if_exists && a.later == b.later;
}
bool operator==(const ExtendTop& a, const ExtendTop& b) {
  return a.use_regexp == b.use_regexp && a.script == b.script && a.file == b.file && a.patches == b.patches && a.evaluate == b.evaluate && a.tra_files == b.tra_files;
}
bool operator==(const ExtendBottom& a, const ExtendBottom& b) {
  return a.use_regexp == b.use_regexp && a.script == b.script && a.file == b.file && a.patches == b.patches && a.evaluate == b.evaluate && a.tra_files == b.tra_files;
}
bool operator==(const ActionIf& a, const ActionIf& b) {
  return a.condition == b.condition && a.then_actions == b.then_actions && a.else_actions == b.else_actions;
}
bool operator==(const ActionIfExpr& a, const ActionIfExpr& b) {
  return a.condition == b.condition && a.then_actions == b.then_actions && a.else_actions == b.else_actions;
}
bool operator==(const ActionWhile& a, const ActionWhile& b) {
  return a.condition == b.condition && a.body == b.body;
}
bool operator==(const ActionFor& a, const ActionFor& b) {
  return a.init == b.init && a.condition == b.condition && a.step == b.step && a.body == b.body;
}
bool operator==(const ActionForEach& a, const ActionForEach& b) {
  return a.name == b.name && a.items == b.items && a.body == b.body;
}
bool operator==(const ActionPhpEach& a, const ActionPhpEach& b) {
  return a.array == b.array && a.key == b.key && a.value == b.value && a.body == b.body;
}
bool operator==(const DefineFunction& a, const DefineFunction& b) {
  // Both bodies are compared whatever `patch` says, so two definitions are equal only if the list
  // that goes unused matches as well.
  return a.patch == b.patch && a.macro == b.macro && a.name == b.name && a.int_vars == b.int_vars && a.str_vars == b.str_vars && a.rets == b.rets && a.actions == b.actions && a.patches == b.patches;
}
bool operator==(const DecompileAndPatch& a, const DecompileAndPatch& b) { return a.body == b.body; }
bool operator==(const Create& a, const Create& b) {
  return a.type == b.type && a.version == b.version && a.resref == b.resref && a.patches == b.patches;
}
bool operator==(const ActionBashFor& a, const ActionBashFor& b) {
  return a.directory == b.directory && a.pattern == b.pattern && a.body == b.body;
}
bool operator==(const PatchBashFor& a, const PatchBashFor& b) {
  return a.directory == b.directory && a.pattern == b.pattern && a.body == b.body;
}
bool operator==(const PatchIf& a, const PatchIf& b) {
  return a.condition == b.condition && a.then_patches == b.then_patches && a.else_patches == b.else_patches;
}
bool operator==(const PatchWhile& a, const PatchWhile& b) {
  return a.condition == b.condition && a.body == b.body;
}
bool operator==(const PatchFor& a, const PatchFor& b) {
  return a.init == b.init && a.condition == b.condition && a.step == b.step && a.body == b.body;
}
bool operator==(const PatchForEach& a, const PatchForEach& b) {
  return a.name == b.name && a.items == b.items && a.body == b.body;
}
bool operator==(const PatchPhpEach& a, const PatchPhpEach& b) {
  return a.array == b.array && a.key == b.key && a.value == b.value && a.body == b.body;
}
bool operator==(const InnerAction& a, const InnerAction& b) {
  return a.actions == b.actions;
}
bool operator==(const InnerPatch& a, const InnerPatch& b) {
  return a.text == b.text && a.save == b.save && a.name == b.name && a.patches == b.patches;
}


namespace {

using dialogue::Tok;
using dialogue::TokenStream;
using dialogue::accept;
using dialogue::expect;
using dialogue::parse_dialogue_string;
using dialogue::peek;
using dialogue::take;

std::string take_string(TokenStream& in) { return expect(in, Tok::STRING).text; }

// The number is converted as soon as its token is taken, so a report of
// "Not An Integer" points at that token.
std::int64_t take_integer(TokenStream& in) {
  std::string text = take_string(in);
  return base::int_of_token(text);
}

// Every STRING token up to the first token of another kind.
std::vector<std::string> string_list(TokenStream& in) {
  // An empty list is a valid result: a caller that needs at least one string has to check for it.
  // The token that ends the list stays in the stream for the caller.
  std::vector<std::string> list;
  while (peek(in).kind == Tok::STRING) list.push_back(take(in).text);
  return list;
}

// Words separated by runs of spaces and tabs; a word "$" stands for the
// empty text, which could not be written as a word otherwise.
std::vector<std::string> split_entries(std::string_view text) {
  // For example, "5  $\tx" gives three entries: "5", the empty text and "x". A text of blanks
  // alone gives none.
  std::vector<std::string> entries;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // Blanks at the end of the text lead here; without this exit they would add an empty entry
    // that no "$" asked for.
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    std::string_view word = text.substr(start, i - start);
    // Only a word that is exactly "$" becomes empty; "$1" is kept as it is. The entry is a string
    // of its own, so the list may outlive `text`.
    entries.emplace_back(word == "$" ? std::string_view() : word);
  }
  return entries;
}

// This list and the cases of parse_patch have to agree: a kind added here but not there would be
// read as two strings and returned as a WriteAscii.
bool is_patch(Tok kind) {
  switch (kind) {
    case Tok::SAY:
    case Tok::REPLACE:
    case Tok::REPLACE_TEXTUALLY:
    case Tok::REPLACE_BCS_BLOCK:
    case Tok::WRITE_BYTE:
    case Tok::WRITE_SHORT:
    case Tok::WRITE_LONG:
    case Tok::WRITE_ASCII:
    case Tok::INSERT_BYTES:
    case Tok::DELETE_BYTES:
      return true;
    default:
      return false;
  }
}

// constraint_list treats a kind accepted here that is neither IF_SIZE_IS nor IF as UNLESS, so a
// new constraint needs a branch there as well.
bool is_constraint(Tok kind) {
  return kind == Tok::IF || kind == Tok::UNLESS || kind == Tok::IF_SIZE_IS;
}

// The caller has already checked the next token with is_patch; nothing here rejects another kind.
// The keyword is taken first, then its operands in script order.
Patch parse_patch(TokenStream& in) {
  Tok kind = take(in).kind;
  switch (kind) {
    case Tok::SAY: {
      std::string offset = take_string(in);
      return Say{std::move(offset), parse_dialogue_string(in)};
    }
    case Tok::REPLACE: {
      std::string text = take_string(in);
      return Replace{std::move(text), parse_dialogue_string(in)};
    }
    case Tok::INSERT_BYTES:
    case Tok::DELETE_BYTES: {
      // These operands become integers while parsing, so a symbolic offset is refused here,
      // whereas SAY and the WRITE_ patches keep theirs as text.
      std::int64_t offset = take_integer(in);
      std::int64_t count = take_integer(in);
      if (kind == Tok::INSERT_BYTES) return InsertBytes{offset, count};
      return DeleteBytes{offset, count};
    }
    default:
      break;
  }
  // The kinds that remain all take exactly two strings, so these are read once and the second
  // switch only chooses the type that holds them.
  std::string first = take_string(in);
  std::string second = take_string(in);
  switch (kind) {
    case Tok::REPLACE_TEXTUALLY:
      return ReplaceTextually{std::move(first), std::move(second)};
    case Tok::REPLACE_BCS_BLOCK:
      return ReplaceBcsBlock{std::move(first), std::move(second)};
    case Tok::WRITE_BYTE:
      return WriteByte{std::move(first), std::move(second)};
    case Tok::WRITE_SHORT:
      return WriteShort{std::move(first), std::move(second)};
    case Tok::WRITE_LONG:
      return WriteLong{std::move(first), std::move(second)};
    default:
      return WriteAscii{std::move(first), std::move(second)};
  }
}

std::vector<Patch> patch_list(TokenStream& in) {
  // The loop stops at the first token that is not a patch and leaves it unread, which lets
  // constraints, the next action or the next component follow with no closing word.
  std::vector<Patch> patches;
  while (is_patch(peek(in).kind)) patches.push_back(parse_patch(in));
  return patches;
}

std::vector<CopyConstraint> constraint_list(TokenStream& in) {
  std::vector<CopyConstraint> constraints;
  // Built in place: moving a temporary constraint into the list makes GCC 12
  // at -O2 warn that the integer alternative may be read uninitialised.
  while (is_constraint(peek(in).kind)) {
    Tok kind = take(in).kind;
    if (kind == Tok::IF_SIZE_IS) {
      constraints.emplace_back(std::in_place_type<IfSizeIs>, IfSizeIs{take_integer(in)});
    } else if (kind == Tok::IF) {
      constraints.emplace_back(std::in_place_type<IfContains>, IfContains{take_string(in)});
    } else {
      constraints.emplace_back(std::in_place_type<UnlessContains>, UnlessContains{take_string(in)});
    }
  }
  return constraints;
}

// A recursive-descent parser that looks one token ahead: each method consumes the tokens of its
// own construct from the shared stream and leaves the next one for its caller. file() is the entry
// and reads the stream to its end, so one object serves one text.
struct Tp2Parser {
  TokenStream in;
  // Conditions and ACTION_IF blocks nest by recursion; these count the
  // levels open now, so that a hostile script cannot exhaust the stack.
  int block_depth = 0;
  int condition_depth = 0;

  explicit Tp2Parser(std::string_view text) : in(text) {}

  // Holds one level of nesting open for as long as the object lives, so the count falls again on
  // every way out of the scope. With the limit at 200, the 200th open level is accepted and the
  // 201st is an error.
  struct Level {
    int& depth;
    Level(int& counter, const char* what) : depth(counter) {
      if (++depth > kMaxTp2Nesting) {
        base::parse_error(base::format("%s nested more than %d deep", what, kMaxTp2Nesting));
      }
    }
    ~Level() { --depth; }
    // A copy would lower the counter a second time for a level that was raised once.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  // predicate := and-group; AND binds loosest, then OR, and NOT tightest;
  // both binary operators group to the left. `height` is the height of the
  // tree built, bounded like the recursion: a long flat chain of ANDs is a
  // deep tree, and every later walk over it recurses that deep.
  Predicate predicate(int& height) {
    // For example, A AND B OR C AND D becomes And(And(A, Or(B, C)), D). The heights go 1 for A, 2
    // for the Or, 3 for the inner And and 4 for the outer one.
    Predicate left = or_group(height);
    while (accept(in, Tok::AND)) {
      int right_height = 0;
      Predicate right = or_group(right_height);
      height = grow(height, right_height);
      // The new And takes over the old left side before the assignment replaces it, which is what
      // makes the chain group to the left.
      left = And{std::move(left), std::move(right)};
    }
    return left;
  }

  Predicate or_group(int& height) {
    // The operands come from unary, so NOT A OR B is Or(Not(A), B), and an AND inside an OR needs
    // parentheses.
    Predicate left = unary(height);
    while (accept(in, Tok::OR)) {
      int right_height = 0;
      Predicate right = unary(right_height);
      height = grow(height, right_height);
      left = Or{std::move(left), std::move(right)};
    }
    return left;
  }

  // Gives the height of a node above two subtrees, or fails past the limit. A chain of 200 simple
  // conditions joined by AND has height 200 and passes; one more makes 201 and is refused. The
  // Level counter cannot notice this, because each operand of a flat chain closes its level before
  // the next one opens.
  int grow(int left, int right) {
    int height = std::max(left, right) + 1;
    if (height > kMaxTp2Nesting) {
      base::parse_error(base::format("condition nested more than %d deep", kMaxTp2Nesting));
    }
    return height;
  }

  Predicate unary(int& height) {
    // Parentheses and NOT both recurse through this method, so counting here covers every way a
    // condition can nest. ((A)) opens three levels: one for each parenthesis and one for A.
    Level level(condition_depth, "condition");
    switch (take(in).kind) {
      case Tok::LPAREN: {
        // Parentheses leave no node in the tree: the inner height is passed on unchanged, although
        // they did use up a level of recursion.
        Predicate inner = predicate(height);
        expect(in, Tok::RPAREN);
        return inner;
      }
      case Tok::NOT: {
        // NOT takes just the next unary, so NOT A AND B negates A alone; negating the whole needs
        // NOT (A AND B).
        Predicate operand = unary(height);
        height = grow(height, 0);
        return Not{std::move(operand)};
      }
      case Tok::FILE_EXISTS:
        height = 1;
        return FileExists{take_string(in)};
      case Tok::FILE_EXISTS_IN_GAME:
        height = 1;
        return FileExistsInGame{take_string(in)};
      case Tok::FILE_SIZE: {
        height = 1;
        std::string path = take_string(in);
        return FileSize{std::move(path), take_integer(in)};
      }
      case Tok::FILE_CONTAINS: {
        height = 1;
        std::string path = take_string(in);
        return FileContains{std::move(path), take_string(in)};
      }
      default:
        base::parse_error(
            "expected a condition (FILE_EXISTS, FILE_EXISTS_IN_GAME, FILE_SIZE, FILE_CONTAINS, NOT or ( )");
    }
  }

  // BEGIN action* END, as in the branches of ACTION_IF.
  std::vector<Tp2Action> block() {
    // BEGIN and END are both required, and BEGIN END gives an empty list. If END is missing, the
    // loop reaches action() with a token that starts no action, or with the end of the text, and
    // the error raised there ends it.
    expect(in, Tok::BEGIN);
    std::vector<Tp2Action> actions;
    while (!accept(in, Tok::END)) actions.push_back(action());
    return actions;
  }

  Copy copy(bool get_existing, bool use_regexp) {
    Copy c;
    c.get_existing = get_existing;
    c.use_regexp = use_regexp;
    while (peek(in).kind == Tok::STRING) {
      // The source is taken in a statement of its own because the order in which call arguments
      // are evaluated is unspecified; reading both strings inside the call could swap source and
      // destination. An odd number of strings fails in take_string.
      std::string source = take(in).text;
      c.files.emplace_back(std::move(source), take_string(in));
    }
    // Patches come before constraints. A patch written after a constraint is not picked up here;
    // it is left for the caller, which finds no action in it and reports an error.
    c.patches = patch_list(in);
    c.constraints = constraint_list(in);
    return c;
  }

  // Serves ExtendTop and ExtendBottom, which share these field names. The fields `evaluate` and
  // `tra_files` keep their defaults, since this grammar reads nothing into them.
  template <typename Extend>
  Extend extend(bool use_regexp) {
    Extend e;
    e.use_regexp = use_regexp;
    e.script = take_string(in);
    e.file = take_string(in);
    e.patches = patch_list(in);
    return e;
  }

  KitDefinition kit() {
    std::string s[14];
    // Exactly 14 strings are needed: with fewer, take_string meets the first SAY and fails; with
    // more, the expect for SAY below fails.
    for (std::string& text : s) text = take_string(in);
    KitDefinition k;
    k.name = s[0];
    k.clasweap_row = s[1];
    k.weapprof_values = s[2];
    k.abclasrq_row = s[3];
    k.abclsmod_row = s[4];
    k.abdcdsrq_row = s[5];
    k.abdcscrq_row = s[6];
    // S8 and S9 are assigned by name, in file order, so the swapped order of the struct's fields
    // has no effect here.
    k.alignmnt_row = s[7];
    k.dualclas_row = s[8];
    k.kit_file = s[9];
    k.kit_tables = s[10];
    k.kitlist_tail = s[11];
    k.luabbr_value = s[12];
    // S14 alone is split while parsing, which is where a "$" in it becomes the empty text; S3 and
    // S11 are stored whole.
    k.stweap_values = split_entries(s[13]);
    // Only position tells the three texts apart: the first SAY is the lower-case name, the second
    // the mixed-case one and the third the help.
    expect(in, Tok::SAY);
    k.lower = parse_dialogue_string(in);
    expect(in, Tok::SAY);
    k.mixed = parse_dialogue_string(in);
    expect(in, Tok::SAY);
    k.help = parse_dialogue_string(in);
    return k;
  }

  // True when the next token can start an action.
  bool at_action() {
    // Only peeks, so file() can use it to find where a component's actions end. Each kind listed
    // needs a case in action(); one without it would fall to the default there and be parsed as an
    // ACTION_IF.
    switch (peek(in).kind) {
      case Tok::COPY:
      case Tok::COPY_EXISTING:
      case Tok::COPY_EXISTING_REGEXP:
      case Tok::COMPILE:
      case Tok::MKDIR:
      case Tok::REQUIRE_FILE:
      case Tok::FORBID_FILE:
      case Tok::APPEND:
      case Tok::APPEND_COL:
      case Tok::EXTEND_TOP:
      case Tok::EXTEND_BOTTOM:
      case Tok::EXTEND_TOP_REGEXP:
      case Tok::EXTEND_BOTTOM_REGEXP:
      case Tok::AT_EXIT:
      case Tok::AT_INTERACTIVE_EXIT:
      case Tok::AT_INTERACTIVE_UNINSTALL:
      case Tok::AT_UNINSTALL:
      case Tok::ADD_MUSIC:
      case Tok::STRING_SET:
      case Tok::UNINSTALL:
      case Tok::ADD_KIT:
      case Tok::FAIL:
      case Tok::PRINT:
      case Tok::ACTION_IF:
        return true;
      default:
        return false;
    }
  }

  Tp2Action action() {
    // This check is what allows the default case below to stand for ACTION_IF alone, and it also
    // stops a block that runs into the end of the text.
    if (!at_action()) {
      base::parse_error("expected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...)");
    }
    switch (take(in).kind) {
      case Tok::COPY:
        return copy(false, false);
      case Tok::COPY_EXISTING:
        return copy(true, false);
      case Tok::COPY_EXISTING_REGEXP:
        return copy(true, true);
      case Tok::COMPILE: {
        Compile c;
        c.d_files = string_list(in);
        // Without USING the list stays empty, and strings that follow the D files can only be more
        // D files.
        if (accept(in, Tok::USING)) c.tra_files = string_list(in);
        return c;
      }
      case Tok::MKDIR:
        return Mkdir{string_list(in)};
      case Tok::REQUIRE_FILE: {
        std::string path = take_string(in);
        return RequireFile{std::move(path), parse_dialogue_string(in)};
      }
      case Tok::FORBID_FILE: {
        std::string path = take_string(in);
        return ForbidFile{std::move(path), parse_dialogue_string(in)};
      }
      case Tok::APPEND: {
        std::string file = take_string(in);
        std::string text = take_string(in);
        return Append{std::move(file), std::move(text), constraint_list(in)};
      }
      case Tok::APPEND_COL: {
        std::string file = take_string(in);
        // The string returned by take_string lives until the end of this statement, long enough
        // for split_entries, whose results are copies.
        std::vector<std::string> entries = split_entries(take_string(in));
        return AppendCol{std::move(file), std::move(entries), constraint_list(in)};
      }
      case Tok::EXTEND_TOP:
        return extend<ExtendTop>(false);
      case Tok::EXTEND_TOP_REGEXP:
        return extend<ExtendTop>(true);
      case Tok::EXTEND_BOTTOM:
        return extend<ExtendBottom>(false);
      case Tok::EXTEND_BOTTOM_REGEXP:
        return extend<ExtendBottom>(true);
      case Tok::AT_EXIT:
        return AtExit{take_string(in)};
      case Tok::AT_INTERACTIVE_EXIT:
        return AtInteractiveExit{take_string(in)};
      case Tok::AT_UNINSTALL:
        return AtUninstall{take_string(in)};
      case Tok::AT_INTERACTIVE_UNINSTALL:
        return AtInteractiveUninstall{take_string(in)};
      case Tok::ADD_MUSIC: {
        std::string name = take_string(in);
        return AddMusic{std::move(name), take_string(in)};
      }
      case Tok::STRING_SET: {
        std::string target = take_string(in);
        return StringSet{std::move(target), parse_dialogue_string(in)};
      }
      case Tok::UNINSTALL: {
        std::string file = take_string(in);
        return Uninstall{std::move(file), take_integer(in)};
      }
      case Tok::ADD_KIT:
        return AddKit{kit()};
      case Tok::FAIL:
        return Fail{parse_dialogue_string(in)};
      case Tok::PRINT:
        return Print{parse_dialogue_string(in)};
      default: {  // ACTION_IF
        // The level stays open through the condition and both branches, so only an ACTION_IF
        // inside another adds to the count; those that follow one another do not.
        Level level(block_depth, "ACTION_IF");
        ActionIf a;
        int height = 0;
        a.condition = predicate(height);
        expect(in, Tok::THEN);
        a.then_actions = block();
        // ELSE must be followed by BEGIN, so it cannot be ambiguous which ACTION_IF it belongs to.
        // A chain of alternatives is written by nesting, and each further ACTION_IF in it costs a
        // level.
        if (accept(in, Tok::ELSE)) a.else_actions = block();
        return a;
      }
    }
  }

  // The header has a fixed order: BACKUP, AUTHOR, any mix of AUTO_TRA and MENU_STYLE, at most one
  // ALLOW_MISSING, then the languages. A clause out of its place is not skipped but stops the
  // parse at the check before the first component.
  Tp2File file() {
    Tp2File f;
    expect(in, Tok::BACKUP);
    f.backup = take_string(in);
    expect(in, Tok::AUTHOR);
    f.author = take_string(in);
    for (;;) {
      if (accept(in, Tok::AUTO_TRA)) {
        f.flags.push_back(AutoTra{take_string(in)});
      } else if (accept(in, Tok::MENU_STYLE)) {
        f.flags.push_back(MenuStyle{take_string(in)});
      } else {
        break;
      }
    }
    if (accept(in, Tok::ALLOW_MISSING)) {
      for (const std::string& name : string_list(in)) f.allow_missing.push_back(base::to_upper(name));
    }
    while (accept(in, Tok::LANGUAGE)) {
      Tp2Language language;
      language.name = take_string(in);
      language.directory = take_string(in);
      // The translation files run up to the next token that is not a string, so a language may
      // have none.
      language.tra_files = string_list(in);
      f.languages.push_back(std::move(language));
    }
    // A component has no closing word: its actions run up to the next BEGIN
    // or the end of the text.
    while (peek(in).kind != Tok::END_OF_INPUT) {
      // Before the first component the stray token belongs to the header; afterwards it is where
      // the loop over actions stopped. The message names what could have stood there in each case.
      if (peek(in).kind != Tok::BEGIN) {
        base::parse_error(f.components.empty()
                              ? "expected LANGUAGE, BEGIN or the end of the header"
                              : "expected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...) or BEGIN");
      }
      take(in);
      Tp2Component component;
      component.name = parse_dialogue_string(in);
      while (at_action()) component.actions.push_back(action());
      f.components.push_back(std::move(component));
    }
    return f;
  }
};

}  // namespace

Tp2File parse_tp2(std::string_view text) {
  // A script that uses nothing of the later language is read by the early
  // grammar, exactly as before the later one existed.
  if (uses_later_language(text)) return parse_later_tp2(text);
  // The early grammar leaves the later-language fields of the tree at their defaults, so
  // `later_grammar` stays false for such a script.
  Tp2Parser parser(text);
  return parser.file();
}

Tp2File parse_tp2_file(const std::string& path) {
  // Loading comes before the try block, so a file that cannot be read raises its own error without
  // the "ERROR: parsing" line.
  std::string text = base::load_file(path);
  try {
    Tp2File result;
    {
      // The inner block ends the parsing context before the success message is printed. On a
      // failure, unwinding ends it before the handler below runs.
      base::ContextGuard context(path);
      result = base::time("parsing .tp2 files", [&] { return parse_tp2(text); });
    }
    base::log_or_print("[%s] parsed\n", path.c_str());
    return result;
  } catch (...) {
    std::string error = base::current_error_text();
    base::log_and_print("ERROR: parsing [%s]: %s\n", path.c_str(), error.c_str());
    // Raises the same exception again with its type intact, so callers can still tell the kinds of
    // failure apart.
    throw;
  }
}

std::int64_t component_number(const Tp2File& script, int index) {
  // Starting from -1 makes the first component 0. With no number, DESIGNATED 10 and no number, the
  // results are 0, 10 and 11. An index past the end gives the last component's number, and a
  // negative index or an empty script gives -1.
  std::int64_t number = -1;
  for (int i = 0; i <= index && i < static_cast<int>(script.components.size()); ++i) {
    const Tp2Component& c = script.components[static_cast<std::size_t>(i)];
    number = c.designated.empty() ? number + 1 : c.designated.front();
  }
  return number;
}

std::optional<int> component_index(const Tp2File& script, std::int64_t number) {
  // Has to count exactly as component_number does, or a number written to the log would lead back
  // to another component.
  std::int64_t current = -1;
  for (std::size_t i = 0; i < script.components.size(); ++i) {
    const Tp2Component& c = script.components[i];
    current = c.designated.empty() ? current + 1 : c.designated.front();
    // The first match wins when numbers repeat: two components without a number followed by
    // DESIGNATED 1 are numbered 0, 1 and 1, and looking up 1 gives position 1, not 2.
    if (current == number) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<InstallLogLine> parse_install_log(std::string_view text) {
  TokenStream in(text);
  std::vector<InstallLogLine> lines;
  // Entries are told apart by their tokens, a string and two references, not by line ends. An
  // empty text gives an empty list, and an entry cut short is an error rather than a partial line.
  while (peek(in).kind != Tok::END_OF_INPUT) {
    InstallLogLine line;
    line.tp2_file = take_string(in);
    line.language = expect(in, Tok::STRING_REF).number;
    line.component = expect(in, Tok::STRING_REF).number;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace korvo::install
