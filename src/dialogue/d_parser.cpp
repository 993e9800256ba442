// The D and TRA grammars over the shared lexer, by recursive descent.

#include "dialogue/d_parser.h"

#include <charconv>
#include <type_traits>

#include "base/batch.h"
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

// With a collector set, each distinct inline text is kept once. The scan compares all four fields,
// so two strings that differ only in a sound are both kept. New ones go in at the front, which
// leaves the newest first.
void collect_inline_text(const LocalString& s) {
  auto& collector = d_parse_state().inline_text_collector;
  if (!collector) return;
  for (const LocalString& known : *collector) {
    if (same_local_string(known, s)) return;
  }
  collector->insert(collector->begin(), s);
}

std::string take_string(TokenStream& in) { return expect(in, Tok::STRING).text; }
// File names are folded to upper case here. Labels are read with take_string instead and keep
// their case, so use this one only where a dialogue name is expected.
std::string take_name(TokenStream& in) { return base::to_upper(take_string(in)); }

// Numbers reach the grammar as STRING tokens. The range test is made on the 64-bit value before
// the cast, so 4294967296 is an error rather than a silent 0.
std::int32_t take_integer(TokenStream& in) {
  std::string text = take_string(in);
  std::int64_t value = base::int_of_token(text);
  if (value < INT32_MIN || value > INT32_MAX) base::parse_error("Not An Integer");
  return static_cast<std::int32_t>(value);
}

std::int32_t take_string_ref(TokenStream& in) {
  return static_cast<std::int32_t>(expect(in, Tok::STRING_REF).number);
}

// The current conversation as the file before left it. A file parsed apart
// on a batch worker does not know it until it sets its own: reading it
// first does the file again in its turn.
const std::optional<std::string>& current_dlg() {
  DParseState& state = d_parse_state();
  if (state.current_dlg_unknown) base::require_turn();
  return state.current_dlg;
}

// Setting the name to nullopt also counts as knowing it. Once a scope has closed in a detached
// parse, a later read finds no current conversation instead of asking for the file's turn.
void set_current_dlg(std::optional<std::string> name) {
  DParseState& state = d_parse_state();
  state.current_dlg = std::move(name);
  state.current_dlg_unknown = false;
}

// The reference points into the parse state and goes stale at the next set_current_dlg, so callers
// copy it into a LabelRef or a string at once.
const std::string& current_dlg_or_fail() {
  const auto& current = current_dlg();
  if (!current) base::parse_error("No current unit (use BEGIN)");
  return *current;
}

// Sets the current conversation for the length of a body and clears it after.
struct CurrentDlgScope {
  explicit CurrentDlgScope(const std::string& name) { set_current_dlg(name); }
  ~CurrentDlgScope() { set_current_dlg(std::nullopt); }
};

