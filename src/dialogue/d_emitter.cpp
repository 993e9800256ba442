// D text from a conversation: one BEGIN and one IF ... END block per state,
// strings displayed as the emitter settings ask, and the shared TRA numbering.

#include "dialogue/d_emitter.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/timings.h"

namespace korvo::dialogue {

namespace {

// Messages that go to the console only (kept back like any other on a
// batch worker).
void console(const std::string& text) { base::write_message(stdout, text); }

struct Emitter {
  const DialogueFile& dlg;
  const resources::TlkTable& male_table;
  const resources::TlkTable* female_table;
  std::string& out;
  std::string* tra;
  const EmitSettings& settings;
  bool trivial_weights;

  // Scratch for a transition's line and for a string's display forms, kept
  // from one to the next.
  std::string line;
  std::string male, female, shown;
  // The "from" lists of every state, looked up once.
  StateSources sources;

  // Appends text as a "%s" of its C string would: up to a zero byte.
  static void append_c_str(std::string& to, const std::string& text) {
    to.append(text.data(), std::char_traits<char>::length(text.c_str()));
  }
  static void append_int(std::string& to, long long value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    to.append(digits, end);
  }

  // What resources::pretty_string gives, appended to `to`.
  static void append_pretty(std::string& to, const resources::TlkTable& table, std::int32_t n) {
    if (n < 0 || static_cast<std::size_t>(n) >= table.size()) {
      to += "<Invalid Strref ";
      append_int(to, n);
      to += '>';
      return;
    }
    const auto at = static_cast<std::size_t>(n);
    const std::string_view sound = table.sound_at(at);
    to += '~';
    to += table.text_at(at);
    to += '~';
    if (!sound.empty()) {
      to += " [";
      to += sound;
      to += ']';
    }
  }
  // append_pretty cut at a zero byte, as a "%s" of it would be.
  static void append_pretty_c_str(std::string& to, const resources::TlkTable& table, std::int32_t n) {
    const std::size_t start = to.size();
    append_pretty(to, table, n);
    const std::size_t zero = to.find('\0', start);
    if (zero != std::string::npos) to.resize(zero);
  }

  // String number `n` appended as the settings ask: its text (written by
  // `commented` beside the number in a comment, by `plain` alone) or its
  // number (with the text in a comment).
  template <typename Commented, typename Plain>
  void number_or_text(std::string& to, std::int32_t n, Commented commented, Plain plain) {
    if (settings.emit_comments) {
      if (settings.emit_text) {
        commented(to);
        to += " /* #";
        append_int(to, n);
        to += " */";
      } else {
        to += '#';
        append_int(to, n);
        to += " /* ";
        commented(to);
        to += " */";
      }
    } else if (settings.emit_text) {
      plain(to);
    } else {
      to += '#';
      append_int(to, n);
    }
  }

  // The display form of a dialogue string appended to `to`.
  void display(std::string& to, const DialogueString& text) {
    std::int32_t n = std::visit(overloaded{
                                    [](const StrRef& s) { return s.value; },
                                    [](const LocalString&) -> std::int32_t { base::fail("emit_d:ts: lse"); },
                                    [](const TraRef&) -> std::int32_t { base::fail("emit_d:ts: ts"); },
                                },
                                text);
    if (female_table == nullptr && tra == nullptr) {
      // Without a female table the display form is the male text alone,
      // written straight into the line.
      number_or_text(
          to, n, [&](std::string& into) { append_pretty_c_str(into, male_table, n); },
          [&](std::string& into) { append_pretty(into, male_table, n); });
      return;
    }
    male.clear();
    append_pretty(male, male_table, n);
    female.clear();
    if (female_table != nullptr) append_pretty(female, *female_table, n);
    bool same = female.empty() || female == male;
    if (tra == nullptr) {
      if (!same) {
        male += ' ';
        male += female;
      }
      number_or_text(
          to, n, [&](std::string& into) { append_c_str(into, male); }, [&](std::string& into) { into += male; });
      return;
    }
    // Strings share a number when their whole display form is the same,
    // female text included: two strings that differ only for women must
    // keep their own TRA lines, or one of them would lose its female text.
    EmitState& state = emit_state();
    shown = male;
    if (!same) {
      shown += ' ';
      shown += female;
    }
    std::int32_t number;
    auto known = state.tra_numbers.find(shown);
    if (known != state.tra_numbers.end()) {
      number = known->second;
    } else {
      number = ++state.tra_counter;
      state.tra_numbers.emplace(shown, number);
      std::string tra_line = base::format("@%-3d = ", number);
      if (settings.emit_tra_strrefs) tra_line += base::format("#%d /* ", n);
      tra_line += shown;
      if (settings.emit_tra_strrefs) tra_line += " */";
      tra_line += "\n";
      *tra += tra_line;
    }
    to += '@';
    append_int(to, number);
    if (settings.emit_comments) {
      to += " /* ";
      append_c_str(to, male);
      to += " #";
      append_int(to, n);
      to += " */";
    }
  }

