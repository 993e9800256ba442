// Writers for the fixture files of the tests: KEY, BIFF, BIFC, TLK and small
// item, spell, effect, creature and area images, plus fixture games on disk.

#include "test_support.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace korvo::test_support {

namespace fs = std::filesystem;

// Appends the low byte first, whatever the byte order of the host: 0x1234 becomes 34 12. The
// writers below build their images by appending, so the order of these calls is the field order in
// the file.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Little-endian like put_u16. Signed fields are cast to unsigned by the callers, so -1 is stored
// as FF FF FF FF.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Tests the offset first so that the subtraction cannot wrap below zero. With a 10-byte image,
// offset 8 and length 4, the room is 2 and the call throws; adding offset and length instead could
// overflow and let a huge offset through.
static void check_room(const std::string& image, std::size_t offset, std::size_t length) {
  if (offset > image.size() || length > image.size() - offset)
    throw std::out_of_range("test_support: patch outside the image");
}

// Overwrites two bytes in place and never grows the image; the range check comes before the first
// store, so a patch that throws has changed nothing.
void patch_u16(std::string& image, std::size_t offset, std::uint16_t value) {
  check_room(image, offset, 2);
  image[offset] = static_cast<char>(value & 0xFF);
  image[offset + 1] = static_cast<char>(value >> 8);
}

void patch_u32(std::string& image, std::size_t offset, std::uint32_t value) {
  check_room(image, offset, 4);
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(std::string_view image, std::size_t offset) {
  if (offset > image.size() || 4 > image.size() - offset)
    throw std::out_of_range("test_support: read outside the image");
  std::uint32_t value = 0;
  // Goes from the highest byte down, making room for the next one at each step. The cast to
  // unsigned char matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and set the upper bits of the result.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[offset + i]);
  return value;
}

// Maps an extension to its numeric resource type, ignoring ASCII case, so "itm" and "ITM" both
// give 1005. write_game depends on this for each archived resource.
std::uint16_t type_code(std::string_view extension) {
  static const struct {
    const char* ext;
    std::uint16_t code;
  } table[] = {
      {"BMP", 1},    {"MVE", 2},    {"WAV", 4},    {"WFX", 5},    {"PLT", 6},    {"BAM", 1000},
      {"WED", 1001}, {"CHU", 1002}, {"TIS", 1003}, {"MOS", 1004}, {"ITM", 1005}, {"SPL", 1006},
      {"BCS", 1007}, {"IDS", 1008}, {"CRE", 1009}, {"ARE", 1010}, {"DLG", 1011}, {"2DA", 1012},
      {"GAM", 1013}, {"STO", 1014}, {"WMP", 1015}, {"EFF", 1016}, {"BS", 1017},  {"CHR", 1018},
      {"VVC", 1019}, {"VEF", 1020}, {"PRO", 1021}, {"BIO", 1022}, {"BAH", 1100}, {"INI", 2050},
      {"SRC", 2051},
  };
  std::string upper(extension);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& row : table)
    if (upper == row.ext) return row.code;
  // An unknown extension ends the whole process instead of throwing, so no caller has to handle a
  // missing code; a new resource type needs a row in the table first.
  std::fprintf(stderr, "test_support: no type code for extension [%s]\n", upper.c_str());
  std::abort();
}

// Writes a field of exactly `width` bytes: longer names are cut, shorter ones filled with NULs. A
// name that fills the field has no terminator, so with width 8 "DEMOGUY" gets one NUL and an
// eight-letter name gets none.
static void put_name(std::string& out, std::string_view name, std::size_t width) {
  std::string field(name.substr(0, width));
  field.resize(width, '\0');
  out += field;
}

// Callers often pass a target offset minus the current size to reach a fixed position. That
// difference is unsigned, so the bytes already written must not go past the target, or the count
// wraps to a huge number.
static void put_zeros(std::string& out, std::size_t count) { out.append(count, '\0'); }

// ---------------------------------------------------------------------------
// KEY

