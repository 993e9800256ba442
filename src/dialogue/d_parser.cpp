// The D and TRA grammars over the shared lexer, by recursive descent.

#include "dialogue/d_parser.h"


#include "base/text.h"
#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/tra.h"
#include "script/baf_compiler.h"

namespace korvo::dialogue {

namespace {

bool same_local_string(const LocalString& a, const LocalString& b) {
  return a.male_text == b.male_text && a.male_sound == b.male_sound &&
         a.female_text == b.female_text && a.female_sound == b.female_sound;
}

void collect_inline_text(const LocalString& s) {
  auto& collector = d_parse_state().inline_text_collector;
  if (!collector) return;
  for (const LocalString& known : *collector) {
    if (same_local_string(known, s)) return;
  }
  collector->insert(collector->begin(), s);
}

std::string take_string(TokenStream& in) { return expect(in, Tok::STRING).text; }
std::string take_name(TokenStream& in) { return base::to_upper(take_string(in)); }

std::int32_t take_integer(TokenStream& in) {
  std::string text = take_string(in);
  std::int64_t value = base::int_of_token(text);
  if (value < INT32_MIN || value > INT32_MAX) base::parse_error("Not An Integer");
  return static_cast<std::int32_t>(value);
}

std::int32_t take_string_ref(TokenStream& in) {
  return static_cast<std::int32_t>(expect(in, Tok::STRING_REF).number);
}

const std::string& current_dlg_or_fail() {
  auto& current = d_parse_state().current_dlg;
  if (!current) base::parse_error("No current unit (use BEGIN)");
  return *current;
}

// Sets the current conversation for the length of a body and clears it after.
struct CurrentDlgScope {
  explicit CurrentDlgScope(const std::string& name) { d_parse_state().current_dlg = name; }
  ~CurrentDlgScope() { d_parse_state().current_dlg.reset(); }
};

// Runs the script grammar's entry `check` on `text` in a nested context that
// begins at the token just read; its report, if any, says WARNING and the
// text is kept as written.
template <typename Check>
void check_nested(const char* what, const std::string& text, Check check) {
  if (text.empty()) return;
  const base::ParseContext& outer = base::current_context();
  std::string description = base::format("%s list near line %d, column %d of %s", what, outer.line,
                                         outer.column - outer.last_length,
                                         outer.description.c_str());
  base::ContextGuard guard(std::move(description), true);
  try {
    check(text);
  } catch (const base::Failure&) {
    // Reported already (or a lookup that failed); the text stays as written.
  }
}

// ---------------------------------------------------------------------------
// D grammar

struct DParser {
  TokenStream in;
  std::vector<DAction> actions;
  int state_list_depth = 0;

  explicit DParser(std::string_view text) : in(text) {}

  std::string trigger_text() {
    std::string t = take_string(in);
    check_trigger_text(t);
    return t;
  }

  std::string action_text() {
    std::string a = take_string(in);
    check_action_text(a);
    return a;
  }

  TransitionTarget target() {
    Token t = take(in);
    switch (t.kind) {
      case Tok::GOTO: {
        // The label is read first so that an error report points at it.
        std::string label = take_string(in);
        return LabelRef{current_dlg_or_fail(), label};
      }
      case Tok::EXTERN: {
        std::string dlg = take_name(in);
        return LabelRef{dlg, take_string(in)};
      }
      case Tok::EXIT:
        return EndDialogue{};
      default:
        base::parse_error("expected GOTO, EXTERN or EXIT");
    }
  }

  // transition := IF trigger [THEN] feature* target | COPY_TRANS name label
  Transition transition() {
    if (accept(in, Tok::COPY_TRANS)) {
      std::string dlg = take_name(in);
      return make_transition(CopyTransRef{dlg, take_string(in)});
    }
    expect(in, Tok::IF);
    std::string trigger = trigger_text();
    accept(in, Tok::THEN);
    Transition t = make_transition(EndDialogue{});
    if (!trigger.empty()) t.trigger = trigger;
    for (;;) {
      Tok k = peek(in).kind;
      if (k == Tok::REPLY) {
        take(in);
        t.reply = parse_dialogue_string(in);
      } else if (k == Tok::DO) {
        take(in);
        t.action = action_text();
      } else if (k == Tok::JOURNAL) {
        take(in);
        t.journal = parse_dialogue_string(in);
      } else if (k == Tok::FLAGS) {
        take(in);
        t.flags = take_integer(in);
      } else {
        break;
      }
    }
    t.target = target();
    return t;
  }