  void target_text(std::string& to, const TransitionTarget& target) {
    std::visit(overloaded{
                   [&](const EndDialogue&) { to += " EXIT"; },
                   [&](const StateRef& r) {
                     if (r.dlg == dlg.name) {
                       to += " GOTO ";
                     } else {
                       to += " EXTERN ~";
                       append_c_str(to, r.dlg);
                       to += "~ ";
                     }
                     append_int(to, r.state);
                   },
                   [](const LabelRef&) { base::fail("emit_d : symbolic next"); },
                   [](const CopyTransRef&) { base::fail("emit_d : unresolved COPY_TRANS"); },
               },
               target);
  }

  // The line is made whole before it is added, so a transition that fails
  // leaves nothing of it behind.
  void transition(const Transition& t) {
    line.clear();
    line += "  IF ~";
    if (t.trigger) append_for_d(line, *t.trigger);
    line += "~ THEN";
    if (t.reply) {
      line += " REPLY ";
      display(line, *t.reply);
    }
    if (t.action) {
      line += " DO ~";
      append_for_d(line, *t.action);
      line += '~';
    }
    if (t.journal) {
      // The journal's display follows the reply's, as the TRA numbering
      // needs; it is placed after the action.
      line += " JOURNAL ";
      display(line, *t.journal);
    }
    if (t.flags != 0) {
      line += " FLAGS ";
      append_int(line, t.flags);
    }
    target_text(line, t.target);
    line += '\n';
    out += line;
  }

  void state(std::int32_t i) {
    const DialogueState& s = dlg.states[static_cast<std::size_t>(i)];
    out += "\nIF ";
    if (!trivial_weights && !s.trigger.empty() && s.weight) {
      std::int32_t w = *s.weight;
      out += base::format("WEIGHT #%d ", w);
      if (settings.emit_comments) {
        std::string later;
        for (std::size_t j = static_cast<std::size_t>(i) + 1; j < dlg.states.size(); ++j) {
          const DialogueState& other = dlg.states[j];
          if (!other.trigger.empty() && other.weight && *other.weight < w) later += base::format(" %zu", j);
        }
        if (!later.empty())
          out += "/* Triggers after states #:" + later + " even though they appear after this state */\n";
      }
    }
    out += '~';
    append_for_d(out, s.trigger);
    out += "~ THEN BEGIN ";
    append_int(out, i);
    if (settings.emit_from && settings.emit_comments) {
      out += " // from:";
      const auto at = static_cast<std::size_t>(i);
      for (std::size_t k = sources.first[at]; k < sources.first[at + 1]; ++k) {
        const FromSource& from = sources.sources[k];
        out += ' ';
        if (from.dlg != dlg.name) {
          append_c_str(out, from.dlg);
          out += ':';
        }
        append_int(out, from.state);
        out += '.';
        append_int(out, from.transition);
      }
    }
    const std::size_t say_at = out.size();
    try {
      out += "\n  SAY ";
      display(out, s.text);
      out += '\n';
    } catch (...) {
      out.resize(say_at);
      throw;
    }
    for (std::size_t j = 0; j < s.transitions.size(); ++j) {
      try {
        transition(s.transitions[j]);
      } catch (...) {
        console(base::format("ERROR: problem emitting trans %zu: %s\n", j, base::current_error_text().c_str()));
        throw;
      }
    }
    out += "END\n";
  }