std::uint32_t make_locator(int biff_index, int file_index, int tileset_index) {
  // Packs three indices into one number: archive from bit 20 up, tileset in bits 14 to 19, file in
  // bits 0 to 13. Archive 1 with tileset 2 and file 0 gives 0x100000 + 0x8000 = 0x108000. The
  // tileset and file indices are masked, so larger values lose their high bits rather than spill
  // into a neighbour.
  return (static_cast<std::uint32_t>(biff_index) << 20) |
         ((static_cast<std::uint32_t>(tileset_index) & 0x3F) << 14) |
         (static_cast<std::uint32_t>(file_index) & 0x3FFF);
}

std::string make_key(const std::vector<KeyBiffSpec>& biffs,
                     const std::vector<KeyResourceSpec>& resources) {
  // The image is a 24-byte header, 12 bytes per archive, the archive names, then 14 bytes per
  // resource. The names are gathered before anything is written because the header and the archive
  // entries need offsets that depend on their lengths.
  const std::uint32_t biff_table = 24;
  std::uint32_t names_at = biff_table + 12 * static_cast<std::uint32_t>(biffs.size());
  std::string names;
  std::vector<std::uint32_t> name_offsets;
  for (const auto& biff : biffs) {
    // Offsets count from the start of the file. With two archives the names begin at 24 + 24 = 48;
    // a first name of 13 characters takes 14 bytes with its NUL, which puts the second at 62.
    name_offsets.push_back(names_at + static_cast<std::uint32_t>(names.size()));
    names += biff.file_name;
    names.push_back('\0');
  }
  std::uint32_t resource_table = names_at + static_cast<std::uint32_t>(names.size());

  std::string out = "KEY V1  ";
  put_u32(out, static_cast<std::uint32_t>(biffs.size()));
  put_u32(out, static_cast<std::uint32_t>(resources.size()));
  put_u32(out, biff_table);
  put_u32(out, resource_table);
  for (std::size_t i = 0; i < biffs.size(); ++i) {
    put_u32(out, static_cast<std::uint32_t>(biffs[i].length));
    put_u32(out, name_offsets[i]);
    // The stored length includes the terminating NUL appended to the name above.
    put_u16(out, static_cast<std::uint16_t>(biffs[i].file_name.size() + 1));
    put_u16(out, biffs[i].locations);
  }
  out += names;
  for (const auto& resource : resources) {
    put_name(out, resource.name, 8);
    put_u16(out, resource.type);
    put_u32(out, resource.locator);
  }
  return out;
}

// ---------------------------------------------------------------------------
// BIFF and BIFC

std::string make_biff(const std::vector<BiffFileSpec>& files,
                      const std::vector<BiffTilesetSpec>& tilesets) {
  const std::uint32_t table = 20;
  // Data begins after both tables, at 16 bytes per file and 20 per tileset: two files and one
  // tileset give 20 + 32 + 20 = 72. Changing the fields written per entry means changing these
  // sizes too.
  std::uint32_t data_at = table + 16 * static_cast<std::uint32_t>(files.size()) +
                          20 * static_cast<std::uint32_t>(tilesets.size());
  std::string out = "BIFFV1  ";
  put_u32(out, static_cast<std::uint32_t>(files.size()));
  put_u32(out, static_cast<std::uint32_t>(tilesets.size()));
  put_u32(out, table);
  std::string data;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A locator of 0 counts as not given and is replaced by the position in the list. The first
    // file of archive 0 has a genuine locator of 0, and its position gives the same value.
    put_u32(out, files[i].locator ? files[i].locator : static_cast<std::uint32_t>(i));
    put_u32(out, data_at + static_cast<std::uint32_t>(data.size()));
    put_u32(out, static_cast<std::uint32_t>(files[i].data.size()));
    put_u16(out, files[i].type);
    put_u16(out, 0);
    data += files[i].data;
  }
  for (std::size_t i = 0; i < tilesets.size(); ++i) {
    // Default tileset numbers start at 1, so the first gets 0x4000. With 0 in those bits it would
    // look like the locator of a plain file.
    put_u32(out, tilesets[i].locator ? tilesets[i].locator
                                     : static_cast<std::uint32_t>((i + 1) << 14));
    put_u32(out, data_at + static_cast<std::uint32_t>(data.size()));
    put_u32(out, tilesets[i].tile_count);
    put_u32(out, tilesets[i].tile_size);
    put_u16(out, tilesets[i].type);
    put_u16(out, 0);
    data += tilesets[i].data;
  }
  return out + data;
}

