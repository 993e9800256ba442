#pragma once
// The D and TRA grammars: D files become a list of D actions for the dialogue
// compiler, TRA files a list of numbered dialogue strings. The dialogue-string
// rule and the parse-time state are shared with the TP2 grammar.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dialogue/d_lexer.h"
#include "dialogue/dlg.h"

namespace korvo::dialogue {

// ---------------------------------------------------------------------------
// D actions

// A new conversation made by BEGIN.
struct CreateDlg {
  DialogueFile dlg;
};
struct AppendStates {
  std::string dlg;
  std::vector<DialogueState> states;
};
// EXTEND_TOP and EXTEND_BOTTOM: the transitions go to every labelled state;
// `position` is the #N after the labels, 0 when none was written.
struct ExtendTop {
  std::string dlg;
  std::vector<std::string> labels;
  std::int32_t position = 0;
  std::vector<Transition> transitions;
};
struct ExtendBottom {
  std::string dlg;
  std::vector<std::string> labels;
  std::int32_t position = 0;
  std::vector<Transition> transitions;
};
struct ReplaceStates {
  std::string dlg;
  std::vector<DialogueState> states;
};
struct ReplaceSay {
  std::string dlg;
  std::string label;
  DialogueString text;
};
struct AddTransTrigger {
  std::string dlg;
  std::vector<std::string> labels;
  std::string trigger;
};
struct ReplaceStateTrigger {
  std::string dlg;
  std::vector<std::string> labels;
  std::string trigger;
};
struct AddStateTrigger {
  std::string dlg;
  std::vector<std::string> labels;
  std::string trigger;
};
struct SetWeight {
  std::string dlg;
  std::string label;
  std::int32_t weight = 0;
};
// CHAIN2 inside a state list: lines spoken alternately by two conversations.
struct Chain2Line {
  std::string speaker;  // upper case
  DialogueString text;
};
struct Chain2Block {
  std::string dlg;
  std::string label;
  std::vector<Chain2Line> lines;
  std::string exit_dlg;
  std::string exit_label;
};
struct ReplaceActionText {
  std::string dlg;
  std::string regexp;
  std::string text;
};
struct ReplaceTriggerText {
  std::string dlg;
  std::string regexp;
  std::string text;
};
struct ChainLine {
  std::string speaker;  // upper case
  std::optional<std::string> condition;
  std::optional<std::string> action;
  DialogueString text;
};
// CHAIN3, INTERJECT and INTERJECT_COPY_TRANS.
struct ChainBlock {
  std::optional<std::string> entry_trigger;
  std::optional<std::int32_t> entry_weight;
  std::string dlg;
  std::string label;
  std::vector<ChainLine> lines;
  std::vector<Transition> finals;
  std::optional<std::string> guard;  // INTERJECT's variable
};

using DAction = std::variant<CreateDlg, AppendStates, ExtendTop, ExtendBottom, ReplaceStates,
                             ReplaceSay, AddTransTrigger, ReplaceStateTrigger, AddStateTrigger,
                             SetWeight, Chain2Block, ReplaceActionText, ReplaceTriggerText,
                             ChainBlock>;

using TraEntries = std::vector<std::pair<std::int32_t, DialogueString>>;

// ---------------------------------------------------------------------------
// Parse-time state

struct DParseState {
  // The conversation that GOTO, chained SAY states and the second speaker of
  // CHAIN2 refer to.
  std::optional<std::string> current_dlg;
  // Actions made inside state lists (APPENDI, CHAIN2), added after the
  // file's own actions.
  std::vector<DAction> pending_actions;
  // The counter behind the "!chain_%d" labels; the compiler draws from it
  // too, and it is never reset during a run.
  int chain_counter = 0;
  // When set, every distinct literal string met, newest first.
  std::optional<std::vector<LocalString>> inline_text_collector;
};
DParseState& d_parse_state();
void reset_d_parse_state();

// A fresh label "!chain_%d"; no label written in D can start with '!'.
std::string fresh_chain_label();

// APPENDI can hold state lists that hold APPENDI again; this bounds that
// nesting so that a hostile file cannot exhaust the stack.
inline constexpr int kMaxStateListNesting = 64;

// ---------------------------------------------------------------------------
// Grammar entries. Each parses a whole text in the current parsing context,
// which the caller pushes (and pops) around it.

std::vector<DAction> parse_d_text(std::string_view text);
TraEntries parse_tra_text(std::string_view text);

// The dialogue-string rule: #N, @N, !N string, or text [sound] [text [sound]].
// Also used by the TP2 grammar.
DialogueString parse_dialogue_string(TokenStream& in);
// True when a dialogue string can start with a token of this kind.
bool starts_dialogue_string(Tok kind);

// Checks trigger or action text with the script grammar in a nested context
// ("trigger list near line %d, column %d of %s"); a fault is reported as a
// WARNING and otherwise ignored.
void check_trigger_text(const std::string& text);
void check_action_text(const std::string& text);

}  // namespace korvo::dialogue
