#pragma once
// The CHITIN.KEY index: which archive holds each game resource, the table of
// resource types with their codes, lookups by name and type, and the three
// KEY listings.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::resources {

struct KeyBiffEntry {
  std::int32_t length = 0;    // archive size as recorded (listings only)
  std::string file_name;      // as stored, e.g. "data\AREA000A.bif"
  std::uint16_t locations = 0;  // location flags (listings only)
};

struct KeyResourceEntry {
  std::string name;          // as stored, at most 8 bytes, no zero bytes
  std::uint16_t type = 0;    // numeric resource type
  int file_index = 0;        // bits 0-13 of the locator
  int tileset_index = 0;     // bits 14-19; counted from 1, 0 for plain files
  int biff_index = 0;        // bits 20-31: index into KeyIndex::biffs
};

// Hash table from (stored name, type) to the position of the first such
// entry in file order, built on the first lookup (runs that only list or
// show strings never need it). A name holds at most 8 bytes and no zero
// byte, so it packs into one 64-bit word; a slot keeps 32 bits of the key's
// hash beside the entry position, and slots are found by linear probing.
struct KeyLookup {
  struct Slot {
    std::uint32_t index = 0;        // entry position + 1; 0 marks an empty slot
    std::uint32_t fingerprint = 0;  // high bits of the key's hash
  };
  std::vector<Slot> slots;  // a power of two in size, at most half full
  bool built = false;
  std::size_t entries = 0;  // the number of resources it was built over
};

struct KeyIndex {
  std::vector<KeyBiffEntry> biffs;          // file order; position = BIFF index
  std::vector<KeyResourceEntry> resources;  // file order
  // Filled by the first lookup. After changing `resources` by hand, build
  // the index anew with make_key_index.
  mutable KeyLookup lookup;
};

// Builds an index over the given arrays (the empty index stands for no game).
KeyIndex make_key_index(std::vector<KeyBiffEntry> biffs, std::vector<KeyResourceEntry> resources);

// Builds the lookup index now (before batch work, whose workers only read it).
void prepare_key_lookup(const KeyIndex& key);

// Position in `resources` of the first entry whose stored name equals
// `stored_name` byte for byte and whose type is `type`.
std::optional<std::size_t> find_entry_index(const KeyIndex& key, std::string_view stored_name,
                                            std::uint16_t type);

// Parses a KEY V1 image. Fails with "not a valid KEY file (wrong sig)" for a
// wrong signature, and with a message naming the file when a table or a name
// lies outside the image.
KeyIndex load_key(std::string_view file_name, std::string_view image);

// The type code of an extension (case ignored). An unknown extension prints
// "ERROR: unknown resource extension [EXT]" and fails with "not found".
std::uint16_t type_of_extension(std::string_view extension);
// The same lookup without a message.
std::optional<std::uint16_t> find_type_of_extension(std::string_view extension);
// The extension of a type code; codes outside the table give "0x%X".
std::string extension_of_type(std::uint16_t type);

// The first entry in file order with this name (upper-cased, then compared
// byte for byte with the stored name) and extension. An unknown extension is
// reported as by type_of_extension and gives nullopt.
std::optional<KeyResourceEntry> find_resource_entry(const KeyIndex& key, std::string_view name,
                                                    std::string_view extension);

struct ResourceLocation {
  std::string archive;    // the KEY's file name with ':' and '\' turned into '/'
  int file_index = 0;
  int tileset_index = 0;  // counted from 1; 0 for plain files
};
// Where a resource is stored, or nullopt when the KEY does not list it. Fails
// (with a message naming the resource) when the entry's BIFF index lies
// outside the KEY's archive table.
std::optional<ResourceLocation> locate_resource(const KeyIndex& key, std::string_view name,
                                                std::string_view extension);

// The archive entry of a resource entry, or nullptr when its BIFF index is
// outside the table (a corrupt KEY).
const KeyBiffEntry* biff_entry_of(const KeyIndex& key, const KeyResourceEntry& entry);

// "NAME.EXT" for every resource entry, in file order.
std::vector<std::string> all_resource_names(const KeyIndex& key);

// False for a resource base name that must not become part of an output
// path: one holding "/", "\", ":" or "..", or an empty one. KEY files are
// untrusted, so extraction refuses such names instead of writing outside
// its output directory.
bool is_safe_resource_name(std::string_view name);

// --list-biffs: one line per archive.
void list_biffs(const KeyIndex& key, std::FILE* out);
// --list-files: "NAME.EXT" per resource.
void list_resources(const KeyIndex& key, std::FILE* out);
inline void list_files(const KeyIndex& key, std::FILE* out) { list_resources(key, out); }
// --biff: the resources of the archives named in `archive_names`, compared
// ignoring case and with "/" and "\\" taken as the same separator.
void list_biff_contents(const KeyIndex& key, std::FILE* out,
                        const std::vector<std::string>& archive_names);

}  // namespace korvo::resources
