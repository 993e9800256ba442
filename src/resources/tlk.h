#pragma once
// TLK V1 string tables: reading and writing DIALOG.TLK and DIALOGF.TLK, the
// display forms of a string, new entries, and finding an existing string
// through the text index so that equal texts share one strref.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util.h"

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

// The array index is the strref. An empty table stands for a run without a
// string table.
using TlkTable = std::vector<TlkEntry>;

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
  // The hash each strref was recorded under; 0 for a strref not recorded.
  std::vector<std::uint64_t> hashes;
  // Hash chains: bucket -> most recently recorded strref, strref -> the one
  // recorded before it in the same bucket; -1 ends a chain.
  mutable std::vector<std::int32_t> heads;
  mutable std::vector<std::int32_t> next;
  mutable std::size_t chained = 0;  // strrefs below this are in the chains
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
// fails. A text outside the image is reported and read as empty.
TlkTable load_tlk(std::string_view file_name, std::string_view image);
// The same, also recording every strref in `index` (which is replaced), as
// build_tlk_index would: each text is hashed while it is at hand.
TlkTable load_tlk(std::string_view file_name, std::string_view image, TlkIndex& index);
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
