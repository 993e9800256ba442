#pragma once
// The D and TRA grammars: D files become a list of D actions for the dialogue
// compiler, TRA files a list of numbered dialogue strings. The dialogue-string
// rule and the parse-time state are shared with the TP2 grammar.

#include <cstdint>
#include <functional>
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

// A new conversation made by BEGIN. A batch of D files waiting for its
// last file holds it packed (packed_dlg.h): `dlg` keeps only the name then.
struct CreateDlg {
  DialogueFile dlg;
  std::string packed;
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
  // The transitions after DO; empty: every transition of each state.
  std::vector<std::int32_t> transitions;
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
  // The finals were written out as transitions after END: each keeps its own
  // action, after the action of the line that leads to it.
  bool written_finals = false;
};

// The transitions a transition edit applies to: the listed transitions (all
// of them when none is listed) of each listed state, less those whose
// trigger or action text matches `unless`, and only those that match
// `only_if` when it is given (both patterns ignore case).
struct TransitionChoice {
  std::vector<std::string> states;
  std::vector<std::int32_t> transitions;
  std::optional<std::string> unless;
  std::optional<std::string> only_if;
};
struct AddTransAction {
  std::string dlg;
  TransitionChoice choice;
  std::string action;
};
// REPLACE_TRANS_ACTION and REPLACE_TRANS_TRIGGER: every match of the pattern
// `old_text` in the action (trigger) text becomes `new_text`.
struct ReplaceTransAction {
  std::string dlg;
  TransitionChoice choice;
  std::string old_text;
  std::string new_text;
};
struct ReplaceTransTrigger {
  std::string dlg;
  TransitionChoice choice;
  std::string old_text;
  std::string new_text;
};
// One change of ALTER_TRANS.
struct TransitionChange {
  enum class Field { trigger, action, reply, journal, solved_journal, unsolved_journal, epilogue, flags };
  Field field = Field::trigger;
  std::optional<std::string> text;       // trigger, action; none: removed
  std::optional<DialogueString> string;  // reply and journals; none: removed
  TransitionTarget target;               // epilogue
  std::int32_t flags = 0;                // flags
};
struct AlterTrans {
  std::string dlg;
  TransitionChoice choice;
  std::vector<TransitionChange> changes;
};
// REPLACE_ACTION_TEXT_REGEXP and REPLACE_TRIGGER_TEXT_REGEXP: the replacement
// of the plain forms in every DLG of the game whose name `name_pattern`
// matches whole (ignoring case). The compiler fills `dlgs` from the KEY.
struct ReplaceActionTextRegexp {
  std::string name_pattern;
  std::string regexp;
  std::string text;
  std::vector<std::string> dlgs;
};
struct ReplaceTriggerTextRegexp {
  std::string name_pattern;
  std::string regexp;
  std::string text;
  std::vector<std::string> dlgs;
};

// The journal flag bits beside the has-journal bit: an unsolved and a solved
// quest entry.
inline constexpr std::int32_t kUnsolvedJournalFlag = 0x40;
inline constexpr std::int32_t kSolvedJournalFlag = 0x100;

using DAction = std::variant<CreateDlg, AppendStates, ExtendTop, ExtendBottom, ReplaceStates,
                             ReplaceSay, AddTransTrigger, ReplaceStateTrigger, AddStateTrigger,
                             SetWeight, Chain2Block, ReplaceActionText, ReplaceTriggerText,
                             ChainBlock, AddTransAction, ReplaceTransAction, ReplaceTransTrigger,
                             AlterTrans, ReplaceActionTextRegexp, ReplaceTriggerTextRegexp>;

using TraEntries = std::vector<std::pair<std::int32_t, DialogueString>>;

// ---------------------------------------------------------------------------
// Parse-time state

struct DParseState {
  // The conversation that GOTO, chained SAY states and the second speaker of
  // CHAIN2 refer to.
  std::optional<std::string> current_dlg;
  // A file parsed apart (on a batch worker) starts where the file before it
  // ends, which is not known yet: until the file sets its own conversation,
  // reading the current one does the file again in its turn.
  bool current_dlg_unknown = false;
  // Actions made inside state lists (APPENDI, CHAIN2), added after the
  // file's own actions.
  std::vector<DAction> pending_actions;
  // The counter behind the "!chain_%d" labels; the compiler draws from it
  // too, and it is never reset during a run.
  int chain_counter = 0;
  // When set, every distinct literal string met, newest first.
  std::optional<std::vector<LocalString>> inline_text_collector;
  // When set, applied to a D text before it is parsed: the installer puts
  // the values of its %NAME% variables in while it compiles D files.
  std::function<std::string(std::string_view)> substitute;
};
DParseState& d_parse_state();
void reset_d_parse_state();

// A fresh label "!chain_%d"; no label written in D can start with '!'.
std::string fresh_chain_label();

// A D file parsed apart from the run's parse state, so that many files can
// be parsed at once: its chain labels are numbered from 0 and the
// conversation it starts with is unknown. Joined to the run's state in file
// order, it gives the actions a parse in that order gives.
struct DetachedDFile {
  std::vector<DAction> actions;
  int chain_labels = 0;  // fresh labels drawn, "!chain_0" up
  // The file set the current conversation, leaving `current_dlg`.
  bool sets_current_dlg = false;
  std::optional<std::string> current_dlg;
  // Parsed on the calling thread, in its turn, with the run's parse state:
  // there is nothing to join.
  bool attached = false;
};
// True when D files may be parsed apart: no variable substitution and no
// collection of literal strings, which belong to the run as a whole.
bool detached_parse_possible();
// parse_d_text on a private parse state, on a batch worker. A file that
// writes a label of the fresh form itself, or reads the current conversation
// before setting it, calls base::require_turn(): it is parsed again in its
// turn on the calling thread, which parses attached.
DetachedDFile parse_d_text_detached(std::string_view text);
// The file's actions with its chain labels numbered on from the run's
// counter, which moves past them; the current conversation it left becomes
// the run's.
std::vector<DAction> join_detached(DetachedDFile&& file);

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
