// The BAF script language: lexer, grammar and the compilation of triggers
// and actions into the BCS model through the IDS tables.

#include "script/baf_compiler.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/text.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "resources/game.h"
#include "script/ids.h"
#include "script/lexing.h"

namespace korvo::script {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// ---------------------------------------------------------------------------
// Lexer

enum class Tok {
  kw_if, kw_then, kw_end, kw_response, kw_anyone, kw_action_override,
  name, integer, string, tra_ref, lparen, rparen, lbracket, rbracket, dot, comma, hash, bang, end
};

struct Token {
  Tok kind = Tok::end;
  std::string_view text;  // a string's text without its quotes
  std::int32_t value = 0;
};

// Letters, digits, "_", "#" and "-": the characters after a name's first.
constexpr auto kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '#' || c == '-';
  return table;
}();

bool is_name_char(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

// IF, THEN, END and RESPONSE are keywords in any case; ANYONE and
// ActionOverride only as written here.
Tok keyword_or_name(std::string_view w) {
  switch (w.size()) {
    case 2: if (base::equal_ignoring_case(w, "IF")) return Tok::kw_if; break;
    case 3: if (base::equal_ignoring_case(w, "END")) return Tok::kw_end; break;
    case 4: if (base::equal_ignoring_case(w, "THEN")) return Tok::kw_then; break;
    case 6: if (w == "ANYONE") return Tok::kw_anyone; break;
    case 8: if (base::equal_ignoring_case(w, "RESPONSE")) return Tok::kw_response; break;
    case 14: if (w == "ActionOverride") return Tok::kw_action_override; break;
    default: break;
  }
  return Tok::name;
}

// A keyword where an argument is expected is a name: IDS files name values
// ANYONE (EA.IDS) and the like.
bool is_keyword(Tok kind) {
  return kind == Tok::kw_if || kind == Tok::kw_then || kind == Tok::kw_end ||
         kind == Tok::kw_response || kind == Tok::kw_anyone || kind == Tok::kw_action_override;
}

struct BafLexer {
  std::string_view text;
  std::size_t pos = 0;
  LexPosition where;

  // Reads the next token into `t` (its value is set for numbers only).
  void next(Token& t) {
    skip_space(text, pos, where);
    const char* data = text.data();
    const std::size_t size = text.size();
    if (pos >= size) {
      t.kind = Tok::end;
      t.text = {};
      where.note(t.text);
      return;
    }
    const std::size_t start = pos;
    const char c = data[pos];
    if (is_letter(c)) {
      std::size_t p = pos + 1;
      while (p < size && is_name_char(data[p])) ++p;
      pos = p;
      t.text = std::string_view(data + start, pos - start);
      t.kind = keyword_or_name(t.text);
      where.note(t.text);
      return;
    }
    if (is_digit(c) || (c == '-' && pos + 1 < size && is_digit(data[pos + 1]))) {
      const bool negative = c == '-';
      std::size_t p = negative ? pos + 1 : pos;
      std::uint32_t value = 0;  // wraps modulo 2^32 like decimal_value
      while (p < size && is_digit(data[p])) value = value * 10u + static_cast<std::uint32_t>(data[p++] - '0');
      pos = p;
      t.kind = Tok::integer;
      t.value = static_cast<std::int32_t>(negative ? 0u - value : value);
      t.text = std::string_view(data + start, pos - start);
      where.note(t.text);
      return;
    }
    if (c == '@' && pos + 1 < size &&
        (is_digit(data[pos + 1]) || (data[pos + 1] == '-' && pos + 2 < size && is_digit(data[pos + 2])))) {
      // A translation reference @N, which stands for a strref.
      const bool negative = data[pos + 1] == '-';
      std::size_t p = pos + (negative ? 2 : 1);
      const std::size_t digits = p;
      while (p < size && is_digit(data[p])) ++p;
      pos = p;
      t.kind = Tok::tra_ref;
      t.value = decimal_value(std::string_view(data + digits, p - digits), negative);
      t.text = std::string_view(data + start, pos - start);
      where.note(t.text);
      return;
    }
    if (c == '"' || c == '~') {
      std::size_t close = text.find(c, pos + 1);
      if (close != std::string_view::npos) {
        pos = close + 1;
        where.note_text(std::string_view(data + start, pos - start));
        t.kind = Tok::string;
        t.text = std::string_view(data + start + 1, close - start - 1);
        return;
      }
      // An unclosed quote starts no string: it is a character of its own.
    }
    ++pos;
    t.text = std::string_view(data + start, 1);
    where.note(t.text);
    switch (c) {
      case '(': t.kind = Tok::lparen; return;
      case ')': t.kind = Tok::rparen; return;
      case '[': t.kind = Tok::lbracket; return;
      case ']': t.kind = Tok::rbracket; return;
      case '.': t.kind = Tok::dot; return;
      case ',': t.kind = Tok::comma; return;
      case '#': t.kind = Tok::hash; return;
      case '!': t.kind = Tok::bang; return;
      default: lexer_error_at(where, base::format("invalid character [%c]", c));
    }
  }
};

// ---------------------------------------------------------------------------
// Syntax tree of an argument

struct BafArg;

struct BafSymbol {
  std::string_view name;
};
struct BafInteger {
  std::int32_t value;
};
struct BafString {
  std::string_view text;
};
struct BafTraRef {
  std::int32_t number;
};
struct BafElement {
  enum class Kind { integer, anyone, name } kind;
  std::int32_t value = 0;
  std::string_view name;
};
// The elements live in the parser's element list (so that an argument stays
// small to copy); only the first eight of a bracket are kept: seven
// specifiers, and the eighth decides which error a bracket too long gives.
constexpr std::size_t kKeptElements = kMaxSpecifiers + 1;
struct BafBracket {
  std::uint32_t first = 0;  // position in the parser's element list
  std::uint32_t count = 0;  // elements written, kept or not
};
struct BafCompound {
  std::string_view name;
  std::uint32_t inner = 0;  // position of the inner argument in the parser's node list
};

struct BafArg {
  std::variant<BafSymbol, BafInteger, BafString, BafTraRef, BafBracket, BafCompound> value;
  // An object's rectangle [l.t.r.b] written after it: its position in the
  // parser's rectangle list, or -1.
  std::int32_t rect = -1;
};

// Compounds nest by recursion; objects can use at most six levels, so a much
// deeper text is refused before it can exhaust the stack.
constexpr int kMaxNesting = 64;



// Where the values of an element's arguments go, taken by kind in argument
// order: a value with no place of its kind left is checked and dropped, a
// place no value reaches keeps its default. Strings are kept as written
// (the first four: pairs of them may be joined) and stored at the end.
struct Places {
  std::int32_t* integers[3] = {};
  unsigned integer_count = 0, next_integer = 0;
  BcsObject* objects[2] = {};
  unsigned object_count = 0, next_object = 0;
  BcsPoint* point = nullptr;
  std::string_view strings[4];
  unsigned string_count = 0;
};

void reset_object(BcsObject& o) {
  o.ea = o.general = o.race = o.class_ = o.specific = o.gender = o.alignment = 0;
  o.identifier1 = o.identifier2 = o.identifier3 = o.identifier4 = o.identifier5 = 0;
  o.name.clear();
  o.faction = o.team = o.subrace = o.avclass = o.classmask = 0;
  o.rect = BcsRect{};
}

// ---------------------------------------------------------------------------
// Parser and compiler

struct BafParser {
  BafLexer lexer;
  Token tok;
  Places places;
  BcsObject dropped;  // an object argument with no place left is built here
  int nesting = 0;
  // Tables fetched in this parse, so that each symbol costs one hash lookup.
  const IdsTable* trigger_table = nullptr;
  const IdsTable* action_table = nullptr;
  const IdsTable* object_table = nullptr;
  const IdsTable* specifier_tables[kMaxSpecifiers] = {};
  TextMap<const IdsTable*> argument_tables;
  // What matching needs of a trigger or action entry, worked out on its
  // first use (by position in its table): how its strings are stored, and
  // the table of each integer parameter that names one, fetched when the
  // first name is given for it.
  struct EntryFacts {
    bool known = false;
    VariableJoin join;
    std::vector<const IdsTable*> argument_tables;  // by parameter
  };
  std::vector<EntryFacts> trigger_facts, action_facts;
  // The layout of the run's game: which specifiers a bracket holds, and
  // whether objects take a rectangle and triggers a point.
  BcsLayout layout = run_layout();
  // Triggers of the Enhanced Editions and IWD2 use their third integer.
  bool trigger_integer3 = resources::run_variant() == resources::GameVariant::ee ||
                          resources::run_variant() == resources::GameVariant::iwd2;
  std::vector<BcsRect> rects;
  // The block a whole script is compiled into, one block after another.
  BcsBlock block_room;

  explicit BafParser(std::string_view text) : lexer{text, 0, {}} {}
  BafParser(std::string_view text, const LexPosition& start) : lexer{text, 0, start} {}

  void advance() { lexer.next(tok); }

  [[noreturn]] void expected(const char* what) {
    parse_error_at(lexer.where, base::format("expected %s", what));
  }
  void expect(Tok kind, const char* what) {
    if (tok.kind != kind) expected(what);
    advance();
  }

  resources::GameContext& game() {
    resources::GameContext* g = resources::load_settings().current;
    if (!g) parse_error_at(lexer.where, "no game loaded");
    return *g;
  }

  // --- arguments

  BafElement element() {
    BafElement e{BafElement::Kind::integer, 0, {}};
    // ANYONE is 0; the other keywords are names of the specifier's IDS file.
    const Tok kind = tok.kind != Tok::kw_anyone && is_keyword(tok.kind) ? Tok::name : tok.kind;
    switch (kind) {
      case Tok::integer: e.value = tok.value; break;
      case Tok::kw_anyone: e.kind = BafElement::Kind::anyone; break;
      case Tok::name: e.kind = BafElement::Kind::name; e.name = tok.text; break;
      default: expected("a number, ANYONE or a name in the brackets");
    }
    advance();
    return e;
  }

  BafArg argument() {
    switch (is_keyword(tok.kind) ? Tok::name : tok.kind) {
      case Tok::integer: {
        BafArg a{BafInteger{tok.value}};
        advance();
        return a;
      }
      case Tok::string: {
        BafArg a{BafString{tok.text}};
        advance();
        return a;
      }
      case Tok::tra_ref: {
        BafArg a{BafTraRef{tok.value}};
        advance();
        return a;
      }
      case Tok::lbracket: {
        advance();
        BafBracket b;
        b.first = static_cast<std::uint32_t>(elements.size());
        if (tok.kind != Tok::rbracket) {
          for (;;) {
            BafElement e = element();
            if (b.count < kKeptElements) elements.push_back(e);
            if (b.count < UINT32_MAX) ++b.count;
            if (tok.kind != Tok::dot) break;
            advance();
          }
        }
        expect(Tok::rbracket, "\"]\"");
        return BafArg{std::move(b)};
      }
      case Tok::name: {
        std::string_view name = tok.text;
        advance();
        if (tok.kind != Tok::lparen) return BafArg{BafSymbol{name}};
        advance();
        if (tok.kind == Tok::rparen) {
          lexer.where.sync();
          report_and_continue("PARSE", "Please explicitly use (Myself) instead of ()");
          advance();
          return BafArg{BafCompound{name, add_node(BafArg{BafSymbol{"Myself"}})}};
        }
        if (++nesting > kMaxNesting) parse_error_at(lexer.where, "object nested too deeply");
        std::uint32_t inner = add_node(argument());
        --nesting;
        expect(Tok::rparen, "\")\"");
        return BafArg{BafCompound{name, inner}};
      }
      default: expected("an argument");
    }
  }

  // "(" [argument ("," argument)*]; the closing ")" is left as the current
  // token so that compile errors are reported at it.
  // The arguments of the call being compiled; one vector serves every call,
  // since a call's arguments are matched before the next call is read.
  std::vector<BafArg> args;
  // The bracket elements and the inner arguments of compounds of the trigger
  // or action being compiled (with an ActionOverride, its actor's too).
  std::vector<BafElement> elements;
  std::vector<BafArg> nodes;
  // The triggers of the block and the actions of the response being
  // compiled, moved into lists of their exact size once complete: a list
  // grown one element at a time holds up to twice the room it needs.
  std::vector<BcsTrigger> block_triggers;
  std::vector<BcsAction> response_actions;
  // Compiling one block at a time into the same block: its lists and their
  // elements are reused in place (a trigger is overwritten whole, an action
  // once its actor is reset), so that a long script allocates little.
  bool reuse = false;
  // Whether `@N` is looked up (whole scripts) or only accepted (lists).
  bool resolve_translations = true;

  std::uint32_t add_node(BafArg arg) {
    nodes.push_back(arg);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }

  // An object argument followed by "[" left "." top "." right "." bottom
  // "]", in a game whose objects hold a rectangle.
  BafArg with_rect(BafArg arg) {
    if (layout == BcsLayout::bg || tok.kind != Tok::lbracket) return arg;
    advance();
    std::int32_t edges[4] = {};
    for (int k = 0; k < 4; ++k) {
      if (k > 0) expect(Tok::dot, "\".\"");
      if (tok.kind != Tok::integer) expected("a number in the rectangle");
      edges[k] = tok.value;
      advance();
    }
    expect(Tok::rbracket, "\"]\"");
    rects.push_back(BcsRect{edges[0], edges[1], edges[2], edges[3]});
    arg.rect = static_cast<std::int32_t>(rects.size() - 1);
    return arg;
  }

  const std::vector<BafArg>& arguments() {
    expect(Tok::lparen, "\"(\"");
    args.clear();
    if (tok.kind != Tok::rparen) {
      for (;;) {
        args.push_back(with_rect(argument()));
        if (tok.kind != Tok::comma) break;
        advance();
      }
    }
    if (tok.kind != Tok::rparen) expected("\",\" or \")\"");
    return args;
  }

  // --- objects

  // The context's position is written before anything that may report
  // through it: loading a table, or a name found only by ignoring case.
  const IdsTable& table(const IdsTable*& slot, const char* name) {
    if (!slot) {
      lexer.where.sync();
      slot = &get_ids(game(), name);
    }
    return *slot;
  }

  const IdsEntry* find(const IdsTable& t, std::string_view name, bool line_feed) {
    if (const IdsEntry* exact = find_exact(t, name)) return exact;
    lexer.where.sync();
    return find_by_name(t, name, line_feed);
  }

  // The table an integer parameter names, upper-cased as ids_value_of_name does.
  const IdsTable& argument_table(const std::string& ids_file) {
    auto found = argument_tables.find(ids_file);
    if (found != argument_tables.end()) return *found->second;
    lexer.where.sync();
    const IdsTable& t = get_ids(game(), base::to_upper(ids_file));
    argument_tables.emplace(ids_file, &t);
    return t;
  }

  std::int32_t object_identifier(std::string_view name) {
    const IdsEntry* entry = find(table(object_table, "OBJECT"), name, false);
    if (!entry)
      parse_error_at(lexer.where, base::format("[%.*s] not found in OBJECT.IDS",
                                               static_cast<int>(name.size()), name.data()));
    return entry->value;
  }

  void build_object(const BafArg& arg, BcsObject& o, int& position) {
    std::visit(
        overloaded{
            [&](const BafSymbol& s) {
              // The innermost name starts the chain of identifiers, Myself
              // included: X(Myself) is Myself as the first identifier and X
              // as the second, as the games' own scripts store it.
              assign_identifier(o, position, object_identifier(s.name));
            },
            [&](const BafTraRef& t) {
              parse_error_at(lexer.where, base::format("expecting compound object specifier or "
                                             "[bracket.object.specifier], got translation reference @%d",
                                             static_cast<int>(t.number)));
            },
            [&](const BafInteger& i) {
              parse_error_at(lexer.where, base::format("expecting compound object specifier or "
                                             "[bracket.object.specifier], got integer %ld",
                                             static_cast<long>(i.value)));
            },
            [&](const BafString& s) {
              parse_error_at(lexer.where, base::format("expecting compound object specifier or "
                                             "[bracket.object.specifier], got string \"%.*s\"",
                                             static_cast<int>(s.text.size()), s.text.data()));
            },
            [&](const BafBracket& b) { build_bracket(b, o); },
            [&](const BafCompound& c) {
              build_object(nodes[c.inner], o, position);
              assign_identifier(o, position, object_identifier(c.name));
            },
        },
        arg.value);
  }

  // Stores `value` in the identifier the counter selects (4 is the first,
  // 0 the fifth) and moves the counter outwards.
  void assign_identifier(BcsObject& o, int& position, std::int32_t value) {
    switch (position) {
      case 4: o.identifier1 = value; break;
      case 3: o.identifier2 = value; break;
      case 2: o.identifier3 = value; break;
      case 1: o.identifier4 = value; break;
      case 0: o.identifier5 = value; break;
      default: parse_error_at(lexer.where, "assign to unknown compound position");
    }
    --position;
  }

  void build_bracket(const BafBracket& b, BcsObject& o) {
    const SpecifierSlots slots = specifier_slots(layout);
    std::size_t used = b.count < kKeptElements ? b.count : kKeptElements;
    for (std::size_t k = 0; k < used; ++k) {
      const BafElement& e = elements[b.first + k];
      if (e.kind == BafElement::Kind::name) {
        if (k >= slots.count)
          parse_error_at(lexer.where, 
              base::format("Don't know what to do with the %dth specifier", static_cast<int>(k)));
        std::optional<std::int32_t> value;
        std::string failure = "not found";
        try {
          if (const IdsEntry* entry =
                  slots.slots[k].ids ? find(table(specifier_tables[k], slots.slots[k].ids), e.name, false)
                                     : nullptr)
            value = entry->value;
        } catch (const base::Failure& f) {
          failure = f.text;
        }
        if (!value)
          parse_error_at(lexer.where, base::format("unknown object specifier [%.*s]: %s",
                                         static_cast<int>(e.name.size()), e.name.data(),
                                         failure.c_str()));
        // A SUBRACE.IDS value carries its race in the high half; the
        // object stores the subrace alone.
        if (slots.slots[k].field == &BcsObject::subrace) *value &= 0xFFFF;
        o.*slots.slots[k].field = *value;
      } else {
        if (k >= slots.count) parse_error_at(lexer.where, "assign to unknown bracket position");
        o.*slots.slots[k].field = e.kind == BafElement::Kind::anyone ? 0 : e.value;
      }
    }
  }

  void object_into(const BafArg& arg, BcsObject& o) {
    reset_object(o);
    int position = 4;
    build_object(arg, o, position);
  }

  // --- matching arguments against declared parameters

  // The strref `@number` stands for. Lists of triggers and actions are
  // checks of text that is kept as written, so there it is only accepted.
  std::int32_t translated_strref(std::int32_t number) {
    if (!resolve_translations) return 0;
    // The translation tables are shared: a piece read on a worker stops
    // here and is read again in order.
    if (lexer.where.optimistic) throw OptimisticStop{};
    lexer.where.sync();
    const auto& strref_of = baf_translations().strref_of;
    if (!strref_of) {
      base::log_and_print("ERROR: No translation provided for @%d\n", static_cast<int>(number));
      base::failf("No translation provided for @%d", static_cast<int>(number));
    }
    return strref_of(number);
  }

  [[noreturn]] void mismatch(const IdsArg& param, std::string_view element) {
    parse_error_at(lexer.where, base::format(
        "Type mismatch in \"%s\" argument of [%.*s].\n\tExpecting type \"%s\"", param.name.c_str(),
        static_cast<int>(element.size()), element.data(), ids_kind_name(param.kind)));
  }

  BcsObject& next_object_place() {
    return places.next_object < places.object_count ? *places.objects[places.next_object++] : dropped;
  }

  // `arg_table` is where the table of an integer parameter naming one is
  // kept once fetched (nullptr: not kept).
  void match_one(const BafArg& arg, const IdsArg& param, std::string_view element,
                 const IdsTable** arg_table = nullptr) {
    switch (param.kind) {
      case IdsArgKind::object: {
        if (std::holds_alternative<BafInteger>(arg.value) || std::holds_alternative<BafTraRef>(arg.value))
          mismatch(param, element);
        BcsObject& o = next_object_place();
        if (const auto* s = std::get_if<BafString>(&arg.value)) {
          reset_object(o);
          o.name.assign(s->text);
        } else {
          object_into(arg, o);
        }
        if (arg.rect >= 0) o.rect = rects[static_cast<std::size_t>(arg.rect)];
        return;
      }
      case IdsArgKind::integer: {
        std::int32_t value = 0;
        if (const auto* i = std::get_if<BafInteger>(&arg.value)) {
          value = i->value;
        } else if (const auto* t = std::get_if<BafTraRef>(&arg.value)) {
          value = translated_strref(t->number);
        } else if (const auto* s = std::get_if<BafSymbol>(&arg.value);
                   s && !param.ids_file.empty()) {
          const IdsTable* table = arg_table ? *arg_table : nullptr;
          if (!table) {
            table = &argument_table(param.ids_file);
            if (arg_table) *arg_table = table;
          }
          const IdsEntry* entry = find(*table, s->name, false);
          if (!entry)
            parse_error_at(lexer.where, base::format(
                "[%.*s] argument [%.*s] not found in [%s.IDS]", static_cast<int>(element.size()),
                element.data(), static_cast<int>(s->name.size()), s->name.data(),
                param.ids_file.c_str()));
          value = entry->value;
        } else {
          mismatch(param, element);
        }
        if (places.next_integer < places.integer_count) *places.integers[places.next_integer++] = value;
        return;
      }
      case IdsArgKind::string:
        if (const auto* s = std::get_if<BafString>(&arg.value)) {
          if (places.string_count < 4) places.strings[places.string_count++] = s->text;
        } else {
          mismatch(param, element);
        }
        return;
      case IdsArgKind::point: {
        const auto* b = std::get_if<BafBracket>(&arg.value);
        if (!b || b->count != 2 || elements[b->first].kind != BafElement::Kind::integer ||
            elements[b->first + 1].kind != BafElement::Kind::integer)
          mismatch(param, element);
        if (places.point) {
          *places.point = BcsPoint{elements[b->first].value, elements[b->first + 1].value};
          places.point = nullptr;
        }
        return;
      }
      case IdsArgKind::action: mismatch(param, element);
    }
  }

  // Matches the arguments into the places set up beforehand (whose defaults
  // are already in place), then stores the strings: for the names that join
  // a variable, the second and the first make the first string and the
  // third is the second.
  void match(const std::vector<BafArg>& args, const IdsEntry& entry, EntryFacts& facts,
             std::string_view element, std::string& string1, std::string& string2) {
    if (args.size() > entry.args.size())
      parse_error_at(lexer.where, base::format("Too many arguments to [%.*s]",
                                     static_cast<int>(element.size()), element.data()));
    if (args.size() < entry.args.size())
      parse_error_at(lexer.where, base::format("Not enough arguments to [%.*s]",
                                     static_cast<int>(element.size()), element.data()));
    places.string_count = 0;
    for (std::size_t i = 0; i < args.size(); ++i)
      match_one(args[i], entry.args[i], element, &facts.argument_tables[i]);
    const std::string_view* s = places.strings;
    const unsigned n = places.string_count;
    auto at = [&](unsigned i) { return i < n ? s[i] : std::string_view(); };
    const VariableJoin join = facts.join;
    if (join.pairs == 0) {
      string1.assign(at(0));
      string2.assign(at(1));
      return;
    }
    join_variable(string1, at(0), at(1), join.colon);
    if (join.pairs == 2) join_variable(string2, at(2), at(3), join.colon);
    else string2.assign(at(2));
  }

  EntryFacts& facts_of(std::vector<EntryFacts>& list, const IdsTable& table, const IdsEntry& entry) {
    if (list.size() != table.entries.size()) list.assign(table.entries.size(), EntryFacts{});
    EntryFacts& facts = list[static_cast<std::size_t>(&entry - table.entries.data())];
    if (!facts.known) {
      facts.known = true;
      facts.join = variable_join(entry.name, resources::run_variant(), string_params(entry));
      facts.argument_tables.assign(entry.args.size(), nullptr);
    }
    return facts;
  }

  static int string_params(const IdsEntry& entry) {
    int count = 0;
    for (const IdsArg& a : entry.args) count += a.kind == IdsArgKind::string ? 1 : 0;
    return count;
  }

  // The stored form of a variable: the area, then the name; or "AREA:NAME".
  static void join_variable(std::string& out, std::string_view name, std::string_view area, bool colon) {
    out.assign(area);
    if (colon && !area.empty()) out.push_back(':');
    out.append(name);
  }

  const IdsEntry& lookup(const IdsTable*& slot, const char* ids, std::string_view name) {
    const IdsEntry* entry = find(table(slot, ids), name, true);
    if (!entry)
      parse_error_at(lexer.where, base::format("[%.*s] not found in %s.IDS", static_cast<int>(name.size()),
                                     name.data(), ids));
    return *entry;
  }

  // --- triggers and actions

  // Compiles into `t`, a trigger in its default state.
  void trigger(BcsTrigger& t) {
    elements.clear();
    nodes.clear();
    rects.clear();
    bool negated = false;
    if (tok.kind == Tok::bang) {
      negated = true;
      advance();
    }
    if (tok.kind != Tok::name) expected("a trigger name");
    std::string_view name = tok.text;
    // OR, like the keywords, is taken in any case.
    if (name.size() == 2 && base::equal_ignoring_case(name, "OR")) name = "OR";
    advance();
    const std::vector<BafArg>& args = arguments();
    const IdsEntry& entry = lookup(trigger_table, "TRIGGER", name);
    t.integer1 = t.integer2 = t.integer3 = 0;
    t.point = BcsPoint{};
    reset_object(t.object);
    places.integers[0] = &t.integer1;
    places.integers[1] = &t.integer2;
    places.integers[2] = &t.integer3;
    places.integer_count = trigger_integer3 ? 3 : 2;
    places.next_integer = 0;
    places.objects[0] = &t.object;
    places.object_count = 1;
    places.next_object = 0;
    places.point = layout == BcsLayout::pst ? &t.point : nullptr;
    match(args, entry, facts_of(trigger_facts, *trigger_table, entry), name, t.string1, t.string2);
    t.id = entry.value;
    t.negated = negated;
    advance();  // past ")"
  }

  // A call: name "(" arguments ")", compiled into `a`; the ")" stays current.
  void call(BcsAction& a) {
    if (tok.kind != Tok::name) expected("an action name");
    std::string_view name = tok.text;
    advance();
    const std::vector<BafArg>& args = arguments();
    const IdsEntry& entry = lookup(action_table, "ACTION", name);
    reset_object(a.object2);
    reset_object(a.object3);
    a.integer1 = a.integer2 = a.integer3 = 0;
    a.point = BcsPoint{};
    places.objects[0] = &a.object2;
    places.objects[1] = &a.object3;
    places.object_count = 2;
    places.next_object = 0;
    places.integers[0] = &a.integer1;
    places.integers[1] = &a.integer2;
    places.integers[2] = &a.integer3;
    places.integer_count = 3;
    places.next_integer = 0;
    places.point = &a.point;
    match(args, entry, facts_of(action_facts, *action_table, entry), name, a.string1, a.string2);
    a.id = entry.value;
  }

  // Compiles into `a`, an action in its default state.
  void action(BcsAction& a) {
    elements.clear();
    nodes.clear();
    rects.clear();
    if (tok.kind != Tok::kw_action_override) {
      call(a);
      advance();  // past ")"
      return;
    }
    advance();
    expect(Tok::lparen, "\"(\"");
    BafArg actor = with_rect(argument());
    expect(Tok::comma, "\",\"");
    call(a);
    advance();  // past the call's ")"
    if (tok.kind != Tok::rparen) expected("\")\"");
    static const IdsArg actor_param{IdsArgKind::object, "Actor", ""};
    places.objects[0] = &a.actor;
    places.object_count = 1;
    places.next_object = 0;
    match_one(actor, actor_param, "ActionOverride");
    advance();
  }

  void response(BcsResponse& r) {
    expect(Tok::kw_response, "RESPONSE");
    expect(Tok::hash, "\"#\"");
    if (tok.kind != Tok::integer) expected("a number");
    r.weight = tok.value;
    advance();
    if (reuse) {
      std::size_t n = 0;
      while (tok.kind == Tok::name || tok.kind == Tok::kw_action_override) {
        if (n == r.actions.size()) r.actions.emplace_back();
        BcsAction& a = r.actions[n++];
        reset_object(a.actor);
        action(a);
      }
      r.actions.resize(n);
      return;
    }
    response_actions.clear();
    while (tok.kind == Tok::name || tok.kind == Tok::kw_action_override)
      action(response_actions.emplace_back());
    r.actions.assign(std::make_move_iterator(response_actions.begin()),
                     std::make_move_iterator(response_actions.end()));
  }

  void block(BcsBlock& b) {
    expect(Tok::kw_if, "IF");
    if (reuse) {
      std::size_t n = 0;
      while (tok.kind == Tok::name || tok.kind == Tok::bang) {
        if (n == b.triggers.size()) b.triggers.emplace_back();
        trigger(b.triggers[n++]);
      }
      b.triggers.resize(n);
      expect(Tok::kw_then, "a trigger or THEN");
      n = 0;
      while (tok.kind == Tok::kw_response) {
        if (n == b.responses.size()) b.responses.emplace_back();
        response(b.responses[n++]);
      }
      b.responses.resize(n);
      expect(Tok::kw_end, "RESPONSE or END");
      return;
    }
    block_triggers.clear();
    while (tok.kind == Tok::name || tok.kind == Tok::bang) trigger(block_triggers.emplace_back());
    b.triggers.assign(std::make_move_iterator(block_triggers.begin()),
                      std::make_move_iterator(block_triggers.end()));
    expect(Tok::kw_then, "a trigger or THEN");
    while (tok.kind == Tok::kw_response) response(b.responses.emplace_back());
    expect(Tok::kw_end, "RESPONSE or END");
  }

  void blocks(const BcsBlockSink& each) {
    advance();
    BcsBlock b;
    reuse = true;
    while (tok.kind == Tok::kw_if) {
      block(b);
      each(b);
    }
    if (tok.kind != Tok::end) expected("IF or the end of the text");
    lexer.where.sync();
  }

  // The tables and argument tables a parser has fetched, handed to the
  // parsers of other pieces of the same text.
  struct Tables {
    const IdsTable* trigger = nullptr;
    const IdsTable* action = nullptr;
    const IdsTable* object = nullptr;
    const IdsTable* specifiers[kMaxSpecifiers] = {};
    TextMap<const IdsTable*> arguments;
  };
  std::shared_ptr<const Tables> tables_now() const {
    auto t = std::make_shared<Tables>();
    t->trigger = trigger_table;
    t->action = action_table;
    t->object = object_table;
    for (std::size_t k = 0; k < kMaxSpecifiers; ++k) t->specifiers[k] = specifier_tables[k];
    t->arguments = argument_tables;
    return t;
  }
  void use_tables(const Tables& t) {
    trigger_table = t.trigger;
    action_table = t.action;
    object_table = t.object;
    for (std::size_t k = 0; k < kMaxSpecifiers; ++k) specifier_tables[k] = t.specifiers[k];
    argument_tables = t.arguments;
  }

  std::size_t token_start() const { return static_cast<std::size_t>(tok.text.data() - lexer.text.data()); }

  // A whole script into BCS text. A large one is read in pieces on several
  // threads after its first blocks (which load the tables most scripts use)
  // have been read in order; see ScriptThreading.
  void compile_to_bcs(BcsStreamWriter& w) {
    const std::string_view text = lexer.text;
    const unsigned threads = script_threads(text.size());
    advance();
    BcsBlock& b = block_room;
    reuse = true;
    const std::size_t head = threads > 0 ? script_threading().head_bytes : text.size();
    while (tok.kind == Tok::kw_if && lexer.pos < head) {
      block(b);
      write_bcs_block(w, b);
    }
    if (tok.kind == Tok::kw_if) {
      // The current token is the IF at the start of a line (after the END
      // before it), or the rest is read here in order.
      const std::size_t at = static_cast<std::size_t>(tok.text.data() - text.data());
      if (at > 0 && text[at - 1] == '\n') compile_pieces(w, at, threads);
      while (tok.kind == Tok::kw_if) {
        block(b);
        write_bcs_block(w, b);
      }
    }
    if (tok.kind != Tok::end) expected("IF or the end of the text");
    lexer.where.sync();
  }

  // Reads text[at, end) in pieces, `tok` being the IF at `at`. A piece that
  // could not be read on a worker is read here in order, while the workers
  // go on with the pieces after it (with the tables as they are now). Returns
  // with the parser at the end of the text, or (when a reading in order ran
  // past the start of the next piece: a comment or string across it) where
  // the rest has to be read in order.
  void compile_pieces(BcsStreamWriter& w, std::size_t at, unsigned threads) {
    const std::string_view text = lexer.text;
    const std::vector<std::size_t> starts =
        split_at_keyword_lines(text, at, script_pieces(text.size() - at, threads), "IF");
    const unsigned n = static_cast<unsigned>(starts.size());
    struct Piece {
      LexPosition end;  // lines counted from 1 at the piece's start
      bool done = false;
    };
    std::vector<Piece> parts(n);
    // Each piece's text goes into one of a ring of buffers, used again by
    // the piece `window` places on: once the ring has grown, pieces neither
    // allocate nor touch fresh memory.
    const unsigned window = 2 * threads + 2;
    std::vector<BcsTextBuffer> slots(std::min(n, window));
    // Room for the largest piece in every buffer, taken here before the
    // workers start (BCS text runs to about three times its source): the
    // workers then only write into it, and none has to grow a buffer.
    std::size_t largest = 0;
    for (unsigned i = 0; i < n; ++i)
      largest = std::max(largest, (i + 1 < n ? starts[i + 1] : text.size()) - starts[i]);
    for (BcsTextBuffer& slot : slots) slot.reserve(3 * largest + 4096);
    LexPosition start = lexer.where;
    start.line = 1;
    start.column = 1;
    start.last_length = 0;
    start.optimistic = true;
    // The tables the workers start from, renewed after each piece read here.
    std::mutex tables_mutex;
    std::shared_ptr<const Tables> tables = tables_now();
    int line = lexer.where.line;  // the line the next piece to hand on starts on
    unsigned here = 0;            // the piece whose IF this parser stands at
    bool rest_in_order = false;
    BcsBlock b;
    run_pieces(
        n, threads, window,
        [&](unsigned i) {
          Piece& part = parts[i];
          BcsTextBuffer& bcs = slots[i % slots.size()];
          bcs.clear();
          try {
            const std::size_t end = i + 1 < n ? starts[i + 1] : text.size();
            BafParser p(text.substr(0, end), start);
            p.lexer.pos = starts[i];
            {
              std::lock_guard<std::mutex> lock(tables_mutex);
              p.use_tables(*tables);
            }
            p.reuse = true;
            p.advance();
            BcsBlock piece_block;
            while (p.tok.kind == Tok::kw_if) {
              p.block(piece_block);
              append_bcs_block(bcs, piece_block);
            }
            part.end = p.lexer.where;
            part.done = p.tok.kind == Tok::end;
          } catch (...) {
            part.done = false;  // read again in order
          }
        },
        [&](unsigned i) {
          if (parts[i].done) {
            ++script_threading().pieces_used;
            write_bcs_text(w, slots[i % slots.size()].text());
            if (i + 1 < n) line += parts[i].end.line - 1;
            return true;
          }
          if (here != i) {  // to the IF that starts this piece
            lexer.pos = starts[i];
            lexer.where.line = line;
            lexer.where.column = 1;
            lexer.where.last_length = 0;
            advance();
          }
          const std::size_t stop = i + 1 < n ? starts[i + 1] : text.size();
          while (tok.kind == Tok::kw_if && token_start() < stop) {
            block(b);
            write_bcs_block(w, b);
          }
          if (i + 1 < n && tok.kind == Tok::kw_if && token_start() == stop) {
            here = i + 1;
            line = lexer.where.line;
            auto renewed = tables_now();
            std::lock_guard<std::mutex> lock(tables_mutex);
            tables = std::move(renewed);
            return true;
          }
          rest_in_order = true;
          return false;
        });
    if (rest_in_order || !parts[n - 1].done) return;
    // The last piece was read on a worker: the parser continues at its end.
    lexer.pos = text.size();
    LexPosition end = parts[n - 1].end;
    end.line = line + end.line - 1;
    end.optimistic = false;
    lexer.where = end;
    tok.kind = Tok::end;
    tok.text = {};
  }

  BcsScript script() {
    BcsScript s;
    advance();
    while (tok.kind == Tok::kw_if) block(s.blocks.emplace_back());
    if (tok.kind != Tok::end) expected("IF or the end of the text");
    lexer.where.sync();
    return s;
  }

  std::vector<BcsTrigger> triggers() {
    std::vector<BcsTrigger> list;
    advance();
    while (tok.kind == Tok::name || tok.kind == Tok::bang) trigger(list.emplace_back());
    if (tok.kind != Tok::end) expected("a trigger or the end of the text");
    lexer.where.sync();
    return list;
  }

  std::vector<BcsAction> actions() {
    std::vector<BcsAction> list;
    advance();
    while (tok.kind == Tok::name || tok.kind == Tok::kw_action_override)
      action(list.emplace_back());
    if (tok.kind != Tok::end) expected("an action or the end of the text");
    lexer.where.sync();
    return list;
  }

  // Starts reading `text` afresh inside the current parsing context, as a
  // parser made for it would, but with the room of its lists kept.
  void restart(std::string_view text, bool translations) {
    lexer = BafLexer{text, 0, LexPosition{}};
    tok = Token{};
    places = Places{};
    nesting = 0;
    layout = run_layout();
    trigger_integer3 = resources::run_variant() == resources::GameVariant::ee ||
                       resources::run_variant() == resources::GameVariant::iwd2;
    reuse = false;
    resolve_translations = translations;
  }
  void forget_tables() {
    trigger_table = action_table = object_table = nullptr;
    for (const IdsTable*& t : specifier_tables) t = nullptr;
    argument_tables.clear();
    trigger_facts.clear();
    action_facts.clear();
  }
};

// One parser per thread for the many texts of a batch (the scripts of a
// batch, the trigger and action lists of dialogue text: thousands of short
// texts), keeping the tables it fetched, what it worked out about their
// entries and the room of its lists from one text to the next. The tables
// stay those of the same game, game variant and IDS cache; anything else
// fetches them again (where a fresh parser would report what it reports).
struct KeptParser {
  BafParser parser{std::string_view()};
  const resources::GameContext* game = nullptr;
  std::uint64_t generation = 0;
  resources::GameVariant variant = resources::GameVariant::bg2;
  bool busy = false;  // a parse inside a parse gets a parser of its own
  BcsTrigger trigger;
  BcsAction action;

  void start(std::string_view text, bool translations) {
    parser.restart(text, translations);
    const resources::GameContext* now = resources::load_settings().current;
    const resources::GameVariant now_variant = resources::run_variant();
    if (now != game || ids_cache().generation != generation || now_variant != variant) {
      parser.forget_tables();
      game = now;
      generation = ids_cache().generation;
      variant = now_variant;
    }
  }
};

thread_local KeptParser t_kept_parser;

// Runs `parse` on the thread's kept parser, or on a fresh one inside another parse.
template <typename Parse>
void with_kept_parser(Parse parse) {
  KeptParser& own = t_kept_parser;
  if (own.busy) {
    KeptParser nested;
    parse(nested);
    return;
  }
  own.busy = true;
  struct Release {
    KeptParser& k;
    ~Release() { k.busy = false; }
  } release{own};
  parse(own);
}

}  // namespace

