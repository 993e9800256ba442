// Tests of the D and TRA grammars: the actions and states they build, the
// pending APPENDI/CHAIN2 actions, chained SAY texts, parse-time strings, the
// nested trigger and action checks, and the syntax errors.

#include "base/batch.h"
#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"

#include <gtest/gtest.h>

#include "dialogue_game.h"

namespace korvo::dialogue {
namespace {

using testing::DialogueGame;
using testing::parse_d;
using testing::parse_tra;

// The expected value of a lone text without a sound. The third field repeats the first because one
// text fills both halves of a LocalString; a second text such as ~f~ would replace that half.
LocalString text(const std::string& s) { return LocalString{s, "", s, ""}; }

// Returns the action as type T. It throws on another kind, so a wrong action fails the test at
// once instead of dereferencing null. The reference points into the caller's vector and is valid
// only as long as that is.
template <typename T>
const T& as(const DAction& a) {
  const T* p = std::get_if<T>(&a);
  if (!p) throw std::runtime_error("unexpected action kind");
  return *p;
}

// The printed report and the failure text of a parse that must fail.
std::pair<std::string, std::string> failed_parse(std::string_view d) {
  ::testing::internal::CaptureStdout();
  // Stays empty if the parse succeeds, in which case ADD_FAILURE has already failed the test. The
  // text comes from the base error state and not from the exception, so it is read inside the
  // handler.
  std::string error;
  try {
    parse_d(d);
    ADD_FAILURE() << "parse succeeded";
  } catch (const base::Failure&) {
    error = base::current_error_text();
  }
  return {::testing::internal::GetCapturedStdout(), error};
}

// Each test gets its own DialogueGame, but holding it does not make it the current game.
// ParseTimeStrings depends on this: it first parses without a game and then calls set_current_game
// itself.
class DParser : public ::testing::Test {
 protected:
  DialogueGame g;
};

TEST_F(DParser, BeginBuildsAConversationWithItsStates) {
  auto actions = parse_d(
      "BEGIN foo 3\n"
      "IF WEIGHT #2 ~True()~ THEN BEGIN start SAY #10\n"
      "  IF ~~ THEN REPLY ~Hi~ [HI1] DO ~SetGlobal(\"a\",\"GLOBAL\",1)~ JOURNAL #4 FLAGS 64 GOTO 0\n"
      "  IF ~False()~ EXTERN ~bar~ x1\n"
      "  COPY_TRANS baz 7\n"
      "END\n"
      "IF ~~ 0 SAY ~m~ ~f~ [FS] IF ~~ THEN REPLY #1 REPLY #2 EXIT END\n");
  ASSERT_EQ(actions.size(), 1u);
  const DialogueFile& dlg = as<CreateDlg>(actions[0]).dlg;
  // Conversation names are upper-cased, here and in targets such as BAR and BAZ, while state
  // labels keep their case.
  EXPECT_EQ(dlg.name, "FOO");
  EXPECT_EQ(dlg.flags, 3);
  ASSERT_EQ(dlg.states.size(), 2u);

  const DialogueState& s0 = dlg.states[0];
  EXPECT_EQ(s0.label, "start");
  EXPECT_EQ(s0.trigger, "True()");
  EXPECT_EQ(s0.weight, 2);
  EXPECT_EQ(s0.text, DialogueString(StrRef{10}));
  ASSERT_EQ(s0.transitions.size(), 3u);
  const Transition& t0 = s0.transitions[0];
  // An empty ~~ on a transition means no trigger at all, whereas on a state it gives an empty
  // string, as checked for the second state below.
  EXPECT_FALSE(t0.trigger);
  EXPECT_EQ(t0.reply, DialogueString(LocalString{"Hi", "HI1", "Hi", "HI1"}));
  EXPECT_EQ(t0.action, "SetGlobal(\"a\",\"GLOBAL\",1)");
  EXPECT_EQ(t0.journal, DialogueString(StrRef{4}));
  EXPECT_EQ(t0.flags, 64);
  // GOTO names no conversation, so the parser fills in the one being built. The "0" is kept as a
  // label text and is not turned into a state index.
  EXPECT_EQ(t0.target, TransitionTarget(LabelRef{"FOO", "0"}));
  EXPECT_EQ(s0.transitions[1].trigger, "False()");
  EXPECT_EQ(s0.transitions[1].target, TransitionTarget(LabelRef{"BAR", "x1"}));
  EXPECT_EQ(s0.transitions[2].target, TransitionTarget(CopyTransRef{"BAZ", "7"}));

  // This state uses the short form, with its label straight after the trigger and no THEN BEGIN.
  // Two texts fill the two halves of the string, and [FS] belongs to the second because it follows
  // it.
  const DialogueState& s1 = dlg.states[1];
  EXPECT_EQ(s1.label, "0");
  EXPECT_EQ(s1.trigger, "");
  EXPECT_FALSE(s1.weight);
  EXPECT_EQ(s1.text, DialogueString(LocalString{"m", "", "f", "FS"}));
  // A repeated feature overrides the earlier one.
  EXPECT_EQ(s1.transitions[0].reply, DialogueString(StrRef{2}));
  EXPECT_EQ(s1.transitions[0].target, TransitionTarget(EndDialogue{}));
}

TEST_F(DParser, SeveralSayTextsBecomeAChainOfStates) {
  auto actions = parse_d("BEGIN x IF ~True()~ THEN BEGIN a SAY ~x~ = ~y~ = #3 IF ~~ THEN EXIT END");
  const auto& states = as<CreateDlg>(actions[0]).dlg.states;
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].label, "a");
  EXPECT_EQ(states[0].trigger, "True()");
  // Each text after the first gets a state of its own, labelled from a running counter. Three
  // texts therefore take "!chain_0" and "!chain_1".
  EXPECT_EQ(states[1].label, "!chain_0");
  EXPECT_EQ(states[2].label, "!chain_1");
  // The generated states have an empty trigger; the written one stays on the first state.
  EXPECT_EQ(states[1].trigger, "");
  // The link to the next text is the sole transition of a state inside the chain. The transitions
  // written in the source go to the last state, here the EXIT checked at the end.
  ASSERT_EQ(states[0].transitions.size(), 1u);
  EXPECT_EQ(states[0].transitions[0].target, TransitionTarget(LabelRef{"X", "!chain_0"}));
  EXPECT_FALSE(states[0].transitions[0].reply);
  EXPECT_EQ(states[1].transitions[0].target, TransitionTarget(LabelRef{"X", "!chain_1"}));
  EXPECT_EQ(states[2].text, DialogueString(StrRef{3}));
  EXPECT_EQ(states[2].transitions[0].target, TransitionTarget(EndDialogue{}));
}