  void state_reporting(std::int32_t i) {
    try {
      state(i);
    } catch (...) {
      console(base::format("ERROR: problem emitting state %d: %s\n", i, base::current_error_text().c_str()));
      throw;
    }
  }
};

// Weights are trivial when the states' weights, in state order, never fall
// below the largest seen so far: the game then tests the triggers in the
// order the states are written, and D text needs no WEIGHT.
bool weights_are_trivial(const DialogueFile& dlg) {
  std::int32_t last = 0;
  for (const DialogueState& s : dlg.states) {
    if (!s.weight) continue;
    if (*s.weight < last) return false;
    last = *s.weight;
  }
  return true;
}

// The strings of a conversation lie scattered over the string table: asking
// where each one is, in a loop of its own, lets the processor fetch them
// side by side (and the start of each text is fetched too) instead of one
// after another as the D text is made.
void warm_strings(const DialogueFile& dlg, const resources::TlkTable& table) {
  auto warm = [&](const DialogueString& text) {
    const StrRef* s = std::get_if<StrRef>(&text);
    if (s == nullptr || s->value < 0 || static_cast<std::size_t>(s->value) >= table.size()) return;
    const std::string_view shown = table.text_at(static_cast<std::size_t>(s->value));
    if (!shown.empty()) __builtin_prefetch(shown.data());
  };
  for (const DialogueState& s : dlg.states) {
    warm(s.text);
    for (const Transition& t : s.transitions) {
      if (t.reply) warm(*t.reply);
      if (t.journal) warm(*t.journal);
    }
  }
}

}  // namespace

EmitState& emit_state() {
  static EmitState state;
  return state;
}

void reset_emit_state() { emit_state() = EmitState{}; }

std::string trigger_text(const std::optional<std::string>& trigger) {
  return trigger ? normalize_for_d(*trigger) : std::string();
}

std::string action_text(const std::optional<std::string>& action) {
  return action ? " DO ~" + normalize_for_d(*action) + "~" : std::string();
}

std::string flags_text(std::int32_t flags) { return flags == 0 ? std::string() : base::format(" FLAGS %d", flags); }

void emit_d_text(const DialogueFile& dlg, const resources::TlkTable& dialog_tlk,
                 const resources::TlkTable* dialogf_tlk, std::string& d_text, std::string* tra_text,
                 std::optional<std::int32_t> only_state) {
  const EmitSettings& settings = emit_state().settings;
  Emitter e{dlg, dialog_tlk, dialogf_tlk, d_text, tra_text, settings, weights_are_trivial(dlg), {}, {}, {}, {}, {}};
  if (settings.emit_from && settings.emit_comments) e.sources = sources_by_state(dlg.name, dlg.states.size());
  if (only_state) {
    if (*only_state < 0 || static_cast<std::size_t>(*only_state) >= dlg.states.size())
      base::failf("emit_d: %s has no state %d", dlg.name.c_str(), *only_state);
    e.state_reporting(*only_state);
    return;
  }
  if (settings.emit_comments || settings.emit_text || tra_text != nullptr) warm_strings(dlg, dialog_tlk);
  if (tra_text && settings.emit_comments) *tra_text += base::format("// %s translation file\n", dlg.name.c_str());
  if (dlg.flags == 0)
    d_text += base::format("BEGIN ~%s~\n", dlg.name.c_str());
  else if (settings.emit_comments)
    d_text += base::format("BEGIN ~%s~ %d // non-zero flags may indicate non-pausing dialogue\n", dlg.name.c_str(),
                           dlg.flags);
  else
    d_text += base::format("BEGIN ~%s~ %d\n", dlg.name.c_str(), dlg.flags);
  if (settings.emit_comments && !e.trivial_weights) {
    std::string slashes(50, '/');
    d_text += slashes + "\n// WARNING: this file contains non-trivial WEIGHTs\n" + slashes + "\n";
  }
  for (std::size_t i = 0; i < dlg.states.size(); ++i) e.state_reporting(static_cast<std::int32_t>(i));
}

void emit_d(const DialogueFile& dlg, const std::string& output_name, const resources::TlkTable& dialog_tlk,
            const resources::TlkTable* dialogf_tlk, base::OutputFile& out, base::OutputFile* tra_out,
            std::optional<std::int32_t> only_state) {
  base::time("emit D", [&] {
    std::string d_text, tra_text;
    try {
      emit_d_text(dlg, dialog_tlk, dialogf_tlk, d_text, tra_out ? &tra_text : nullptr, only_state);
    } catch (...) {
      base::write_bytes(out, d_text);
      if (tra_out) base::write_bytes(*tra_out, tra_text);
      throw;
    }
    base::write_bytes(out, d_text);
    if (tra_out) base::write_bytes(*tra_out, tra_text);
    if (!only_state) {
      base::commit(out);
      base::log_or_print("[%s] created from [%s.DLG]\n", output_name.c_str(), dlg.name.c_str());
    }
    if (tra_out) base::commit(*tra_out);
  });
}

void emit_dlg_file(resources::GameContext& game, const DialogueFile& dlg, const std::string& output_name,
                   base::OutputFile& d_out, base::OutputFile* tra_out) {
  const resources::TlkTable* female = game.dialogf ? &*game.dialogf : nullptr;
  emit_d(dlg, output_name, game.dialog, female, d_out, tra_out, std::nullopt);
}

void write_dlg_file(resources::GameContext& game, const DialogueFile& dlg, std::string d_text,
                    base::OutputFile& d_out, base::OutputFile* tra_out) {
  const resources::TlkTable* female = game.dialogf ? &*game.dialogf : nullptr;
  base::time("emit D", [&] {
    std::string tra_text;
    try {
      emit_d_text(dlg, game.dialog, female, d_text, tra_out ? &tra_text : nullptr, std::nullopt);
    } catch (...) {
      base::write_bytes(d_out, d_text);
      if (tra_out) base::write_bytes(*tra_out, tra_text);
      throw;
    }
    base::write_bytes(d_out, d_text);
    if (tra_out) base::write_bytes(*tra_out, tra_text);
  });
}

void commit_dlg_file(const std::string& dlg_name, const std::string& output_name, base::OutputFile& d_out,
                     base::OutputFile* tra_out) {
  // Not timed on its own: a commit in a batch's turn is one call or two, and
  // the processor time taken around them would cost more.
  base::commit(d_out);
  base::log_or_print("[%s] created from [%s.DLG]\n", output_name.c_str(), dlg_name.c_str());
  if (tra_out) base::commit(*tra_out);
}

std::string emit_single_state(const DialogueFile& dlg, std::int32_t state, const resources::TlkTable& dialog_tlk,
                              const resources::TlkTable* dialogf_tlk) {
  std::string text;
  base::time("emit D", [&] { emit_d_text(dlg, dialog_tlk, dialogf_tlk, text, nullptr, state); });
  return text;
}

}  // namespace korvo::dialogue