// Produces the unpacked length, the packed length and then the zlib stream. `declared` replaces
// only the first number, which lets a test state an unpacked length that differs from the real
// one.
std::string make_bifc_chunk(std::string_view data, std::optional<std::uint32_t> declared) {
  // compressBound gives the worst-case packed size, so the buffer is large enough even for data
  // that does not shrink. compress2 then overwrites `length` with the size it used, and the buffer
  // is cut to that.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string packed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("test_support: compress2 failed");
  packed.resize(length);
  std::string out;
  put_u32(out, declared ? *declared : static_cast<std::uint32_t>(data.size()));
  put_u32(out, static_cast<std::uint32_t>(packed.size()));
  return out + packed;
}

// Packs the entire archive as one stream behind a header that carries a name, unlike make_bifc,
// which splits it into separately packed chunks.
std::string make_bif_v1(std::string_view biff_image, std::string_view name,
                        std::optional<std::uint32_t> declared) {
  std::string chunk = make_bifc_chunk(biff_image, declared);  // the two lengths, then the stream
  std::string out = "BIF V1.0";
  put_u32(out, static_cast<std::uint32_t>(name.size() + 1));
  out += name;
  out += '\0';
  return out + chunk;
}

std::string make_bifc(std::string_view biff_image, std::size_t chunk_size) {
  // Zero selects the default size; it also has to be replaced because the loop below advances by
  // chunk_size and would never end.
  if (chunk_size == 0) chunk_size = 8192;
  std::string out = "BIFCV1.0";
  put_u32(out, static_cast<std::uint32_t>(biff_image.size()));
  // Each chunk is compressed on its own and carries its own two lengths. substr shortens the last
  // one: 1300 bytes in chunks of 512 give 512, 512 and 276. An empty image yields the header
  // alone.
  for (std::size_t at = 0; at < biff_image.size(); at += chunk_size)
    out += make_bifc_chunk(biff_image.substr(at, chunk_size));
  return out;
}

// ---------------------------------------------------------------------------
// TLK

std::string make_tlk(const std::vector<TlkString>& strings) {
  // Writes an 18-byte header, a 26-byte entry per string, then the texts back to back without
  // terminators. A string's position in the vector is its strref, so inserting one in the middle
  // renumbers those after it.
  std::string out = "TLK V1  ";
  put_u16(out, 0);
  put_u32(out, static_cast<std::uint32_t>(strings.size()));
  put_u32(out, 18 + 26 * static_cast<std::uint32_t>(strings.size()));
  std::string texts;
  for (const auto& s : strings) {
    put_u16(out, s.flags);
    put_name(out, s.sound, 8);
    put_u32(out, static_cast<std::uint32_t>(s.volume));
    put_u32(out, static_cast<std::uint32_t>(s.pitch));
    // Relative to the start of the text block, not of the file: the first text has offset 0, and
    // the header holds where the block begins.
    put_u32(out, static_cast<std::uint32_t>(texts.size()));
    put_u32(out, static_cast<std::uint32_t>(s.text.size()));
    texts += s.text;
  }
  return out + texts;
}

// Shorthand for tables where only the texts matter: the order, and so the strrefs, is kept, and
// each entry gets an empty sound name.
std::string make_tlk(const std::vector<std::string>& texts) {
  std::vector<TlkString> strings;
  strings.reserve(texts.size());
  for (const auto& text : texts) strings.push_back(TlkString{text, "", 7, 0, 0});
  return make_tlk(strings);
}

// ---------------------------------------------------------------------------
// Items, spells, effects, creatures, areas

static void put_effect(std::string& out, const EffectSpec& e) {
  // `out` already holds the header and earlier records, so the padding at the end is measured from
  // here. The fields take 28 bytes and 20 zeros complete the 48-byte record.
  std::size_t start = out.size();
  put_u16(out, e.opcode);
  out.push_back(static_cast<char>(e.target));
  out.push_back('\0');  // power
  put_u32(out, static_cast<std::uint32_t>(e.parameter1));
  put_u32(out, static_cast<std::uint32_t>(e.parameter2));
  out.push_back('\0');  // timing mode
  out.push_back(static_cast<char>(e.resistance));
  put_u32(out, 0);  // duration
  put_u16(out, 100);  // probabilities 100 and 0
  put_name(out, e.resource, 8);
  put_zeros(out, 48 - (out.size() - start));
}

