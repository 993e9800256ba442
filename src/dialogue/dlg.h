#pragma once
// The in-memory model of a conversation shared by every dialogue unit, and
// the reader and writer of the binary DLG format.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/output_file.h"
#include "resources/tlk.h"

namespace korvo::dialogue {

// The visitor helper for std::visit over the model's variants.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

using resources::LocalString;

// ---------------------------------------------------------------------------
// Dialogue strings

// An index into DIALOG.TLK (and the same index into DIALOGF.TLK).
struct StrRef {
  std::int32_t value = 0;
  friend bool operator==(const StrRef&, const StrRef&) = default;
};
// An `@N` reference into the translation table, not looked up yet.
struct TraRef {
  std::int32_t number = 0;
  friend bool operator==(const TraRef&, const TraRef&) = default;
};
// Only a StrRef can be written to a DLG file or shown in D text; the other
// two exist between parsing and string resolution.
using DialogueString = std::variant<StrRef, LocalString, TraRef>;

// The strref of a StrRef; fails with "tlk_ify: ls" / "tlk_ify: ts" for the
// unresolved forms.
std::int32_t strref_of(const DialogueString& text);

// ---------------------------------------------------------------------------
// Transitions and states

struct EndDialogue {
  friend bool operator==(const EndDialogue&, const EndDialogue&) = default;
};
// A resolved target; `dlg` is upper case.
struct StateRef {
  std::string dlg;
  std::int32_t state = 0;
  friend bool operator==(const StateRef&, const StateRef&) = default;
};
// A symbolic target, resolved by the dialogue compiler.
struct LabelRef {
  std::string dlg;
  std::string label;
  friend bool operator==(const LabelRef&, const LabelRef&) = default;
};
// Stands for copies of every transition of the state; expanded by the compiler.
struct CopyTransRef {
  std::string dlg;
  std::string label;
  friend bool operator==(const CopyTransRef&, const CopyTransRef&) = default;
};
using TransitionTarget = std::variant<EndDialogue, StateRef, LabelRef, CopyTransRef>;

struct Transition {
  // The file's flag word with bits 0-4 cleared: those bits are derived from
  // the other fields when the transition is written.
  std::int32_t flags = 0;
  std::optional<DialogueString> reply;
  std::optional<DialogueString> journal;
  std::optional<std::string> trigger;
  std::optional<std::string> action;
  TransitionTarget target;
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct DialogueState {
  DialogueString text;
  std::vector<Transition> transitions;
  std::string trigger;  // empty: none
  // Orders the game's tests of state triggers; a state read from a file has
  // its state-trigger index here when its trigger is not empty.
  std::optional<std::int32_t> weight;
  // The name D source uses; a state read from a file has its number.
  std::string label;
  friend bool operator==(const DialogueState&, const DialogueState&) = default;
};

struct DialogueFile {
  std::string name;  // upper case, no extension
  std::vector<DialogueState> states;
  std::int32_t flags = 0;  // header flags; non-zero may mean non-pausing
  // The header's size as read: 48 (the first game's, without flags) or 52;
  // 0 for a new conversation, which takes the size of the run's game.
  std::int32_t header_size = 0;
  friend bool operator==(const DialogueFile&, const DialogueFile&) = default;
};

// ---------------------------------------------------------------------------
// The "from" table: which transitions lead into which states, recorded while
// DLG files are read (when from-comments are enabled) and shown by the D
// emitter. Entries are only ever added.

struct FromSource {
  std::string dlg;  // upper case
  std::int32_t state = 0;
  std::int32_t transition = 0;
};
// A whole game's conversations can be recorded at once, so the table is
// compact: each conversation's name is held once and an entry is five
// numbers.
struct FromTable {
  std::vector<std::string> names;                       // by number
  std::unordered_map<std::string, std::int32_t> numbers;  // name -> number
  struct Entry {
    std::int32_t target_dlg = 0, target_state = 0;  // name numbers and states
    std::int32_t dlg = 0, state = 0, transition = 0;
  };
  std::vector<Entry> entries;  // in the order they were added
  // The entries ordered by target (and by addition among equal targets),
  // made again on a lookup after entries were added; a copy, so that a
  // lookup reads one run of them in a row.
  std::vector<Entry> by_target;
  // By name number, where the entries leading into that conversation begin
  // in `by_target` (one more position for the end of the last).
  std::vector<std::uint32_t> target_first;
  // Lookups run on batch workers, side by side once the order is made.
  std::shared_mutex mutex;
};
FromTable& from_table();
void reset_from_table();
// The sources recorded for one state, most recently recorded first.
std::vector<FromSource> sources_of(const std::string& dlg, std::int32_t state);
// sources_of for every state below `states` at once, in one lookup: the
// sources of state s are sources[first[s]] up to sources[first[s + 1]].
struct StateSources {
  std::vector<FromSource> sources;
  std::vector<std::size_t> first;  // states + 1 positions
};
StateSources sources_by_state(const std::string& dlg, std::size_t states);

// ---------------------------------------------------------------------------
// Reading and writing

// Parses a DLG held in memory. A file with the wrong signature, a failure in
// a state (reported), or a file too small (warned) gives an empty
// conversation under the upper-case name. Logs "[NAME.DLG] loaded".
DialogueFile load_dlg(std::string_view name, std::string_view bytes);

// The "from" entries one conversation adds to the table.
using FromEntries = std::vector<std::pair<std::pair<std::string, std::int32_t>, FromSource>>;
// load_dlg with the conversation's "from" entries kept in `from` instead of
// recorded: a batch reading conversations on several threads records them
// in the conversations' order with record_from_sources.
DialogueFile load_dlg(std::string_view name, std::string_view bytes, FromEntries& from);
void record_from_sources(FromEntries&& from);
// load_dlg(name, bytes, from) without the conversation: every field checked,
// the same messages and the same "from" entries, nothing kept. A batch that
// writes each conversation as soon as it is read scans them all first, for
// the "from" lists, and holds none of them meanwhile.
void scan_dlg(std::string_view name, std::string_view bytes, FromEntries& from);
// The conversation of bytes scanned before: no messages (the scan gave
// them), no "from" entries (the scan recorded them).
DialogueFile read_scanned_dlg(std::string_view name, std::string_view bytes);

// The five counts of a written DLG, in header order.
struct DlgCounts {
  std::int32_t states = 0;
  std::int32_t transitions = 0;
  std::int32_t state_triggers = 0;
  std::int32_t transition_triggers = 0;
  std::int32_t actions = 0;
};
// Encodes `dlg` in DLG format. Relabels every state with its index.
// Fails on unresolved strings or targets.
std::string marshal_dlg(DialogueFile& dlg, DlgCounts* counts = nullptr);
// marshal_dlg, then writes the bytes to `out`, commits it and logs the counts.
void save_dlg(DialogueFile& dlg, base::OutputFile& out);
// The line save_dlg logs once the file is written.
void log_saved(const DialogueFile& dlg, const DlgCounts& counts);
void log_saved(const std::string& name, const DlgCounts& counts);

// ---------------------------------------------------------------------------
// Builders used by the D parser and compiler

DialogueState make_state(DialogueString text, std::string label, std::vector<Transition> transitions);
// A state whose one transition (no reply, journal, trigger or action) leads
// to LabelRef(dlg, target_label).
DialogueState make_chain_state(DialogueString text, std::string label, std::string dlg,
                               std::string target_label);
Transition make_transition(TransitionTarget target);
Transition copy_transition(const Transition& t);

// ---------------------------------------------------------------------------
// Line breaks in trigger and action text

// Every ")" followed by CR, LF, TAB or SPACE characters becomes ")" CR LF:
// the form stored in DLG files.
std::string normalize_for_file(std::string_view text);
// The same with a single LF, after the installer's variable substitution:
// the form shown in D text.
std::string normalize_for_d(std::string_view text);
// normalize_for_d appended to `to`.
void append_for_d(std::string& to, std::string_view text);

}  // namespace korvo::dialogue
