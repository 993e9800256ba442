// The DLG reader and writer, the "from" table filled while reading, and the
// small builders and text normalisations shared by the dialogue units.

#include "dialogue/dlg.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/timings.h"
#include "dialogue/d_emitter.h"
#include "resources/game.h"

namespace korvo::dialogue {

namespace {

constexpr std::string_view kSignature = "DLG V1.0";
constexpr std::int64_t kHeaderSize = 52;
// The first game's header ends before the flags.
constexpr std::int64_t kShortHeaderSize = 48;
constexpr std::int64_t kStateSize = 16;
constexpr std::int64_t kTransitionSize = 32;
constexpr std::int64_t kTextEntrySize = 8;

// Transition flag bits derived from the other fields.
constexpr std::int32_t kHasReply = 1;
constexpr std::int32_t kHasTrigger = 2;
constexpr std::int32_t kHasAction = 4;
constexpr std::int32_t kEndsDialogue = 8;
constexpr std::int32_t kHasJournal = 16;
constexpr std::int32_t kDerivedBits = 31;

// States may share their transitions and all entries may share one text, so
// a small file can describe a huge conversation. These budgets stop a
// crafted file from exhausting memory; real conversations stay far below.
constexpr std::int64_t kMaxTransitionsRead = 200'000;
constexpr std::int64_t kMaxTextBytesRead = 64LL * 1024 * 1024;

struct Reader {
  std::string_view data;
  // False for a scan: every field is checked, no text is copied.
  bool keep = true;
  std::int64_t transitions_read = 0;
  std::int64_t text_bytes_read = 0;

  std::int32_t i32(std::int64_t offset, const char* what) const {
    if (offset < 0 || !base::in_bounds(data.size(), static_cast<std::uint64_t>(offset), 4))
      base::failf("%s at offset %lld lies outside the %zu bytes of the file", what,
                  static_cast<long long>(offset), data.size());
    return base::read_i32(data, static_cast<std::size_t>(offset));
  }