static std::string make_item_or_spell(const ItemSpec& layout, bool item) {
  // The version decides the header size, and the header size decides where the abilities start; a
  // version other than the two tested gets 0x72.
  const std::uint32_t header = layout.version == "V1.1" ? 0x9A : layout.version == "V2.0" ? 0x82 : 0x72;
  const std::uint32_t ability_size = item ? 56 : 40;
  const std::uint32_t abilities_at = header;
  // Effects follow the last ability directly. A spell with a 0x72-byte header and two abilities
  // has them at 114 + 2 * 40 = 194.
  const std::uint32_t effects_at =
      abilities_at + ability_size * static_cast<std::uint32_t>(layout.abilities.size());

  std::string out = (item ? "ITM " : "SPL ") + layout.version;
  put_u32(out, static_cast<std::uint32_t>(layout.name));
  put_u32(out, static_cast<std::uint32_t>(layout.name2));
  // The padding calls move to absolute offsets, so the description strrefs land at 0x50 and the
  // table fields at 0x64 whatever was written before them.
  put_zeros(out, 0x50 - out.size());
  put_u32(out, static_cast<std::uint32_t>(layout.unidentified_desc));
  // Spells have no second description here: the field holds -1, stored as FFFFFFFF, and
  // layout.desc is ignored.
  put_u32(out, static_cast<std::uint32_t>(item ? layout.desc : -1));
  put_zeros(out, 0x64 - out.size());
  put_u32(out, abilities_at);
  put_u16(out, static_cast<std::uint16_t>(layout.abilities.size()));
  put_u32(out, effects_at);
  put_u16(out, 0);  // first global effect index
  put_u16(out, static_cast<std::uint16_t>(layout.global_effects.size()));

  // The fields above end at 0x72, so this adds nothing to the shortest header, 16 bytes for V2.0
  // and 40 for V1.1.
  put_zeros(out, header - out.size());

  // Global effects and ability effects share one table with the global ones first, so ability
  // indices start after them. One global effect and two abilities of one effect each give the
  // abilities indices 1 and 2.
  std::uint16_t next_effect = static_cast<std::uint16_t>(layout.global_effects.size());
  for (const auto& effects : layout.abilities) {
    std::size_t start = out.size();
    out.push_back(1);  // attack type: melee
    // Puts the effect count at 0x1E of the ability record and the index of its first effect right
    // behind it.
    put_zeros(out, 0x1E - (out.size() - start));
    put_u16(out, static_cast<std::uint16_t>(effects.size()));
    put_u16(out, next_effect);
    next_effect = static_cast<std::uint16_t>(next_effect + effects.size());
    put_zeros(out, ability_size - (out.size() - start));
  }
  // This order must match the indices handed out above: global effects, then those of each ability
  // in turn. Another order would attach effects to the wrong ability.
  for (const auto& effect : layout.global_effects) put_effect(out, effect);
  for (const auto& effects : layout.abilities)
    for (const auto& effect : effects) put_effect(out, effect);
  return out;
}

std::string make_itm(const ItemSpec& layout) { return make_item_or_spell(layout, true); }
std::string make_spl(const ItemSpec& layout) { return make_item_or_spell(layout, false); }

// A standalone effect uses 32-bit fields where put_effect uses narrower ones, so the two layouts
// cannot share a writer.
std::string make_eff(const EffectSpec& e) {
  std::string out = "EFF V2.0";
  // The signature stands twice, at offsets 0 and 8; dropping the second would move the following
  // fields 8 bytes forward.
  out += "EFF V2.0";
  put_u32(out, e.opcode);
  put_u32(out, e.target);
  put_u32(out, 0);  // power
  put_u32(out, static_cast<std::uint32_t>(e.parameter1));
  put_u32(out, static_cast<std::uint32_t>(e.parameter2));
  put_u32(out, 0);  // timing mode
  put_u32(out, 0);  // duration
  put_u16(out, 100);
  put_u16(out, 0);
  put_name(out, e.resource, 8);
  put_zeros(out, 272 - out.size());
  return out;
}

