#pragma once
// The compiled-script model the games read (BCS): blocks of triggers and
// weighted responses, reading BCS text into it and writing it back in the
// exact layout the engine expects.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::script {

// How a game lays out objects and triggers in its compiled scripts. bg
// (the Baldur's Gate games and every Enhanced Edition): twelve numbers and
// the name. iwd: the twelve numbers, a rectangle [l.t.r.b], the name. iwd2:
// thirteen numbers (SUBRACE after ALIGNMNT), the rectangle, the name, then
// AVCLASS and CLASSMSK. pst: fourteen numbers (FACTION and TEAM after EA),
// the rectangle, the name; its triggers hold a point [x,y] before their
// strings.
enum class BcsLayout : std::uint8_t { bg, iwd, iwd2, pst };
// The layout of the run's game.
BcsLayout run_layout();
const char* layout_name(BcsLayout layout);

// An area of the map an object must be in; all -1 is none.
struct BcsRect {
  std::int32_t left = -1;
  std::int32_t top = -1;
  std::int32_t right = -1;
  std::int32_t bottom = -1;
  bool operator==(const BcsRect&) const = default;
};

// An object reference: seven specifiers (EA, GENERAL, RACE, CLASS, SPECIFIC,
// GENDER, ALIGN values), five OBJECT.IDS identifiers (0 for none) and a
// script name (empty for none); the fields of the other layouts after them.
struct BcsObject {
  std::int32_t ea = 0;
  std::int32_t general = 0;
  std::int32_t race = 0;
  std::int32_t class_ = 0;  // `class` in the documented field list
  std::int32_t specific = 0;
  std::int32_t gender = 0;
  std::int32_t alignment = 0;
  std::int32_t identifier1 = 0;
  std::int32_t identifier2 = 0;
  std::int32_t identifier3 = 0;
  std::int32_t identifier4 = 0;
  std::int32_t identifier5 = 0;
  std::string name;
  std::int32_t faction = 0;    // pst
  std::int32_t team = 0;       // pst
  std::int32_t subrace = 0;    // iwd2: the SUBRACE.IDS value without the race bits
  std::int32_t avclass = 0;    // iwd2: read and written, used by nothing
  std::int32_t classmask = 0;  // iwd2: CLASSMSK.IDS bits
  BcsRect rect;                // iwd, iwd2, pst

  bool operator==(const BcsObject&) const = default;
};

// The object specifiers of a layout in the order BAF brackets write them,
// each with the IDS file naming its values (none: numbers only).
struct SpecifierSlot {
  const char* ids;
  std::int32_t BcsObject::*field;
};
struct SpecifierSlots {
  const SpecifierSlot* slots;
  std::size_t count;
};
SpecifierSlots specifier_slots(BcsLayout layout);
// The largest count of specifier_slots.
inline constexpr std::size_t kMaxSpecifiers = 10;

struct BcsPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const BcsPoint&) const = default;
};

struct BcsTrigger {
  std::int32_t id = 0;
  bool negated = false;  // the file's flags number is exactly 1
  std::int32_t integer1 = 0;
  std::int32_t integer2 = 0;
  std::string string1;
  std::string string2;
  BcsObject object;
  std::int32_t integer3 = 0;  // carried unchanged; 0 for compiled triggers
  BcsPoint point;             // pst

  bool operator==(const BcsTrigger&) const = default;
};

struct BcsAction {
  std::int32_t id = 0;
  BcsObject actor;  // empty: the script's owner
  BcsObject object2;
  BcsObject object3;
  std::int32_t integer1 = 0;
  BcsPoint point;
  std::int32_t integer2 = 0;
  std::int32_t integer3 = 0;
  std::string string1;
  std::string string2;

  bool operator==(const BcsAction&) const = default;
};

struct BcsResponse {
  int weight = 0;
  std::vector<BcsAction> actions;
  bool operator==(const BcsResponse&) const = default;
};

struct BcsBlock {
  std::vector<BcsTrigger> triggers;
  std::vector<BcsResponse> responses;
  bool operator==(const BcsBlock&) const = default;
};

struct BcsScript {
  std::vector<BcsBlock> blocks;
  bool operator==(const BcsScript&) const = default;
};

BcsObject empty_object();
bool object_is_empty(const BcsObject& object);

// Reads BCS text inside a parsing context named `file_name`. Lexical and
// syntax errors go through the common report and raise.
BcsScript parse_bcs(std::string_view text, const std::string& file_name);
// The same inside the parsing context already current (the driver's
// parse_file pushes one named after the file).
BcsScript parse_bcs_script(std::string_view text);

// Receives each block of a script read one block at a time. The block is
// valid only during the call: its storage is reused for the next one.
using BcsBlockSink = std::function<void(const BcsBlock&)>;
// Reads BCS text inside the parsing context already current, handing each
// block to `each` as soon as it is complete, so that no whole script is ever
// held. Errors as parse_bcs_script; blocks before an error have been handed.
void parse_bcs_blocks(std::string_view text, const BcsBlockSink& each);

// Appends the BCS text of `script` to `out`, objects and triggers in the
// given layout.
void write_bcs(std::string& out, const BcsScript& script, BcsLayout layout = run_layout());
std::string bcs_text(const BcsScript& script, BcsLayout layout = run_layout());

// Receives BCS text in pieces as a script is written one block at a time.
using BcsTextSink = std::function<void(std::string_view)>;
// Writes BCS text one block at a time through one buffer of a fixed size,
// handing it to `sink` whenever it is full. The buffer's size is its
// capacity; `used` is how much of it holds text. A script expected to be
// small gets a buffer of about its size (most are a few kilobytes, and a
// batch writes thousands of them).
struct BcsStreamWriter {
  BcsTextSink sink;
  std::string buffer;
  std::size_t used = 0;
  BcsLayout layout = BcsLayout::bg;
};
// A writer with the script's opening marker written; `expected` is about
// how much text the script will make (0: not known).
BcsStreamWriter bcs_stream_writer(BcsTextSink sink, BcsLayout layout = run_layout(),
                                  std::size_t expected = 0);
void write_bcs_block(BcsStreamWriter& writer, const BcsBlock& block);
// Writes the closing marker and hands over what is left.
void finish_bcs(BcsStreamWriter& writer);
// Hands over what is buffered, then `text` (blocks' text written elsewhere).
void write_bcs_text(BcsStreamWriter& writer, std::string_view text);
// A growing buffer of BCS text whose room is reused from one script piece to
// the next (its text starts over with `clear`, its room stays). The room is
// not filled in advance: pages are touched only as text is written.
struct BcsTextBuffer {
  std::unique_ptr<char[]> room;
  std::size_t capacity = 0;
  std::size_t used = 0;
  void clear() { used = 0; }
  // Room for at least `size` bytes in all, the text kept.
  void reserve(std::size_t size);
  std::string_view text() const { return std::string_view(room.get(), used); }
};
// Appends the BCS text of one block to `out`.
void append_bcs_block(BcsTextBuffer& out, const BcsBlock& block, BcsLayout layout = run_layout());
// Writes `script` to `out_path` by a plain open (no backup, no permission
// change); the file is replaced only once all of it is written. Raises on
// failure.
void save_bcs(const std::string& out_path, const BcsScript& script);

}  // namespace korvo::script
