// IDS symbol tables: lexer, grammar, the run's cache and the lookups.

#include "script/ids.h"

#include <algorithm>

#include <utility>

#include "base/batch.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "resources/game.h"
#include "script/lexing.h"

namespace korvo::script {

// Turns the text of IDS tables into entries indexed by value and by name, and answers lookups in
// both directions. A lookup goes through get_ids, which returns the cached table or loads it,
// drops its header line and runs IdsParser over the tokens IdsLexer produces; make_ids_table then
// builds the indexes. The cache is shared by the whole run and guarded by a mutex while tables are
// found or added. References and entry pointers handed out point into it, so they must not be kept
// across reset_ids_cache. Where a value or name occurs more than once, the single-result lookups
// prefer the entry latest in the file.
const char* ids_kind_name(IdsArgKind kind) {
  switch (kind) {
    case IdsArgKind::object: return "object";
    case IdsArgKind::action: return "action";
    case IdsArgKind::point: return "point";
    case IdsArgKind::string: return "string";
    case IdsArgKind::integer: return "integer";
  }
  return "object";
}

namespace {

enum class IdsTok { word, integer, lparen, rparen, colon, star, comma, end };

struct IdsToken {
  IdsTok kind = IdsTok::end;
  std::string_view text;
  std::int32_t value = 0;
};

// These characters only continue a word; next() starts one on a letter or underscore, so a leading
// digit or minus is never read as part of a name.
bool is_word_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '#' || c == '-' || c == '.';
}

struct IdsLexer {
  std::string_view text;
  std::size_t pos = 0;
  LexPosition where;

  IdsToken next() {
    skip_space(text, pos, where);
    IdsToken t;
    // The default token already has kind end and empty text, so asking again at the end of the
    // text keeps giving end.
    if (pos >= text.size()) {
      where.note("");
      return t;
    }
    std::size_t start = pos;
    char c = text[pos];
    if (is_letter(c) || c == '_') {
      ++pos;
      while (pos < text.size() && is_word_char(text[pos])) ++pos;
      t.kind = IdsTok::word;
    } else if (c == '0' && pos + 2 < text.size() && text[pos + 1] == 'x' &&
               is_hex_digit(text[pos + 2])) {
      // The prefix counts as hexadecimal only with a hex digit behind it. For "0x1F" the digits
      // start two past `start` and "1F" is converted; without a hex digit the 0 becomes a plain
      // integer and the x starts a word.
      pos += 2;
      while (pos < text.size() && is_hex_digit(text[pos])) ++pos;
      t.kind = IdsTok::integer;
      t.value = hex_value(text.substr(start + 2, pos - start - 2));
    } else if (is_digit(c) || (c == '-' && pos + 1 < text.size() && is_digit(text[pos + 1]))) {
      // A minus reaches this branch only when a digit follows; alone it ends up as an invalid
      // character. The sign is passed on separately, so "-12" converts the digits "12" with
      // negative set.
      bool negative = c == '-';
      if (negative) ++pos;
      std::size_t digits = pos;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
      t.kind = IdsTok::integer;
      t.value = decimal_value(text.substr(digits, pos - digits), negative);
    } else {
      ++pos;
      switch (c) {
        case '(': t.kind = IdsTok::lparen; break;
        case ')': t.kind = IdsTok::rparen; break;
        case ':': t.kind = IdsTok::colon; break;
        case '*': t.kind = IdsTok::star; break;
        case ',': t.kind = IdsTok::comma; break;
        default:
          where.note(text.substr(start, 1));
          lexer_error_at(where, base::format("invalid character [%c]", c));
      }
    }
    t.text = text.substr(start, pos - start);
    where.note(t.text);
    return t;
  }
};

struct IdsParser {
  IdsLexer lexer;
  IdsToken tok;

  void advance() { tok = lexer.next(); }

  // Zero or more words, joined with nothing between them.
  std::string words() {
    std::string joined;
    while (tok.kind == IdsTok::word) {
      joined.append(tok.text);
      advance();
    }
    return joined;
  }

