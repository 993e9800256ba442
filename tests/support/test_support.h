#pragma once
// Writers for the game files the tests build their fixtures from (KEY, BIFF,
// BIFC, TLK, ITM, SPL, EFF, CRE, ARE), a temporary-directory helper, and
// write_game, which lays out a whole fixture game. Written independently of
// the product's readers so that tests check one against the other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::test_support {

// ---------------------------------------------------------------------------
// Little-endian helpers for building and corrupting images

void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
// Overwrites the field at `offset` (the image must already be long enough).
void patch_u16(std::string& image, std::size_t offset, std::uint16_t value);
void patch_u32(std::string& image, std::size_t offset, std::uint32_t value);
std::uint32_t get_u32(std::string_view image, std::size_t offset);

// The resource type code of an extension (BMP 1 ... SRC 2051); aborts the
// test program for an extension outside the game's table.
std::uint16_t type_code(std::string_view extension);

// ---------------------------------------------------------------------------
// KEY V1

struct KeyBiffSpec {
  std::string file_name;  // as stored, e.g. "data\\AREA000A.bif"
  std::int32_t length = 0;
  std::uint16_t locations = 1;
};

struct KeyResourceSpec {
  std::string name;  // written as given, padded with zeros to 8 bytes
  std::uint16_t type = 0;
  std::uint32_t locator = 0;  // see make_locator
};

// Bits 0-13 file index, 14-19 tileset index, 20-31 BIFF index.
std::uint32_t make_locator(int biff_index, int file_index, int tileset_index = 0);

// Header, BIFF table, archive names, resource table (in that order).
std::string make_key(const std::vector<KeyBiffSpec>& biffs,
                     const std::vector<KeyResourceSpec>& resources);

// ---------------------------------------------------------------------------
// BIFF V1 and BIFC V1.0

struct BiffFileSpec {
  std::string data;
  std::uint16_t type = 0;
  std::uint32_t locator = 0;
};

struct BiffTilesetSpec {
  std::string data;  // tile_count * tile_size bytes of tile data
  std::uint32_t tile_count = 0;
  std::uint32_t tile_size = 0;
  std::uint16_t type = 1003;
  std::uint32_t locator = 0;
};

// Header (20 bytes), file table at 20, tileset table after it, then the data
// of every file and tileset in table order.
std::string make_biff(const std::vector<BiffFileSpec>& files,
                      const std::vector<BiffTilesetSpec>& tilesets = {});

// One BIFC chunk: inflated size, compressed size, zlib stream. `declared`
// overrides the inflated size written in its header.
std::string make_bifc_chunk(std::string_view data, std::optional<std::uint32_t> declared = {});
// "BIFCV1.0", the inflated size, then the image cut into chunks of
// `chunk_size` bytes (the last one shorter).
std::string make_bifc(std::string_view biff_image, std::size_t chunk_size = 8192);
// "BIF V1.0": a file name, the two lengths and one zlib stream of the whole
// BIFF image. `declared`, when given, replaces the inflated length.
std::string make_bif_v1(std::string_view biff_image, std::string_view name = "DATA.BIF",
                        std::optional<std::uint32_t> declared = {});

// ---------------------------------------------------------------------------
// TLK V1

struct TlkString {
  std::string text;
  std::string sound;  // at most 8 characters are written
  std::uint16_t flags = 7;
  std::int32_t volume = 0;
  std::int32_t pitch = 0;
};

// Header, entry table, then the texts packed in order.
std::string make_tlk(const std::vector<TlkString>& strings);
std::string make_tlk(const std::vector<std::string>& texts);  // flags 7, no sounds

// ---------------------------------------------------------------------------
// Items, spells, effects, creatures, areas (minimal valid images)

struct EffectSpec {
  std::uint16_t opcode = 0;
  std::uint8_t target = 1;
  std::int32_t parameter1 = 0;
  std::int32_t parameter2 = 0;
  std::uint8_t resistance = 0;  // dispel/resistance byte (offset 13)
  std::string resource;         // offset 20, 8 bytes
};