// The states an action adds or replaces.
std::vector<DialogueState> states_of(const DAction& a) {
  // Other kinds of action give an empty list, so two of them would compare equal here. That is why
  // the caller compares the variant index first.
  if (auto* c = std::get_if<CreateDlg>(&a)) return c->dlg.states;
  if (auto* p = std::get_if<AppendStates>(&a)) return p->states;
  if (auto* r = std::get_if<ReplaceStates>(&a)) return r->states;
  return {};
}

// Files parsed apart on batch workers and joined in order give the actions
// of one parse after another: their chain labels number on, APPEND and
// APPENDI states included; on the calling thread a file is parsed attached.
TEST_F(DParser, FilesParsedApartJoinAsParsedInOrder) {
  // The "=" signs fix the label count: two in the first file and one in each of the other three,
  // so the labels run from "!chain_0" to "!chain_4" and the counter ends at 5.
  const std::vector<std::string> texts = {
      "BEGIN a IF ~~ THEN BEGIN s SAY #1 = #2 = #3 IF ~~ THEN EXIT END",
      "APPEND a IF ~~ THEN BEGIN t SAY #4 = #5 IF ~~ THEN GOTO s END END",
      "BEGIN b IF ~~ THEN BEGIN u SAY #6 IF ~~ THEN EXIT END APPENDI a IF ~~ THEN BEGIN v SAY #7 = #8 "
      "IF ~~ THEN EXIT END END",
      "REPLACE a IF ~~ THEN BEGIN s SAY #9 = #1 IF ~~ THEN EXIT END END",
  };
  std::vector<std::vector<DAction>> serial;
  for (const std::string& t : texts) serial.push_back(parse_d(t));
  // The counter is saved and the state reset so that the joined run numbers its labels from the
  // same start as the serial one; otherwise the states could not compare equal.
  const int counter = d_parse_state().chain_counter;
  reset_d_parse_state();

  base::batch_settings().threads = 4;
  // Sized before the batch starts, so each worker fills its own slot and the vector is not resized
  // while others write to it.
  std::vector<std::optional<DetachedDFile>> parsed(texts.size());
  std::vector<std::vector<DAction>> joined;
  // The first callback does the parsing, with its own context for each file. The second joins the
  // results and appends to a shared vector without a lock, so it relies on being called one at a
  // time and in index order. That order also decides which numbers the chain labels get.
  base::run_batch(
      texts.size(),
      [&](std::size_t i) {
        base::ContextGuard context("test.d");
        parsed[i] = parse_d_text_detached(texts[i]);
      },
      [&](std::size_t i) { joined.push_back(join_detached(std::move(*parsed[i]))); });
  EXPECT_EQ(joined.size(), serial.size());
  // The size check above does not stop the test, so the loop is bounded by both vectors.
  for (std::size_t i = 0; i < joined.size() && i < serial.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(joined[i].size(), serial[i].size());
    for (std::size_t j = 0; j < joined[i].size(); ++j) {
      ASSERT_EQ(joined[i][j].index(), serial[i][j].index());
      EXPECT_EQ(states_of(joined[i][j]), states_of(serial[i][j]));
    }
  }
  EXPECT_EQ(d_parse_state().chain_counter, counter);
  EXPECT_EQ(counter, 5);
}

