#pragma once
// TLK V1 string tables: reading and writing DIALOG.TLK and DIALOGF.TLK, the
// display forms of a string, new entries, and finding an existing string
// through the text index so that equal texts share one strref.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/output_file.h"

namespace korvo::resources {

// One string of a table. Text and sound are changed in place for forced
// string references; STRING_SET replaces whole entries.
struct TlkEntry {
  std::uint16_t flags = 7;   // carried unchanged from the file
  std::string sound;         // sound resource name, at most 8 bytes; empty for none
  std::int32_t volume = 0;   // volume variance, carried unchanged
  std::int32_t pitch = 0;    // pitch variance, carried unchanged
  std::string text;          // any bytes, no terminator
  friend bool operator==(const TlkEntry&, const TlkEntry&) = default;
};

// The bytes of a loaded TLK file, from which the entries of a table are read
// on first use: a large DIALOG.TLK is then loaded without building an entry
// and copying a text for each of its strings, and a run that shows a few
// strings only ever reads those. The image never changes once loaded.
struct TlkImage {
  std::string owned;             // the bytes, when held in memory
  const char* data = nullptr;    // the bytes (owned or mapped)
  std::size_t size = 0;
  const char* mapping = nullptr;  // a read-only file mapping, unmapped with the image
  std::size_t mapping_size = 0;
  std::uint32_t data_start = 0;  // offset of the string data
  std::uint32_t count = 0;       // entries in the file; the entry table lies inside the image

  TlkImage() = default;
  ~TlkImage();
  TlkImage(const TlkImage&) = delete;
  TlkImage& operator=(const TlkImage&) = delete;

  // The text of entry i: empty for length 0 or a text outside the image.
  std::string_view text(std::size_t i) const;
  // The sound name of entry i (the 8 bytes cut at the first zero byte).
  std::string_view sound(std::size_t i) const;
  TlkEntry entry(std::size_t i) const;
};

// The string table: the array index is the strref. It behaves as a vector of
// TlkEntry whose entries are read from the file image on first access (also
// through a const table); references to entries stay valid as the table
// grows. An empty table stands for a run without a string table.
struct TlkTable {
  template <bool Const>
  struct Iterator {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TlkEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const TlkEntry*, TlkEntry*>;
    using reference = std::conditional_t<Const, const TlkEntry&, TlkEntry&>;
    using Table = std::conditional_t<Const, const TlkTable, TlkTable>;

    Table* table = nullptr;
    std::size_t at = 0;

    reference operator*() const { return (*table)[at]; }
    pointer operator->() const { return &(*table)[at]; }
    reference operator[](difference_type n) const { return (*table)[at + n]; }
    Iterator& operator++() { ++at; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++at; return old; }
    Iterator& operator--() { --at; return *this; }
    Iterator operator--(int) { Iterator old = *this; --at; return old; }
    Iterator& operator+=(difference_type n) { at += n; return *this; }
    Iterator& operator-=(difference_type n) { at -= n; return *this; }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.at) - static_cast<difference_type>(b.at);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at == b.at; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at <=> b.at; }
  };

  using value_type = TlkEntry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = TlkEntry&;
  using const_reference = const TlkEntry&;
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  TlkTable() = default;
  explicit TlkTable(std::size_t n);
  TlkTable(std::initializer_list<TlkEntry> list);
  TlkTable(const TlkTable& other);
  TlkTable& operator=(const TlkTable& other);
  TlkTable(TlkTable&&) noexcept = default;
  TlkTable& operator=(TlkTable&&) noexcept = default;

  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  TlkEntry& operator[](std::size_t i) { return read_entry(i); }
  const TlkEntry& operator[](std::size_t i) const { return read_entry(i); }
  TlkEntry& at(std::size_t i);
  const TlkEntry& at(std::size_t i) const;
  TlkEntry& front() { return read_entry(0); }
  const TlkEntry& front() const { return read_entry(0); }
  TlkEntry& back() { return read_entry(size() - 1); }
  const TlkEntry& back() const { return read_entry(size() - 1); }

  void push_back(const TlkEntry& entry) { entries.push_back(std::make_unique<TlkEntry>(entry)); }
  void push_back(TlkEntry&& entry) { entries.push_back(std::make_unique<TlkEntry>(std::move(entry))); }
  template <typename... Args>
  TlkEntry& emplace_back(Args&&... args) {
    entries.push_back(std::make_unique<TlkEntry>(TlkEntry{std::forward<Args>(args)...}));
    return *entries.back();
  }
  void pop_back() { entries.pop_back(); }
  void resize(std::size_t n);
  void clear() { entries.clear(); }
  void reserve(std::size_t n) { entries.reserve(n); }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // The text and sound of entry i without reading the entry into the table.
  std::string_view text_at(std::size_t i) const;
  std::string_view sound_at(std::size_t i) const;
  // True when entry i has not been read from the image yet (so it still has
  // the text of the file).
  bool in_image(std::size_t i) const { return entries[i] == nullptr; }

  friend bool operator==(const TlkTable& a, const TlkTable& b);

  // Entries not read yet come from here.
  std::shared_ptr<const TlkImage> image;
  // One per strref; null while the entry is still only in `image`.
  mutable std::vector<std::unique_ptr<TlkEntry>> entries;

 private:
  TlkEntry& read_entry(std::size_t i) const;
};

