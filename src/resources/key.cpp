// The CHITIN.KEY index: parsing KEY V1 images, the resource type table, the
// hashed name lookup and the KEY listings.

#include "resources/key.h"

#include <algorithm>

#include <cstring>

#include "base/batch.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/messages.h"

namespace korvo::resources {

namespace {

// Turns the raw bytes of a KEY file into an in-memory index and answers where a named resource is
// stored. Parsing checks both tables against the image, copies their entries into vectors and
// leaves the hash table empty. The first search, or an explicit preparation before batch work,
// fills that table through a const reference, so it must not run while other threads search the
// same index. Queries go from extension to type code, then from name and type to an entry, and
// from there to its archive. The listings walk the vectors directly and never touch the hash
// table.
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kBiffEntrySize = 12;
// Eight name bytes, a two-byte type and a four-byte locator, packed without padding; the parser
// therefore reads fields at byte offsets instead of overlaying a struct.
constexpr std::size_t kResourceEntrySize = 14;
// Must equal the TIS row of the table below: list_biff_contents uses it to choose which index to
// print.
constexpr std::uint16_t kTisType = 1003;

struct TypeRow {
  const char* extension;
  std::uint16_t code;
};

// Extensions have to be upper case here, because queries are upper-cased before they are looked
// up. Codes and extensions must both stay unique: emplace keeps the first row and silently drops a
// later duplicate.
constexpr TypeRow kTypes[] = {
    {"BMP", 1},    {"MVE", 2},    {"WAV", 4},    {"WFX", 5},    {"PLT", 6},    {"BAM", 1000},
    {"WED", 1001}, {"CHU", 1002}, {"TIS", 1003}, {"MOS", 1004}, {"ITM", 1005}, {"SPL", 1006},
    {"BCS", 1007}, {"IDS", 1008}, {"CRE", 1009}, {"ARE", 1010}, {"DLG", 1011}, {"2DA", 1012},
    {"GAM", 1013}, {"STO", 1014}, {"WMP", 1015}, {"EFF", 1016}, {"BS", 1017},  {"CHR", 1018},
    {"VVC", 1019}, {"VEF", 1020}, {"PRO", 1021}, {"BIO", 1022}, {"BAH", 1100}, {"INI", 2050},
    {"SRC", 2051},
};

struct TypeTable {
  std::unordered_map<std::string, std::uint16_t> by_extension{101};
  std::unordered_map<std::uint16_t, std::string> by_code{101};
  TypeTable() {
    for (const TypeRow& row : kTypes) {
      by_extension.emplace(row.extension, row.code);
      by_code.emplace(row.code, row.extension);
    }
  }
};

const TypeTable& type_table() {
  // Built on the first call; C++ guarantees that only one thread constructs it, and it is constant
  // afterwards, so concurrent readers need no lock.
  static const TypeTable table;
  return table;
}

// Stored names hold no zero byte (they are cut at the first one), so a name
// of up to 8 bytes, zero-padded into a word, identifies it uniquely. Longer
// query names match nothing.
std::optional<std::uint64_t> pack_name(std::string_view name) {
  // Also keeps the shift below under 64 bits; a ninth byte would shift by 64, which is undefined.
  if (name.size() > 8) return std::nullopt;
  std::uint64_t packed = 0;
  // The first character lands in the lowest byte: "AB" gives 0x41 | 0x42 << 8 = 0x4241. The cast
  // to unsigned char keeps a byte above 0x7F from sign-extending over its neighbours.
  for (std::size_t i = 0; i < name.size(); ++i)
    packed |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return packed;
}

// A full avalanche of name and type: names differ mostly in their high
// bytes (the digits of AR0100, AR0200, ...), so every input bit must reach
// the low bits that pick the slot and the high bits kept as fingerprint.
std::uint64_t hash_key(std::uint64_t name, std::uint16_t type) {
  // The type is spread over the whole word before it meets the name. Different pairs can still
  // give the same word, so a hash match must be confirmed with entry_is.
  std::uint64_t h = name ^ (std::uint64_t{type} * 0x9E3779B97F4A7C15ull);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// An entry name too long to pack yields nullopt, which compares unequal to every word, so such an
// entry never matches.
bool entry_is(const KeyResourceEntry& entry, std::uint64_t name, std::uint16_t type) {
  return entry.type == type && pack_name(entry.name) == name;
}

void build_lookup(const KeyIndex& key) {
  KeyLookup& lookup = key.lookup;
  // Doubling from 16 keeps the size a power of two, which masking relies on, and leaves at least
  // half the slots empty, so that every probe ends. With 20 resources it goes 16, 32, 64, the
  // first size not below 40.
  std::size_t capacity = 16;
  while (capacity < 2 * key.resources.size()) capacity *= 2;
  lookup.slots.assign(capacity, KeyLookup::Slot{});
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < key.resources.size(); ++i) {
    const KeyResourceEntry& entry = key.resources[i];
    auto name = pack_name(entry.name);
    if (!name) continue;  // longer than a KEY can store: only hand-built indexes
    const std::uint64_t h = hash_key(*name, entry.type);
    const auto fingerprint = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = static_cast<std::size_t>(h) & mask;
    // Probing wraps from the last slot to the first through the mask. It stops at a free slot or
    // at an equal key.
    for (;; at = (at + 1) & mask) {
      const KeyLookup::Slot& slot = lookup.slots[at];
      if (slot.index == 0) break;
      // An earlier entry with this name and type: the first in file order wins.
      if (slot.fingerprint == fingerprint && entry_is(key.resources[slot.index - 1], *name, entry.type))
        break;
    }
    // Still zero here means the probe found a free slot; a duplicate stopped on an occupied one
    // and is dropped. Entry 0 is stored as 1, since 0 marks an empty slot.
    if (lookup.slots[at].index == 0) lookup.slots[at] = {static_cast<std::uint32_t>(i + 1), fingerprint};
  }
  lookup.built = true;
  // Searches compare this count with the current one to notice a stale table. An edit that keeps
  // the count is not noticed, hence the rule to rebuild through make_key_index.
  lookup.entries = key.resources.size();
}

void report_unknown_extension(std::string_view extension) {
  base::log_and_print("ERROR: unknown resource extension [%s]\n",
                      base::to_upper(extension).c_str());
}

using base::u16_at;
using base::u32_at;

// The bytes of a fixed field cut at the first zero byte.
std::string cut_at_zero(std::string_view field) {
  // Without a zero byte, find gives npos and substr keeps the whole field.
  std::size_t end = field.find('\0');
  return std::string(field.substr(0, end));
}

KeyIndex parse_key(std::string_view file_name, std::string_view image) {
  const std::string name(file_name);
  // Tested before the header length, so a short file with a wrong signature is reported as not a
  // KEY, while one with the right signature is reported as cut short.
  if (image.size() < 8 || image.substr(0, 8) != "KEY V1  ")
    base::fail("not a valid KEY file (wrong sig)");
  if (image.size() < kHeaderSize)
    base::failf("KEY [%s] is cut short: %zu bytes, the header needs %zu", name.c_str(),
                image.size(), kHeaderSize);

  // The two counts come first, then the two table offsets, filling the header from byte 8 up to
  // 24.
  const std::uint32_t biff_count = base::read_u32_full(image, 8);
  const std::uint32_t resource_count = base::read_u32_full(image, 12);
  const std::uint32_t biff_table = base::read_u32_full(image, 16);
  const std::uint32_t resource_table = base::read_u32_full(image, 20);

  // Check both tables against the image before reserving room for them.
  if (!base::in_bounds(image.size(), biff_table, std::uint64_t{kBiffEntrySize} * biff_count))
    base::failf("KEY [%s]: the BIFF table (%u entries at offset %u) runs past the end of the file "
                "(%zu bytes)",
                name.c_str(), biff_count, biff_table, image.size());
  // The product is taken in 64 bits: 14 times a count near 2^32 would wrap in 32 bits and let an
  // oversized table pass. The entry loops below read without further checks on the strength of
  // these two tests.
  if (!base::in_bounds(image.size(), resource_table,
                       std::uint64_t{kResourceEntrySize} * resource_count))
    base::failf("KEY [%s]: the resource table (%u entries at offset %u) runs past the end of the "
                "file (%zu bytes)",
                name.c_str(), resource_count, resource_table, image.size());

  std::vector<KeyBiffEntry> biffs;
  biffs.reserve(biff_count);
  for (std::uint32_t i = 0; i < biff_count; ++i) {
    const char* at = image.data() + biff_table + kBiffEntrySize * i;
    KeyBiffEntry entry;
    entry.length = static_cast<std::int32_t>(u32_at(at));
    // Unlike the table itself, each name sits at an offset of its own, so it needs a separate
    // bounds check.
    const std::uint32_t name_offset = u32_at(at + 4);
    const std::uint16_t name_length = u16_at(at + 8);
    entry.locations = u16_at(at + 10);
    if (!base::in_bounds(image.size(), name_offset, name_length))
      base::failf("KEY [%s]: the file name of BIFF entry %u (%u bytes at offset %u) lies outside "
                  "the file (%zu bytes)",
                  name.c_str(), i, name_length, name_offset, image.size());
    entry.file_name = cut_at_zero(image.substr(name_offset, name_length));
    biffs.push_back(std::move(entry));
  }

  std::vector<KeyResourceEntry> resources;
  resources.reserve(resource_count);
  for (std::uint32_t i = 0; i < resource_count; ++i) {
    const std::size_t at = resource_table + kResourceEntrySize * i;
    const char* p = image.data() + at;
    // Built in place: a name of at most 8 bytes fits the string's own buffer.
    KeyResourceEntry& entry = resources.emplace_back();
    // A full eight-character name has no terminator, so the scan must stop at 8 or it would run on
    // into the type field.
    entry.name.assign(p, ::strnlen(p, 8));
    entry.type = u16_at(p + 8);
    const std::uint32_t locator = u32_at(p + 10);
    // Three fields share the locator. For 0x504003 the low 14 bits give file 3, the next 6 give
    // tileset 1 and the top 12 give BIFF 5.
    entry.file_index = static_cast<int>(locator & 0x3FFF);
    entry.tileset_index = static_cast<int>((locator >> 14) & 0x3F);
    // Ranges over 0 to 4095 and is not compared with the BIFF count here; biff_entry_of does that
    // on use, so a bad entry does not stop the whole KEY from loading.
    entry.biff_index = static_cast<int>(locator >> 20);
  }

  // Both vectors are moved from here on, so the message below takes its counts from the index.
  KeyIndex key = make_key_index(std::move(biffs), std::move(resources));
  base::log_or_print("[%s] %zu BIFFs, %zu resources\n", name.c_str(), key.biffs.size(),
                     key.resources.size());
  return key;
}

}  // namespace

KeyIndex make_key_index(std::vector<KeyBiffEntry> biffs, std::vector<KeyResourceEntry> resources) {
  // A new index starts with an unbuilt lookup, so nothing hashed for earlier arrays can carry
  // over.
  KeyIndex key;
  key.biffs = std::move(biffs);
  key.resources = std::move(resources);
  return key;
}

std::optional<std::size_t> find_entry_index(const KeyIndex& key, std::string_view stored_name,
                                            std::uint16_t type) {
  auto name = pack_name(stored_name);
  // The empty case must leave before the mask is computed: with no slots, size() - 1 would wrap
  // around and the probe would read outside the vector.
  if (!name || key.resources.empty()) return std::nullopt;
  if (!key.lookup.built || key.lookup.entries != key.resources.size()) {
    base::require_turn();  // batch workers only read an index already built
    build_lookup(key);
  }
  const auto& slots = key.lookup.slots;
  // Read only after a possible rebuild, which may change the number of slots.
  const std::size_t mask = slots.size() - 1;
  const std::uint64_t h = hash_key(*name, type);
  const auto fingerprint = static_cast<std::uint32_t>(h >> 32);
  for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
    const KeyLookup::Slot& slot = slots[at];
    // Slots are never cleared one by one, so an empty slot proves the key is absent: the build
    // would have placed it there or earlier on the same path.
    if (slot.index == 0 || slot.index > key.resources.size()) return std::nullopt;
    // The fingerprint rejects most other keys without touching the resource vector; the full
    // comparison then decides.
    if (slot.fingerprint == fingerprint && entry_is(key.resources[slot.index - 1], *name, type))
      return slot.index - 1;
  }
}