  // Reads one argument of the form type:name*file and a comma after it if there is one.
  // "I:Style*AttStyl" gives kind integer, name "Style" and ids_file "AttStyl". Name and file may
  // both be empty, since words() accepts no words at all; the colon is required.
  IdsArg argument() {
    IdsArg arg;
    // A number in place of the type letter also means an object. Letters are compared exactly, so
    // a lower-case "o" is reported as unknown.
    if (tok.kind == IdsTok::integer) {
      arg.kind = IdsArgKind::object;
    } else if (tok.kind == IdsTok::word) {
      if (tok.text == "O") arg.kind = IdsArgKind::object;
      else if (tok.text == "A") arg.kind = IdsArgKind::action;
      else if (tok.text == "P") arg.kind = IdsArgKind::point;
      else if (tok.text == "S") arg.kind = IdsArgKind::string;
      else if (tok.text == "I") arg.kind = IdsArgKind::integer;
      else
        parse_error_at(lexer.where, base::format("unknown argument type [%.*s]",
                                       static_cast<int>(tok.text.size()), tok.text.data()));
    } else {
      parse_error_at(lexer.where, "expected an argument type or \")\"");
    }
    advance();
    if (tok.kind != IdsTok::colon) parse_error_at(lexer.where, "expected \":\"");
    advance();
    arg.name = words();
    if (tok.kind == IdsTok::star) {
      advance();
      arg.ids_file = words();
    }
    if (tok.kind == IdsTok::comma) advance();
    return arg;
  }

  std::vector<IdsEntry> entries() {
    std::vector<IdsEntry> result;
    // Loads the first token. Until then tok has its default kind, end, and the loop would stop
    // before reading anything.
    advance();
    // Line breaks carry no meaning here: an entry ends where the next integer begins, so "1 FOO 2
    // BAR" on one line gives two entries.
    while (tok.kind != IdsTok::end) {
      if (tok.kind != IdsTok::integer) parse_error_at(lexer.where, "expected a number");
      IdsEntry entry;
      entry.value = tok.value;
      advance();
      entry.name = words();
      // The parentheses are optional, and "()" leaves args empty just as their absence does. If
      // the text ends before the closing one, argument() meets the end token and reports it.
      if (tok.kind == IdsTok::lparen) {
        advance();
        while (tok.kind != IdsTok::rparen) entry.args.push_back(argument());
        advance();
      }
      result.push_back(std::move(entry));
    }
    lexer.where.sync();
    return result;
  }
};

}  // namespace

// Expects the text without its header line. Tokens are views into `text`, but words() copies them
// into new strings, so the entries do not depend on it afterwards.
std::vector<IdsEntry> parse_ids_entries(std::string_view text) {
  IdsParser parser{IdsLexer{text, 0, {}}, {}};
  return parser.entries();
}

// Builds the indexes over the entries. They store positions in `entries`, so that vector must not
// be reordered or shortened afterwards.
IdsTable make_ids_table(std::vector<IdsEntry> entries) {
  IdsTable table;
  table.entries = std::move(entries);
  table.by_value.reserve(table.entries.size());
  table.by_name.reserve(table.entries.size());
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const IdsEntry& e = table.entries[i];
    // Positions are appended in file order, which lets find_by_value take the back of the list as
    // the latest entry.
    table.by_value[e.value].push_back(i);
    table.by_name[e.name] = i;  // the last entry of a name wins
  }
  // Twice as many slots as names, or more: a probe rarely goes past the first.
  std::size_t slots = 16;
  while (slots < 2 * table.by_name.size()) slots *= 2;
  // The slot count must stay a power of two, because `slots - 1` is used as a mask below. Ten
  // names need at least 20 slots, so 16 doubles to 32.
  table.name_slots.assign(slots, IdsTable::NameSlot{});
  for (const auto& [name, position] : table.by_name) {
    const std::uint64_t hash = TextHash{}(name);
    // The low bits of the hash choose the starting slot and the upper 32 bits are stored beside
    // the position. A taken slot moves the search to the next, wrapping from the last to the
    // first. At least half of the slots stay empty, so the search always ends.
    std::size_t i = static_cast<std::size_t>(hash) & (slots - 1);
    while (table.name_slots[i].position != IdsTable::kNoEntry) i = (i + 1) & (slots - 1);
    table.name_slots[i] = IdsTable::NameSlot{static_cast<std::uint32_t>(hash >> 32),
                                              static_cast<std::int32_t>(position)};
  }
  // Stays -1 for an empty table or one with only negative values, and then no dense array is
  // built.
  std::int64_t largest = -1;
  for (const IdsEntry& e : table.entries) largest = std::max<std::int64_t>(largest, e.value);
  // Limits the memory spent on sparse values: ten entries give a bound of 896, so a largest value
  // of 895 still gets the array and 896 does not. However many entries there are, values must stay
  // below 65536.
  const std::int64_t bound = 64 * static_cast<std::int64_t>(table.entries.size()) + 256;
  if (largest >= 0 && largest < bound && largest < 65536) {
    // One slot for each value from 0 to the largest. A value with a single entry stores its
    // position; one with several stores a marker that sends the lookup to by_value, as negative
    // values are too.
    table.dense.assign(static_cast<std::size_t>(largest) + 1, IdsTable::kNoEntry);
    for (const auto& [value, positions] : table.by_value)
      if (value >= 0)
        table.dense[static_cast<std::size_t>(value)] =
            positions.size() == 1 ? static_cast<std::int32_t>(positions[0]) : IdsTable::kSeveralEntries;
  }
  return table;
}