struct ItemSpec {
  std::int32_t name = -1;               // offset 8
  std::int32_t name2 = -1;              // offset 12
  std::int32_t unidentified_desc = -1;  // offset 0x50
  std::int32_t desc = -1;               // offset 0x54 (items only)
  std::vector<EffectSpec> global_effects;
  std::vector<std::vector<EffectSpec>> abilities;  // effects of each ability
  // The version after "ITM " / "SPL ": "V1  ", "V1.1" (a 0x9A-byte header)
  // or "V2.0" (0x82 bytes).
  std::string version = "V1  ";
};

// "ITM V1  " / "SPL V1  ": header (0x72 bytes), ability headers (56 bytes for
// items, 40 for spells), then the effect table (offset at 0x6A): the global
// effects first, then each ability's effects.
std::string make_itm(const ItemSpec& layout);
std::string make_spl(const ItemSpec& layout);

// "EFF V2.0", 272 bytes: opcode at 16, target 20, parameter 1 at 28,
// parameter 2 at 32, resource at 48.
std::string make_eff(const EffectSpec& effect);

// "CRE V1.0" with the names at 8 and 12; no spells, items or effects.
std::string make_cre(std::int32_t name, std::int32_t name2);

// "AREAV1.0" (or "AREAV9.1" when `v91`) with one 196-byte region per strref,
// the strref at offset 0x64 of each region.
std::string make_are(const std::vector<std::int32_t>& region_strrefs, bool v91 = false);

// ---------------------------------------------------------------------------
// Files and directories

// Makes a new directory named `prefix`, "-" and a random part in TMPDIR (or
// the system's temporary directory) and gives its path.
std::string make_unique_directory(const std::string& prefix);

// A fresh directory under $TMPDIR (else the system's temporary directory),
// removed with its contents when the helper goes out of scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // path + "/" + relative
  std::string file(std::string_view relative) const;
};

// A temporary stream for reading and writing, removed when closed: tmpfile,
// except on Windows, where the C library's tmpfile puts every file in the
// root of the drive under names that test programs running side by side
// share; there the file goes to the temporary directory under a unique name.
std::FILE* temporary_stream();

// A command line for the system's command processor that makes the empty
// file `name` ("touch NAME"; on Windows "type nul > NAME").
std::string touch_command(const std::string& name);

// Sets the environment variable `name` to `value`, or removes it when
// `value` is null (setenv and unsetenv; _putenv_s on Windows).
void set_environment(const std::string& name, const char* value);

// Writes a file, creating missing parent directories.
void write_bytes_file(const std::string& path, std::string_view bytes);
std::string read_bytes_file(const std::string& path);  // "" when missing

// ---------------------------------------------------------------------------
// Fixture games

struct FixtureResource {
  std::string name;       // base name, as stored in the KEY
  std::string extension;  // e.g. "ARE"; TIS resources become tilesets
  std::string data;
  std::uint32_t tile_size = 5120;  // TIS only: data.size() must be a multiple
};

struct FixtureBiff {
  std::string key_name = "data\\DEFAULT.bif";  // as stored in the KEY
  // The file's path on disk relative to the game directory; empty means the
  // key name with "\" turned into "/". Give a differently cased name to test
  // case-insensitive opening.
  std::string disk_name;
  bool compressed = false;  // write a BIFC of `chunk_size` chunks
  bool single_stream = false;  // write a "BIF V1.0" (one zlib stream)
  std::size_t chunk_size = 8192;
  std::vector<FixtureResource> resources;
};

struct FixtureGame {
  std::vector<FixtureBiff> biffs;
  std::vector<TlkString> strings;  // dialog.tlk (written even when empty)
  std::optional<std::vector<TlkString>> female_strings;  // dialogf.tlk
  std::vector<FixtureResource> override_files;  // override/NAME.EXT
  // Where dialog.tlk and dialogf.tlk go, relative to the game directory
  // (an Enhanced Edition keeps them in "lang/en_US").
  std::string tlk_folder = ".";
  // Other files of the game directory, as (relative path, bytes).
  std::vector<std::pair<std::string, std::string>> files;
};

// Writes chitin.key, the archives, dialog.tlk, dialogf.tlk (when given) and
// the override files into `dir` (created when missing). KEY entries follow
// the archives' order, each archive's resources in order.
void write_game(const std::string& dir, const FixtureGame& game);

}  // namespace korvo::test_support