KeyIndex load_key(std::string_view file_name, std::string_view image) {
  return base::time("unmarshal KEY", [&] { return parse_key(file_name, image); });
}

std::optional<std::uint16_t> find_type_of_extension(std::string_view extension) {
  const auto& table = type_table().by_extension;
  auto found = table.find(base::to_upper(extension));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::uint16_t type_of_extension(std::string_view extension) {
  if (auto type = find_type_of_extension(extension)) return *type;
  report_unknown_extension(extension);
  // Stands in place of a return value, so control must not come back from it.
  base::fail("not found");
}

std::string extension_of_type(std::uint16_t type) {
  const auto& table = type_table().by_code;
  auto found = table.find(type);
  if (found != table.end()) return found->second;
  // Type 3000, for example, becomes "0xBB8". This form is for display: find_type_of_extension does
  // not accept it back.
  return base::format("0x%X", static_cast<unsigned>(type));
}

std::optional<KeyResourceEntry> find_resource_entry(const KeyIndex& key, std::string_view name,
                                                    std::string_view extension) {
  auto type = find_type_of_extension(extension);
  if (!type) {
    report_unknown_extension(extension);
    return std::nullopt;
  }
  // Only the query is upper-cased; the stored names are compared as they are.
  auto found = find_entry_index(key, base::to_upper(name), *type);
  if (!found) return std::nullopt;
  // Returns a copy, so the result outlives the index, unlike the pointer from biff_entry_of.
  return key.resources[*found];
}

const KeyBiffEntry* biff_entry_of(const KeyIndex& key, const KeyResourceEntry& entry) {
  // Parsed entries cannot be negative, but the field is an int and hand-built entries may be.
  if (entry.biff_index < 0 || static_cast<std::size_t>(entry.biff_index) >= key.biffs.size())
    return nullptr;
  // Points into the index, so it is valid only while the index lives and its biffs vector is not
  // changed.
  return &key.biffs[static_cast<std::size_t>(entry.biff_index)];
}

std::optional<ResourceLocation> locate_resource(const KeyIndex& key, std::string_view name,
                                                std::string_view extension) {
  auto entry = find_resource_entry(key, name, extension);
  if (!entry) return std::nullopt;
  const KeyBiffEntry* biff = biff_entry_of(key, *entry);
  // An unlisted resource is an ordinary nullopt, but a listed one without an archive means a
  // damaged KEY and fails loudly.
  if (!biff)
    base::failf("resource %s.%s refers to BIFF entry %d, but the KEY lists only %zu",
                entry->name.c_str(), extension_of_type(entry->type).c_str(), entry->biff_index,
                key.biffs.size());
  ResourceLocation location;
  // Works on a copy, so the stored name keeps its separators for the listings: "data\AREA000A.bif"
  // becomes "data/AREA000A.bif" only in the result.
  location.archive = biff->file_name;
  for (char& c : location.archive)
    if (c == ':' || c == '\\') c = '/';
  location.file_index = entry->file_index;
  location.tileset_index = entry->tileset_index;
  return location;
}

void prepare_key_lookup(const KeyIndex& key) {
  // Uses the same staleness test as find_entry_index, so searches after this call find the table
  // ready and write nothing. An empty index is skipped, since a search in it returns before
  // reaching the slots.
  if (!key.resources.empty() && (!key.lookup.built || key.lookup.entries != key.resources.size()))
    build_lookup(key);
}

std::vector<std::string> all_resource_names(const KeyIndex& key) {
  std::vector<std::string> names;
  names.reserve(key.resources.size());
  // Duplicates are kept, so a name may appear more than once although a lookup reaches only its
  // first entry.
  for (const KeyResourceEntry& entry : key.resources)
    names.push_back(entry.name + "." + extension_of_type(entry.type));
  return names;
}

bool is_safe_resource_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  // Two dots in a row are refused anywhere, so "A..B" fails too, while a single dot passes.
  return name.find("..") == std::string_view::npos;
}