  std::vector<Transition> transitions() {
    std::vector<Transition> ts;
    while (peek(in).kind == Tok::IF || peek(in).kind == Tok::COPY_TRANS) ts.push_back(transition());
    return ts;
  }

  // IF [WEIGHT #N] trigger [THEN] [BEGIN] label SAY text ("=" text)* transition* END
  void plain_state(std::vector<DialogueState>& out) {
    expect(in, Tok::IF);
    std::optional<std::int32_t> weight;
    if (accept(in, Tok::WEIGHT)) weight = take_string_ref(in);
    std::string trigger = trigger_text();
    accept(in, Tok::THEN);
    accept(in, Tok::BEGIN);
    std::string label = take_string(in);
    expect(in, Tok::SAY);
    std::vector<DialogueString> texts;
    texts.push_back(parse_dialogue_string(in));
    while (accept(in, Tok::EQUALS)) texts.push_back(parse_dialogue_string(in));
    std::vector<Transition> ts = transitions();
    expect(in, Tok::END);

    // Several SAY texts become a chain of states, each leading to the next.
    std::string this_label = label;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      std::string next_label = fresh_chain_label();
      out.push_back(make_chain_state(std::move(texts[i]), this_label, current_dlg_or_fail(),
                                     next_label));
      this_label = next_label;
    }
    out.push_back(make_state(std::move(texts.back()), this_label, std::move(ts)));
    DialogueState& first = out[out.size() - texts.size()];
    first.trigger = trigger;
    first.weight = weight;
  }

  // APPENDI name state* END: its states go to a pending AppendStates.
  void appendi() {
    expect(in, Tok::APPENDI);
    std::string name = take_name(in);
    std::optional<std::string> saved = d_parse_state().current_dlg;
    d_parse_state().current_dlg = name;
    std::vector<DialogueState> states = state_list();
    expect(in, Tok::END);
    d_parse_state().current_dlg = saved;
    d_parse_state().pending_actions.push_back(AppendStates{name, std::move(states)});
  }

  // CHAIN2 name label text (("=" | "==") text)* END name label
  void chain2() {
    expect(in, Tok::CHAIN2);
    std::string dlg = take_name(in);
    std::string label = take_string(in);
    std::vector<Chain2Line> lines;
    bool first_speaker = true;
    lines.push_back(Chain2Line{dlg, parse_dialogue_string(in)});
    for (;;) {
      if (accept(in, Tok::EQUALS)) {
      } else if (accept(in, Tok::EQUALSEQUALS)) {
        first_speaker = !first_speaker;
      } else {
        break;
      }
      std::string speaker = first_speaker ? dlg : current_dlg_or_fail();
      lines.push_back(Chain2Line{speaker, parse_dialogue_string(in)});
    }
    expect(in, Tok::END);
    std::string exit_dlg = take_name(in);
    std::string exit_label = take_string(in);
    d_parse_state().pending_actions.push_back(
        Chain2Block{dlg, label, std::move(lines), exit_dlg, exit_label});
  }

  std::vector<DialogueState> state_list() {
    if (++state_list_depth > kMaxStateListNesting) {
      base::parse_error(base::format("APPENDI nested more than %d deep", kMaxStateListNesting));
    }
    std::vector<DialogueState> states;
    for (;;) {
      Tok k = peek(in).kind;
      if (k == Tok::IF) plain_state(states);
      else if (k == Tok::APPENDI) appendi();
      else if (k == Tok::CHAIN2) chain2();
      else break;
    }
    --state_list_depth;
    return states;
  }

  std::vector<std::string> labels() {
    std::vector<std::string> ls;
    while (peek(in).kind == Tok::STRING) ls.push_back(take(in).text);
    return ls;
  }

  // chain_line := [IF condition THEN] text [DO action]
  ChainLine chain_line(const std::string& speaker) {
    ChainLine line{speaker, std::nullopt, std::nullopt, StrRef{}};
    if (accept(in, Tok::IF)) {
      std::string condition = take_string(in);
      expect(in, Tok::THEN);
      line.condition = condition;
    }
    line.text = parse_dialogue_string(in);
    if (accept(in, Tok::DO)) line.action = action_text();
    return line;
  }

  void chain_lines(const std::string& speaker, std::vector<ChainLine>& out) {
    out.push_back(chain_line(speaker));
    while (accept(in, Tok::EQUALS)) out.push_back(chain_line(speaker));
  }