void check_baf_triggers(std::string_view text) {
  with_kept_parser([text](KeptParser& c) {
    c.start(text, false);
    BafParser& p = c.parser;
    p.advance();
    while (p.tok.kind == Tok::name || p.tok.kind == Tok::bang) p.trigger(c.trigger);
    if (p.tok.kind != Tok::end) p.expected("a trigger or the end of the text");
    p.lexer.where.sync();
  });
}

void check_baf_actions(std::string_view text) {
  with_kept_parser([text](KeptParser& c) {
    c.start(text, false);
    BafParser& p = c.parser;
    p.advance();
    while (p.tok.kind == Tok::name || p.tok.kind == Tok::kw_action_override) {
      reset_object(c.action.actor);
      p.action(c.action);
    }
    if (p.tok.kind != Tok::end) p.expected("an action or the end of the text");
    p.lexer.where.sync();
  });
}

BcsScript parse_baf_script(std::string_view text) {
  BafParser parser(text);
  return parser.script();
}

void parse_baf_blocks(std::string_view text, const BcsBlockSink& each) {
  BafParser parser(text);
  parser.blocks(each);
}

void compile_baf_to_bcs(std::string_view text, const BcsTextSink& sink) {
  // BCS text runs to about three times its source.
  BcsStreamWriter w = bcs_stream_writer(sink, run_layout(), 3 * text.size());
  with_kept_parser([&](KeptParser& k) {
    k.start(text, true);
    k.parser.compile_to_bcs(w);
  });
  finish_bcs(w);
}