// Builds a creature without spells, items or effects: a 0x2D4-byte header followed by the slot
// table, 804 bytes in total.
std::string make_cre(std::int32_t name, std::int32_t name2) {
  const std::uint32_t header = 0x2D4;
  std::string out = "CRE V1.0";
  put_u32(out, static_cast<std::uint32_t>(name));
  put_u32(out, static_cast<std::uint32_t>(name2));
  put_zeros(out, 0x2A0 - out.size());
  const std::uint32_t slots_at = header;
  // The slot table takes 80 bytes: 38 slots and two more numbers of two bytes each. The empty
  // tables point here, at the end of the file, with a count of 0, so their offsets stay within the
  // image.
  const std::uint32_t end = slots_at + 80;
  // Known spells, memorisation info, memorised spells: empty tables.
  for (int table = 0; table < 3; ++table) {
    put_u32(out, end);
    put_u32(out, 0);
  }
  put_u32(out, slots_at);
  put_u32(out, end);  // items
  put_u32(out, 0);
  put_u32(out, end);  // effects
  put_u32(out, 0);
  put_zeros(out, header - out.size());
  // 0xFFFF marks a slot as empty; 0 would refer to the first item.
  for (int slot = 0; slot < 38; ++slot) put_u16(out, 0xFFFF);
  put_u16(out, 0);  // selected weapon
  put_u16(out, 0);  // its ability
  return out;
}

std::string make_are(const std::vector<std::int32_t>& region_strrefs, bool v91) {
  // In V9.1 the header is 0x10 bytes longer and the region fields lie 0x10 further on, so both
  // numbers change together.
  const std::uint32_t header = v91 ? 0x12C : 0x11C;
  const std::size_t count_at = v91 ? 0x6A : 0x5A;
  std::string out = v91 ? "AREAV9.1" : "AREAV1.0";
  // Fills the header with zeros before patching, because patch_u16 and patch_u32 only write inside
  // an existing image.
  put_zeros(out, header - out.size());
  patch_u16(out, count_at, static_cast<std::uint16_t>(region_strrefs.size()));
  patch_u32(out, count_at + 2, header);
  for (std::int32_t strref : region_strrefs) {
    // Each region is a 196-byte record with the strref at 0x64; the rest, apart from the name, is
    // zero.
    std::size_t start = out.size();
    put_name(out, "Region", 32);
    put_zeros(out, 0x64 - 32);
    put_u32(out, static_cast<std::uint32_t>(strref));
    put_zeros(out, 196 - (out.size() - start));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files and directories

std::string make_unique_directory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  fs::path dir = base && *base ? fs::path(base) : fs::temp_directory_path();
  // A random name, created exclusively (create_directory is false when the
  // name is taken), as mkdtemp does.
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(
                                    std::chrono::steady_clock::now().time_since_epoch().count())};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = prefix + "-";
    for (int i = 0; i < 8; ++i) name += letters[random() % 36];
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a taken name leads to another try.
    // Other failures, such as a missing parent directory, also use up the 1000 attempts before the
    // exception below.
    if (fs::create_directory(dir / name, ec)) return (dir / name).string();
  }
  throw std::runtime_error("test_support: no temporary directory could be made");
}

TempDir::TempDir() { path = make_unique_directory("korvo-test"); }

// Removes the directory with its contents. Errors are dropped because an exception leaving a
// destructor would end the program.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Only joins the path; nothing is created. write_bytes_file makes missing folders when a file is
// written there.
std::string TempDir::file(std::string_view relative) const {
  return path + "/" + std::string(relative);
}

// The caller owns the stream and must close it, which also deletes the file. Both branches report
// failure with a null pointer, not an exception.
std::FILE* temporary_stream() {
#ifdef _WIN32
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(
                                    std::chrono::steady_clock::now().time_since_epoch().count())};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  fs::path dir = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = "korvo-stream-";
    for (int i = 0; i < 10; ++i) name += letters[random() % 36];
    // "x": the name must be new; "D": the file goes when it is closed.
    if (std::FILE* file = std::fopen((dir / name).string().c_str(), "w+bxD")) return file;
  }
  return nullptr;
#else
  return std::tmpfile();
#endif
}

// The name goes into the shell command unquoted, so it must not contain spaces. For a new file
// both forms create it empty; for an existing one the Windows form empties it, while touch keeps
// its contents.
std::string touch_command(const std::string& name) {
#ifdef _WIN32
  return "type nul > " + name;
#else
  return "touch " + name;
#endif
}