// Everything up to the first line feed is dropped without being looked at. If nothing follows it,
// the table simply has no entries.
IdsTable parse_ids(std::string_view file_bytes, const std::string& ids_name) {
  std::size_t header_end = file_bytes.find('\n');
  if (header_end == std::string_view::npos)
    base::failf("[%s.IDS] has no line break after its header: not an IDS table", ids_name.c_str());
  std::vector<IdsEntry> entries = base::time("parsing .ids files", [&] {
    base::ContextGuard guard(ids_name);
    // The skipped header is line 1: positions in reports are those of the file.
    base::current_context().line = 2;
    return parse_ids_entries(file_bytes.substr(header_end + 1));
  });
  return make_ids_table(std::move(entries));
}

IdsCache& ids_cache() {
  // Never taken apart: the tables live until the process ends, and freeing
  // them one by one at exit would only cost time.
  static IdsCache* cache = new IdsCache;
  return *cache;
}

void reset_ids_cache() {
  // Read before the cache is replaced, which would lose it. The number grows with each reset, so a
  // holder of an older number can tell that the tables have changed.
  const std::uint64_t generation = ids_cache().generation;
  ids_cache() = IdsCache{};
  ids_cache().generation = generation + 1;
}

namespace {

// Without a game (--nogame) the tables can only come from --search
// directories. A table missing there means there is nothing to check names
// against, not a broken game: that is the "no game loaded" error (a warning
// inside D files, whose checks go on), not the resource-not-found report
// for every trigger and action.
resources::LoadedResource load_ids_resource(resources::GameContext& game, const std::string& key) {
  if (!resources::is_null_game(game)) return resources::load_resource(game, true, key, "IDS");
  // Switched off again both after a successful load and after a Failure, so that later misses are
  // reported as usual.
  resources::quiet_next_miss() = true;
  try {
    resources::LoadedResource res = resources::load_resource(game, true, key, "IDS");
    resources::quiet_next_miss() = false;
    return res;
  } catch (const base::Failure&) {
    resources::quiet_next_miss() = false;
    // With no parsing context open there is no place in a file to report, so this is a plain
    // failure.
    if (base::parse_state().stack.empty()) base::fail("no game loaded");
    base::parse_error("no game loaded");
  }
}

}  // namespace

