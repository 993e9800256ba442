// The dialogue compiler: D actions applied to conversations, then strings and
// labels resolved.

#include "dialogue/compiler.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/pattern.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/batch.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "dialogue/packed_dlg.h"
#include "dialogue/tra.h"
#include "resources/key.h"

namespace korvo::dialogue {

namespace {

using resources::GameContext;

std::optional<std::int32_t> decimal_label(const std::string& label) {
  std::size_t i = 0;
  bool negative = false;
  if (i < label.size() && label[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == label.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') return std::nullopt;
    value = value * 10 + (label[i] - '0');
    if (value > 0x80000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

[[noreturn]] void cannot_resolve() { base::fail("cannot resolve label"); }

// The conversation of the batch named `name`, unpacked into the table first
// when the batch holds it packed; null when the batch has none of that name.
// On the calling thread only.
DialogueFile* batch_dlg(const std::string& name) {
  DcState& st = dc_state();
  if (auto it = st.loaded_dlgs.find(name); it != st.loaded_dlgs.end()) return &it->second;
  auto packed = st.packed_dlgs.find(name);
  if (packed == st.packed_dlgs.end()) return nullptr;
  // `name` may be the packed entry's own key: it is used before the entry goes.
  DialogueFile& file = st.loaded_dlgs.emplace(name, unpack_dialogue(name, packed->second)).first->second;
  st.packed_dlgs.erase(packed);
  return &file;
}

DialogueFile& loaded(const std::string& name) {
  DialogueFile* file = batch_dlg(name);
  if (!file) base::failf("DLG [%s] is not loaded", name.c_str());
  return *file;
}

// The state an action addresses; a label that resolves to a number outside
// the conversation fails the batch rather than touching memory it lacks.
DialogueState& state_for(const char* action, const std::string& dlg, const std::string& label) {
  DialogueFile& file = loaded(dlg);
  std::int32_t n = resolve_label(dlg, label);
  if (n < 0 || static_cast<std::size_t>(n) >= file.states.size()) {
    base::failf("%s: state %d out of range 0-%d of DLG [%s]", action, n,
                static_cast<int>(file.states.size()), dlg.c_str());
  }
  return file.states[static_cast<std::size_t>(n)];
}

// ---------------------------------------------------------------------------
// Phase 2: which conversations a batch touches

void touched_names(const DAction& action, std::vector<std::string>& out) {
  std::visit(overloaded{
                 [](const CreateDlg&) {},
                 [&](const Chain2Block& a) {
                   out.push_back(a.dlg);
                   for (const Chain2Line& l : a.lines) out.push_back(l.speaker);
                 },
                 [&](const ChainBlock& a) {
                   out.push_back(a.dlg);
                   for (const ChainLine& l : a.lines) out.push_back(l.speaker);
                 },
                 [&](const ReplaceActionTextRegexp& a) {
                   out.insert(out.end(), a.dlgs.begin(), a.dlgs.end());
                 },
                 [&](const ReplaceTriggerTextRegexp& a) {
                   out.insert(out.end(), a.dlgs.begin(), a.dlgs.end());
                 },
                 [&](const auto& a) { out.push_back(a.dlg); },
             },
             action);
}

// The DLG resources of the game whose names (without the extension) the
// pattern matches whole, ignoring case, in KEY order and each once. A name
// that could not be written as a file of its own is left out.
std::vector<std::string> dlgs_matching(GameContext& game, const std::string& name_pattern) {
  base::Pattern re =
      base::compile_pattern("\\(" + name_pattern + "\\)$", {.ignore_case = true, .anchored = true});
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& resource : resources::all_resource_names(game.key)) {
    auto [name, ext] = base::split_ext(resource);
    if (!base::equal_ignoring_case(ext, "DLG") || !base::search(re, name)) continue;
    if (!resources::is_safe_resource_name(name)) {
      base::log_and_print(
          "WARNING: not changing [%s.DLG]: a resource name from the KEY may not hold "
          "\"/\", \"\\\", \":\" or \"..\"\n",
          name.c_str());
      continue;
    }
    std::string upper = base::to_upper(name);
    if (seen.insert(upper).second) names.push_back(upper);
  }
  return names;
}

// ---------------------------------------------------------------------------
// Phase 3: COPY_TRANS

// Every transition list of the batch that holds a COPY_TRANS is rebuilt from
// the lists as they are before this phase: all the new lists are computed
// first and only then put in place, so no copy sees another's expansion.
struct CopyTransPhase {
  GameContext& game;
  // Conversations read from the game only to be copied from.
  std::map<std::string, DialogueFile> extra;
  std::vector<std::pair<std::vector<Transition>*, std::vector<Transition>>> rebuilt;

  const DialogueFile& dlg(const std::string& name) {
    if (const DialogueFile* file = batch_dlg(name)) return *file;
    auto it = extra.find(name);
    if (it == extra.end()) it = extra.emplace(name, get_dlg(game, name)).first;
    return it->second;
  }

  void plan(std::vector<Transition>& transitions) {
    bool any = std::any_of(transitions.begin(), transitions.end(), [](const Transition& t) {
      return std::holds_alternative<CopyTransRef>(t.target);
    });
    if (!any) return;
    std::vector<Transition> out;
    for (const Transition& t : transitions) {
      const CopyTransRef* ref = std::get_if<CopyTransRef>(&t.target);
      if (!ref) {
        out.push_back(copy_transition(t));
        continue;
      }
      const DialogueFile& file = dlg(ref->dlg);
      std::int32_t n = resolve_label(ref->dlg, ref->label);
      if (n < 0 || static_cast<std::size_t>(n) >= file.states.size()) {
        base::failf("COPY_TRANS: state %d out of range 0-%d of DLG [%s]", n,
                    static_cast<int>(file.states.size()), ref->dlg.c_str());
      }
      for (const Transition& copied : file.states[static_cast<std::size_t>(n)].transitions) {
        out.push_back(copy_transition(copied));
      }
    }
    rebuilt.emplace_back(&transitions, std::move(out));
  }

  void plan_states(std::vector<DialogueState>& states) {
    for (DialogueState& s : states) plan(s.transitions);
  }
};

void process_copy_trans(GameContext& game, std::vector<DAction>& actions) {
  CopyTransPhase phase{game, {}, {}};
  // New conversations carry their states in the table (CreateDlg is
  // registered there in phase 1); states read from the game have none.
  for (auto& entry : dc_state().loaded_dlgs) phase.plan_states(entry.second.states);
  for (DAction& action : actions) {
    std::visit(overloaded{
                   [&](AppendStates& a) { phase.plan_states(a.states); },
                   [&](ReplaceStates& a) { phase.plan_states(a.states); },
                   [&](ExtendTop& a) { phase.plan(a.transitions); },
                   [&](ExtendBottom& a) { phase.plan(a.transitions); },
                   [&](ChainBlock& a) { phase.plan(a.finals); },
                   [](auto&) {},
               },
               action);
  }
  for (auto& [target, transitions] : phase.rebuilt) *target = std::move(transitions);
}

// ---------------------------------------------------------------------------
// Phase 4: the actions

template <typename Extend>
void apply_extend(const Extend& a, bool top) {
  const char* what = top ? "EXTEND_TOP" : "EXTEND_BOTTOM";
  DialogueFile& file = loaded(a.dlg);
  for (const std::string& label : a.labels) {
    std::int32_t n = resolve_label(a.dlg, label);
    if (n < 0 || static_cast<std::size_t>(n) >= file.states.size()) {
      base::log_or_print("WARNING: %s state #%d out of range 0-%d, SKIPPED\n", what, n,
                         static_cast<int>(file.states.size()));
      continue;
    }
    std::vector<Transition>& ts = file.states[static_cast<std::size_t>(n)].transitions;
    std::vector<Transition> added;
    for (const Transition& t : a.transitions) added.push_back(copy_transition(t));
    std::size_t at;
    if (a.position == 0) {
      at = top ? 0 : ts.size();
    } else {
      std::int32_t p = a.position;
      std::int32_t len = static_cast<std::int32_t>(ts.size());
      if (p < 0) base::failf("%s #position must be non-negative", what);
      if (p >= len) {
        base::log_or_print("WARNING: %s #position %d out of range 0-%d\n", what, p, len);
        p = len - 1;
      }
      // A state without transitions has no position to insert at.
      if (p < 0) base::failf("%s #position: state %d of DLG [%s] has no transitions", what, n, a.dlg.c_str());
      at = static_cast<std::size_t>(top ? p : len - p);
    }
    ts.insert(ts.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
              std::make_move_iterator(added.end()));
  }
}

void apply_chain2(const Chain2Block& a) {
  std::vector<std::string> labels;
  labels.push_back(a.label);
  for (std::size_t i = 1; i < a.lines.size(); ++i) labels.push_back(fresh_chain_label());
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    bool last = i + 1 == a.lines.size();
    const std::string& next_dlg = last ? a.exit_dlg : a.lines[i + 1].speaker;
    const std::string& next_label = last ? a.exit_label : labels[i + 1];
    append_state(a.lines[i].speaker,
                 make_chain_state(a.lines[i].text, labels[i], next_dlg, next_label));
  }
}

void apply_chain(const ChainBlock& a) {
  const std::size_t k = a.lines.size();
  if (k == 0) {
    // INTERJECT with no lines: there is no state for the new choice to lead to.
    base::failf("INTERJECT %s %s has no lines", a.dlg.c_str(), a.label.c_str());
  }
  struct Place {
    std::string speaker;
    std::string label;
  };
  std::vector<Place> places;
  for (std::size_t i = 0; i < k; ++i) {
    if (i == 0 && !a.guard) places.push_back({a.dlg, a.label});
    else places.push_back({a.lines[i].speaker, fresh_chain_label()});
  }

  for (std::size_t i = 0; i < k; ++i) {
    const ChainLine& line = a.lines[i];
    // The transitions out of line i, built in reverse: each following
    // conditional line falls through to the next, the first unconditional
    // one ends the list, and past the last line come the final transitions.
    std::vector<Transition> built;
    std::size_t j = i + 1;
    for (; j < k; ++j) {
      Transition t = make_transition(LabelRef{places[j].speaker, places[j].label});
      t.trigger = a.lines[j].condition;
      t.action = line.action;
      built.push_back(std::move(t));
      if (!a.lines[j].condition) break;
    }
    if (j >= k) {
      for (auto it = a.finals.rbegin(); it != a.finals.rend(); ++it) {
        Transition t = copy_transition(*it);
        if (!a.written_finals) {
          t.action = line.action;
        } else if (line.action) {
          // A transition written out keeps its own action, after the line's.
          t.action = t.action ? *line.action + "\r\n" + *t.action : line.action;
        }
        built.push_back(std::move(t));
      }
    }
    std::reverse(built.begin(), built.end());
    DialogueState state = make_state(line.text, places[i].label, std::move(built));
    if (i == 0 && a.entry_trigger) {
      state.trigger = *a.entry_trigger;
      state.weight = a.entry_weight;
    }
    append_state(places[i].speaker, std::move(state));
  }

  if (a.guard) {
    const std::string& v = *a.guard;
    Transition t = make_transition(LabelRef{places[0].speaker, places[0].label});
    std::string trigger = base::format("Global(\"%s\",\"GLOBAL\",0)", v.c_str());
    if (a.lines[0].condition) trigger += " " + *a.lines[0].condition;
    t.trigger = trigger;
    t.action = base::format("SetGlobal(\"%s\",\"GLOBAL\",1)", v.c_str());
    ExtendBottom e{a.dlg, {a.label}, 0, {std::move(t)}};
    apply_extend(e, false);
  }
}

void replace_text_in(const std::string& dlg, const base::Pattern& re, const std::string& text,
                     bool triggers) {
  DialogueFile& file = loaded(dlg);
  for (DialogueState& s : file.states) {
    if (triggers) s.trigger = base::replace_matches(re, s.trigger, text);
    for (Transition& t : s.transitions) {
      std::optional<std::string>& field = triggers ? t.trigger : t.action;
      if (field) *field = base::replace_matches(re, *field, text);
    }
  }
}

template <typename Replace>
void apply_text_replacement(const Replace& a, bool triggers) {
  replace_text_in(a.dlg, base::compile_pattern(a.regexp), a.text, triggers);
}

template <typename Replace>
void apply_text_replacement_regexp(const Replace& a, bool triggers) {
  base::Pattern re = base::compile_pattern(a.regexp);
  for (const std::string& dlg : a.dlgs) replace_text_in(dlg, re, a.text, triggers);
}

// Calls `edit` on each transition a transition edit chooses: for each
// listed state, the listed transitions (each once, in the order listed; all
// of them when none is listed), less those the patterns rule out. A listed
// number the state does not have fails the batch.
template <typename Edit>
void for_each_chosen(const char* what, const std::string& dlg, const TransitionChoice& choice,
                     const Edit& edit) {
  std::optional<base::Pattern> unless;
  std::optional<base::Pattern> only_if;
  if (choice.unless) unless = base::compile_pattern(*choice.unless, {.ignore_case = true});
  if (choice.only_if) only_if = base::compile_pattern(*choice.only_if, {.ignore_case = true});
  auto matches = [](const base::Pattern& p, const Transition& t) {
    return (t.trigger && base::contains_match(p, *t.trigger)) ||
           (t.action && base::contains_match(p, *t.action));
  };
  for (const std::string& label : choice.states) {
    DialogueState& state = state_for(what, dlg, label);
    std::int32_t n = resolve_label(dlg, label);
    const std::int32_t count = static_cast<std::int32_t>(state.transitions.size());
    std::vector<std::int32_t> chosen;
    if (choice.transitions.empty()) {
      for (std::int32_t i = 0; i < count; ++i) chosen.push_back(i);
    }
    for (std::int32_t i : choice.transitions) {
      if (i < 0 || i >= count) {
        base::log_and_print("ERROR: %s: DLG [%s] state %d has no transition %d (it has %d)\n", what,
                            dlg.c_str(), n, i, count);
        base::failf("%s: transition %d out of range 0-%d of state %d of DLG [%s]", what, i, count, n,
                    dlg.c_str());
      }
      if (std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);
    }
    for (std::int32_t i : chosen) {
      Transition& t = state.transitions[static_cast<std::size_t>(i)];
      if (unless && matches(*unless, t)) continue;
      if (only_if && !matches(*only_if, t)) continue;
      edit(t);
    }
  }
}

void apply_change(Transition& t, const TransitionChange& c) {
  using Field = TransitionChange::Field;
  const std::int32_t quest_bits = kSolvedJournalFlag | kUnsolvedJournalFlag;
  switch (c.field) {
    case Field::trigger: t.trigger = c.text; return;
    case Field::action: t.action = c.text; return;
    case Field::reply: t.reply = c.string; return;
    case Field::journal:
    case Field::solved_journal:
    case Field::unsolved_journal:
      t.journal = c.string;
      if (!c.string) {
        t.flags &= ~quest_bits;
      } else if (c.field != Field::journal) {
        t.flags &= ~quest_bits;
        t.flags |= c.field == Field::solved_journal ? kSolvedJournalFlag : kUnsolvedJournalFlag;
      }
      return;
    case Field::epilogue: t.target = c.target; return;
    case Field::flags: t.flags = c.flags; return;
  }
}

void apply_action(const DAction& action) {
  std::visit(
      overloaded{
          [](const CreateDlg&) {},
          [](const AppendStates& a) {
            for (const DialogueState& s : a.states) append_state(a.dlg, s);
          },
          [](const ReplaceStates& a) {
            DialogueFile& file = loaded(a.dlg);
            for (const DialogueState& s : a.states) {
              std::int32_t n = resolve_label(a.dlg, s.label);
              if (n >= 0 && static_cast<std::size_t>(n) < file.states.size()) {
                file.states[static_cast<std::size_t>(n)] = s;
              } else {
                base::log_or_print("WARNING: REPLACE %d out of range 0-%d\n", n,
                                   static_cast<int>(file.states.size()));
              }
            }
          },
          [](const ExtendTop& a) { apply_extend(a, true); },
          [](const ExtendBottom& a) { apply_extend(a, false); },
          [](const ReplaceSay& a) { state_for("REPLACE_SAY", a.dlg, a.label).text = a.text; },
          [](const SetWeight& a) { state_for("SET_WEIGHT", a.dlg, a.label).weight = a.weight; },
          [](const AddStateTrigger& a) {
            for (const std::string& l : a.labels) {
              DialogueState& s = state_for("ADD_STATE_TRIGGER", a.dlg, l);
              s.trigger = a.trigger + "\r\n" + s.trigger;
            }
          },
          [](const ReplaceStateTrigger& a) {
            for (const std::string& l : a.labels) {
              state_for("REPLACE_STATE_TRIGGER", a.dlg, l).trigger = a.trigger;
            }
          },
          [](const AddTransTrigger& a) {
            TransitionChoice choice{a.labels, a.transitions, std::nullopt, std::nullopt};
            for_each_chosen("ADD_TRANS_TRIGGER", a.dlg, choice, [&](Transition& t) {
              t.trigger = t.trigger ? a.trigger + "\r\n" + *t.trigger : a.trigger;
            });
          },
          [](const AddTransAction& a) {
            for_each_chosen("ADD_TRANS_ACTION", a.dlg, a.choice, [&](Transition& t) {
              t.action = t.action ? *t.action + "\r\n" + a.action : a.action;
            });
          },
          [](const ReplaceTransAction& a) {
            base::Pattern re = base::compile_pattern(a.old_text, {.ignore_case = true});
            for_each_chosen("REPLACE_TRANS_ACTION", a.dlg, a.choice, [&](Transition& t) {
              if (t.action) t.action = base::replace_matches(re, *t.action, a.new_text);
            });
          },
          [](const ReplaceTransTrigger& a) {
            base::Pattern re = base::compile_pattern(a.old_text, {.ignore_case = true});
            for_each_chosen("REPLACE_TRANS_TRIGGER", a.dlg, a.choice, [&](Transition& t) {
              if (t.trigger) t.trigger = base::replace_matches(re, *t.trigger, a.new_text);
            });
          },
          [](const AlterTrans& a) {
            for_each_chosen("ALTER_TRANS", a.dlg, a.choice, [&](Transition& t) {
              for (const TransitionChange& c : a.changes) apply_change(t, c);
            });
          },
          [](const ReplaceTriggerTextRegexp& a) { apply_text_replacement_regexp(a, true); },
          [](const ReplaceActionTextRegexp& a) { apply_text_replacement_regexp(a, false); },
          [](const ReplaceTriggerText& a) { apply_text_replacement(a, true); },
          [](const ReplaceActionText& a) { apply_text_replacement(a, false); },
          [](const Chain2Block& a) { apply_chain2(a); },
          [](const ChainBlock& a) { apply_chain(a); },
      },
      action);
}

// ---------------------------------------------------------------------------
// Phase 5: strings and labels

void resolve_strings(GameContext& game, DialogueFile& file) {
  try {
    for (DialogueState& s : file.states) {
      s.text = resolve(game, s.text);
      for (Transition& t : s.transitions) {
        t.reply = resolve_optional(game, t.reply);
        t.journal = resolve_optional(game, t.journal);
      }
    }
  } catch (...) {
    base::log_and_print("ERROR: cannot resolve strings in %s\n", file.name.c_str());
    throw;
  }
}

// Labels do not change while labels are resolved, so each conversation's
// labels are indexed once, packed conversations' included, and every lookup
// is a binary search that any thread may make.
struct Labels {
  std::string text;                  // every label, one after another
  std::vector<std::uint32_t> ends;   // where each state's label ends in `text`
  std::vector<std::int32_t> by_label;  // state numbers ordered by label, then number

  std::string_view label(std::int32_t state) const {
    const std::size_t i = static_cast<std::size_t>(state);
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  // How many states have the label, and the first of them.
  std::pair<std::int32_t, std::int32_t> find(std::string_view wanted) const {
    auto less = [&](std::int32_t a, std::string_view b) { return label(a) < b; };
    auto first = std::lower_bound(by_label.begin(), by_label.end(), wanted, less);
    auto last = first;
    while (last != by_label.end() && label(*last) == wanted) ++last;
    if (first == last) return {0, -1};
    return {static_cast<std::int32_t>(last - first), *first};
  }
};

struct LabelIndex {
  std::unordered_map<std::string, Labels> by_dlg;

  void add(const std::string& dlg, const std::vector<std::string>& labels) {
    Labels& entry = by_dlg[dlg];
    std::size_t size = 0;
    for (const std::string& l : labels) size += l.size();
    entry.text.reserve(size);
    entry.ends.reserve(labels.size());
    for (const std::string& l : labels) {
      entry.text += l;
      entry.ends.push_back(static_cast<std::uint32_t>(entry.text.size()));
    }
    entry.by_label.resize(labels.size());
    for (std::size_t i = 0; i < entry.by_label.size(); ++i) entry.by_label[i] = static_cast<std::int32_t>(i);
    std::stable_sort(entry.by_label.begin(), entry.by_label.end(),
                     [&](std::int32_t a, std::int32_t b) { return entry.label(a) < entry.label(b); });
  }
  const Labels* of(const std::string& dlg) const {
    auto it = by_dlg.find(dlg);
    return it == by_dlg.end() ? nullptr : &it->second;
  }
};

std::vector<std::string> labels_of(const DialogueFile& file) {
  std::vector<std::string> labels;
  labels.reserve(file.states.size());
  for (const DialogueState& s : file.states) labels.push_back(s.label);
  return labels;
}

// Resolves a label through the index (any thread) or, without one, through
// the batch's table (calling thread).
std::int32_t resolve_label_with(const LabelIndex* index, const std::string& dlg, const std::string& label) {
  const Labels* labels = index ? index->of(dlg) : nullptr;
  const DialogueFile* file = index ? nullptr : batch_dlg(dlg);
  if (!labels && !file) {
    if (std::optional<std::int32_t> n = decimal_label(label)) return *n;
    base::log_and_print("ERROR: Cannot resolve external symbolic label [%s] for DLG [%s]\n",
                        label.c_str(), dlg.c_str());
    cannot_resolve();
  }
  std::int32_t count = 0;
  std::int32_t found = -1;
  if (labels) {
    std::tie(count, found) = labels->find(label);
  } else {
    for (std::size_t i = 0; i < file->states.size(); ++i) {
      if (file->states[i].label == label) {
        if (count++ == 0) found = static_cast<std::int32_t>(i);
      }
    }
  }
  if (count == 1) return found;
  if (count > 1) {
    base::log_and_print("ERROR: internal label [%s] appears %d times in processed DLG [%s]\n",
                        label.c_str(), count, dlg.c_str());
    cannot_resolve();
  }
  if (std::optional<std::int32_t> n = decimal_label(label)) {
    base::log_and_print("WARNING: internal label [%s] not found in processed DLG [%s]\n",
                        label.c_str(), dlg.c_str());
    return *n;
  }
  std::string message = base::format(
      "ERROR: Cannot resolve internal symbolic label [%s] for DLG [%s]\nKnown labels:",
      label.c_str(), dlg.c_str());
  if (labels) {
    for (std::size_t i = 0; i < labels->ends.size(); ++i) {
      message += ' ';
      message += labels->label(static_cast<std::int32_t>(i));
    }
  } else {
    for (const DialogueState& s : file->states) message += " " + s.label;
  }
  message += "\n";
  base::log_and_print_text(message);
  cannot_resolve();
}

void resolve_labels(const LabelIndex& index, DialogueFile& file) {
  for (DialogueState& s : file.states) {
    for (Transition& t : s.transitions) {
      if (const LabelRef* ref = std::get_if<LabelRef>(&t.target)) {
        std::int32_t n = resolve_label_with(&index, ref->dlg, ref->label);
        t.target = StateRef{ref->dlg, n};
      }
    }
  }
}

// A conversation of the batch encoded for its file: the bytes and the
// counts, or the failure that kept it from being encoded, raised once every
// conversation's strings and labels are resolved (as an encoding failure
// comes after all of them). Where no backup is taken, the file is also
// written (not committed) on the worker and the bytes freed: a failure to
// write it waits for its turn among the commits.
struct EncodedDlg {
  std::string name;
  std::string bytes;
  DlgCounts counts;
  std::exception_ptr failure;
  std::string failure_text;
  std::optional<base::OutputFile> output;
  std::exception_ptr write_failure;
  std::string write_failure_text;
};
struct Encoding {
  std::vector<EncodedDlg> files;
  // Where the files go when they are written as they are encoded; empty:
  // the bytes are kept.
  std::string write_dir;
};

// Frees a string's buffer (assigning an empty string keeps it).
void release(std::string& s) { std::string().swap(s); }

std::string dlg_path(const std::string& out_dir, const std::string& name) { return out_dir + "/" + name + ".DLG"; }

void encode(const std::string& name, DialogueFile& file, EncodedDlg& out, const std::string& write_dir) {
  out.name = name;
  out.failure = nullptr;
  out.write_failure = nullptr;
  out.output.reset();
  try {
    // The name becomes part of the output path: a name with path parts
    // (BEGIN ~../../x~) would write outside the output directory.
    if (name.empty() || !resources::is_safe_resource_name(name))
      base::fail("a conversation name may not be empty or hold \"/\", \"\\\", \":\" or \"..\"");
    out.bytes = base::time("marshal DLG", [&] { return marshal_dlg(file, &out.counts); });
  } catch (...) {
    out.failure = std::current_exception();
    out.failure_text = base::current_error_text();
  }
  // Only the bytes are needed from here on: the states are freed here,
  // across the cores, rather than all at the end on one thread.
  file.states = std::vector<DialogueState>();
  if (out.failure || write_dir.empty()) return;
  try {
    out.output = base::open_for_writing(dlg_path(write_dir, name), true);
    base::time("saving files", [&] {
      base::write_bytes(*out.output, out.bytes);
      base::close_output(*out.output);
    });
  } catch (...) {
    out.output.reset();
    out.write_failure = std::current_exception();
    out.write_failure_text = base::current_error_text();
  }
  release(out.bytes);
}

// Runs the batch. With `encoded`, every conversation is also encoded as soon
// as its strings and labels are resolved, and freed; without, the resolved
// conversations stay in the table for the caller.
void compile_batch(GameContext& game, std::vector<DAction>& actions, Encoding* encoded) {
  DcState& st = dc_state();
  base::time("preprocess", [&] {
    for (DAction& action : actions) {
      CreateDlg* c = std::get_if<CreateDlg>(&action);
      if (!c) continue;
      std::string name = c->dlg.name;
      if (st.loaded_dlgs.count(name) || st.packed_dlgs.count(name)) {
        base::log_and_print("BEGIN %s when %s is already loaded/created\n", name.c_str(),
                            name.c_str());
        base::log_and_print("(you should say BEGIN %s exactly once and before APPEND %s, etc.)\n",
                            name.c_str(), name.c_str());
        base::fail("invalid D file");
      }
      base::log_or_print("Adding %s to internal list of available DLGs\n", name.c_str());
      // The action has nothing more to do: its conversation moves to the table.
      if (!c->packed.empty()) st.packed_dlgs.emplace(name, std::move(c->packed));
      else st.loaded_dlgs.emplace(name, std::move(c->dlg));
    }
  });
  base::time("preprocess", [&] {
    for (DAction& action : actions) {
      // The _REGEXP replacements name their conversations by a pattern.
      if (auto* a = std::get_if<ReplaceActionTextRegexp>(&action)) {
        a->dlgs = dlgs_matching(game, a->name_pattern);
      } else if (auto* b = std::get_if<ReplaceTriggerTextRegexp>(&action)) {
        b->dlgs = dlgs_matching(game, b->name_pattern);
      }
    }
    std::vector<std::string> names;
    for (const DAction& action : actions) touched_names(action, names);
    for (const std::string& name : names) ensure_loaded(game, name);
    // A packed conversation whose transitions copy others' is rebuilt by the
    // next phase; one that only gives copies is unpacked when it does.
    names.clear();
    for (const auto& [name, packed] : st.packed_dlgs) {
      if (packed_has_copy_trans(packed)) names.push_back(name);
    }
    for (const std::string& name : names) batch_dlg(name);
  });
  base::time("process copy_trans", [&] {
    try {
      process_copy_trans(game, actions);
    } catch (...) {
      base::log_and_print("ERROR: Cannot process COPY_TRANS\n");
      throw;
    }
  });
  base::time("process actions", [&] {
    for (const DAction& action : actions) apply_action(action);
  });
  // The caller of a batch without encoding reads the table.
  if (!encoded) {
    while (!st.packed_dlgs.empty()) batch_dlg(st.packed_dlgs.begin()->first);
  }
  // Strings and labels are resolved across the cores, one conversation per
  // item in name order (the table's and the packed ones together). Only
  // targets change meanwhile, so every conversation's labels are indexed
  // first and read by all; a string that must be queued is resolved in its
  // conversation's turn. A packed conversation is unpacked on its worker
  // and freed once resolved and encoded.
  struct Item {
    const std::string* name;
    DialogueFile* tree;   // in the table, or
    std::string* packed;  // held packed
  };
  std::vector<Item> items;
  LabelIndex index;
  base::time("resolve labels", [&] {
    auto tree = st.loaded_dlgs.begin();
    auto packed = st.packed_dlgs.begin();
    while (tree != st.loaded_dlgs.end() || packed != st.packed_dlgs.end()) {
      if (packed == st.packed_dlgs.end() || (tree != st.loaded_dlgs.end() && tree->first < packed->first)) {
        items.push_back({&tree->first, &tree->second, nullptr});
        index.add(tree->first, labels_of(tree->second));
        ++tree;
      } else {
        items.push_back({&packed->first, nullptr, &packed->second});
        index.add(packed->first, packed_labels(packed->second));
        ++packed;
      }
    }
  });
  if (encoded) encoded->files.resize(items.size());
  base::run_batch(
      items.size(),
      [&](std::size_t i) {
        const Item& item = items[i];
        DialogueFile unpacked;
        if (!item.tree) unpacked = unpack_dialogue(*item.name, *item.packed);
        DialogueFile& file = item.tree ? *item.tree : unpacked;
        try {
          base::time("resolve strings", [&] { resolve_strings(game, file); });
          base::time("resolve labels", [&] { resolve_labels(index, file); });
        } catch (...) {
          base::log_and_print("ERROR: Cannot postprocess %s\n", item.name->c_str());
          throw;
        }
        if (encoded) encode(*item.name, file, encoded->files[i], encoded->write_dir);
      },
      [&](std::size_t i) {
        // Done again in its turn, an item unpacks once more: the packed
        // bytes go only once it is finished.
        if (items[i].packed) release(*items[i].packed);
      },
      [&](std::size_t i) {
        if (encoded) encoded->files[i].output.reset();
      });
}

void compile_with(GameContext& game, std::vector<DAction> actions, Encoding* encoded) {
  std::size_t queued_before = queued_count();
  try {
    compile_batch(game, actions, encoded);
  } catch (...) {
    // Nothing of a failed batch is kept, its new strings included.
    drop_queued_after(queued_before);
    throw;
  }
}

}  // namespace

DcState& dc_state() {
  static DcState state;
  return state;
}

void reset_dc_state() {
  DcState& st = dc_state();
  st.loaded_dlgs.clear();
  st.packed_dlgs.clear();
  st.pending_d_actions.clear();
}

void reset() { reset_dc_state(); }

void compile(GameContext& game, std::vector<DAction> actions) { compile_with(game, std::move(actions), nullptr); }

void ensure_loaded(GameContext& game, const std::string& name) {
  if (batch_dlg(name)) return;
  resources::LoadedResource r = resources::load_resource(game, true, name, "DLG");
  dc_state().loaded_dlgs.emplace(name, load_dlg(name, r.bytes));
}

DialogueFile get_dlg(GameContext& game, const std::string& name) {
  if (const DialogueFile* file = batch_dlg(name)) return *file;
  resources::LoadedResource r = resources::load_resource(game, true, name, "DLG");
  return load_dlg(name, r.bytes);
}

std::int32_t resolve_label(const std::string& dlg, const std::string& label) {
  return resolve_label_with(nullptr, dlg, label);
}

void append_state(const std::string& dlg, DialogueState state) {
  loaded(dlg).states.push_back(std::move(state));
}

void pack_new_conversations(std::vector<DAction>& actions) {
  for (DAction& action : actions) {
    CreateDlg* c = std::get_if<CreateDlg>(&action);
    if (!c || !c->packed.empty()) continue;
    c->packed = pack_dialogue(c->dlg);
    c->dlg.states = std::vector<DialogueState>();
  }
}

void pack_detached(DetachedDFile& file) {
  // Chain labels are numbered again when the file joins: those files pack then.
  if (!file.attached && file.chain_labels == 0) pack_new_conversations(file.actions);
}

void load_d_file(const std::string& path,
                 const std::function<std::vector<DAction>(const std::string&)>& parse) {
  std::size_t queued_before = queued_count();
  try {
    std::vector<DAction> actions = parse(path);
    pack_new_conversations(actions);
    auto& pending = dc_state().pending_d_actions;
    for (DAction& a : actions) pending.push_back(std::move(a));
  } catch (...) {
    drop_queued_after(queued_before);
    reset();
    throw;
  }
}

void add_detached_d_file(DetachedDFile&& file) {
  std::vector<DAction> actions = join_detached(std::move(file));
  pack_new_conversations(actions);
  auto& pending = dc_state().pending_d_actions;
  for (DAction& a : actions) pending.push_back(std::move(a));
}

void process_d_files(GameContext& game, const std::string& out_dir) {
  DcState& st = dc_state();
  if (st.pending_d_actions.empty()) {
    reset();
    return;
  }
  // A backup copy is taken in its file's turn, so with backups the files are
  // written after the batch, in a batch of their own.
  const base::BackupState& backups = base::backup_state();
  Encoding encoding;
  if (!backups.directory && backups.uninstall_list == nullptr) encoding.write_dir = out_dir;
  std::vector<EncodedDlg>& files = encoding.files;
  try {
    base::time("process .D files", [&] { compile_with(game, std::move(st.pending_d_actions), &encoding); });
  } catch (...) {
    std::string error = base::current_error_text();
    base::log_and_print("ERROR: problem processing D files: %s\n", error.c_str());
    reset();
    throw;
  }
  // Every conversation is encoded before any file is committed, so a
  // conversation that cannot be encoded stops the batch with nothing saved
  // (the files written meanwhile are discarded with `files`).
  for (EncodedDlg& file : files) {
    if (!file.failure) continue;
    base::log_and_print("ERROR: problem saving [%s]: %s\n", dlg_path(out_dir, file.name).c_str(),
                        file.failure_text.c_str());
    reset();
    std::rethrow_exception(file.failure);
  }
  auto report = [&](const std::string& name, const std::string& error) {
    base::log_and_print("ERROR: problem saving [%s]: %s\n", dlg_path(out_dir, name).c_str(), error.c_str());
  };
  try {
    if (!encoding.write_dir.empty()) {
      // Written on the workers: committed here in their order, up to the
      // first that could not be written.
      for (EncodedDlg& file : files) {
        if (file.write_failure) {
          report(file.name, file.write_failure_text);
          std::rethrow_exception(file.write_failure);
        }
        try {
          base::time("saving files", [&] { base::commit(*file.output); });
        } catch (...) {
          report(file.name, base::current_error_text());
          throw;
        }
        file.output.reset();
        log_saved(file.name, file.counts);
      }
    } else {
      // Written across the cores and committed in their order.
      base::run_batch(
          files.size(),
          [&](std::size_t i) {
            try {
              files[i].output = base::open_for_writing(dlg_path(out_dir, files[i].name), true);
              base::time("saving files", [&] { base::write_bytes(*files[i].output, files[i].bytes); });
            } catch (...) {
              if (!base::turn_required()) report(files[i].name, base::current_error_text());
              throw;
            }
          },
          [&](std::size_t i) {
            try {
              base::time("saving files", [&] { base::commit(*files[i].output); });
            } catch (...) {
              report(files[i].name, base::current_error_text());
              throw;
            }
            files[i].output.reset();
            release(files[i].bytes);
            log_saved(files[i].name, files[i].counts);
          },
          [&](std::size_t i) { files[i].output.reset(); });
    }
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

}  // namespace korvo::dialogue