TEST_F(DParser, AppendiAndChain2FollowTheFileOwnActions) {
  auto actions = parse_d(
      "APPEND a\n"
      "  IF ~~ s1 SAY #1 IF ~~ EXIT END\n"
      "  APPENDI b IF ~~ s2 SAY #2 IF ~~ GOTO s2 END END\n"
      "  CHAIN2 c l1 #3 = #4 == #5 == #6 END d l2\n"
      "  IF ~~ s3 SAY #7 IF ~~ GOTO s1 END\n"
      "END\n"
      "REPLACE_SAY a s1 #9\n");
  // The file's own actions come first, APPEND and then REPLACE_SAY, although the latter is written
  // last. The APPENDI and CHAIN2 found inside APPEND are held back and follow in the order they
  // were met.
  ASSERT_EQ(actions.size(), 4u);
  const auto& append = as<AppendStates>(actions[0]);
  EXPECT_EQ(append.dlg, "A");
  ASSERT_EQ(append.states.size(), 2u);
  // The current conversation is restored after APPENDI.
  EXPECT_EQ(append.states[1].transitions[0].target, TransitionTarget(LabelRef{"A", "s1"}));
  EXPECT_EQ(as<ReplaceSay>(actions[1]).label, "s1");

  const auto& appendi = as<AppendStates>(actions[2]);
  EXPECT_EQ(appendi.dlg, "B");
  EXPECT_EQ(appendi.states[0].transitions[0].target, TransitionTarget(LabelRef{"B", "s2"}));

  const auto& chain2 = as<Chain2Block>(actions[3]);
  EXPECT_EQ(chain2.dlg, "C");
  EXPECT_EQ(chain2.label, "l1");
  EXPECT_EQ(chain2.exit_dlg, "D");
  EXPECT_EQ(chain2.exit_label, "l2");
  std::vector<std::string> speakers;
  for (const auto& line : chain2.lines) speakers.push_back(line.speaker);
  // In CHAIN2, "=" keeps the speaker, while "==" switches between the chain's conversation and the
  // enclosing one. From C, the texts #3 and #4 stay with C, #5 goes to A and #6 returns to C.
  EXPECT_EQ(speakers, (std::vector<std::string>{"C", "C", "A", "C"}));
  // The held-back actions have been handed over, so a later parse cannot return them a second
  // time.
  EXPECT_TRUE(d_parse_state().pending_actions.empty());
}