void set_environment(const std::string& name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value : "");
#else
  // A null value removes the variable; the last argument of setenv makes it replace an existing
  // value. An empty string here sets an empty variable, unlike on Windows.
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
#endif
}

void write_bytes_file(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  // Creates missing parent folders, so callers can write to nested paths without preparing them. A
  // bare file name has no parent and skips this, since create_directories would be given an empty
  // path.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open as well: the stream stays in its failed state through the write.
  if (!out) throw std::runtime_error("test_support: cannot write " + path);
}

std::string read_bytes_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as an empty string, the same as an empty file; a caller that needs the
  // difference has to test for it.
  if (!in) return "";
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// ---------------------------------------------------------------------------
// Fixture games

void write_game(const std::string& dir, const FixtureGame& game) {
  fs::create_directories(dir);
  std::vector<KeyBiffSpec> key_biffs;
  std::vector<KeyResourceSpec> key_resources;
  // The position of an archive in game.biffs is the index packed into its resources' locators, so
  // key_biffs must be filled in the same order, one entry per round.
  for (std::size_t b = 0; b < game.biffs.size(); ++b) {
    const FixtureBiff& biff = game.biffs[b];
    std::vector<BiffFileSpec> files;
    std::vector<BiffTilesetSpec> tilesets;
    for (const auto& res : biff.resources) {
      std::uint16_t type = type_code(res.extension);
      // Tilesets (TIS) belong in the archive's second table, with a tile count and size; other
      // types are plain files.
      if (type == 1003) {
        std::uint32_t tile = res.tile_size ? res.tile_size : 5120;
        // The count stored is size divided by tile size, so a remainder would be lost: 10240 bytes
        // at 5120 make 2 tiles, while 6000 are refused.
        if (res.data.size() % tile != 0)
          throw std::invalid_argument("test_support: TIS data not a whole number of tiles");
        auto index = static_cast<int>(tilesets.size());
        // Numbered from 1, as in make_biff's default. The same locator goes into the archive and
        // the key, which ties the two entries together.
        std::uint32_t locator = make_locator(static_cast<int>(b), 0, index + 1);
        tilesets.push_back({res.data, static_cast<std::uint32_t>(res.data.size() / tile), tile,
                            type, locator});
        key_resources.push_back({res.name, type, locator});
      } else {
        auto index = static_cast<int>(files.size());
        std::uint32_t locator = make_locator(static_cast<int>(b), index);
        files.push_back({res.data, type, locator});
        key_resources.push_back({res.name, type, locator});
      }
    }
    std::string image = make_biff(files, tilesets);
    // `compressed` wins when single_stream is set too.
    if (biff.compressed) image = make_bifc(image, biff.chunk_size);
    else if (biff.single_stream) image = make_bif_v1(image);
    std::string disk = biff.disk_name;
    // Without a disk name the file goes where the key name points, with separators made portable:
    // "data\Demo.bif" is written to data/Demo.bif. The key itself keeps the original spelling.
    if (disk.empty()) {
      disk = biff.key_name;
      for (char& c : disk)
        if (c == '\\' || c == ':') c = '/';
    }
    write_bytes_file(dir + "/" + disk, image);
    // Records the size of the file as written to disk, so for a compressed archive the packed
    // size.
    key_biffs.push_back({biff.key_name, static_cast<std::int32_t>(image.size()), 1});
  }
  write_bytes_file(dir + "/chitin.key", make_key(key_biffs, key_resources));
  write_bytes_file(dir + "/" + game.tlk_folder + "/dialog.tlk", make_tlk(game.strings));
  if (game.female_strings)
    write_bytes_file(dir + "/" + game.tlk_folder + "/dialogf.tlk", make_tlk(*game.female_strings));
  // Written after the key, archives and string tables, so an entry with the same path replaces the
  // generated file, for instance to plant a damaged one.
  for (const auto& [path, bytes] : game.files) write_bytes_file(dir + "/" + path, bytes);
  // Made even when there are no override files, so the folder exists for code that lists it or
  // writes to it.
  fs::create_directories(dir + "/override");
  for (const auto& res : game.override_files)
    write_bytes_file(dir + "/override/" + res.name + "." + res.extension, res.data);
}

}  // namespace korvo::test_support