namespace {
// Batch workers look tables up while the calling thread may add one (a
// table stays where it is once added: the map keeps its elements in place).
std::mutex& tables_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

// The name is upper-cased for the key, so "trigger" and "TRIGGER" share one table. The lock covers
// only the search and the insertion, not the loading in between.
const IdsTable& get_ids(resources::GameContext& game, std::string_view ids_name) {
  std::string key = base::to_upper(ids_name);
  auto& tables = ids_cache().tables;
  {
    std::lock_guard<std::mutex> lock(tables_mutex());
    auto found = tables.find(key);
    if (found != tables.end()) return found->second;
  }
  // Reading a table writes messages: a batch item does that in its turn.
  base::require_turn();
  resources::LoadedResource res = load_ids_resource(game, key);
  IdsTable table = parse_ids(res.bytes, key);
  base::log_or_print("[%s.IDS] parsed\n", key.c_str());
  std::lock_guard<std::mutex> lock(tables_mutex());
  // If the key has been added since the search above, emplace keeps the table already there and
  // returns it, so references given out earlier stay good.
  return tables.emplace(std::move(key), std::move(table)).first->second;
}

namespace {

}  // namespace

const ViewMap<std::size_t>& upper_case_index(const IdsTable& table) {
  IdsTable::UpperCaseIndex& index = *table.upper;
  // Built on the first lookup that needs it, and once only even when several threads ask together;
  // the others wait until it is complete.
  std::call_once(index.made, [&] {
    // Every name first, so that the views taken next stay valid.
    index.names.reserve(table.entries.size());
    for (const IdsEntry& e : table.entries) index.names.push_back(base::to_upper(e.name));
    index.positions.reserve(index.names.size());
    // A later name overwrites an earlier one with the same upper-case form: with "Foo" at 3 and
    // "FOO" at 9, the index holds 9.
    for (std::size_t i = 0; i < index.names.size(); ++i) index.positions[index.names[i]] = i;
  });
  return index.positions;
}

// Tries the exact spelling first and only then ignores case. A match that differs in case is
// reported but still returned, so "see" finds "See" with a note. Null means that no spelling
// matches.
const IdsEntry* find_by_name(const IdsTable& table, std::string_view symbol, bool line_feed) {
  if (const IdsEntry* exact = find_exact(table, symbol)) return exact;
  const ViewMap<std::size_t>& by_upper_name = upper_case_index(table);
  auto upper = by_upper_name.find(base::to_upper(symbol));
  if (upper == by_upper_name.end()) return nullptr;
  const IdsEntry& entry = table.entries[upper->second];
  report_and_continue("PARSE", base::format(line_feed ? "[%.*s] should be [%s] (note case)\n"
                                                      : "[%.*s] should be [%s] (note case)",
                                            static_cast<int>(symbol.size()), symbol.data(),
                                            entry.name.c_str()));
  return &entry;
}

namespace {

const IdsEntry* lookup_name(resources::GameContext& game, std::string_view ids_name,
                            std::string_view symbol, bool line_feed) {
  return find_by_name(get_ids(game, ids_name), symbol, line_feed);
}

}  // namespace

const IdsEntry* ids_entry_of_name(resources::GameContext& game, std::string_view ids_name,
                                  std::string_view symbol) {
  return lookup_name(game, ids_name, symbol, true);
}

// An unknown name gives nullopt, not a number, because 0 and negative numbers can be real values
// in a table.
std::optional<std::int32_t> ids_value_of_name(resources::GameContext& game,
                                              std::string_view ids_name, std::string_view symbol) {
  const IdsEntry* entry = lookup_name(game, base::to_upper(ids_name), symbol, false);
  if (!entry) return std::nullopt;
  return entry->value;
}

// Answers from the dense array when the value lies inside it: a position is final, and so is
// kNoEntry. The several-entries marker and values outside the array go on to by_value, where the
// last position wins.
const IdsEntry* find_by_value(const IdsTable& table, std::int32_t value) {
  if (value >= 0 && static_cast<std::size_t>(value) < table.dense.size()) {
    const std::int32_t at = table.dense[static_cast<std::size_t>(value)];
    if (at >= 0) return &table.entries[static_cast<std::size_t>(at)];
    if (at == IdsTable::kNoEntry) return nullptr;
  }
  auto found = table.by_value.find(value);
  if (found == table.by_value.end()) return nullptr;
  return &table.entries[found->second.back()];
}

std::string ids_name_of_value(resources::GameContext& game, std::string_view ids_name,
                              std::int32_t value) {
  const IdsEntry* entry = find_by_value(get_ids(game, base::to_upper(ids_name)), value);
  if (entry) return entry->name;
  // A value without an entry is written as its decimal number, so the caller always gets some
  // text: 42 becomes "42".
  return base::format("%ld", static_cast<long>(value));
}

std::vector<const IdsEntry*> ids_entries_of_value(resources::GameContext& game,
                                                  std::string_view ids_name, std::int32_t value) {
  const IdsTable& table = get_ids(game, ids_name);
  std::vector<const IdsEntry*> result;
  auto found = table.by_value.find(value);
  if (found == table.by_value.end()) return result;
  // Walks backwards so that the latest entry comes first, the same one find_by_value returns:
  // positions 1 and 4 give entry 4, then entry 1.
  for (auto i = found->second.rbegin(); i != found->second.rend(); ++i)
    result.push_back(&table.entries[*i]);
  return result;
}

}  // namespace korvo::script