  void speaker_blocks(std::vector<ChainLine>& out) {
    while (accept(in, Tok::EQUALSEQUALS)) {
      std::string speaker = take_name(in);
      chain_lines(speaker, out);
    }
  }

  void chain3() {
    expect(in, Tok::CHAIN3);
    ChainBlock block;
    if (accept(in, Tok::IF)) {
      if (accept(in, Tok::WEIGHT)) block.entry_weight = take_string_ref(in);
      block.entry_trigger = take_string(in);
      expect(in, Tok::THEN);
    }
    block.dlg = take_name(in);
    block.label = take_string(in);
    d_parse_state().current_dlg = block.dlg;
    chain_lines(block.dlg, block.lines);
    speaker_blocks(block.lines);
    Token end = take(in);
    switch (end.kind) {
      case Tok::END:
      case Tok::EXTERN: {
        std::string dlg = take_name(in);
        block.finals.push_back(make_transition(LabelRef{dlg, take_string(in)}));
        break;
      }
      case Tok::COPY_TRANS: {
        std::string dlg = take_name(in);
        block.finals.push_back(make_transition(CopyTransRef{dlg, take_string(in)}));
        break;
      }
      case Tok::EXIT:
        block.finals.push_back(make_transition(EndDialogue{}));
        break;
      default:
        base::parse_error("expected END, EXTERN, COPY_TRANS or EXIT");
    }
    actions.push_back(std::move(block));
  }

  void interject(bool copy_trans) {
    take(in);
    ChainBlock block;
    block.dlg = take_name(in);
    block.label = take_string(in);
    block.guard = take_string(in);
    d_parse_state().current_dlg = block.dlg;
    speaker_blocks(block.lines);
    expect(in, Tok::END);
    if (copy_trans) {
      block.finals.push_back(make_transition(CopyTransRef{block.dlg, block.label}));
    } else {
      std::string dlg = take_name(in);
      block.finals.push_back(make_transition(LabelRef{dlg, take_string(in)}));
    }
    actions.push_back(std::move(block));
  }

  template <typename Action>
  void trigger_action() {
    take(in);
    Action a;
    a.dlg = take_name(in);
    CurrentDlgScope scope(a.dlg);
    a.labels.push_back(take_string(in));
    a.trigger = trigger_text();
    std::vector<std::string> more = labels();
    a.labels.insert(a.labels.end(), more.begin(), more.end());
    actions.push_back(std::move(a));
  }

  template <typename Action>
  void extend() {
    take(in);
    Action a;
    a.dlg = take_name(in);
    CurrentDlgScope scope(a.dlg);
    a.labels = labels();
    if (peek(in).kind == Tok::STRING_REF) a.position = take_string_ref(in);
    a.transitions = transitions();
    expect(in, Tok::END);
    actions.push_back(std::move(a));
  }

  template <typename Action>
  void text_replacement() {
    take(in);
    Action a;
    a.dlg = take_name(in);
    a.regexp = take_string(in);
    a.text = take_string(in);
    actions.push_back(std::move(a));
  }

