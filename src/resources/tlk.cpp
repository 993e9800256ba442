// TLK V1 string tables: the reader, the writer, the display forms and the
// lookup of an existing string through the text index.

#include "resources/tlk.h"

#include <algorithm>
#include <functional>

#include "base/pattern.h"
#include "base/stats.h"
#include "base/text.h"

namespace korvo::resources {

namespace {

constexpr std::string_view kSignature = "TLK V1  ";
constexpr std::size_t kHeaderSize = 18;
constexpr std::size_t kEntrySize = 26;

// Little-endian fields of a range already checked to lie inside the image.
std::uint32_t u32_at(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t u16_at(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// ---------------------------------------------------------------------------
// Text index

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = std::hash<std::string_view>{}(text);
  return h == 0 ? 1 : h;  // 0 marks a strref that was never recorded
}

void index_string(TlkIndex& index, std::string_view text, std::int32_t strref) {
  if (strref < 0) return;
  auto at = static_cast<std::size_t>(strref);
  if (at >= index.hashes.size()) index.hashes.resize(at + 1, 0);
  index.hashes[at] = text_hash(text);
  // Re-recording a strref already chained moves it: rebuild on next lookup.
  if (at < index.chained) {
    index.heads.clear();
    index.chained = 0;
  }
}

TlkIndex build_tlk_index(const TlkTable& table) {
  TlkIndex index;
  index.hashes.resize(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) index.hashes[i] = text_hash(table[i].text);
  return index;
}

namespace {

void update_chains(const TlkIndex& index) {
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
    if (h == 0) continue;
    std::int32_t& head = index.heads[h & mask];
    index.next[i] = head;
    head = static_cast<std::int32_t>(i);
  }
  index.chained = n;
}

}  // namespace

std::vector<std::int32_t> index_candidates(const TlkIndex& index, std::string_view text) {
  if (index.chained != index.hashes.size() || index.heads.empty()) update_chains(index);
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

// The text of entry `i`, or nullopt when it lies outside the image.
std::optional<std::string_view> entry_text(std::string_view image, std::uint32_t data_start,
                                           std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return std::string_view();  // whatever the offset says
  std::uint64_t start = std::uint64_t{data_start} + offset;
  if (!base::in_bounds(image.size(), start, length)) return std::nullopt;
  return image.substr(start, length);
}

TlkTable load_tlk_into(std::string_view file_name, std::string_view image, TlkIndex* index) {
  return base::time("unmarshal TLK", [&]() -> TlkTable {
    if (image.size() < kSignature.size() || image.substr(0, kSignature.size()) != kSignature)
      base::fail("not a valid TLK file (wrong sig)");
    std::string name(file_name);
    TlkTable table;
    try {
      if (image.size() < kHeaderSize)
        base::failf("[%s] TLK header needs %zu bytes, the file has %zu", name.c_str(), kHeaderSize,
                    image.size());
      std::uint32_t count = base::read_u32_full(image, 10);
      std::uint32_t data_start = base::read_u32_full(image, 14);
      // The count is checked against the image before anything is allocated.
      if (!base::in_bounds(image.size(), kHeaderSize, std::uint64_t{count} * kEntrySize))
        base::failf("[%s] TLK entry table of %u entries runs past the end of the file (%zu bytes)",
                    name.c_str(), count, image.size());
      table.resize(count);
      if (index != nullptr) *index = TlkIndex{std::vector<std::uint64_t>(count), {}, {}, 0};
      const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
      for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = bytes + kHeaderSize + kEntrySize * std::size_t{i};
        TlkEntry& entry = table[i];
        entry.flags = u16_at(e);
        std::string_view sound(reinterpret_cast<const char*>(e + 2), 8);
        entry.sound.assign(sound.substr(0, std::min(sound.find('\0'), sound.size())));
        entry.volume = static_cast<std::int32_t>(u32_at(e + 10));
        entry.pitch = static_cast<std::int32_t>(u32_at(e + 14));
        std::uint32_t offset = u32_at(e + 18);
        std::uint32_t length = u32_at(e + 22);
        if (std::optional<std::string_view> text = entry_text(image, data_start, offset, length)) {
          entry.text.assign(*text);
        } else {
          base::log_or_print("[%s] error with string entry %d: %d + %d %d %d\n", name.c_str(),
                             static_cast<int>(i), static_cast<int>(data_start),
                             static_cast<int>(offset), static_cast<int>(length),
                             static_cast<int>(image.size()));
        }
        if (index != nullptr) index->hashes[i] = text_hash(entry.text);
      }
    } catch (const base::Failure&) {
      base::log_and_print("ERROR unmarshaling TLK file [%s]", name.c_str());
      throw;
    }
    base::log_or_print("[%s] %d string entries\n", name.c_str(), static_cast<int>(table.size()));
    return table;
  });
}

}  // namespace

TlkTable load_tlk(std::string_view file_name, std::string_view image) {
  return load_tlk_into(file_name, image, nullptr);
}

TlkTable load_tlk(std::string_view file_name, std::string_view image, TlkIndex& index) {
  return load_tlk_into(file_name, image, &index);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Header and entry table; the texts follow them in strref order.
std::string marshal_head(const TlkTable& table) {
  std::string head;
  head.reserve(kHeaderSize + kEntrySize * table.size());
  head.append(kSignature);
  base::append_u16(head, 0);  // language id
  base::append_u32(head, static_cast<std::uint32_t>(table.size()));
  base::append_u32(head, static_cast<std::uint32_t>(kHeaderSize + kEntrySize * table.size()));
  std::uint32_t offset = 0;
  for (const TlkEntry& entry : table) {
    base::append_u16(head, entry.flags);
    head.append(base::pad_name(entry.sound, 8));
    base::append_i32(head, entry.volume);
    base::append_i32(head, entry.pitch);
    base::append_u32(head, offset);
    base::append_u32(head, static_cast<std::uint32_t>(entry.text.size()));
    offset += static_cast<std::uint32_t>(entry.text.size());
  }
  return head;
}

}  // namespace

std::string marshal_tlk(const TlkTable& table) {
  std::string out = marshal_head(table);
  std::size_t total = out.size();
  for (const TlkEntry& entry : table) total += entry.text.size();
  out.reserve(total);
  for (const TlkEntry& entry : table) out.append(entry.text);
  return out;
}

void save_tlk(const std::string& file_name, const TlkTable& table, base::OutputFile& out) {
  // The string data goes straight from the table to the file, so writing a
  // large table needs no second copy of its texts.
  std::string head = base::time("marshal TLK", [&] { return marshal_head(table); });
  base::time("saving files", [&] {
    base::write_bytes(out, head);
    for (const TlkEntry& entry : table) base::write_bytes(out, entry.text);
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
  const TlkEntry& entry = table[static_cast<std::size_t>(strref)];
  std::string out;
  out.reserve(entry.text.size() + entry.sound.size() + 5);
  out += '~';
  out += entry.text;
  out += '~';
  if (!entry.sound.empty()) {
    out += " [";
    out += entry.sound;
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
    if (i < 0) continue;
    auto at = static_cast<std::size_t>(i);
    // An index may hold strrefs of entries a shorter table lacks.
    if (at >= male.size()) continue;
    const TlkEntry& m = male[at];
    if (m.text != text.male_text || m.sound != text.male_sound) continue;
    if (female) {
      if (at >= female->size()) continue;
      const TlkEntry& f = (*female)[at];
      if (f.text != text.female_text || f.sound != text.female_sound) continue;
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
  std::vector<base::Pattern> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& p : patterns) compiled.push_back(base::compile_pattern(p, {.ignore_case = true}));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string& text = table[i].text;
    bool hit = std::any_of(compiled.begin(), compiled.end(),
                           [&](const base::Pattern& p) { return base::contains_match(p, text); });
    if (!hit) continue;
    auto strref = static_cast<std::int32_t>(i);
    std::string line = string_line(strref, pretty_string(table, strref), "\n");
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
}

}  // namespace korvo::resources
