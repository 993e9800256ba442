// TLK V1 string tables: the reader, the table that reads its entries from the
// file image on first use, the writer, the display forms and the lookup of an
// existing string through the text index.

#include "resources/tlk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>


#include "base/batch.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/pattern.h"
#include "base/platform.h"
#include "base/timings.h"
#include "base/text.h"

namespace korvo::resources {

namespace {

constexpr std::string_view kSignature = "TLK V1  ";
constexpr std::size_t kHeaderSize = 18;
constexpr std::size_t kEntrySize = 26;
// Marks in TlkIndex::hashes (text_hash never returns them).
constexpr std::uint64_t kNotRecorded = 0;
constexpr std::uint64_t kImageText = 1;

using base::u16_at;
using base::u32_at;

}  // namespace

// ---------------------------------------------------------------------------
// The file image

TlkImage::~TlkImage() {
  if (mapping != nullptr) base::unmap_file(mapping, mapping_size);
}

std::string_view TlkImage::text(std::size_t i) const {
  const char* e = data + kHeaderSize + kEntrySize * i;
  std::uint32_t offset = u32_at(e + 18);
  std::uint32_t length = u32_at(e + 22);
  if (length == 0) return {};  // whatever the offset says
  std::uint64_t start = std::uint64_t{data_start} + offset;
  if (!base::in_bounds(size, start, length)) return {};
  return {data + start, length};
}

std::string_view TlkImage::sound(std::size_t i) const {
  std::string_view field(data + kHeaderSize + kEntrySize * i + 2, 8);
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

TlkEntry TlkImage::entry(std::size_t i) const {
  const char* e = data + kHeaderSize + kEntrySize * i;
  return TlkEntry{u16_at(e), std::string(sound(i)), static_cast<std::int32_t>(u32_at(e + 10)),
                  static_cast<std::int32_t>(u32_at(e + 14)), std::string(text(i))};
}

// ---------------------------------------------------------------------------
// The table

TlkTable::TlkTable(std::size_t n) : entries(n) {
  for (auto& entry : entries) entry = std::make_unique<TlkEntry>();
}

TlkTable::TlkTable(std::initializer_list<TlkEntry> list) {
  entries.reserve(list.size());
  for (const TlkEntry& entry : list) push_back(entry);
}

TlkTable::TlkTable(const TlkTable& other) : image(other.image), entries(other.entries.size()) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (other.entries[i]) entries[i] = std::make_unique<TlkEntry>(*other.entries[i]);
}

TlkTable& TlkTable::operator=(const TlkTable& other) {
  if (this != &other) {
    TlkTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TlkEntry& TlkTable::read_entry(std::size_t i) const {
  std::unique_ptr<TlkEntry>& slot = entries[i];
  // Only strrefs of the loaded file can be unread, so `image` is there.
  if (!slot) slot = std::make_unique<TlkEntry>(image->entry(i));
  return *slot;
}

TlkEntry& TlkTable::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("TlkTable::at");
  return read_entry(i);
}

const TlkEntry& TlkTable::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("TlkTable::at");
  return read_entry(i);
}

void TlkTable::resize(std::size_t n) {
  std::size_t old = entries.size();
  entries.resize(n);
  for (std::size_t i = old; i < n; ++i) entries[i] = std::make_unique<TlkEntry>();
}

std::string_view TlkTable::text_at(std::size_t i) const {
  return entries[i] ? std::string_view(entries[i]->text) : image->text(i);
}

std::string_view TlkTable::sound_at(std::size_t i) const {
  return entries[i] ? std::string_view(entries[i]->sound) : image->sound(i);
}

bool operator==(const TlkTable& a, const TlkTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.text_at(i) != b.text_at(i) || a.sound_at(i) != b.sound_at(i)) return false;
    const TlkEntry& x = a[i];
    const TlkEntry& y = b[i];
    if (x.flags != y.flags || x.volume != y.volume || x.pitch != y.pitch) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text index

namespace {

// 64 x 64 -> 128-bit multiply, folded to 64 bits: the mixing step of the hash.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// A fast hash of 16-byte blocks: the first lookup hashes every text of the
// table, and the hash only ever lives inside this process.
std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull,
                          k2 = 0x8EBC6AF09C88C6E3ull;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = k0 ^ (n * k1);
  while (n >= 16) {
    h = fold_multiply(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  char tail[16] = {};
  if (n != 0) std::memcpy(tail, p, n);
  h = fold_multiply(load64(tail) ^ k2, load64(tail + 8) ^ h);
  h = fold_multiply(h ^ k0, text.size() ^ k1);
  return h <= kImageText ? h + 2 : h;
}

namespace {

// Sets up the hashes of a table that was recorded from its image alone.
void materialize(const TlkIndex& index) {
  if (index.pending_image == 0) return;
  index.hashes.assign(index.pending_image, kImageText);
  index.image_hashed = false;
  index.pending_image = 0;
}

}  // namespace

void index_string(TlkIndex& index, std::string_view text, std::int32_t strref) {
  materialize(index);
  if (strref < 0) return;
  auto at = static_cast<std::size_t>(strref);
  if (at >= index.hashes.size()) index.hashes.resize(at + 1, kNotRecorded);
  index.hashes[at] = text_hash(text);
  // Re-recording a strref already chained moves it: rebuild on next lookup.
  if (at < index.chained) {
    index.heads.clear();
    index.chained = 0;
  }
}

TlkIndex build_tlk_index(const TlkTable& table) {
  TlkIndex index;
  index.image = table.image;
  bool all_in_image = true;
  for (std::size_t i = 0; i < table.size() && all_in_image; ++i) all_in_image = table.in_image(i);
  if (all_in_image) {
    index.pending_image = table.size();
    return index;
  }
  index.hashes.resize(table.size());
  // Entries still in the image keep the file's text however the table changes
  // later, so they are hashed from the image when first needed.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table.in_image(i)) {
      index.hashes[i] = kImageText;
      index.image_hashed = false;
    } else {
      index.hashes[i] = text_hash(table.entries[i]->text);
    }
  }
  return index;
}

namespace {

void update_chains(const TlkIndex& index) {
  if (!index.image_hashed) {
    for (std::size_t i = 0; i < index.hashes.size(); ++i)
      if (index.hashes[i] == kImageText) index.hashes[i] = text_hash(index.image->text(i));
    index.image_hashed = true;
  }
  const std::size_t n = index.hashes.size();
  if (index.heads.size() < 2 * n || index.heads.empty()) {
    // (Re)build with at least two buckets per strref, so chains stay short.
    std::size_t buckets = 16;
    while (buckets < 2 * n) buckets *= 2;
    index.heads.assign(buckets, -1);
    index.next.assign(n, -1);
    index.chained = 0;
  }
  index.next.resize(n, -1);
  const std::size_t mask = index.heads.size() - 1;
  for (std::size_t i = index.chained; i < n; ++i) {
    std::uint64_t h = index.hashes[i];
    if (h == kNotRecorded) continue;
    std::int32_t& head = index.heads[h & mask];
    index.next[i] = head;
    head = static_cast<std::int32_t>(i);
  }
  index.chained = n;
}

}  // namespace

std::vector<std::int32_t> index_candidates(const TlkIndex& index, std::string_view text) {
  materialize(index);
  if (index.chained != index.hashes.size() || index.heads.empty() || !index.image_hashed)
    update_chains(index);
  std::vector<std::int32_t> out;
  const std::uint64_t h = text_hash(text);
  // Strrefs enter their chain in ascending order at its head, so a chain runs
  // from the most recently recorded strref down.
  for (std::int32_t i = index.heads[h & (index.heads.size() - 1)]; i >= 0;
       i = index.next[static_cast<std::size_t>(i)])
    if (index.hashes[static_cast<std::size_t>(i)] == h) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Checks the header and entry table of an image and reports every text that
// lies outside it; the entries themselves are read on first use.
TlkTable make_table(std::string_view file_name, std::shared_ptr<TlkImage> image) {
  return base::time("unmarshal TLK", [&]() -> TlkTable {
    std::string_view bytes(image->data, image->size);
    if (bytes.size() < kSignature.size() || bytes.substr(0, kSignature.size()) != kSignature)
      base::fail("not a valid TLK file (wrong sig)");
    std::string name(file_name);
    TlkTable table;
    try {
      if (bytes.size() < kHeaderSize)
        base::failf("[%s] TLK header needs %zu bytes, the file has %zu", name.c_str(), kHeaderSize,
                    bytes.size());
      std::uint32_t count = base::read_u32_full(bytes, 10);
      image->data_start = base::read_u32_full(bytes, 14);
      // The count is checked against the image before anything is allocated.
      if (!base::in_bounds(bytes.size(), kHeaderSize, std::uint64_t{count} * kEntrySize))
        base::failf("[%s] TLK entry table of %u entries runs past the end of the file (%zu bytes)",
                    name.c_str(), count, bytes.size());
      image->count = count;
      for (std::uint32_t i = 0; i < count; ++i) {
        const char* e = image->data + kHeaderSize + kEntrySize * std::size_t{i};
        std::uint32_t offset = u32_at(e + 18);
        std::uint32_t length = u32_at(e + 22);
        if (length == 0) continue;
        if (!base::in_bounds(bytes.size(), std::uint64_t{image->data_start} + offset, length))
          base::log_or_print("[%s] error with string entry %d: %d + %d %d %d\n", name.c_str(),
                             static_cast<int>(i), static_cast<int>(image->data_start),
                             static_cast<int>(offset), static_cast<int>(length),
                             static_cast<int>(bytes.size()));
      }
      table.entries.resize(count);
      table.image = std::move(image);
    } catch (const base::Failure&) {
      base::log_and_print("ERROR unmarshaling TLK file [%s]", name.c_str());
      throw;
    }
    base::log_or_print("[%s] %d string entries\n", name.c_str(), static_cast<int>(table.size()));
    return table;
  });
}

}  // namespace

TlkTable load_tlk(std::string_view file_name, std::string&& image) {
  auto held = std::make_shared<TlkImage>();
  held->owned = std::move(image);
  held->data = held->owned.data();
  held->size = held->owned.size();
  return make_table(file_name, std::move(held));
}

TlkTable load_tlk(std::string_view file_name, std::string_view image) {
  return load_tlk(file_name, std::string(image));
}

TlkTable read_tlk_file(const std::string& file_name) {
  // The file is mapped rather than read: its pages come straight from the
  // file cache, and the table reads entries from them as they are needed.
  // Pages are not read in ahead: a run that shows a few strings, appends
  // some or extracts resources then holds in memory only the entry table
  // and the texts it touches, not the whole table.
  // Anything unusual (a missing, empty or special file, a failed mapping)
  // takes the ordinary whole-file read with its messages.
  const std::string path = base::resolve_case(file_name);
  auto image = std::make_shared<TlkImage>();
  int fd = base::open_for_reading(path);
  if (fd >= 0) {
    const base::FileStatus st = base::open_file_status(fd);
    if (st.regular && st.size > 0) {
      auto size = static_cast<std::size_t>(st.size);
      const char* mapped = base::time("loading files", [&] { return base::map_file(fd, size, false); });
      if (mapped != nullptr) {
        image->mapping = mapped;
        image->mapping_size = size;
        image->data = mapped;
        image->size = size;
      }
    }
    base::close_file(fd);
  }
  if (image->mapping == nullptr) return load_tlk(file_name, base::load_file(file_name));
  base::log_only("[%s] loaded, %lld bytes\n", file_name.c_str(), static_cast<long long>(image->size));
  return make_table(file_name, std::move(image));
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void put_u16_at(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void put_u32_at(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Header and entry table; the texts follow them in strref order. Entries
// still in the image are written from it without being read into the table.
std::string marshal_head(const TlkTable& table) {
  const std::size_t n = table.size();
  std::string head(kHeaderSize + kEntrySize * n, '\0');
  char* p = head.data();
  std::copy(kSignature.begin(), kSignature.end(), p);
  // Bytes 8-9, the language id, stay 0.
  put_u32_at(p + 10, static_cast<std::uint32_t>(n));
  put_u32_at(p + 14, static_cast<std::uint32_t>(kHeaderSize + kEntrySize * n));
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char* e = p + kHeaderSize + kEntrySize * i;
    std::string_view sound;
    std::uint32_t length;
    if (table.in_image(i)) {
      const char* stored = table.image->data + kHeaderSize + kEntrySize * i;
      std::copy(stored, stored + 2, e);        // flags
      std::copy(stored + 10, stored + 18, e + 10);  // volume and pitch
      sound = table.image->sound(i);
      length = static_cast<std::uint32_t>(table.image->text(i).size());
    } else {
      const TlkEntry& entry = *table.entries[i];
      put_u16_at(e, entry.flags);
      put_u32_at(e + 10, static_cast<std::uint32_t>(entry.volume));
      put_u32_at(e + 14, static_cast<std::uint32_t>(entry.pitch));
      sound = entry.sound;
      length = static_cast<std::uint32_t>(entry.text.size());
    }
    // The name padded with zero bytes to 8 (the field is zero already), or cut.
    std::copy_n(sound.data(), std::min<std::size_t>(sound.size(), 8), e + 2);
    put_u32_at(e + 18, offset);
    put_u32_at(e + 22, length);
    offset += length;
  }
  return head;
}

}  // namespace

std::string marshal_tlk(const TlkTable& table) {
  std::string out = marshal_head(table);
  std::size_t total = out.size();
  for (std::size_t i = 0; i < table.size(); ++i) total += table.text_at(i).size();
  out.reserve(total);
  for (std::size_t i = 0; i < table.size(); ++i) out.append(table.text_at(i));
  return out;
}

void save_tlk(const std::string& file_name, const TlkTable& table, base::OutputFile& out) {
  // The string data goes from the table to the file through one buffer of
  // modest size, so writing a large table needs no second copy of its texts.
  std::string head = base::time("marshal TLK", [&] { return marshal_head(table); });
  base::time("saving files", [&] {
    base::write_bytes(out, head);
    constexpr std::size_t kChunk = 1 << 20;
    std::string chunk;
    chunk.reserve(kChunk);
    for (std::size_t i = 0; i < table.size(); ++i) {
      std::string_view text = table.text_at(i);
      if (chunk.size() + text.size() > kChunk && !chunk.empty()) {
        base::write_bytes(out, chunk);
        chunk.clear();
      }
      if (text.size() >= kChunk) base::write_bytes(out, text);
      else chunk.append(text);
    }
    base::write_bytes(out, chunk);
    base::commit(out);
  });
  base::log_and_print("[%s] created, %d string entries\n", file_name.c_str(),
                      static_cast<int>(table.size()));
}

// ---------------------------------------------------------------------------
// Display forms

std::string pretty_string(const TlkTable& table, std::int32_t strref) {
  if (strref < 0 || static_cast<std::size_t>(strref) >= table.size())
    return base::format("<Invalid Strref %d>", strref);
  auto at = static_cast<std::size_t>(strref);
  std::string_view text = table.text_at(at);
  std::string_view sound = table.sound_at(at);
  std::string out;
  out.reserve(text.size() + sound.size() + 5);
  out += '~';
  out += text;
  out += '~';
  if (!sound.empty()) {
    out += " [";
    out += sound;
    out += ']';
  }
  return out;
}

std::string one_line_string(const TlkTable& table, std::int32_t strref) {
  std::string text = pretty_string(table, strref);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

std::string female_pretty_string(const TlkTable* female, std::int32_t strref) {
  return female == nullptr ? std::string() : pretty_string(*female, strref);
}

std::string female_pretty_string(const std::optional<TlkTable>& female, std::int32_t strref) {
  return female_pretty_string(female ? &*female : nullptr, strref);
}

// ---------------------------------------------------------------------------
// New entries and the search for an existing one

std::pair<TlkEntry, TlkEntry> make_tlk_entries(const LocalString& text) {
  TlkEntry male{7, text.male_sound, 0, 0, text.male_text};
  TlkEntry female{7, text.female_sound, 0, 0, text.female_text};
  return {std::move(male), std::move(female)};
}

std::optional<std::int32_t> find_string_indexed(const LocalString& text, const TlkTable& male,
                                                const std::optional<TlkTable>& female,
                                                const TlkIndex& index) {
  for (std::int32_t i : index_candidates(index, text.male_text)) {
    auto at = static_cast<std::size_t>(i);
    // An index may hold strrefs of entries a shorter table lacks.
    if (at >= male.size()) continue;
    if (male.text_at(at) != text.male_text || male.sound_at(at) != text.male_sound) continue;
    if (female) {
      if (at >= female->size()) continue;
      if (female->text_at(at) != text.female_text || female->sound_at(at) != text.female_sound)
        continue;
    }
    return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// --string and --strfind

namespace {

// "String #N is TEXT" built by concatenation, since a text may hold zero bytes.
std::string string_line(std::int32_t strref, const std::string& shown, const char* tail) {
  return "String #" + std::to_string(strref) + " is " + shown + tail;
}

}  // namespace

void print_strings(const TlkTable& male, const std::optional<TlkTable>& female,
                   const std::vector<std::int32_t>& strrefs, std::FILE* out) {
  for (std::int32_t strref : strrefs) {
    std::string m = pretty_string(male, strref);
    std::string f = female_pretty_string(female, strref);
    std::string line;
    if (!f.empty() && f != m)
      line = string_line(strref, m, " (MALE)\n") + string_line(strref, f, " (FEMALE)\n");
    else
      line = string_line(strref, m, "\n");
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
}

void find_strings(const TlkTable& table, const std::vector<std::string>& patterns, std::FILE* out) {
  auto compile = [&] {
    std::vector<base::Pattern> compiled;
    compiled.reserve(patterns.size());
    for (const std::string& p : patterns)
      compiled.push_back(base::compile_pattern(p, {.ignore_case = true, .game_text = true}));
    return compiled;
  };
  // Across the cores in slices of the table, each slice's lines written in
  // order; a compiled pattern keeps its scratch space, so each thread
  // compiles its own (a bad pattern fails here, before any search).
  constexpr std::size_t kSlice = 4096;
  const std::size_t slices = (table.size() + kSlice - 1) / kSlice;
  std::vector<std::vector<base::Pattern>> compiled(base::batch_threads(slices) + 1);
  compiled[0] = compile();
  std::vector<std::string> lines(slices);
  base::run_batch(
      slices,
      [&](std::size_t k) {
        std::vector<base::Pattern>& mine = compiled[base::batch_slot()];
        if (mine.empty()) mine = compile();
        const std::size_t end = std::min(table.size(), (k + 1) * kSlice);
        for (std::size_t i = k * kSlice; i < end; ++i) {
          std::string_view text = table.text_at(i);
          bool hit = std::any_of(mine.begin(), mine.end(),
                                 [&](const base::Pattern& p) { return base::contains_match(p, text); });
          if (!hit) continue;
          auto strref = static_cast<std::int32_t>(i);
          lines[k] += string_line(strref, pretty_string(table, strref), "\n");
        }
      },
      [&](std::size_t k) {
        std::fwrite(lines[k].data(), 1, lines[k].size(), out);
        lines[k] = std::string();
      });
  std::fflush(out);
}

}  // namespace korvo::resources