  void d_action() {
    switch (peek(in).kind) {
      case Tok::BEGIN: {
        take(in);
        CreateDlg c;
        c.dlg.name = take_name(in);
        if (peek(in).kind == Tok::STRING) c.dlg.flags = take_integer(in);
        d_parse_state().current_dlg = c.dlg.name;
        c.dlg.states = state_list();
        actions.push_back(std::move(c));
        return;
      }
      case Tok::APPEND:
      case Tok::REPLACE: {
        bool append = take(in).kind == Tok::APPEND;
        std::string name = take_name(in);
        std::vector<DialogueState> states;
        {
          CurrentDlgScope scope(name);
          states = state_list();
          expect(in, Tok::END);
        }
        if (append) actions.push_back(AppendStates{name, std::move(states)});
        else actions.push_back(ReplaceStates{name, std::move(states)});
        return;
      }
      case Tok::EXTEND_TOP: extend<ExtendTop>(); return;
      case Tok::EXTEND_BOTTOM: extend<ExtendBottom>(); return;
      case Tok::REPLACE_SAY: {
        take(in);
        ReplaceSay r;
        r.dlg = take_name(in);
        r.label = take_string(in);
        r.text = parse_dialogue_string(in);
        actions.push_back(std::move(r));
        return;
      }
      case Tok::REPLACE_STATE_TRIGGER: trigger_action<ReplaceStateTrigger>(); return;
      case Tok::ADD_STATE_TRIGGER: trigger_action<AddStateTrigger>(); return;
      case Tok::ADD_TRANS_TRIGGER: trigger_action<AddTransTrigger>(); return;
      case Tok::SET_WEIGHT: {
        take(in);
        SetWeight w;
        w.dlg = take_name(in);
        w.label = take_string(in);
        w.weight = take_string_ref(in);
        actions.push_back(std::move(w));
        return;
      }
      case Tok::CHAIN3: chain3(); return;
      case Tok::INTERJECT: interject(false); return;
      case Tok::INTERJECT_COPY_TRANS: interject(true); return;
      case Tok::REPLACE_TRIGGER_TEXT: text_replacement<ReplaceTriggerText>(); return;
      case Tok::REPLACE_ACTION_TEXT: text_replacement<ReplaceActionText>(); return;
      default:
        base::parse_error("expected a D action (BEGIN, APPEND, CHAIN, EXTEND_BOTTOM, ...)");
    }
  }
};

// Empties the pending actions however the parse ends.
struct PendingActionsScope {
  PendingActionsScope() { d_parse_state().pending_actions.clear(); }
  ~PendingActionsScope() { d_parse_state().pending_actions.clear(); }
};

}  // namespace

DParseState& d_parse_state() {
  static DParseState state;
  return state;
}

void reset_d_parse_state() { d_parse_state() = DParseState{}; }

std::string fresh_chain_label() {
  return base::format("!chain_%d", d_parse_state().chain_counter++);
}

bool starts_dialogue_string(Tok kind) {
  return kind == Tok::STRING || kind == Tok::STRING_REF || kind == Tok::TRANS_REF ||
         kind == Tok::FORCED_STRING_REF;
}

DialogueString parse_dialogue_string(TokenStream& in) {
  // `!N` may be repeated (`!1 !2 ~x~`); the forced strings are gathered first
  // and stored innermost first, without recursion.
  std::vector<std::int32_t> forced;
  while (peek(in).kind == Tok::FORCED_STRING_REF) {
    forced.push_back(static_cast<std::int32_t>(take(in).number));
  }
  DialogueString value;
  const Token& t = peek(in);
  switch (t.kind) {
    case Tok::STRING_REF:
      value = StrRef{static_cast<std::int32_t>(take(in).number)};
      break;
    case Tok::TRANS_REF:
      value = resolve_if_game(TraRef{static_cast<std::int32_t>(take(in).number)});
      break;
    case Tok::STRING: {
      LocalString s;
      s.male_text = take(in).text;
      if (peek(in).kind == Tok::SOUND) s.male_sound = take(in).text;
      if (peek(in).kind == Tok::STRING) {
        s.female_text = take(in).text;
        if (peek(in).kind == Tok::SOUND) s.female_sound = take(in).text;
      } else {
        s.female_text = s.male_text;
        s.female_sound = s.male_sound;
      }
      collect_inline_text(s);
      value = std::move(s);
      break;
    }
    default:
      base::parse_error("expected a string (~text~, #strref, @tra or !strref)");
  }
  for (auto it = forced.rbegin(); it != forced.rend(); ++it) {
    set_forced_string(*it, value);
    value = StrRef{*it};
  }
  return value;
}

void check_trigger_text(const std::string& text) {
  check_nested("trigger", text, [](const std::string& t) { script::compile_baf_triggers(t); });
}

void check_action_text(const std::string& text) {
  check_nested("action", text, [](const std::string& t) { script::compile_baf_actions(t); });
}

std::vector<DAction> parse_d_text(std::string_view text) {
  PendingActionsScope pending;
  DParser p(text);
  while (peek(p.in).kind != Tok::END_OF_INPUT) p.d_action();
  std::vector<DAction> result = std::move(p.actions);
  for (DAction& a : d_parse_state().pending_actions) result.push_back(std::move(a));
  return result;
}

TraEntries parse_tra_text(std::string_view text) {
  TokenStream in(text);
  TraEntries entries;
  while (peek(in).kind != Tok::END_OF_INPUT) {
    std::int32_t number = static_cast<std::int32_t>(expect(in, Tok::TRANS_REF).number);
    expect(in, Tok::EQUALS);
    entries.emplace_back(number, parse_dialogue_string(in));
  }
  return entries;
}

}  // namespace korvo::dialogue