// Runs the script grammar's entry `check` on `text` in a nested context that
// begins at the token just read; its report, if any, says WARNING and the
// text is kept as written.
template <typename Check>
void check_nested(const char* what, const std::string& text, Check check) {
  // An empty trigger or action is valid and means none, so the script grammar is not entered for
  // it.
  if (text.empty()) return;
  const base::ParseContext& outer = base::current_context();
  // "%s list near line %d, column %d of %s", made for every trigger and
  // action of a file, so without the format call.
  auto append_int = [](std::string& to, int value) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    to.append(digits, end);
  };
  std::string description;
  description.reserve(48 + outer.description.size());
  description += what;
  description += " list near line ";
  append_int(description, outer.line);
  description += ", column ";
  // The context's column lies past the token just read, so its length is taken off to get the
  // start: column 30 after a token of length 12 is reported as column 18.
  append_int(description, outer.column - outer.last_length);
  description += " of ";
  description.append(outer.description.c_str());
  // The description must be complete before the guard goes up, because it is built from the outer
  // context, which is the current one only until then.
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

  // GOTO and "+" need a current conversation to complete the label, while EXTERN names its own and
  // EXIT needs none. Only the first two can therefore fail with "No current unit" or make a
  // detached parse wait for its turn.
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
      case Tok::PLUS: {
        std::string label = take_string(in);
        return LabelRef{current_dlg_or_fail(), label};
      }
      case Tok::EXIT:
        return EndDialogue{};
      default:
        base::parse_error("expected GOTO, EXTERN or EXIT");
    }
  }

  // feature* of a transition: REPLY, DO, JOURNAL, SOLVED_JOURNAL,
  // UNSOLVED_JOURNAL and FLAGS, a later one overriding an earlier one of the
  // same field. The quest bits of the last journal written are set once all
  // features are read, so that FLAGS does not clear them.
  void features(Transition& t) {
    // Empty when no journal was written. Both empty and 0 leave the flags alone, so a plain
    // JOURNAL after a SOLVED_JOURNAL cancels the quest bit of the earlier one.
    std::optional<std::int32_t> quest;  // the quest bit of the journal, 0 for a plain one
    for (;;) {
      Tok k = peek(in).kind;
      if (k == Tok::REPLY) {
        take(in);
        t.reply = parse_dialogue_string(in);
      } else if (k == Tok::DO) {
        take(in);
        t.action = action_text();
      } else if (k == Tok::JOURNAL || k == Tok::SOLVED_JOURNAL || k == Tok::UNSOLVED_JOURNAL) {
        take(in);
        t.journal = parse_dialogue_string(in);
        quest = k == Tok::JOURNAL ? 0 : k == Tok::SOLVED_JOURNAL ? kSolvedJournalFlag : kUnsolvedJournalFlag;
      } else if (k == Tok::FLAGS) {
        take(in);
        t.flags = take_integer(in);
      } else {
        break;
      }
    }
    // Both quest bits are cleared before one is set, so they cannot end up together. For
    // SOLVED_JOURNAL ~a~ FLAGS 1, the loop leaves flags at 1 and the solved bit is then added to
    // it.
    if (quest && *quest != 0) {
      t.flags &= ~(kSolvedJournalFlag | kUnsolvedJournalFlag);
      t.flags |= *quest;
    }
  }

  // transition := IF trigger [THEN] feature* target | COPY_TRANS name label
  //             | "+" trigger "+" reply feature* target | "+" "+" reply feature* target
  Transition transition() {
    if (accept(in, Tok::COPY_TRANS)) {
      std::string dlg = take_name(in);
      return make_transition(CopyTransRef{dlg, take_string(in)});
    }
    std::string trigger;
    std::optional<DialogueString> reply;
    if (accept(in, Tok::PLUS)) {
      // The short form: the reply follows the trigger (or "++" without one).
      if (!accept(in, Tok::PLUS)) {
        trigger = trigger_text();
        expect(in, Tok::PLUS);
      }
      reply = parse_dialogue_string(in);
    } else {
      expect(in, Tok::IF);
      trigger = trigger_text();
      accept(in, Tok::THEN);
    }
    // EndDialogue is a placeholder until target() runs. The short form's reply is stored before
    // the features are read, so a REPLY among them replaces it.
    Transition t = make_transition(EndDialogue{});
    if (!trigger.empty()) t.trigger = trigger;
    t.reply = std::move(reply);
    features(t);
    t.target = target();
    return t;
  }

  // Must list exactly the tokens transition() can begin with. It ends the loop in transitions(),
  // and it also tells CHAIN3 and INTERJECT whether END is followed by written transitions or by a
  // target.
  static bool starts_transition(Tok k) { return k == Tok::IF || k == Tok::COPY_TRANS || k == Tok::PLUS; }

  std::vector<Transition> transitions() {
    std::vector<Transition> ts;
    while (starts_transition(peek(in).kind)) ts.push_back(transition());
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
    // With label "a" and three texts this makes "a" leading to "!chain_0", "!chain_0" leading to
    // "!chain_1", and "!chain_1" holding the written transitions. One text skips the loop and
    // needs no fresh label.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      std::string next_label = fresh_chain_label();
      out.push_back(make_chain_state(std::move(texts[i]), this_label, current_dlg_or_fail(),
                                     next_label));
      this_label = next_label;
    }
    out.push_back(make_state(std::move(texts.back()), this_label, std::move(ts)));
    // The trigger and weight belong to the state that carries the written label. It sits
    // texts.size() places from the end, since one state was added per text; moving the strings out
    // did not change that count.
    DialogueState& first = out[out.size() - texts.size()];
    first.trigger = trigger;
    first.weight = weight;
  }

  // APPENDI name state* END: its states go to a pending AppendStates.
  void appendi() {
    expect(in, Tok::APPENDI);
    std::string name = take_name(in);
    // A copy is needed, since set_current_dlg overwrites the value the reference points at.
    // Without the restore, a GOTO in the states after this block would lead into the appended
    // dialogue.
    std::optional<std::string> saved = current_dlg();
    set_current_dlg(name);
    std::vector<DialogueState> states = state_list();
    expect(in, Tok::END);
    set_current_dlg(std::move(saved));
    // Pushed after the inner list is read, so for nested APPENDI blocks the innermost comes first
    // among the pending actions.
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
    // "=" keeps the speaker and "==" switches between the named dialogue and the one around the
    // block. For A = B == C == D, the lines A, B and D go to the named dialogue and C to the
    // surrounding one.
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

  // Reads states until a token that starts none of the three forms, and leaves that token for the
  // caller, which decides whether an END must follow. The depth counter bounds the recursion that
  // runs through appendi, so deep input gives a parse error instead of using up the stack.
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

  // Takes every STRING token in a row, plain words and delimited texts alike, and may return an
  // empty list. A keyword or a #N ends it, which is what separates labels from the rest of an
  // action.
  std::vector<std::string> labels() {
    std::vector<std::string> ls;
    while (peek(in).kind == Tok::STRING) ls.push_back(take(in).text);
    return ls;
  }

  // chain_line := [IF condition THEN] text [DO action]
  ChainLine chain_line(const std::string& speaker) {
    ChainLine line{speaker, std::nullopt, std::nullopt, StrRef{}};
    if (accept(in, Tok::IF)) {
      // The condition is stored as read; unlike the action below, it does not pass through the
      // script check here.
      std::string condition = take_string(in);
      accept(in, Tok::THEN);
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

  // Each "==" must name its speaker, unlike in CHAIN2. No block at all is accepted, so `out` can
  // stay empty, and written_finals tests for that.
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
    set_current_dlg(block.dlg);
    chain_lines(block.dlg, block.lines);
    speaker_blocks(block.lines);
    // The closing token is taken first, and only an END makes the parser look one token further.
    // END COPY_TRANS file label therefore goes to written_finals as a transition, while a bare
    // COPY_TRANS file label is handled by the switch.
    Token end = take(in);
    if (end.kind == Tok::END && starts_transition(peek(in).kind)) {
      written_finals(block);
      return;
    }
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

  // END followed by the final state's transitions, in place of a target:
  // their labels name states of the last line's speaker.
  void written_finals(ChainBlock& block) {
    if (block.lines.empty()) base::parse_error("expected a chain line before END");
    set_current_dlg(block.lines.back().speaker);
    block.finals = transitions();
    block.written_finals = true;
    set_current_dlg(block.dlg);
    actions.push_back(std::move(block));
  }

  void interject(bool copy_trans) {
    take(in);
    ChainBlock block;
    block.dlg = take_name(in);
    block.label = take_string(in);
    block.guard = take_string(in);
    set_current_dlg(block.dlg);
    speaker_blocks(block.lines);
    expect(in, Tok::END);
    // With COPY_TRANS nothing is read after END, because the only final copies the transitions of
    // the very state being interjected into. Otherwise END takes either written transitions or a
    // file and label.
    if (!copy_trans && starts_transition(peek(in).kind)) {
      written_finals(block);
      return;
    }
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
    // Labels may stand on both sides of the trigger, with at least one before it: 1 ~t~ 2 3 gives
    // the labels 1, 2 and 3.
    a.labels.push_back(take_string(in));
    a.trigger = trigger_text();
    std::vector<std::string> more = labels();
    a.labels.insert(a.labels.end(), more.begin(), more.end());
    // Only the transition form takes a list of numbers after DO. The test is made at compile time
    // so that the other action types need no `transitions` member.
    if constexpr (std::is_same_v<Action, AddTransTrigger>) {
      if (accept(in, Tok::DO)) a.transitions = numbers();
    }
    actions.push_back(std::move(a));
  }

  // Takes all the STRING tokens that follow, so a word that is not a number is not left for the
  // caller. Only another kind of token, such as END or a keyword, ends the list.
  std::vector<std::int32_t> numbers() {
    std::vector<std::int32_t> ns;
    while (peek(in).kind == Tok::STRING) ns.push_back(take_integer(in));
    return ns;
  }

  // name BEGIN state* END BEGIN transition-number* END (UNLESS pattern | IF pattern)*
  std::string transition_choice(TransitionChoice& choice) {
    std::string dlg = take_name(in);
    expect(in, Tok::BEGIN);
    choice.states = labels();
    expect(in, Tok::END);
    expect(in, Tok::BEGIN);
    choice.transitions = numbers();
    expect(in, Tok::END);
    choice_filters(choice);
    return dlg;
  }

  // (UNLESS pattern | IF pattern)*: written after the numbers, or after the
  // rest of the edit (no D action starts with IF or UNLESS).
  void choice_filters(TransitionChoice& choice) {
    for (;;) {
      if (accept(in, Tok::UNLESS)) choice.unless = take_string(in);
      else if (accept(in, Tok::IF)) choice.only_if = take_string(in);
      else break;
    }
  }

  template <typename Action>
  void replace_in_transitions() {
    take(in);
    Action a;
    a.dlg = transition_choice(a.choice);
    a.old_text = take_string(in);
    a.new_text = take_string(in);
    choice_filters(a.choice);
    actions.push_back(std::move(a));
  }

  // A dialogue string held in the text of an ALTER_TRANS value: "#N", "@N",
  // or literal text (which may keep its own delimiters).
  DialogueString string_in_text(std::string_view text) {
    // Index of the first digit: 1 for "#12" and 2 for "@-5". The size test below requires at least
    // one digit, so "#" and "@-" alone are literal text.
    std::size_t digits = 1;
    if (text.size() > 1 && text[1] == '-') digits = 2;
    bool number = text.size() > digits && (text[0] == '#' || text[0] == '@');
    for (std::size_t i = digits; number && i < text.size(); ++i) number = text[i] >= '0' && text[i] <= '9';
    if (number) {
      // Only the leading mark is dropped, so the sign stays: "@-5" is converted from "-5" and
      // refers to entry -5.
      std::int64_t value = base::int_of_token(std::string(text.substr(1)));
      if (value < INT32_MIN || value > INT32_MAX) base::parse_error("Not An Integer");
      if (text[0] == '#') return StrRef{static_cast<std::int32_t>(value)};
      return resolve_if_game(TraRef{static_cast<std::int32_t>(value)});
    }
    // Delimiters go only when the same one stands at both ends: "~a~" becomes "a", and "~a" stays
    // as it is. The size test keeps a lone "~" from counting as its own closing mark.
    if (text.size() >= 2 && (text[0] == '~' || text[0] == '"' || text[0] == '%') &&
        text.back() == text[0]) {
      text = text.substr(1, text.size() - 2);
    }
    LocalString s{std::string(text), "", std::string(text), ""};
    collect_inline_text(s);
    return s;
  }

  // The target in the text of an EPILOGUE value: GOTO label, + label,
  // EXTERN file label or EXIT.
  TransitionTarget target_in_text(const std::string& dlg, std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_blank(text[i])) ++i;
      std::size_t start = i;
      while (i < text.size() && !is_blank(text[i])) ++i;
      if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    std::string first = words.empty() ? "" : base::to_upper(words[0]);
    if (words.size() == 1 && first == "EXIT") return EndDialogue{};
    if (words.size() == 2 && (first == "GOTO" || first == "+")) return LabelRef{dlg, words[1]};
    if (words.size() == 3 && first == "EXTERN") return LabelRef{base::to_upper(words[1]), words[2]};
    base::parse_error("ALTER_TRANS: EPILOGUE must be GOTO label, EXTERN file label or EXIT");
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // ALTER_TRANS choice BEGIN (field value)* END
  void alter_trans() {
    take(in);
    AlterTrans a;
    a.dlg = transition_choice(a.choice);
    expect(in, Tok::BEGIN);
    using Field = TransitionChange::Field;
    static const std::pair<const char*, Field> kFields[] = {
        {"TRIGGER", Field::trigger},        {"ACTION", Field::action},
        {"REPLY", Field::reply},            {"JOURNAL", Field::journal},
        {"SOLVED_JOURNAL", Field::solved_journal}, {"UNSOLVED_JOURNAL", Field::unsolved_journal},
        {"EPILOGUE", Field::epilogue},      {"FLAGS", Field::flags},
    };
    while (peek(in).kind != Tok::END) {
      // The text is read from whatever token comes, not through expect, because names such as
      // REPLY, JOURNAL and FLAGS are keywords to the lexer while TRIGGER and ACTION are plain
      // words.
      std::string name = base::to_upper(take(in).text);
      std::optional<Field> field;
      for (const auto& [word, f] : kFields) {
        if (name == word) field = f;
      }
      if (!field) base::parse_error(base::format("ALTER_TRANS: unknown field [%s]", name.c_str()));
      TransitionChange change;
      change.field = *field;
      if (*field == Field::reply || *field == Field::journal || *field == Field::solved_journal ||
          *field == Field::unsolved_journal) {
        // An unquoted #N, @N or !N goes through the usual string grammar. A STRING is instead
        // looked into, since ~#12~ also means a reference here; it takes no sound and no second
        // text after it.
        if (peek(in).kind != Tok::STRING) {
          change.string = parse_dialogue_string(in);
        } else {
          std::string text = take_string(in);
          // An empty text leaves the change without a value, yet the change is still added to the
          // list with its field set. The trigger and action cases below do the same.
          if (!text.empty()) change.string = string_in_text(text);
        }
      } else {
        std::string text = take_string(in);
        switch (*field) {
          case Field::trigger:
            if (!text.empty()) change.text = text;
            check_trigger_text(text);
            break;
          case Field::action:
            if (!text.empty()) change.text = text;
            check_action_text(text);
            break;
          case Field::epilogue:
            // A GOTO is completed with the dialogue being altered, because no current conversation
            // is set for this action.
            change.target = target_in_text(a.dlg, text);
            break;
          case Field::flags: {
            std::int64_t value = base::int_of_token(text);
            if (value < INT32_MIN || value > INT32_MAX) base::parse_error("Not An Integer");
            change.flags = static_cast<std::int32_t>(value);
            break;
          }
          default:
            break;
        }
      }
      a.changes.push_back(std::move(change));
    }
    expect(in, Tok::END);
    choice_filters(a.choice);
    actions.push_back(std::move(a));
  }

  template <typename Action>
  void text_replacement_regexp() {
    take(in);
    Action a;
    // A pattern for names, so its case is kept, unlike the single name read by text_replacement.
    a.name_pattern = take_string(in);
    a.regexp = take_string(in);
    a.text = take_string(in);
    actions.push_back(std::move(a));
  }

  template <typename Action>
  void extend() {
    take(in);
    Action a;
    a.dlg = take_name(in);
    CurrentDlgScope scope(a.dlg);
    a.labels = labels();
    // The optional #N needs no keyword: it ends the label list by being a different kind of token.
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

  // Reads exactly one top-level action. The peeked keyword is left in the stream, since the
  // methods called here take it themselves.
  void d_action() {
    switch (peek(in).kind) {
      case Tok::BEGIN: {
        take(in);
        CreateDlg c;
        c.dlg.name = take_name(in);
        if (peek(in).kind == Tok::STRING) c.dlg.flags = take_integer(in);
        set_current_dlg(c.dlg.name);
        // BEGIN has no closing END. The state list simply stops at the next token that starts no
        // state, and the name stays current after it.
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
      case Tok::REPLACE_TRIGGER_TEXT_REGEXP: text_replacement_regexp<ReplaceTriggerTextRegexp>(); return;
      case Tok::REPLACE_ACTION_TEXT_REGEXP: text_replacement_regexp<ReplaceActionTextRegexp>(); return;
      case Tok::ADD_TRANS_ACTION: {
        take(in);
        AddTransAction a;
        a.dlg = transition_choice(a.choice);
        a.action = action_text();
        choice_filters(a.choice);
        actions.push_back(std::move(a));
        return;
      }
      case Tok::REPLACE_TRANS_ACTION: replace_in_transitions<ReplaceTransAction>(); return;
      case Tok::REPLACE_TRANS_TRIGGER: replace_in_transitions<ReplaceTransTrigger>(); return;
      case Tok::ALTER_TRANS: alter_trans(); return;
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

namespace {
// The private parse state of a file parsed apart on this thread, if any.
thread_local DParseState* t_detached_state = nullptr;

// Spelled out again in the format strings of renumber_chain_label and fresh_chain_label; all three
// must agree.
constexpr std::string_view kChainPrefix = "!chain_";

// "!chain_N" becomes "!chain_(N + base)"; other labels stay.
void renumber_chain_label(std::string& label, int base) {
  if (label.compare(0, kChainPrefix.size(), kChainPrefix) != 0) return;
  long long n = 0;
  for (std::size_t i = kChainPrefix.size(); i < label.size(); ++i) n = n * 10 + (label[i] - '0');
  label = base::format("!chain_%lld", n + base);
}

// Fresh labels are only made for the states of a SAY with several texts:
// the labels of those states and of the transitions that chain them.
void renumber_chain_labels(std::vector<DialogueState>& states, int base) {
  for (DialogueState& s : states) {
    renumber_chain_label(s.label, base);
    for (Transition& t : s.transitions)
      if (LabelRef* ref = std::get_if<LabelRef>(&t.target)) renumber_chain_label(ref->label, base);
  }
}
}  // namespace

DParseState& d_parse_state() {
  if (t_detached_state) return *t_detached_state;
  static DParseState state;
  return state;
}

// The private state of a detached parse is given neither a substitution nor a collector, so a file
// that needs one of them has to be parsed attached.
bool detached_parse_possible() {
  const DParseState& state = d_parse_state();
  return !state.substitute && !state.inline_text_collector;
}

// On a worker the file is parsed against a private state, and its effects on the shared one are
// returned as data: how many fresh labels it made and which conversation it left current.
// join_detached applies them later.
DetachedDFile parse_d_text_detached(std::string_view text) {
  DetachedDFile file;
  if (!base::on_batch_worker()) {
    // The calling thread parses in the file's turn: attached, as one thread.
    file.actions = parse_d_text(text);
    file.attached = true;
    return file;
  }
  // A label written as "!chain_N" could not be told from a fresh one.
  if (text.find(kChainPrefix) != std::string_view::npos) base::require_turn();
  DParseState local;
  local.current_dlg_unknown = true;
  // Declared after `local` and so destroyed before it: the pointer is put back even when the parse
  // throws, and never outlives the state it points to.
  struct Detach {
    DParseState* saved;
    explicit Detach(DParseState* state) : saved(t_detached_state) { t_detached_state = state; }
    ~Detach() { t_detached_state = saved; }
  } detach(&local);
  file.actions = parse_d_text(text);
  file.chain_labels = local.chain_counter;
  file.sets_current_dlg = !local.current_dlg_unknown;
  file.current_dlg = std::move(local.current_dlg);
  return file;
}

// Must be called in file order, since it advances the shared counter and current conversation as
// if the files had been parsed one after another. An attached file has already done both and
// passes straight through.
std::vector<DAction> join_detached(DetachedDFile&& file) {
  if (file.attached) return std::move(file.actions);
  DParseState& state = d_parse_state();
  // If earlier files made five labels and this one made three, its 0 to 2 become 5 to 7 and the
  // counter moves to 8. Labels and the references to them shift together, so the chains stay
  // linked.
  if (file.chain_labels > 0) {
    const int base = state.chain_counter;
    for (DAction& action : file.actions) {
      if (auto* c = std::get_if<CreateDlg>(&action)) renumber_chain_labels(c->dlg.states, base);
      else if (auto* a = std::get_if<AppendStates>(&action)) renumber_chain_labels(a->states, base);
      else if (auto* r = std::get_if<ReplaceStates>(&action)) renumber_chain_labels(r->states, base);
    }
    state.chain_counter += file.chain_labels;
  }
  // A file that never set a conversation leaves the previous file's in place. One that cleared it
  // clears the shared one too.
  if (file.sets_current_dlg) set_current_dlg(std::move(file.current_dlg));
  return std::move(file.actions);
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
  // The reference is into the stream's lookahead, so it is used only to pick the case; each case
  // reads what it needs from take(in).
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
      // Any STRING that follows is taken as the female text, even a plain word, so a grammar must
      // not put one right after a dialogue string. Without it the female side copies both text and
      // sound; with it, a missing second sound stays empty.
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
  // For !1 !2 ~x~, string 2 is set to x, then string 1 to a reference to 2, and the result refers
  // to 1. Without forced strings the loop does nothing.
  for (auto it = forced.rbegin(); it != forced.rend(); ++it) {
    set_forced_string(*it, value);
    value = StrRef{*it};
  }
  return value;
}

void check_trigger_text(const std::string& text) {
  check_nested("trigger", text, [](const std::string& t) { script::check_baf_triggers(t); });
}

void check_action_text(const std::string& text) {
  check_nested("action", text, [](const std::string& t) { script::check_baf_actions(t); });
}

std::vector<DAction> parse_d_text(std::string_view text) {
  // Owns the replaced text for the whole parse, because the token stream only views it; it has to
  // be declared before the parser.
  std::string substituted;
  if (d_parse_state().substitute) {
    substituted = d_parse_state().substitute(text);
    text = substituted;
  }
  PendingActionsScope pending;
  DParser p(text);
  while (peek(p.in).kind != Tok::END_OF_INPUT) p.d_action();
  std::vector<DAction> result = std::move(p.actions);
  // Pending appends come after all direct actions of the file. A BEGIN X holding an APPENDI Y
  // yields the creation of X first and then the append to Y.
  for (DAction& a : d_parse_state().pending_actions) result.push_back(std::move(a));
  return result;
}

// Entries keep file order, and a repeated number is added again without a check here. The
// substitution is not applied to this text, but its strings do reach the inline text collector
// when one is set.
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