TEST_F(DParser, ChainsAndInterjections) {
  auto actions = parse_d(
      "CHAIN IF WEIGHT #2 ~Global(\"x\",\"GLOBAL\",1)~ THEN x lab ~a~ DO ~Continue()~ = IF ~c~ THEN #5\n"
      "  == y ~b~ == z #6 = #7 EXIT\n"
      "CHAIN3 x l2 #1 END w 5\n"
      "CHAIN x l3 #1 EXTERN w 6\n"
      "CHAIN x l4 #1 COPY_TRANS w 7\n"
      "INTERJECT x 4 var == a ~a~ == b ~b~ END x 5\n"
      "I_C_T x 4 var2 == a #8 END\n");
  ASSERT_EQ(actions.size(), 6u);
  const auto& c = as<ChainBlock>(actions[0]);
  EXPECT_EQ(c.entry_trigger, "Global(\"x\",\"GLOBAL\",1)");
  EXPECT_EQ(c.entry_weight, 2);
  EXPECT_EQ(c.dlg, "X");
  EXPECT_EQ(c.label, "lab");
  // The guard is the variable named by an INTERJECT form, so a plain CHAIN has none.
  EXPECT_FALSE(c.guard);
  // Five texts make five lines. A "=" continues with the speaker before it, so #5 is still spoken
  // by X and #7 by Z, while "==" names a new one.
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(c.lines[0].action, "Continue()");
  EXPECT_EQ(c.lines[1].speaker, "X");
  EXPECT_EQ(c.lines[1].condition, "c");
  EXPECT_EQ(c.lines[2].speaker, "Y");
  EXPECT_EQ(c.lines[3].speaker, "Z");
  EXPECT_EQ(c.lines[4].speaker, "Z");
  ASSERT_EQ(c.finals.size(), 1u);
  EXPECT_EQ(c.finals[0].target, TransitionTarget(EndDialogue{}));

  // END and EXTERN both lead to a label in another conversation and so give the same kind of
  // target. COPY_TRANS gives a CopyTransRef instead.
  const TransitionTarget ends[] = {LabelRef{"W", "5"}, LabelRef{"W", "6"}, CopyTransRef{"W", "7"}};
  for (int i = 0; i < 3; ++i) {
    const auto& b = as<ChainBlock>(actions[1 + i]);
    EXPECT_FALSE(b.entry_trigger);
    ASSERT_EQ(b.finals.size(), 1u);
    EXPECT_EQ(b.finals[0].target, ends[i]);
  }

  const auto& inter = as<ChainBlock>(actions[4]);
  EXPECT_EQ(inter.guard, "var");
  EXPECT_EQ(inter.lines.size(), 2u);
  EXPECT_EQ(inter.finals[0].target, TransitionTarget(LabelRef{"X", "5"}));
  const auto& ict = as<ChainBlock>(actions[5]);
  EXPECT_EQ(ict.guard, "var2");
  // No target follows END here, so the block finishes by copying the transitions of the state it
  // interjects into, x 4. The INTERJECT above names its own target and gets a LabelRef.
  EXPECT_EQ(ict.finals[0].target, TransitionTarget(CopyTransRef{"X", "4"}));
}

