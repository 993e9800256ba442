// The string-table part of a component's backup: STRINGS.N records and
// putting the tables back from them.

#include "install/string_backup.h"

#include <algorithm>

#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/output_file.h"
#include "dialogue/tra.h"

namespace korvo::install {

namespace {

// Leads every record, and parse_strings_record refuses bytes that start with anything else. Four
// 64-bit table lengths, a 32-bit change count and the changes themselves follow it. put_entry and
// Reader::entry must agree on field order and widths, so a change to the layout has to be made on
// both sides.
constexpr std::string_view kSignature = "KORVO STRINGS V1";

// Sound and text each go out behind their byte length, so they may hold any byte, zero included,
// without needing a terminator.
void put_entry(std::string& out, const resources::TlkEntry& entry) {
  base::append_u16(out, entry.flags);
  base::append_u32(out, static_cast<std::uint32_t>(entry.sound.size()));
  out += entry.sound;
  base::append_i32(out, entry.volume);
  base::append_i32(out, entry.pitch);
  base::append_u32(out, static_cast<std::uint32_t>(entry.text.size()));
  out += entry.text;
}

// A reader that checks every field against the end of the record.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;

  std::uint32_t u32() {
    const std::uint32_t value = base::read_u32_full(bytes, at);
    at += 4;
    return value;
  }
  // The low half comes first, as put_i64 writes it. Two separate statements fix the order of the
  // reads; inside one expression the compiler could choose either call first.
  std::int64_t i64() {
    const std::uint64_t low = u32();
    const std::uint64_t high = u32();
    return static_cast<std::int64_t>(low | (high << 32));
  }
  // The bounds check comes before the copy, so a damaged length fails here instead of silently
  // giving a shorter string.
  std::string text(std::size_t length) {
    if (!base::in_bounds(bytes.size(), at, length)) base::fail("the string record is cut short");
    std::string value(bytes.substr(at, length));
    at += length;
    return value;
  }
  resources::TlkEntry entry() {
    resources::TlkEntry e;
    e.flags = base::read_u16(bytes, at);
    at += 2;
    e.sound = text(u32());
    e.volume = static_cast<std::int32_t>(u32());
    e.pitch = static_cast<std::int32_t>(u32());
    e.text = text(u32());
    return e;
  }
};

// Negative lengths survive the trip: -1 becomes two halves of 0xFFFFFFFF, which Reader::i64 joins
// back into -1.
void put_i64(std::string& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  base::append_u32(out, static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
  base::append_u32(out, static_cast<std::uint32_t>(bits >> 32));
}

}  // namespace

StringBackupState& string_backup_state() {
  static StringBackupState state;
  return state;
}

// Needed between components: a change left over from an earlier one would make note_string_change
// skip that strref and keep the wrong old text.
void reset_string_backup_state() { string_backup_state() = StringBackupState{}; }

void note_string_change(const resources::GameContext& game, std::int32_t strref) {
  if (strref < 0 || static_cast<std::size_t>(strref) >= game.dialog.size()) return;
  std::vector<StringChange>& changes = string_backup_state().changes;
  // The first copy wins, since a second change to the same strref would otherwise record the
  // component's own text as the old one.
  for (const StringChange& c : changes)
    if (c.strref == strref) return;
  StringChange change;
  change.strref = strref;
  change.male = game.dialog[static_cast<std::size_t>(strref)];
  // The female table can be shorter than the male one. The change then carries no female entry,
  // and undo_strings leaves that table alone.
  if (game.dialogf && static_cast<std::size_t>(strref) < game.dialogf->size())
    change.female = (*game.dialogf)[static_cast<std::size_t>(strref)];
  changes.push_back(std::move(change));
}

void restore_noted_strings(resources::GameContext& game) {
  StringsRecord record;
  // Equal lengths before and after, with the female ones left at -1, keep undo_strings from
  // cutting either table; only the noted entries are put back.
  record.male_before = record.male_after = static_cast<std::int64_t>(game.dialog.size());
  record.changes = std::move(string_backup_state().changes);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  string_backup_state().changes.clear();
  if (!record.changes.empty()) undo_strings(game, record);
}

std::string strings_record_path(const std::string& backup_dir, int component) {
  return backup_dir + "/STRINGS." + std::to_string(component);
}

std::string marshal_strings_record(const StringsRecord& record) {
  std::string out(kSignature);
  put_i64(out, record.male_before);
  put_i64(out, record.male_after);
  put_i64(out, record.female_before);
  put_i64(out, record.female_after);
  base::append_u32(out, static_cast<std::uint32_t>(record.changes.size()));
  for (const StringChange& c : record.changes) {
    base::append_i32(out, c.strref);
    put_entry(out, c.male);
    // One byte tells the parser whether a female entry follows.
    out += c.female ? '\1' : '\0';
    if (c.female) put_entry(out, *c.female);
  }
  return out;
}

StringsRecord parse_strings_record(std::string_view bytes) {
  // Input shorter than the signature, even empty, simply compares unequal and fails here.
  if (bytes.substr(0, kSignature.size()) != kSignature) base::fail("not a string record (wrong signature)");
  Reader in{bytes, kSignature.size()};
  StringsRecord record;
  try {
    record.male_before = in.i64();
    record.male_after = in.i64();
    record.female_before = in.i64();
    record.female_after = in.i64();
    const std::uint32_t count = in.u32();
    // The count is not used to reserve memory, so a damaged, huge one just runs until a read
    // passes the end and fails.
    for (std::uint32_t i = 0; i < count; ++i) {
      StringChange c;
      c.strref = static_cast<std::int32_t>(in.u32());
      c.male = in.entry();
      if (in.text(1) == std::string(1, '\1')) c.female = in.entry();
      record.changes.push_back(std::move(c));
    }
  } catch (const base::Failure&) {
    base::fail("the string record is cut short or damaged");
  }
  return record;
}

void save_strings_record(const std::string& path, const StringsRecord& record) {
  base::OutputFile out = base::open_plain(path);
  out.durable = true;
  base::write_bytes(out, marshal_strings_record(record));
  base::commit(out);
}

void undo_strings(resources::GameContext& game, const StringsRecord& record) {
  bool cut = false;
  // Appended strings go only when the table still ends where this component
  // left it, and no string waits for a strref behind them.
  const bool nothing_queued = dialogue::queued_count() == 0;
  // With 100 entries before and 103 after, a table of 103 is cut to 100, while one of 105 keeps
  // everything because two later strings sit behind.
  if (nothing_queued && record.male_before >= 0 && record.male_after > record.male_before &&
      static_cast<std::int64_t>(game.dialog.size()) == record.male_after) {
    game.dialog.resize(static_cast<std::size_t>(record.male_before));
    game.dialog_modified = true;
    cut = true;
  }
  if (nothing_queued && game.dialogf && record.female_before >= 0 && record.female_after > record.female_before &&
      static_cast<std::int64_t>(game.dialogf->size()) == record.female_after) {
    game.dialogf->resize(static_cast<std::size_t>(record.female_before));
    game.dialogf_modified = true;
  }
  // Last change first: an entry changed twice ends with its oldest text.
  for (auto c = record.changes.rbegin(); c != record.changes.rend(); ++c) {
    if (c->strref < 0) continue;
    const auto at = static_cast<std::size_t>(c->strref);
    // Checked against the length after any cut, so a noted entry that was itself cut off is
    // skipped.
    if (at < game.dialog.size()) {
      game.dialog[at] = c->male;
      game.dialog_modified = true;
    }
    if (game.dialogf && c->female && at < game.dialogf->size()) {
      (*game.dialogf)[at] = *c->female;
      game.dialogf_modified = true;
    }
  }
  // Rebuilt last, once both the cut and the restored texts are in place, so that the index matches
  // the final table.
  if (cut || !record.changes.empty()) game.dialog_index = resources::build_tlk_index(game.dialog);
  // New strings must continue at the shortened end, 100 in the example above, or they would leave
  // a gap.
  if (cut) dialogue::set_next_strref(static_cast<std::int32_t>(game.dialog.size()));
}

}  // namespace korvo::install