BcsScript compile_baf(std::string_view text, const std::string& file_name) {
  base::ContextGuard guard(file_name);
  return parse_baf_script(text);
}

std::vector<BcsTrigger> compile_baf_triggers(std::string_view text) {
  BafParser parser(text);
  parser.resolve_translations = false;
  return parser.triggers();
}

std::vector<BcsAction> compile_baf_actions(std::string_view text) {
  BafParser parser(text);
  parser.resolve_translations = false;
  return parser.actions();
}

BafTranslations& baf_translations() {
  static BafTranslations translations;
  return translations;
}

void reset_baf_translations() { baf_translations() = BafTranslations{}; }

bool joins_global(std::string_view name) {
  // Asked for every trigger and action: the length rules out most names.
  switch (name.size()) {
    case 6: return name == "Global";
    case 8: return name == "GlobalGT" || name == "GlobalLT";
    case 9: return name == "SetGlobal";
    case 14: return name == "SetGlobalTimer";
    case 15: return name == "IncrementGlobal";
    case 18: return name == "RealSetGlobalTimer";
    case 24: return name == "CreateCreatureAtLocation";
    default: return false;
  }
}

namespace {

// The functions a game joins beyond the eight of every game, with the most
// variables each can join. A function that takes fewer strings joins fewer.
struct JoinEntry {
  const char* name;
  int pairs;
  bool colon;
};

// The Enhanced Editions (Planescape: Torment's adds StuffGlobalRandom and
// IncrementGlobalOnce, which the others lack).
constexpr JoinEntry kEeJoins[] = {
    {"SetGlobalRandom", 1, false},   {"SetGlobalTimerRandom", 1, false}, {"CreateItemGlobal", 1, false},
    {"MoveToSavedLocation", 1, false}, {"SetTokenGlobal", 1, false},     {"StuffGlobalRandom", 1, false},
    {"IncrementGlobalOnce", 2, false},
};

// Icewind Dale: its bit functions write the variable as "AREA:NAME".
constexpr JoinEntry kIwdJoins[] = {
    {"IncrementGlobalOnce", 2, false},
    {"BitGlobal", 1, true},
    {"GlobalBitGlobal", 2, true},
};

// Planescape: Torment's bit and arithmetic operations on a variable, and
// those between two variables, whose second variable is joined too.
constexpr JoinEntry kPstJoins[] = {
    {"BitCheck", 1, false},           {"BitCheckExact", 1, false},       {"BitClear", 1, false},
    {"BitSet", 1, false},             {"GlobalAND", 1, false},           {"GlobalBAND", 1, false},
    {"GlobalBOR", 1, false},          {"GlobalMAX", 1, false},           {"GlobalMIN", 1, false},
    {"GlobalOR", 1, false},           {"GlobalSHL", 1, false},           {"GlobalSHR", 1, false},
    {"GlobalXOR", 1, false},          {"GlobalAddGlobal", 2, false},     {"GlobalANDGlobal", 2, false},
    {"GlobalBANDGlobal", 2, false},   {"GlobalBANDGlobalExact", 2, false}, {"GlobalBORGlobal", 2, false},
    {"GlobalEqualsGlobal", 2, false}, {"GlobalGTGlobal", 2, false},      {"GlobalLTGlobal", 2, false},
    {"GlobalMAXGlobal", 2, false},    {"GlobalMINGlobal", 2, false},     {"GlobalORGlobal", 2, false},
    {"GlobalSetGlobal", 2, false},    {"GlobalSHLGlobal", 2, false},     {"GlobalSHRGlobal", 2, false},
    {"GlobalSubGlobal", 2, false},    {"GlobalXORGlobal", 2, false},
};

template <std::size_t N>
const JoinEntry* find_join(const JoinEntry (&table)[N], std::string_view name) {
  for (const JoinEntry& e : table)
    if (base::equal_ignoring_case(name, e.name)) return &e;
  return nullptr;
}

}  // namespace

VariableJoin variable_join(std::string_view name, resources::GameVariant variant, int string_params) {
  if (joins_global(name)) return {1, false};
  const JoinEntry* entry = nullptr;
  switch (variant) {
    case resources::GameVariant::ee: entry = find_join(kEeJoins, name); break;
    case resources::GameVariant::iwd: entry = find_join(kIwdJoins, name); break;
    case resources::GameVariant::pst: entry = find_join(kPstJoins, name); break;
    default: break;
  }
  if (!entry) return {};
  const int pairs = std::min(entry->pairs, string_params / 2);
  if (pairs == 0) return {};
  return {pairs, entry->colon};
}

std::string bcs_output_path(const std::string& path, const std::string& out_dir) {
  return out_dir + "/" + base::split_ext(base::last_component(path)).first + ".bcs";
}


}  // namespace korvo::script