void list_biffs(const KeyIndex& key, std::FILE* out) {
  for (const KeyBiffEntry& biff : key.biffs)
    std::fprintf(out, "[%s]\t%9d bytes, %3d locations\n", base::printable(biff.file_name).c_str(), biff.length,
                 static_cast<int>(biff.locations));
}

void list_resources(const KeyIndex& key, std::FILE* out) {
  // The BIFF table is not consulted, so entries with an index outside it are listed as well.
  for (const KeyResourceEntry& entry : key.resources)
    std::fprintf(out, "%s.%s\n", base::printable(entry.name).c_str(), extension_of_type(entry.type).c_str());
}

void list_biff_contents(const KeyIndex& key, std::FILE* out,
                        const std::vector<std::string>& archive_names) {
  // Which archives were asked for, decided once per archive rather than
  // once per resource. Names are compared ignoring case and whichever
  // separator each side uses: the KEY writes data\Demo.bif, a user may
  // type data/Demo.bif.
  auto comparable = [](const std::string& name) {
    std::string text = base::to_upper(name);
    // One direction is enough because both sides pass through here: "data/Demo.bif" and
    // "data\Demo.bif" both become "DATA\DEMO.BIF".
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  };
  std::vector<std::string> asked_names;
  for (const std::string& asked : archive_names) asked_names.push_back(comparable(asked));
  // Runs parallel to key.biffs. Archives sharing a name are all marked, and a requested name that
  // matches none is ignored without a message.
  std::vector<bool> wanted(key.biffs.size(), false);
  for (std::size_t i = 0; i < key.biffs.size(); ++i) {
    const std::string name = comparable(key.biffs[i].file_name);
    for (const std::string& asked : asked_names)
      if (name == asked) wanted[i] = true;
  }
  for (const KeyResourceEntry& entry : key.resources) {
    const KeyBiffEntry* biff = biff_entry_of(key, entry);
    // The null test must come first: it proves biff_index lies inside the table, and so inside
    // wanted.
    if (!biff || !wanted[static_cast<std::size_t>(entry.biff_index)]) continue;
    // Tilesets are numbered by their own locator field, so printing file_index for a TIS would
    // show the wrong number.
    const int index = entry.type == kTisType ? entry.tileset_index : entry.file_index;
    std::fprintf(out, "[%s] contains %8s.%3s at index %d\n", base::printable(biff->file_name).c_str(),
                 base::printable(entry.name).c_str(), extension_of_type(entry.type).c_str(), index);
  }
}

}  // namespace korvo::resources
