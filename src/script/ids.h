#pragma once
// IDS symbol tables: the text format (entries with names and typed parameter
// lists), the run's cache of loaded tables, and the lookups between names and
// numbers that the script compiler and emitter use.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo::resources {
struct GameContext;
}

namespace korvo::script {

enum class IdsArgKind { object, action, point, string, integer };

struct IdsArg {
  IdsArgKind kind = IdsArgKind::object;
  std::string name;      // may be empty
  std::string ids_file;  // the table whose symbols the argument takes; may be empty
  bool operator==(const IdsArg&) const = default;
};

struct IdsEntry {
  std::int32_t value = 0;
  std::string name;
  std::vector<IdsArg> args;  // empty for symbols without a parameter list
  bool operator==(const IdsEntry&) const = default;
};

// A quick hash for the short names of scripts and tables (a multiply-mix of
// the text's words); lookups by name are most of what compiling does.
struct TextHash {
  using is_transparent = void;
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  std::size_t operator()(std::string_view text) const noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t seed = 0xa0761d6478bd642full ^ n;
    while (n > 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      seed = mix(a ^ 0xe7037ed1a0b428dbull, b ^ seed);
      p += 16;
      n -= 16;
    }
    std::uint64_t a = 0, b = 0;
    if (n > 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t x, y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
      a = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
    }
    return static_cast<std::size_t>(mix(a ^ 0xe7037ed1a0b428dbull, b ^ seed));
  }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
// The same keyed by views of text that outlives the map.
template <typename V>
using ViewMap = std::unordered_map<std::string_view, V, TextHash, std::equal_to<>>;

// The entries in file order with three indexes over them; in each the entry
// that came last in the file wins a plain lookup.
struct IdsTable {
  std::vector<IdsEntry> entries;
  // Entry positions of each value, in file order.
  std::unordered_map<std::int32_t, std::vector<std::size_t>> by_value;
  // By name as written: the keys are views of the entries' own names (which
  // stay where they are when the table moves; a table is never copied).
  ViewMap<std::size_t> by_name;
  // By upper-case name, made on the first lookup that needs it (most runs
  // never spell a name in another case): see upper_case_index.
  struct UpperCaseIndex {
    std::once_flag made;
    std::vector<std::string> names;
    ViewMap<std::size_t> positions;
  };
  std::unique_ptr<UpperCaseIndex> upper = std::make_unique<UpperCaseIndex>();
  // For values from 0 up to a bound near the table's size (empty when its
  // values spread further): the position of the only entry with the value,
  // kNoEntry for none, kSeveralEntries for more than one (see by_value).
  std::vector<std::int32_t> dense;
  static constexpr std::int32_t kNoEntry = -1;
  static constexpr std::int32_t kSeveralEntries = -2;
  // The index by name as written once more, open-addressed in a power-of-two
  // number of slots at most half full: compiling looks every name up, and a
  // probe of this small array costs a fraction of a walk down a bucket chain
  // (no division, no node to fetch). Empty for a table not made by
  // make_ids_table, whose lookups then go through `by_name`.
  struct NameSlot {
    std::uint32_t tag = 0;           // the high half of the name's hash
    std::int32_t position = kNoEntry;  // the entry, kNoEntry for an empty slot
  };
  std::vector<NameSlot> name_slots;
};

// The entry named exactly `name` (the last of that name in the file), or
// nullptr: the same answer as `by_name`, found through `name_slots`.
inline const IdsEntry* find_exact(const IdsTable& table, std::string_view name) {
  const std::size_t count = table.name_slots.size();
  if (count == 0) {
    auto found = table.by_name.find(name);
    return found == table.by_name.end() ? nullptr : &table.entries[found->second];
  }
  const std::uint64_t hash = TextHash{}(name);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = count - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const IdsTable::NameSlot& slot = table.name_slots[i];
    if (slot.position == IdsTable::kNoEntry) return nullptr;
    if (slot.tag == tag) {
      const IdsEntry& entry = table.entries[static_cast<std::size_t>(slot.position)];
      if (entry.name == name) return &entry;
    }
  }
}

// The table's index by upper-case name (made once, safely from any thread).
const ViewMap<std::size_t>& upper_case_index(const IdsTable& table);

// "object", "action", "point", "string" or "integer".
const char* ids_kind_name(IdsArgKind kind);

// Parses IDS entries (the text after the header line) inside the parsing
// context already current.
std::vector<IdsEntry> parse_ids_entries(std::string_view text);
IdsTable make_ids_table(std::vector<IdsEntry> entries);
// A whole IDS file: everything up to the first line feed is the header and is
// skipped; errors are reported with `ids_name` as the file name. A file
// without a line feed is not an IDS table and fails.
IdsTable parse_ids(std::string_view file_bytes, const std::string& ids_name);

// The tables loaded in this run, by upper-case IDS name. Tables are never
// reloaded within a run.
struct IdsCache {
  std::unordered_map<std::string, IdsTable> tables;
  // Counts the resets: what holds on to a table beyond one parse keeps the
  // generation it was fetched in.
  std::uint64_t generation = 0;
};
IdsCache& ids_cache();
void reset_ids_cache();

// The table NAME.IDS (name without extension), loaded through the game
// context on first use: an override copy is preferred, and enciphered files
// arrive deciphered.
const IdsTable& get_ids(resources::GameContext& game, std::string_view ids_name);

// The entry named `symbol`: the exact name, else the name ignoring case, which
// is reported ("should be ... (note case)") and used all the same. nullptr
// when the table has no such name.
const IdsEntry* ids_entry_of_name(resources::GameContext& game, std::string_view ids_name,
                                  std::string_view symbol);
std::optional<std::int32_t> ids_value_of_name(resources::GameContext& game,
                                              std::string_view ids_name, std::string_view symbol);
// The last entry's name for `value`, or the value in decimal when none has it.
std::string ids_name_of_value(resources::GameContext& game, std::string_view ids_name,
                              std::int32_t value);
// Every entry with `value`, last in the file first.
std::vector<const IdsEntry*> ids_entries_of_value(resources::GameContext& game,
                                                  std::string_view ids_name, std::int32_t value);

// The same lookups on a table in hand, for callers that look many symbols up
// in one table. `find_by_name` reports a case mismatch like
// ids_entry_of_name (with the line feed) or ids_value_of_name (without).
const IdsEntry* find_by_value(const IdsTable& table, std::int32_t value);
const IdsEntry* find_by_name(const IdsTable& table, std::string_view symbol, bool line_feed);

}  // namespace korvo::script