TEST_F(DParser, ModificationActions) {
  // Aliases and full keywords are mixed on purpose of coverage: EXTEND, A_S_T, R_S_T and R_T_T
  // must build the same actions as their long names.
  auto actions = parse_d(
      "EXTEND_TOP a 1 2 #3 IF ~~ EXIT END\n"
      "EXTEND a 4 IF ~~ GOTO 2 END\n"
      "A_S_T a 1 ~True()~ 2 3\n"
      "ADD_TRANS_TRIGGER a 5 ~False()~\n"
      "R_S_T a 6 ~True()~\n"
      "SET_WEIGHT a 7 #-4\n"
      "R_T_T a ~Glob~ ~Loc~\n"
      "REPLACE_ACTION_TEXT a ~x~ ~y~\n"
      "REPLACE a IF ~~ 3 SAY #1 IF ~~ EXIT END END\n");
  ASSERT_EQ(actions.size(), 9u);
  const auto& top = as<ExtendTop>(actions[0]);
  EXPECT_EQ(top.labels, (std::vector<std::string>{"1", "2"}));
  // The "#3" after the labels is the insert position and not a third label. EXTEND below leaves it
  // out and gets 0.
  EXPECT_EQ(top.position, 3);
  EXPECT_EQ(top.transitions.size(), 1u);
  const auto& bottom = as<ExtendBottom>(actions[1]);
  EXPECT_EQ(bottom.position, 0);
  EXPECT_EQ(bottom.transitions[0].target, TransitionTarget(LabelRef{"A", "2"}));
  // Labels may stand on both sides of the trigger text. The 1 before it and the 2 and 3 after it
  // end up in one list, in written order.
  EXPECT_EQ(as<AddStateTrigger>(actions[2]).labels, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(as<AddStateTrigger>(actions[2]).trigger, "True()");
  EXPECT_EQ(as<AddTransTrigger>(actions[3]).labels, std::vector<std::string>{"5"});
  EXPECT_EQ(as<ReplaceStateTrigger>(actions[4]).dlg, "A");
  EXPECT_EQ(as<SetWeight>(actions[5]).weight, -4);
  EXPECT_EQ(as<ReplaceTriggerText>(actions[6]).regexp, "Glob");
  EXPECT_EQ(as<ReplaceTriggerText>(actions[6]).text, "Loc");
  EXPECT_EQ(as<ReplaceActionText>(actions[7]).regexp, "x");
  EXPECT_EQ(as<ReplaceStates>(actions[8]).states[0].label, "3");
}

TEST_F(DParser, SyntaxErrorsAreReportedWithTheirPosition) {
  struct Case {
    const char* d;
    const char* report;
  };
  // At the end of the input the token is empty, so its last column is one less than its first:
  // after 36 characters the report says 36-35. For delimited texts the range and the near text
  // include the delimiters, so ~JUMP 3~ covers 52-60. GOTO END fails because END is a keyword
  // token, not a string.
  const Case cases[] = {
      {"BEGIN foo\nIF ~~ THEN BEGIN 0 SAY #1 IF ~~ THEN GOTO END",
       "\n[test.d] PARSE ERROR at line 2 column 43-45\nNear Text: END\n\texpected a string\n"},
      {"BEGIN foo bar", "\n[test.d] PARSE ERROR at line 1 column 10-12\nNear Text: bar\n\tNot An Integer\n"},
      {"APPEND foo IF ~~ 1 SAY #1 IF ~~ FLAGS x EXIT END END",
       "\n[test.d] PARSE ERROR at line 1 column 38-38\nNear Text: x\n\tNot An Integer\n"},
      {"APPEND foo IF ~~ 1 SAY #1 IF ~~ EXIT", "\n[test.d] PARSE ERROR at line 1 column 36-35\nNear Text: \n\texpected END\n"},
      {"foo", "\n[test.d] PARSE ERROR at line 1 column 0-2\nNear Text: foo\n"
              "\texpected a D action (BEGIN, APPEND, CHAIN, EXTEND_BOTTOM, ...)\n"},
      // The later forms: a short transition needs its second "+", a
      // transition edit its lists, ALTER_TRANS known fields and targets.
      {"APPEND foo IF ~~ 1 SAY #1 + ~~ #2 EXIT END END",
       "\n[test.d] PARSE ERROR at line 1 column 31-32\nNear Text: #2\n\texpected +\n"},
      {"ADD_TRANS_ACTION foo BEGIN 1 END ~Continue()~",
       "\n[test.d] PARSE ERROR at line 1 column 32-44\nNear Text: ~Continue()~\n\texpected BEGIN\n"},
      {"ALTER_TRANS foo BEGIN 1 END BEGIN x END BEGIN END",
       "\n[test.d] PARSE ERROR at line 1 column 34-34\nNear Text: x\n\tNot An Integer\n"},
      {"ALTER_TRANS foo BEGIN 1 END BEGIN END BEGIN COLOR ~red~ END",
       "\n[test.d] PARSE ERROR at line 1 column 44-48\nNear Text: COLOR\n\tALTER_TRANS: unknown field [COLOR]\n"},
      {"ALTER_TRANS foo BEGIN 1 END BEGIN END BEGIN EPILOGUE ~JUMP 3~ END",
       "\n[test.d] PARSE ERROR at line 1 column 52-60\nNear Text: ~JUMP 3~\n"
       "\tALTER_TRANS: EPILOGUE must be GOTO label, EXTERN file label or EXIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    auto [printed, error] = failed_parse(c.d);
    EXPECT_EQ(printed, c.report);
    // The failure text is the same for each of these errors; the detail is in the printed report
    // alone.
    EXPECT_EQ(error, "Parse error");
    // A failed parse must not leave held-back actions behind, or they would turn up in the result
    // of the next one.
    EXPECT_TRUE(d_parse_state().pending_actions.empty());
  }
}

TEST_F(DParser, AppendiNestingHasALimit) {
  // Writes the given number of APPENDI blocks inside one APPEND, plus an END for each. The APPEND
  // is a level too, so depth 63 makes 64 nested lists and 64 actions.
  auto nested = [](int depth) {
    std::string d = "APPEND a ";
    for (int i = 0; i < depth; ++i) d += "APPENDI b ";
    for (int i = 0; i < depth; ++i) d += "END ";
    return d + "END";
  };
  EXPECT_EQ(parse_d(nested(kMaxStateListNesting - 1)).size(), static_cast<std::size_t>(kMaxStateListNesting));
  // Far beyond the limit, so the parser has to refuse on the way down and not recurse through all
  // the levels first.
  auto [printed, error] = failed_parse(nested(100000));
  EXPECT_NE(printed.find("\tAPPENDI nested more than 64 deep\n"), std::string::npos);
}

TEST_F(DParser, TriggerAndActionTextsAreCheckedInNestedContexts) {
  ::testing::internal::CaptureStdout();
  // The second argument replaces the default file name, which lets the checks below see that the
  // nested context names the D file it came from. One text has an unknown trigger name, the other
  // an unclosed parenthesis.
  auto actions = parse_d(
      "BEGIN foo\n"
      "IF ~True()~ THEN BEGIN 0 SAY #1\n"
      "  IF ~NoSuchTrigger()~ THEN DO ~SetGlobal(\"a\",\"GLOBAL\",1)~ EXIT\n"
      "  IF ~~ THEN DO ~Continue(~ EXIT\n"
      "END\n",
      "my.d");
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Both faults are warnings in contexts named after the enclosing D text;
  // the texts stay as written and the parse goes on.
  EXPECT_NE(printed.find("[trigger list near line 3, column 5 of my.d] PARSE WARNING at line 3"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[action list near line 4, column 16 of my.d] "), std::string::npos) << printed;
  // Searches the whole output, so neither fault may be raised to an error, and the parse must
  // still return its actions.
  EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
  const auto& states = as<CreateDlg>(actions[0]).dlg.states;
  EXPECT_EQ(states[0].transitions[0].trigger, "NoSuchTrigger()");
  EXPECT_EQ(states[0].transitions[1].action, "Continue(");
}

TEST_F(DParser, GoodTriggersPrintNothing) {
  ::testing::internal::CaptureStdout();
  // The unclosed Bad( and Bad2( have the same fault as Continue( in the test above, so they would
  // print a warning if these two places were checked.
  parse_d("BEGIN foo IF ~True()~ 0 SAY #1 IF ~Global(\"x\",\"GLOBAL\",0)~ DO ~SetGlobal(\"x\",\"GLOBAL\",1)~ EXIT END\n"
          // The condition of a chain line and the entry trigger are not checked.
          "CHAIN IF ~Bad(~ THEN foo c IF ~Bad2(~ THEN #1 EXIT\n");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
}

TEST_F(DParser, ParseTimeStrings) {
  // Entry 1 is a plain reference and entry 2 a new text, so the two ways of resolving @N can be
  // told apart below.
  add_translations({{1, StrRef{44}}, {2, text("new")}});
  // Without a game, @N stays a reference and !N cannot be used.
  auto actions = parse_d("BEGIN a IF ~~ 0 SAY @1 IF ~~ REPLY @2 EXIT END");
  EXPECT_EQ(as<CreateDlg>(actions[0]).dlg.states[0].text, DialogueString(TraRef{1}));
  auto [printed, error] = failed_parse("BEGIN a IF ~~ 0 SAY !0 ~x~ IF ~~ EXIT END");
  EXPECT_EQ(error, "cannot set strings at this point: no game loaded");

  set_current_game(&g.game);
  // Entries 0 to 2 exist and the next free number is 3. New texts therefore start at 3, and !1 and
  // !2 overwrite existing entries.
  g.game.dialog.resize(3);
  set_next_strref(3);
  // With a game set, @1 becomes its reference 44 and @2 is given the new number 3. The chain !1 !2
  // writes ~forced~ to both entries, and the journal refers to the first of them, 1.
  actions = parse_d("BEGIN a IF ~~ 0 SAY @1 IF ~~ REPLY @2 JOURNAL !1 !2 ~forced~ [SND] EXIT END");
  const auto& s = as<CreateDlg>(actions[0]).dlg.states[0];
  EXPECT_EQ(s.text, DialogueString(StrRef{44}));
  EXPECT_EQ(s.transitions[0].reply, DialogueString(StrRef{3}));  // queued at parse time
  EXPECT_EQ(s.transitions[0].journal, DialogueString(StrRef{1}));
  EXPECT_EQ(g.game.dialog[2].text, "forced");
  EXPECT_EQ(g.game.dialog[1].text, "forced");
  EXPECT_EQ(g.game.dialog[1].sound, "SND");
  EXPECT_TRUE(g.game.dialog_modified);
}

TEST_F(DParser, InlineTextCollectorKeepsDistinctStringsNewestFirst) {
  // The collector is optional, and filling it is what turns collecting on for the parse that
  // follows.
  d_parse_state().inline_text_collector.emplace();
  parse_d("BEGIN a IF ~~ 0 SAY ~one~ IF ~~ REPLY ~two~ EXIT IF ~~ REPLY ~one~ EXIT IF ~~ REPLY ~one~ ~f~ EXIT END");
  const auto& got = *d_parse_state().inline_text_collector;
  // Four texts are met but the second plain ~one~ is dropped. It also keeps its old place at the
  // end of the list instead of moving to the front. The last ~one~ counts as distinct because its
  // other half is "f".
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (LocalString{"one", "", "f", ""}));
  EXPECT_EQ(got[1], text("two"));
  EXPECT_EQ(got[2], text("one"));
}

TEST_F(DParser, TraEntriesInFileOrder) {
  auto entries = parse_tra(
      "// comment\n@12 = ~Hello there.~ [GREET01]\n@13 = ~He said~ ~She said~\n@14 = #4501 /* x */\n@12 = \"again\"");
  // A number used twice keeps both entries, so @12 appears first and last. The parser leaves it to
  // the caller which one wins.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, 12);
  // A single text with a sound fills both halves, sound included, while the next entry gives two
  // texts and keeps them apart.
  EXPECT_EQ(entries[0].second, DialogueString(LocalString{"Hello there.", "GREET01", "Hello there.", "GREET01"}));
  EXPECT_EQ(entries[1].second, DialogueString(LocalString{"He said", "", "She said", ""}));
  EXPECT_EQ(entries[2].second, DialogueString(StrRef{4501}));
  EXPECT_EQ(entries[3].first, 12);
  EXPECT_TRUE(parse_tra("").empty());
  // Negative numbers, and texts between "%" that hold a tilde.
  entries = parse_tra("@-3 = %a ~quoted~ word% @-2147483648 = ~low~");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, -3);
  EXPECT_EQ(entries[0].second, DialogueString(LocalString{"a ~quoted~ word", "", "a ~quoted~ word", ""}));
  // The lowest 32-bit number is still a valid entry number, sign included.
  EXPECT_EQ(entries[1].first, INT32_MIN);

  ::testing::internal::CaptureStdout();
  // The report is captured around the throw so that its wording can be checked as well as the
  // failure.
  EXPECT_THROW(parse_tra("@1 ~no equals~"), base::Failure);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("\texpected =\n"), std::string::npos);
}

}  // namespace
}  // namespace korvo::dialogue