  // The text of entry `index` of the 8-byte (offset, length) table at `table`.
  std::string text(std::int64_t table, std::int32_t index, const char* what) {
    std::int64_t entry = table + kTextEntrySize * static_cast<std::int64_t>(index);
    std::int32_t offset = i32(entry, what);
    std::int32_t length = i32(entry + 4, what);
    if (length == 0) return std::string();
    if (offset < 0 || length < 0 ||
        !base::in_bounds(data.size(), static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)))
      base::failf("%s %d: %d bytes at offset %d lie outside the %zu bytes of the file", what, index, length,
                  offset, data.size());
    text_bytes_read += length;
    if (text_bytes_read > kMaxTextBytesRead) base::fail("the tables describe more text than a DLG can hold");
    if (!keep) return std::string();
    return std::string(data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }
};

std::string target_name(std::string_view data, std::int64_t offset) {
  if (!base::in_bounds(data.size(), static_cast<std::uint64_t>(offset), 8))
    base::failf("target name at offset %lld lies outside the %zu bytes of the file",
                static_cast<long long>(offset), data.size());
  return base::to_upper(base::fixed_string(data, static_cast<std::size_t>(offset), 8));
}

struct Header {
  std::int32_t states, state_table, transition_table, state_trigger_table, transition_trigger_table,
      action_table, flags, size;
};

// How a DLG is read: whole, with its messages and its "from" entries (a
// load); only checked, with the same messages and entries (a scan); or whole
// and silently, without entries (a conversation scanned before).
struct Reading {
  bool build = true;
  bool report = true;
  bool record_from = true;
};

DialogueFile read_states(const std::string& upper_name, std::string_view data, const Header& h,
                         std::vector<std::pair<std::pair<std::string, std::int32_t>, FromSource>>& from,
                         const Reading& how) {
  Reader in{data};
  in.keep = how.build;
  DialogueFile dlg;
  dlg.name = upper_name;
  dlg.flags = h.flags;
  dlg.header_size = h.size;
  bool record_from = how.record_from && emit_state().settings.emit_from;
  // (Each state lies in the file, which bounds what is reserved.)
  if (how.build && h.states > 0)
    dlg.states.reserve(std::min(static_cast<std::size_t>(h.states), data.size() / kStateSize));
  for (std::int32_t i = 0; i < h.states; ++i) {
    try {
      std::int64_t entry = h.state_table + kStateSize * static_cast<std::int64_t>(i);
      DialogueState state;
      state.text = StrRef{in.i32(entry, "state entry")};
      std::int32_t first = in.i32(entry + 4, "state entry");
      std::int32_t count = in.i32(entry + 8, "state entry");
      std::int32_t trigger_index = in.i32(entry + 12, "state entry");
      if (trigger_index != -1) {
        state.trigger = in.text(h.state_trigger_table, trigger_index, "state trigger");
        if (!state.trigger.empty()) state.weight = trigger_index;
      }
      if (how.build) state.label = std::to_string(i);
      // (Each transition lies in the file, which bounds what is reserved.)
      if (how.build && count > 0)
        state.transitions.reserve(std::min(static_cast<std::size_t>(count), data.size() / kTransitionSize));
      for (std::int32_t j = 0; j < count; ++j) {
        if (++in.transitions_read > kMaxTransitionsRead)
          base::fail("the states list more transitions than a DLG can hold");
        std::int64_t t = h.transition_table + kTransitionSize * (static_cast<std::int64_t>(first) + j);
        std::int32_t bits = in.i32(t, "transition entry");
        // Made in place when the conversation is built; a scan only checks
        // the fields (a transition is large to set up for nothing). Its
        // target is the end of the dialogue until one is read.
        Transition* tr = how.build ? &state.transitions.emplace_back() : nullptr;
        if (tr) tr->flags = bits & ~kDerivedBits;
        if (bits & kHasReply) {
          const StrRef reply{in.i32(t + 4, "transition entry")};
          if (tr) tr->reply = reply;
        }
        if (bits & kHasJournal) {
          const StrRef journal{in.i32(t + 8, "transition entry")};
          if (tr) tr->journal = journal;
        }
        if (bits & kHasTrigger) {
          std::string trigger =
              in.text(h.transition_trigger_table, in.i32(t + 12, "transition entry"), "transition trigger");
          if (tr) tr->trigger = std::move(trigger);
        }
        if (bits & kHasAction) {
          std::string action = in.text(h.action_table, in.i32(t + 16, "transition entry"), "action");
          if (tr) tr->action = std::move(action);
        }
        if (!(bits & kEndsDialogue)) {
          StateRef target{target_name(data, t + 20), in.i32(t + 28, "transition entry")};
          if (record_from) from.push_back({{target.dlg, target.state}, FromSource{upper_name, i, j}});
          if (tr) tr->target = std::move(target);
        }
      }
      if (how.build) dlg.states.push_back(std::move(state));
    } catch (...) {
      if (how.report)
        base::log_and_print("ERROR: problem loading state %d: %s\n", i, base::current_error_text().c_str());
      throw;
    }
  }
  return dlg;
}

// The white space that a closing parenthesis may be followed by.
bool is_break_space(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

void append_breaks_normalized(std::string& out, std::string_view text, std::string_view line_break) {
  // Runs without a ")" followed by white space are copied whole.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t close = text.find(')', i);
    if (close == std::string_view::npos) close = text.size() - 1;
    out.append(text.data() + i, close + 1 - i);
    i = close + 1;
    if (text[close] != ')' || i >= text.size() || !is_break_space(text[i])) continue;
    while (i < text.size() && is_break_space(text[i])) ++i;
    out += line_break;
  }
}

std::string normalize_breaks(std::string_view text, std::string_view line_break) {
  std::string out;
  out.reserve(text.size());
  append_breaks_normalized(out, text, line_break);
  return out;
}

// A stable merge sort that takes the right element first only when it is
// strictly before the left one. The state-trigger comparison is not a strict
// weak ordering when weighted and unweighted states mix, which std::sort
// and std::stable_sort do not allow; this sort is well defined for any
// comparison.
template <typename T, typename Before>
void merge_sort(std::vector<T>& items, Before before) {
  if (items.size() < 2) return;
  std::vector<T> scratch(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, items.size());
      std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) scratch[k++] = before(items[b], items[a]) ? items[b++] : items[a++];
      while (a < mid) scratch[k++] = items[a++];
      while (b < hi) scratch[k++] = items[b++];
    }
    items.swap(scratch);
  }
}