// A string to be found in or put into the tables (a sound is empty for none).
struct LocalString {
  std::string male_text;
  std::string male_sound;
  std::string female_text;
  std::string female_sound;
  friend bool operator==(const LocalString&, const LocalString&) = default;
};

// Strings waiting to be appended: each string with the strref promised for
// it, in ascending strref order.
using PendingStrings = std::vector<std::pair<LocalString, std::int32_t>>;

// The text index: every strref recorded under its text. Only a hash of each
// text is kept, so the index holds no second copy of the table's texts;
// every candidate is checked against the entry itself, which also filters out
// hash collisions and entries whose text changed after they were recorded.
// The hash chains are built on the first lookup, so a run that never looks a
// string up does not pay for them.
struct TlkIndex {
  // The hash each strref was recorded under: 0 for a strref not recorded, 1
  // for one recorded under its text in `image` (hashed on the first lookup).
  mutable std::vector<std::uint64_t> hashes;
  std::shared_ptr<const TlkImage> image;
  mutable bool image_hashed = true;
  // Hash chains: bucket -> most recently recorded strref, strref -> the one
  // recorded before it in the same bucket; -1 ends a chain.
  mutable std::vector<std::int32_t> heads;
  mutable std::vector<std::int32_t> next;
  mutable std::size_t chained = 0;  // strrefs below this are in the chains
  // A table fresh from its file records all its strrefs from the image; the
  // hashes are then only set up by the first use (most runs never look a
  // text up), and this counts the strrefs still to be set up.
  mutable std::size_t pending_image = 0;
};

std::uint64_t text_hash(std::string_view text);
// Records `strref` under `text`.
void index_string(TlkIndex& index, std::string_view text, std::int32_t strref);
// Records every strref of `table` under its text, from 0 upwards.
TlkIndex build_tlk_index(const TlkTable& table);
// The strrefs recorded under `text` (possibly with hash collisions), most
// recently recorded first.
std::vector<std::int32_t> index_candidates(const TlkIndex& index, std::string_view text);

// Parses a TLK V1 image; `file_name` is only used in messages. Fails with
// "not a valid TLK file (wrong sig)" for a wrong signature; a header or entry
// table running past the end prints "ERROR unmarshaling TLK file [NAME]" and
// fails. A text outside the image is reported and read as empty. The table
// keeps a copy of the image (or the image itself, when it is moved in).
TlkTable load_tlk(std::string_view file_name, std::string_view image);
TlkTable load_tlk(std::string_view file_name, std::string&& image);
// Loads a TLK file: mapped when possible, else read whole (base::load_file).
TlkTable read_tlk_file(const std::string& file_name);
// The TLK V1 bytes of a table (header, entry table, string data).
std::string marshal_tlk(const TlkTable& table);
// Writes the table to `out` and commits it, then prints
// "[NAME] created, N string entries".
void save_tlk(const std::string& file_name, const TlkTable& table, base::OutputFile& out);

// ~text~ followed by " [SOUND]" when there is a sound; "<Invalid Strref N>"
// for a strref outside the table.
std::string pretty_string(const TlkTable& table, std::int32_t strref);
// pretty_string with every carriage return and line feed removed.
std::string one_line_string(const TlkTable& table, std::int32_t strref);
// pretty_string on the female table, or "" when there is none.
std::string female_pretty_string(const std::optional<TlkTable>& female, std::int32_t strref);
std::string female_pretty_string(const TlkTable* female, std::int32_t strref);

// The male and female entries of a new string (flags 7, volume and pitch 0).
std::pair<TlkEntry, TlkEntry> make_tlk_entries(const LocalString& text);

// The most recently recorded strref whose male entry has the male text and
// sound and, when a female table is given, whose female entry has the female
// text and sound (exact byte comparison), or nullopt.
std::optional<std::int32_t> find_string_indexed(const LocalString& text, const TlkTable& male,
                                                const std::optional<TlkTable>& female,
                                                const TlkIndex& index);

// --string: each strref in the order given, as "String #N is TEXT", or the
// MALE/FEMALE pair when the female text is not empty and differs.
void print_strings(const TlkTable& male, const std::optional<TlkTable>& female,
                   const std::vector<std::int32_t>& strrefs, std::FILE* out);
// --strfind: every entry, in strref order, whose text contains a match of any
// of the patterns (case ignored), as "String #N is TEXT".
void find_strings(const TlkTable& table, const std::vector<std::string>& patterns, std::FILE* out);

}  // namespace korvo::resources