void append_i32(std::string& out, std::int32_t value) { base::append_u32(out, static_cast<std::uint32_t>(value)); }

std::int32_t to_i32(std::size_t value, const char* what) {
  if (value > 0x7FFFFFFF) base::failf("too many %s for a DLG file", what);
  return static_cast<std::int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------

std::int32_t strref_of(const DialogueString& text) {
  return std::visit(overloaded{
                        [](const StrRef& s) { return s.value; },
                        [](const LocalString&) -> std::int32_t { base::fail("tlk_ify: ls"); },
                        [](const TraRef&) -> std::int32_t { base::fail("tlk_ify: ts"); },
                    },
                    text);
}

FromTable& from_table() {
  static FromTable table;
  return table;
}

void reset_from_table() {
  FromTable& table = from_table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  table.names = {};
  table.numbers = {};
  table.entries = {};
  table.by_target = {};
  table.target_first = {};
}

namespace {

// Orders the entries by target, unless that was done since the last were added.
void order_by_target(FromTable& table) {
  {
    std::shared_lock<std::shared_mutex> lock(table.mutex);
    if (table.by_target.size() == table.entries.size()) return;
  }
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  if (table.by_target.size() != table.entries.size()) {
    table.by_target = table.entries;
    std::stable_sort(table.by_target.begin(), table.by_target.end(),
                     [](const FromTable::Entry& x, const FromTable::Entry& y) {
                       return std::pair{x.target_dlg, x.target_state} < std::pair{y.target_dlg, y.target_state};
                     });
    table.target_first.assign(table.names.size() + 1, 0);
    for (const FromTable::Entry& e : table.by_target) ++table.target_first[static_cast<std::size_t>(e.target_dlg) + 1];
    for (std::size_t n = 1; n < table.target_first.size(); ++n) table.target_first[n] += table.target_first[n - 1];
  }
}

// The first entry of `table.by_target` whose target is `key` or after it.
std::vector<FromTable::Entry>::const_iterator first_at(const FromTable& table,
                                                       std::pair<std::int32_t, std::int32_t> key) {
  return std::lower_bound(table.by_target.begin(), table.by_target.end(), key,
                          [](const FromTable::Entry& e, const std::pair<std::int32_t, std::int32_t>& k) {
                            return std::pair{e.target_dlg, e.target_state} < k;
                          });
}

}  // namespace

std::vector<FromSource> sources_of(const std::string& dlg, std::int32_t state) {
  FromTable& table = from_table();
  order_by_target(table);
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  auto known = table.numbers.find(dlg);
  if (known == table.numbers.end()) return {};
  const std::pair key{known->second, state};
  std::vector<FromSource> out;
  for (auto it = first_at(table, key); it != table.by_target.end(); ++it) {
    const FromTable::Entry& e = *it;
    if (e.target_dlg != key.first || e.target_state != key.second) break;
    out.push_back(FromSource{table.names[static_cast<std::size_t>(e.dlg)], e.state, e.transition});
  }
  // Most recently recorded first.
  return {out.rbegin(), out.rend()};
}

StateSources sources_by_state(const std::string& dlg, std::size_t states) {
  StateSources result;
  result.first.assign(states + 1, 0);
  FromTable& table = from_table();
  order_by_target(table);
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  auto known = table.numbers.find(dlg);
  if (known == table.numbers.end()) return result;
  const std::int32_t number = known->second;
  // The conversation's run of entries, those leading to no state skipped.
  auto at = table.by_target.begin() + table.target_first[static_cast<std::size_t>(number)];
  const auto end = table.by_target.begin() + table.target_first[static_cast<std::size_t>(number) + 1];
  while (at != end && at->target_state < 0) ++at;
  for (std::size_t s = 0; s < states; ++s) {
    result.first[s] = result.sources.size();
    const std::size_t begin = result.sources.size();
    for (; at != end; ++at) {
      const FromTable::Entry& e = *at;
      if (e.target_state != static_cast<std::int32_t>(s)) break;
      result.sources.push_back(FromSource{table.names[static_cast<std::size_t>(e.dlg)], e.state, e.transition});
    }
    // Most recently recorded first.
    std::reverse(result.sources.begin() + static_cast<std::ptrdiff_t>(begin), result.sources.end());
  }
  result.first[states] = result.sources.size();
  return result;
}

DialogueFile load_dlg(std::string_view name, std::string_view bytes) {
  FromEntries from;
  DialogueFile dlg = load_dlg(name, bytes, from);
  record_from_sources(std::move(from));
  return dlg;
}

void record_from_sources(FromEntries&& from) {
  FromTable& table = from_table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  // A conversation's references share its name, and often their target's:
  // the last target and the last source looked up answer again without
  // the map.
  struct Last {
    const std::string* name = nullptr;
    std::int32_t number = 0;
  } last_target, last_source;
  auto number_of = [&](const std::string& name, Last& last) {
    if (last.name != nullptr && *last.name == name) return last.number;
    auto [it, added] = table.numbers.try_emplace(name, static_cast<std::int32_t>(table.names.size()));
    if (added) table.names.push_back(name);
    last = Last{&it->first, it->second};
    return last.number;
  };
  for (const auto& [target, source] : from) {
    const std::int32_t target_number = number_of(target.first, last_target);
    table.entries.push_back(FromTable::Entry{target_number, target.second, number_of(source.dlg, last_source),
                                             source.state, source.transition});
  }
  from.clear();
}

namespace {

DialogueFile read_dlg(std::string_view name, std::string_view bytes, FromEntries& from, const Reading& how) {
  from.clear();
  std::string upper_name = base::to_upper(name);
  DialogueFile result = base::time("unmarshal DLG", [&]() -> DialogueFile {
    DialogueFile empty;
    empty.name = upper_name;
    if (bytes.substr(0, kSignature.size()) != kSignature) return empty;
    // The header ends where the first table begins: the state table at 48,
    // or any table with entries there, leaves no room for the flags (the
    // first game's layout), and there is no flag word to read. Anything else
    // is the 52-byte header (an empty conversation may give its tables as 0,
    // and its flags are still there).
    auto short_layout = [&] {
      if (base::read_i32(bytes, 12) == kShortHeaderSize) return true;
      // (offset, count) of the transitions, the three text tables.
      for (auto [at, count] : {std::pair{20, 16}, {24, 28}, {32, 36}, {40, 44}})
        if (base::read_i32(bytes, at) == kShortHeaderSize && base::read_i32(bytes, count) > 0) return true;
      return false;
    };
    const bool short_header = bytes.size() >= static_cast<std::size_t>(kShortHeaderSize) && short_layout();
    if (static_cast<std::int64_t>(bytes.size()) < (short_header ? kShortHeaderSize : kHeaderSize)) {
      if (how.report)
        base::write_message(stdout, base::format("WARNING: %.*s is not a valid DLG file (too small)",
                                                 static_cast<int>(name.size()), name.data()));
      return empty;
    }
    Header h{base::read_i32(bytes, 8),
             base::read_i32(bytes, 12),
             base::read_i32(bytes, 20),
             base::read_i32(bytes, 24),
             base::read_i32(bytes, 32),
             base::read_i32(bytes, 40),
             short_header ? 0 : base::read_i32(bytes, 48),
             static_cast<std::int32_t>(short_header ? kShortHeaderSize : kHeaderSize)};
    // The references are only kept once the whole file has been read, so
    // a conversation that fails to load leaves no trace in the table.
    FromEntries read;
    try {
      DialogueFile dlg = read_states(upper_name, bytes, h, read, how);
      from = std::move(read);
      return dlg;
    } catch (...) {
      return empty;
    }
  });
  if (how.report) base::log_or_print("[%.*s.DLG] loaded\n", static_cast<int>(name.size()), name.data());
  return result;
}

}  // namespace

DialogueFile load_dlg(std::string_view name, std::string_view bytes, FromEntries& from) {
  return read_dlg(name, bytes, from, Reading{});
}

void scan_dlg(std::string_view name, std::string_view bytes, FromEntries& from) {
  read_dlg(name, bytes, from, Reading{.build = false});
}

DialogueFile read_scanned_dlg(std::string_view name, std::string_view bytes) {
  FromEntries none;
  return read_dlg(name, bytes, none, Reading{.build = true, .report = false, .record_from = false});
}

std::string marshal_dlg(DialogueFile& dlg, DlgCounts* counts_out) {
  // Step 1: the counts and the layout.
  std::size_t nt = 0, nst = 0, ntt = 0, na = 0;
  for (const DialogueState& s : dlg.states) {
    nt += s.transitions.size();
    if (!s.trigger.empty()) ++nst;
    for (const Transition& t : s.transitions) {
      if (t.trigger) ++ntt;
      if (t.action) ++na;
    }
  }
  DlgCounts counts{to_i32(dlg.states.size(), "states"), to_i32(nt, "transitions"), to_i32(nst, "state triggers"),
                   to_i32(ntt, "transition triggers"), to_i32(na, "actions")};
  // A conversation keeps the header it was read with; a new one takes its
  // game's (the first game's has no flags).
  const bool short_header =
      dlg.header_size == kShortHeaderSize ||
      (dlg.header_size == 0 && resources::run_variant() == resources::GameVariant::bg1);
  const std::int64_t header_size = short_header ? kShortHeaderSize : kHeaderSize;
  std::int64_t transition_table = header_size + kStateSize * counts.states;
  std::int64_t state_trigger_table = transition_table + kTransitionSize * counts.transitions;
  std::int64_t transition_trigger_table = state_trigger_table + kTextEntrySize * counts.state_triggers;
  std::int64_t action_table = transition_trigger_table + kTextEntrySize * counts.transition_triggers;
  std::int64_t text_area = action_table + kTextEntrySize * counts.actions;

  // Step 2: states read back from this file are named by their index.
  for (std::size_t i = 0; i < dlg.states.size(); ++i) dlg.states[i].label = std::to_string(i);

  std::string texts, state_triggers, transition_triggers, actions;
  auto add_text = [&](std::string& table, const std::string& text) {
    std::string stored = normalize_for_file(text);
    std::int64_t offset = text_area + static_cast<std::int64_t>(texts.size());
    if (offset + static_cast<std::int64_t>(stored.size()) > 0x7FFFFFFF) base::fail("DLG text area too large");
    append_i32(table, static_cast<std::int32_t>(offset));
    append_i32(table, static_cast<std::int32_t>(stored.size()));
    texts += stored;
  };

  // Step 3: state-trigger indexes, in the order the game is to test them.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < dlg.states.size(); ++i) order.push_back(i);
  merge_sort(order, [&](std::size_t a, std::size_t b) {
    const DialogueState& sa = dlg.states[a];
    const DialogueState& sb = dlg.states[b];
    if (sa.trigger.empty() || sb.trigger.empty()) return !sa.trigger.empty() && sb.trigger.empty();
    if (sa.weight && sb.weight) return *sa.weight < *sb.weight;
    return a < b;
  });
  std::vector<std::int32_t> trigger_index(dlg.states.size(), -1);
  std::int32_t strig_count = 0;
  for (std::size_t i : order) {
    if (dlg.states[i].trigger.empty()) continue;
    trigger_index[i] = strig_count++;
    add_text(state_triggers, dlg.states[i].trigger);
  }

  // Step 4: the state and transition tables.
  std::string state_table, transition_entries;
  std::int32_t trans_count = 0, ttrig_count = 0, action_count = 0;
  for (std::size_t i = 0; i < dlg.states.size(); ++i) {
    const DialogueState& s = dlg.states[i];
    append_i32(state_table, strref_of(s.text));
    append_i32(state_table, trans_count);
    append_i32(state_table, static_cast<std::int32_t>(s.transitions.size()));
    append_i32(state_table, trigger_index[i]);
    for (const Transition& t : s.transitions) {
      ++trans_count;
      std::int32_t bits = t.flags;
      if (t.reply) bits |= kHasReply;
      if (t.trigger) bits |= kHasTrigger;
      if (t.action) bits |= kHasAction;
      if (std::holds_alternative<EndDialogue>(t.target)) bits |= kEndsDialogue;
      if (t.journal) bits |= kHasJournal;
      append_i32(transition_entries, bits);
      append_i32(transition_entries, t.reply ? strref_of(*t.reply) : 0);
      append_i32(transition_entries, t.journal ? strref_of(*t.journal) : 0);
      if (t.trigger) {
        append_i32(transition_entries, ttrig_count++);
        add_text(transition_triggers, *t.trigger);
      } else {
        append_i32(transition_entries, 0);
      }
      if (t.action) {
        append_i32(transition_entries, action_count++);
        add_text(actions, *t.action);
      } else {
        append_i32(transition_entries, 0);
      }
      std::visit(overloaded{
                     [&](const EndDialogue&) { transition_entries.append(12, '\0'); },
                     [&](const StateRef& r) {
                       transition_entries += base::pad_name(r.dlg, 8);
                       append_i32(transition_entries, r.state);
                     },
                     [](const LabelRef&) { base::fail("emit_dlg symbolic transition"); },
                     [](const CopyTransRef&) { base::fail("unresolved COPY_TRANS"); },
                 },
                 t.target);
    }
  }

  // Step 6: the counters of the writing pass against the counts.
  if (trans_count != counts.transitions) base::fail("trans count mismatch");
  if (strig_count != counts.state_triggers) base::fail("strig count mismatch");
  if (ttrig_count != counts.transition_triggers) base::fail("ttrig count mismatch");
  if (action_count != counts.actions) base::fail("action count mismatch");

  // Step 7: the header, then every table and the text area.
  std::string out(kSignature);
  append_i32(out, counts.states);
  append_i32(out, static_cast<std::int32_t>(header_size));
  append_i32(out, counts.transitions);
  append_i32(out, static_cast<std::int32_t>(transition_table));
  append_i32(out, static_cast<std::int32_t>(state_trigger_table));
  append_i32(out, counts.state_triggers);
  append_i32(out, static_cast<std::int32_t>(transition_trigger_table));
  append_i32(out, counts.transition_triggers);
  append_i32(out, static_cast<std::int32_t>(action_table));
  append_i32(out, counts.actions);
  if (!short_header) append_i32(out, dlg.flags);
  out += state_table;
  out += transition_entries;
  out += state_triggers;
  out += transition_triggers;
  out += actions;
  out += texts;
  if (counts_out) *counts_out = counts;
  return out;
}

void save_dlg(DialogueFile& dlg, base::OutputFile& out) {
  DlgCounts counts;
  std::string bytes = base::time("marshal DLG", [&] { return marshal_dlg(dlg, &counts); });
  base::time("saving files", [&] {
    base::write_bytes(out, bytes);
    base::commit(out);
  });
  log_saved(dlg, counts);
}

void log_saved(const DialogueFile& dlg, const DlgCounts& counts) { log_saved(dlg.name, counts); }

void log_saved(const std::string& name, const DlgCounts& counts) {
  base::log_or_print("[%s.DLG] saved\t%d states, %d trans, %d strig, %d ttrig, %d actions\n", name.c_str(),
                     counts.states, counts.transitions, counts.state_triggers, counts.transition_triggers,
                     counts.actions);
}

// ---------------------------------------------------------------------------

DialogueState make_state(DialogueString text, std::string label, std::vector<Transition> transitions) {
  DialogueState s;
  s.text = std::move(text);
  s.label = std::move(label);
  s.transitions = std::move(transitions);
  return s;
}

DialogueState make_chain_state(DialogueString text, std::string label, std::string dlg, std::string target_label) {
  std::vector<Transition> one;
  one.push_back(make_transition(LabelRef{std::move(dlg), std::move(target_label)}));
  return make_state(std::move(text), std::move(label), std::move(one));
}

Transition make_transition(TransitionTarget target) {
  Transition t;
  t.target = std::move(target);
  return t;
}

Transition copy_transition(const Transition& t) { return t; }

std::string normalize_for_file(std::string_view text) { return normalize_breaks(text, "\r\n"); }

// The installer's %NAME% variables are substituted here once the installer's
// variable table exists; until then no variable is ever set, so the text is
// shown as stored.
std::string normalize_for_d(std::string_view text) { return normalize_breaks(text, "\n"); }

void append_for_d(std::string& to, std::string_view text) { append_breaks_normalized(to, text, "\n"); }

}  // namespace korvo::dialogue
