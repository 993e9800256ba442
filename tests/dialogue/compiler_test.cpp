// Tests of the dialogue compiler: D text compiled against fixture DLGs and
// the results read back state by state, every action, chains, COPY_TRANS,
// label and string resolution with their messages, and whole batches saved
// (or, after a failure, not saved at all).

#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "dialogue/compiler.h"

#include <gtest/gtest.h>

#include "dialogue_game.h"

namespace korvo::dialogue {
namespace {

using testing::DialogueGame;
using testing::exit_with_reply;
using testing::fixture_state;

// The reply strref of each transition of a state (-1 for none).
std::vector<std::int32_t> replies(const DialogueState& s) {
  std::vector<std::int32_t> out;
  for (const Transition& t : s.transitions) out.push_back(t.reply ? strref_of(*t.reply) : -1);
  return out;
}

// The return type does the conversion from StateRef, so a resolved target can be compared in one
// expression.
TransitionTarget to(const std::string& dlg, std::int32_t state) { return StateRef{dlg, state}; }

// Base of the compiler tests: a game with one conversation, X, and a string table of four entries.
// The strings s0 to s3 are strrefs 0 to 3, so the first new string a batch adds becomes strref 4.
// X has states 0 to 2, so the first state added to it becomes number 3. Compiled conversations
// stay in the global dc_state(), where the tests look at them; a test that compiles several
// batches calls reset() in between.
class Dc : public ::testing::Test {
 protected:
  DialogueGame g{{"s0", "s1", "s2", "s3"}};

  // X: state 0 with three replies (#10, #11, #12), state 1 without
  // transitions, state 2 with a trigger and one reply leading to state 0.
  void SetUp() override {
    DialogueFile x;
    x.name = "X";
    // Over the whole file these are transitions 0 to 2, and the one of state 2 is transition 3.
    // The tests that read stored bytes count this way.
    x.states.push_back(fixture_state(0, {exit_with_reply(10), exit_with_reply(11), exit_with_reply(12)}));
    x.states.push_back(fixture_state(1, {}));
    Transition back = make_transition(StateRef{"X", 0});
    back.reply = StrRef{13};
    back.action = std::string("SetGlobal(\"x\",\"GLOBAL\",1)");
    x.states.push_back(fixture_state(2, {back}, "True()"));
    g.put_dlg(x);
  }

  // Compiles D text, printing into `printed`; returns the failure text, or
  // "" when the batch succeeded.
  std::string compile_d(std::string_view d, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    // A failure is caught here, so the capture of standard output is ended on both paths and the
    // messages printed before the failure still reach the caller.
    std::string error;
    try {
      compile(g.game, testing::parse_d(d));
    } catch (const base::Failure& f) {
      error = f.text;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return error;
  }

  // Names are stored in upper case, and at() throws for a conversation that the batch did not
  // load. The reference points into the global state, so it must not be used after a reset().
  DialogueFile& dlg(const std::string& name) { return dc_state().loaded_dlgs.at(name); }
};

TEST_F(Dc, BeginCreatesAResolvedConversation) {
  std::string printed;
  ASSERT_EQ(compile_d("BEGIN new 1\n"
                      "IF ~True()~ THEN BEGIN hello SAY ~s2~ IF ~~ THEN REPLY ~fresh~ JOURNAL ~j~ GOTO bye END\n"
                      "IF ~~ THEN BEGIN bye SAY ~other~ IF ~~ THEN EXTERN X 2 END\n",
                      &printed),
            "");
  EXPECT_NE(printed.find("Adding NEW to internal list of available DLGs\n"), std::string::npos);
  const DialogueFile& d = dlg("NEW");
  EXPECT_EQ(d.flags, 1);
  ASSERT_EQ(d.states.size(), 2u);
  // The text s2 is already entry 2 of the table, so its number is reused and nothing new is
  // queued.
  EXPECT_EQ(d.states[0].text, DialogueString(StrRef{2}));  // found in the table
  // New strings are handed out state by state: text, then replies and journals.
  EXPECT_EQ(d.states[0].transitions[0].reply, DialogueString(StrRef{4}));
  EXPECT_EQ(d.states[0].transitions[0].journal, DialogueString(StrRef{5}));
  // The first state took 4 for its reply and 5 for its journal, so the text of the second state
  // comes next.
  EXPECT_EQ(d.states[1].text, DialogueString(StrRef{6}));
  EXPECT_EQ(d.states[0].transitions[0].target, to("NEW", 1));
  EXPECT_EQ(d.states[1].transitions[0].target, to("X", 2));
  // Only the DLGs the actions name are loaded; X is merely referred to.
  EXPECT_EQ(dc_state().loaded_dlgs.count("X"), 0u);
}

// A batch of D files holds its new conversations packed: the actions that
// reach into them (appends, extensions, copies from and into them, chains,
// labels across them, a failure) give the same conversations and messages
// as the trees themselves.
TEST_F(Dc, PackedConversationsCompileAsTheirTrees) {
  const char* batches[] = {
      "BEGIN a IF ~~ s SAY #1 IF ~~ REPLY #2 GOTO t IF ~~ EXTERN b u END IF ~~ t SAY ~new a~ IF ~~ EXIT END\n"
      "BEGIN b IF ~~ u SAY #2 COPY_TRANS a s END IF ~~ v SAY #3 IF ~~ EXTERN a 7 END\n"
      "EXTEND_BOTTOM a t IF ~~ REPLY #3 EXIT END\n",
      "BEGIN c IF ~~ 0 SAY #1 IF ~~ EXIT END\nBEGIN d IF ~~ 0 SAY #1 COPY_TRANS c 0 END\n"
      "APPEND c IF ~~ 1 SAY ~appended~ IF ~~ EXTERN d 0 END END\n"
      "CHAIN c ch ~line~ == d ~answer~ EXIT\nALTER_TRANS c BEGIN 0 END BEGIN 0 END BEGIN REPLY ~r~ END\n",
      "BEGIN e IF ~~ 0 SAY #1 IF ~~ GOTO missing END\nBEGIN f IF ~~ 0 SAY #1 IF ~~ EXTERN e 0 END\n",
  };
  for (const char* d : batches) {
    SCOPED_TRACE(d);
    std::string results[2];
    // Run 0 compiles the parsed trees as they are and gives the reference; run 1 packs the new
    // conversations first. Both start from a reset state, so packing is the one difference between
    // them.
    for (int packed = 0; packed < 2; ++packed) {
      reset();
      std::vector<DAction> actions;
      try {
        actions = testing::parse_d(d);
      } catch (...) {
        ADD_FAILURE() << base::current_error_text();
        return;
      }
      if (packed) pack_new_conversations(actions);
      ::testing::internal::CaptureStdout();
      std::string& out = results[packed];
      bool ok = true;
      try {
        compile(g.game, std::move(actions));
      } catch (const base::Failure& f) {
        out = "failed: " + f.text + "\n";
        ok = false;
      }
      out += ::testing::internal::GetCapturedStdout();
      // After a failure there is nothing to marshal, so such a batch is compared by its failure
      // text and its printed messages.
      if (!ok) continue;
      // A successful compile has to unpack what was packed: from here on the conversations are
      // found in loaded_dlgs alone.
      EXPECT_TRUE(dc_state().packed_dlgs.empty());
      // Comparing the marshalled bytes covers states, transitions, triggers and strings at once,
      // without a comparison for the trees themselves.
      for (auto& [name, file] : dc_state().loaded_dlgs) out += name + "\n" + marshal_dlg(file) + "\n";
    }
    EXPECT_EQ(results[1], results[0]);
  }
}

TEST_F(Dc, AppendLoadsTheGameDlgAndKeepsItsStates) {
  ASSERT_EQ(compile_d("APPEND x IF ~~ THEN BEGIN more SAY #3 IF ~~ THEN GOTO 2 END\n"
                      "  IF ~~ last SAY #1 IF ~~ GOTO more END END"),
            "");
  const DialogueFile& x = dlg("X");
  ASSERT_EQ(x.states.size(), 5u);
  EXPECT_EQ(replies(x.states[0]), (std::vector<std::int32_t>{10, 11, 12}));
  EXPECT_EQ(x.states[2].trigger, "True()");
  // A number in GOTO means a state of the conversation as it stands, here the old state 2. The
  // label more becomes 3, the first number after X's own three states, and last becomes 4.
  EXPECT_EQ(x.states[3].transitions[0].target, to("X", 2));
  EXPECT_EQ(x.states[4].transitions[0].target, to("X", 3));
}

TEST_F(Dc, AppendBeforeBeginAppliesToTheNewConversation) {
  ASSERT_EQ(compile_d("APPEND y IF ~~ a2 SAY #2 IF ~~ EXIT END END\n"
                      "BEGIN y IF ~~ a1 SAY #1 IF ~~ GOTO a2 END\n"),
            "");
  ASSERT_EQ(dlg("Y").states.size(), 2u);
  // The states of BEGIN come first although APPEND was written first: a1 is state 0 and a2 is
  // state 1, so GOTO a2 leads to 1.
  EXPECT_EQ(dlg("Y").states[0].transitions[0].target, to("Y", 1));
}

TEST_F(Dc, TwoBeginsOfOneNameFail) {
  std::string printed;
  // The failure text is general; the name of the conversation and the rule that was broken are in
  // the printed message.
  EXPECT_EQ(compile_d("BEGIN y IF ~~ a SAY #1 IF ~~ EXIT END BEGIN y", &printed), "invalid D file");
  EXPECT_NE(printed.find("BEGIN Y when Y is already loaded/created\n"
                         "(you should say BEGIN Y exactly once and before APPEND Y, etc.)\n"),
            std::string::npos);
}

// EXTEND_TOP #n puts the new transitions after the first n, EXTEND_BOTTOM #n before the last n,
// and #0 is the same as no position. A position of 3 or more is too large for three transitions:
// it warns and is cut to 2, so TOP #7 gives 10, 11, 1, 12 and BOTTOM #3 gives 10, 1, 11, 12. The
// end of the range in the messages is excluded. A bad state number is skipped, while the other
// states in the list are still extended.
TEST_F(Dc, ExtendPositions) {
  struct Case {
    const char* d;
    std::vector<std::int32_t> replies;
    const char* warning;
  };
  const Case cases[] = {
      {"EXTEND_BOTTOM x 0 IF ~~ REPLY #1 EXIT END", {10, 11, 12, 1}, ""},
      {"EXTEND_TOP x 0 IF ~~ REPLY #1 EXIT IF ~~ REPLY #2 EXIT END", {1, 2, 10, 11, 12}, ""},
      {"EXTEND_BOTTOM x 0 #1 IF ~~ REPLY #1 EXIT END", {10, 11, 1, 12}, ""},
      {"EXTEND_TOP x 0 #1 IF ~~ REPLY #1 EXIT END", {10, 1, 11, 12}, ""},
      {"EXTEND_TOP x 0 #0 IF ~~ REPLY #1 EXIT END", {1, 10, 11, 12}, ""},
      {"EXTEND_BOTTOM x 0 #0 IF ~~ REPLY #1 EXIT END", {10, 11, 12, 1}, ""},
      {"EXTEND_TOP x 0 #7 IF ~~ REPLY #1 EXIT END", {10, 11, 1, 12},
       "WARNING: EXTEND_TOP #position 7 out of range 0-3\n"},
      {"EXTEND_BOTTOM x 0 #3 IF ~~ REPLY #1 EXIT END", {10, 1, 11, 12},
       "WARNING: EXTEND_BOTTOM #position 3 out of range 0-3\n"},
      {"EXTEND_BOTTOM x 9 0 IF ~~ REPLY #1 EXIT END", {10, 11, 12, 1},
       "WARNING: EXTEND_BOTTOM state #9 out of range 0-3, SKIPPED\n"},
      {"EXTEND_TOP x 0 9 #1 IF ~~ REPLY #1 EXIT END", {10, 1, 11, 12},
       "WARNING: EXTEND_TOP state #9 out of range 0-3, SKIPPED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    // Drops the X that the case before has changed, so that this one starts from replies 10, 11,
    // 12 again.
    reset();
    std::string printed;
    ASSERT_EQ(compile_d(c.d, &printed), "");
    EXPECT_EQ(replies(dlg("X").states[0]), c.replies);
    // An empty warning is a check too: the output may then hold no warning at all.
    if (*c.warning) {
      EXPECT_NE(printed.find(c.warning), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
    }
  }
}

TEST_F(Dc, ExtendToSeveralStatesAndBadPositions) {
  ASSERT_EQ(compile_d("EXTEND_BOTTOM x 1 2 IF ~~ REPLY #1 GOTO 0 END"), "");
  // State 1 had no transitions, which is fine as long as no position is asked for.
  EXPECT_EQ(replies(dlg("X").states[1]), std::vector<std::int32_t>{1});
  EXPECT_EQ(replies(dlg("X").states[2]), (std::vector<std::int32_t>{13, 1}));
  EXPECT_EQ(dlg("X").states[2].transitions[1].target, to("X", 0));

  reset();
  EXPECT_EQ(compile_d("EXTEND_TOP x 0 #-1 IF ~~ EXIT END"), "EXTEND_TOP #position must be non-negative");
  reset();
  EXPECT_EQ(compile_d("EXTEND_BOTTOM x 0 #-2 IF ~~ EXIT END"), "EXTEND_BOTTOM #position must be non-negative");
  reset();
  std::string printed;
  // With no transitions there is nothing to count a position from, so this fails, where a position
  // that is too large merely warns.
  EXPECT_EQ(compile_d("EXTEND_BOTTOM x 1 #1 IF ~~ EXIT END", &printed),
            "EXTEND_BOTTOM #position: state 1 of DLG [X] has no transitions");
}

TEST_F(Dc, CopyTransCopiesTheStateAsItWasBeforeTheBatch) {
  ASSERT_EQ(compile_d("EXTEND_BOTTOM x 2 IF ~~ REPLY #1 EXIT END\n"
                      "APPEND x IF ~~ c SAY #0 COPY_TRANS x 2 IF ~~ REPLY #3 EXIT END END\n"
                      "BEGIN n IF ~~ 0 SAY #0 IF ~~ REPLY #2 EXIT COPY_TRANS x 0 END\n"),
            "");
  const DialogueState& c = dlg("X").states[3];
  // COPY_TRANS is expanded at the place where it is written: here the copy stands before reply #3,
  // and in N below it follows reply #2.
  EXPECT_EQ(replies(c), (std::vector<std::int32_t>{13, 3}));  // not the #1 added by EXTEND
  EXPECT_EQ(c.transitions[0].action, "SetGlobal(\"x\",\"GLOBAL\",1)");
  EXPECT_EQ(c.transitions[0].target, to("X", 0));
  EXPECT_EQ(replies(dlg("N").states[0]), (std::vector<std::int32_t>{2, 10, 11, 12}));

  // A conversation the batch does not touch is read for the copy only.
  reset();
  DialogueFile other;
  other.name = "OTHER";
  other.states.push_back(fixture_state(0, {exit_with_reply(21), exit_with_reply(22)}));
  g.put_dlg(other);
  ASSERT_EQ(compile_d("APPEND x IF ~~ c SAY #0 COPY_TRANS other 0 END END"), "");
  EXPECT_EQ(replies(dlg("X").states[3]), (std::vector<std::int32_t>{21, 22}));
  // OTHER must not stay loaded, because the conversations in loaded_dlgs are the ones the batch
  // changes and saves.
  EXPECT_EQ(dc_state().loaded_dlgs.count("OTHER"), 0u);

  reset();
  std::string printed;
  // The range is that of X before the batch, three states; the appended state c does not count.
  EXPECT_EQ(compile_d("APPEND x IF ~~ c SAY #0 COPY_TRANS x 7 END END", &printed),
            "COPY_TRANS: state 7 out of range 0-3 of DLG [X]");
  EXPECT_NE(printed.find("ERROR: Cannot process COPY_TRANS\n"), std::string::npos);
}

// A word and a number are treated differently when they match no label. GOTO b fails the batch,
// while GOTO 7 warns and EXTERN y 12 says nothing, because a number can be used as a state number
// as it is. A label that occurs twice and is referred to also fails.
TEST_F(Dc, LabelResolutionMessages) {
  struct Case {
    const char* d;
    const char* error;
    const char* printed;
  };
  const Case cases[] = {
      {"BEGIN n IF ~~ 0 SAY #0 IF ~~ EXTERN y foo END", "cannot resolve label",
       "ERROR: Cannot resolve external symbolic label [foo] for DLG [Y]\n"},
      {"BEGIN n IF ~~ a SAY #0 IF ~~ GOTO b END IF ~~ c SAY #0 IF ~~ EXIT END", "cannot resolve label",
       "ERROR: Cannot resolve internal symbolic label [b] for DLG [N]\nKnown labels: a c\n"},
      {"BEGIN n IF ~~ a SAY #0 IF ~~ GOTO a END IF ~~ a SAY #0 IF ~~ EXIT END", "cannot resolve label",
       "ERROR: internal label [a] appears 2 times in processed DLG [N]\n"},
      {"BEGIN n IF ~~ a SAY #0 IF ~~ GOTO 7 END", "", "WARNING: internal label [7] not found in processed DLG [N]\n"},
      {"BEGIN n IF ~~ a SAY #0 IF ~~ EXTERN y 12 END", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    reset();
    std::string printed;
    EXPECT_EQ(compile_d(c.d, &printed), c.error);
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    // A failing case also prints which conversation was being worked on.
    if (*c.error) {
      EXPECT_NE(printed.find("ERROR: Cannot postprocess N\n"), std::string::npos) << printed;
    }
  }
  // Looks at what the last case left behind: EXTERN y 12 keeps its number, and Y was not loaded to
  // check it.
  EXPECT_EQ(dlg("N").states[0].transitions[0].target, to("Y", 12));
  EXPECT_EQ(dc_state().loaded_dlgs.count("Y"), 0u);
}

TEST_F(Dc, StateEdits) {
  std::string printed;
  ASSERT_EQ(compile_d("REPLACE x IF ~~ 1 SAY #2 IF ~~ REPLY #5 EXIT END IF ~~ 9 SAY #3 END END\n"
                      "REPLACE_SAY x 0 ~new text~\n"
                      "SET_WEIGHT x 2 #7\n"
                      "ADD_STATE_TRIGGER x 0 ~Global(\"a\",\"GLOBAL\",0)~ 2\n"
                      "R_S_T x 1 ~False()~\n"
                      "ADD_TRANS_TRIGGER x 0 ~See(Player1)~\n"
                      "A_T_T x 2 ~True()~\n",
                      &printed),
            "");
  EXPECT_NE(printed.find("WARNING: internal label [9] not found in processed DLG [X]\n"
                         "WARNING: REPLACE 9 out of range 0-3\n"),
            std::string::npos)
      << printed;
  const DialogueFile& x = dlg("X");
  EXPECT_EQ(x.states[1].text, DialogueString(StrRef{2}));
  EXPECT_EQ(replies(x.states[1]), std::vector<std::int32_t>{5});
  // The fixture's table ends at 3, so this new text gets number 4.
  EXPECT_EQ(x.states[0].text, DialogueString(StrRef{4}));
  EXPECT_EQ(x.states[2].weight, 7);
  // The added condition goes in front of the old trigger with a line break between them. State 0
  // had no trigger, so its text ends with the break; state 2 keeps its True() after it.
  EXPECT_EQ(x.states[0].trigger, "Global(\"a\",\"GLOBAL\",0)\r\n");
  EXPECT_EQ(x.states[2].trigger, "Global(\"a\",\"GLOBAL\",0)\r\nTrue()");
  EXPECT_EQ(x.states[1].trigger, "False()");
  // With no transition numbers given, the trigger goes to all transitions of the state.
  for (const Transition& t : x.states[0].transitions) EXPECT_EQ(t.trigger, "See(Player1)");
  // Unlike the state trigger above, a transition without a trigger gets the new text with no line
  // break after it.
  EXPECT_EQ(x.states[2].transitions[0].trigger, "True()");

  reset();
  ASSERT_EQ(compile_d("A_T_T x 2 ~See(Player1)~ ADD_TRANS_TRIGGER x 2 ~False()~"), "");
  // Both spellings put their text in front, so the edit made last is read first.
  EXPECT_EQ(dlg("X").states[2].transitions[0].trigger, "False()\r\nSee(Player1)");

  reset();
  EXPECT_EQ(compile_d("SET_WEIGHT x 5 #1", &printed), "SET_WEIGHT: state 5 out of range 0-3 of DLG [X]");
}

TEST_F(Dc, TextReplacementsUseThePatternDialect) {
  ASSERT_EQ(compile_d("EXTEND_TOP x 0 IF ~Global(\"q\",\"GLOBAL\",1)~ DO ~SetGlobal(\"q\",\"GLOBAL\",2)~ EXIT END\n"
                      "R_T_T x ~\"\\([a-z]\\)\",\"GLOBAL\"~ ~\"\\1\",\"LOCALS\"~\n"
                      "R_A_T x ~GLOBAL~ ~MYAREA~\n"),
            "");
  const DialogueFile& x = dlg("X");
  // In this dialect groups are written with backslashed parentheses. The pattern matches
  // \"q\",\"GLOBAL\" and the group carries the q over into the new text.
  EXPECT_EQ(x.states[0].transitions[0].trigger, "Global(\"q\",\"LOCALS\",1)");
  // The match respects case: GLOBAL in quotes is replaced, while the Global inside SetGlobal
  // stays.
  EXPECT_EQ(x.states[0].transitions[0].action, "SetGlobal(\"q\",\"MYAREA\",2)");
  EXPECT_EQ(x.states[2].transitions[0].action, "SetGlobal(\"x\",\"MYAREA\",1)");
  EXPECT_EQ(x.states[2].trigger, "True()");
  // This is the fixture's reply #10, moved down by EXTEND_TOP. It had no action, and a replacement
  // must not give it an empty one.
  EXPECT_FALSE(x.states[0].transitions[1].action);
}

TEST_F(Dc, InterjectAddsAGuardedChain) {
  ASSERT_EQ(compile_d("BEGIN a BEGIN b\n"
                      "INTERJECT x 0 V == a ~a~ == b ~b~ DO ~Continue()~ END x 2\n"),
            "");
  const DialogueFile& a = dlg("A");
  const DialogueFile& b = dlg("B");
  ASSERT_EQ(a.states.size(), 1u);
  ASSERT_EQ(b.states.size(), 1u);
  ASSERT_EQ(a.states[0].transitions.size(), 1u);
  // The lines are linked in the order written: a leads to b, and b, the last line, leads to the
  // END target. The action of b travels on the transition that leaves b.
  EXPECT_EQ(a.states[0].transitions[0].target, to("B", 0));
  EXPECT_FALSE(a.states[0].transitions[0].reply);
  EXPECT_FALSE(a.states[0].transitions[0].action);
  ASSERT_EQ(b.states[0].transitions.size(), 1u);
  EXPECT_EQ(b.states[0].transitions[0].target, to("X", 2));
  EXPECT_EQ(b.states[0].transitions[0].action, "Continue()");
  // The guard is added after the three replies of X's state 0. It asks for V to be 0 and sets it
  // to 1, so once taken its condition no longer holds.
  const Transition& guard = dlg("X").states[0].transitions.back();
  EXPECT_EQ(dlg("X").states[0].transitions.size(), 4u);
  EXPECT_EQ(guard.trigger, "Global(\"V\",\"GLOBAL\",0)");
  EXPECT_EQ(guard.action, "SetGlobal(\"V\",\"GLOBAL\",1)");
  EXPECT_EQ(guard.target, to("A", 0));
}

TEST_F(Dc, InterjectCopyTransOffersTheOriginalChoices) {
  ASSERT_EQ(compile_d("BEGIN a\nI_C_T x 2 W == a IF ~True()~ THEN ~a~ DO ~Continue()~ END\n"), "");
  const DialogueState& line = dlg("A").states[0];
  // The one transition is the original reply of state 2. The guard, added to the same state, is
  // not copied into the line; otherwise the line could lead back to itself.
  ASSERT_EQ(line.transitions.size(), 1u);
  EXPECT_EQ(replies(line), std::vector<std::int32_t>{13});
  EXPECT_EQ(line.transitions[0].action, "Continue()");  // the line's action replaces the original
  EXPECT_EQ(line.transitions[0].target, to("X", 0));
  const Transition& guard = dlg("X").states[2].transitions.back();
  // The condition of the first line joins the test of the variable, so the guard leads to the line
  // when both hold.
  EXPECT_EQ(guard.trigger, "Global(\"W\",\"GLOBAL\",0) True()");
  EXPECT_EQ(guard.target, to("A", 0));
}

TEST_F(Dc, ChainWithConditionalLinesFallsThrough) {
  ASSERT_EQ(compile_d("BEGIN y\n"
                      "CHAIN IF WEIGHT #2 ~T()~ THEN x lab ~a~ DO ~Continue()~\n"
                      "  == y IF ~c1~ THEN ~b~ == y IF ~c2~ THEN ~c~ == y ~d~ EXIT\n"),
            "");
  const DialogueFile& x = dlg("X");
  const DialogueFile& y = dlg("Y");
  ASSERT_EQ(x.states.size(), 4u);
  const DialogueState& first = x.states[3];
  EXPECT_EQ(first.trigger, "T()");
  // The weight and the trigger written before THEN belong to the first line of the chain.
  EXPECT_EQ(first.weight, 2);
  ASSERT_EQ(y.states.size(), 3u);
  // Line a falls through to b (if c1), c (if c2) and d; after reversal the
  // nearest conditional line comes last. Every transition carries a's action.
  ASSERT_EQ(first.transitions.size(), 3u);
  // Line d has no condition, so it is the fallback when neither c1 nor c2 holds. It is state 2 of
  // Y, after b and c.
  EXPECT_EQ(first.transitions[0].target, to("Y", 2));
  EXPECT_FALSE(first.transitions[0].trigger);
  EXPECT_EQ(first.transitions[1].trigger, "c2");
  EXPECT_EQ(first.transitions[1].target, to("Y", 1));
  EXPECT_EQ(first.transitions[2].trigger, "c1");
  EXPECT_EQ(first.transitions[2].target, to("Y", 0));
  for (const Transition& t : first.transitions) EXPECT_EQ(t.action, "Continue()");
  // From b the talk can go on to c or to d, which makes two transitions; d is the last line and
  // has just the EXIT.
  EXPECT_EQ(y.states[0].transitions.size(), 2u);
  EXPECT_EQ(y.states[2].transitions.size(), 1u);
  EXPECT_EQ(y.states[2].transitions[0].target, TransitionTarget(EndDialogue{}));
}

TEST_F(Dc, ChainEndingInConditionalLinesOffersTheFinalTransitions) {
  // The last line may be passed over when c does not hold. The first line then has to offer the
  // final transitions itself, so the copies of X's replies 10 to 12 appear there as well as after
  // the second line.
  ASSERT_EQ(compile_d("CHAIN x lab #1 == x IF ~c~ THEN #2 COPY_TRANS x 0\n"), "");
  const DialogueState& first = dlg("X").states[3];
  // Finals first (in their own order), then the conditional line.
  EXPECT_EQ(replies(first), (std::vector<std::int32_t>{10, 11, 12, -1}));
  EXPECT_EQ(first.transitions[3].trigger, "c");
  EXPECT_EQ(first.label, "lab");
}

TEST_F(Dc, Chain2AlternatesSpeakers) {
  // A double == hands over to the other speaker and a single = stays with the same one. Y says #1,
  // then X, the conversation of the APPEND, says #2 and #3 as its states 3 and 4, and the END
  // target is X 1.
  ASSERT_EQ(compile_d("BEGIN y\nAPPEND x CHAIN2 y start #1 == #2 = #3 END x 1 END\n"), "");
  const DialogueFile& x = dlg("X");
  const DialogueFile& y = dlg("Y");
  ASSERT_EQ(y.states.size(), 1u);
  ASSERT_EQ(x.states.size(), 5u);
  EXPECT_EQ(y.states[0].label, "start");
  EXPECT_EQ(y.states[0].transitions[0].target, to("X", 3));
  EXPECT_EQ(x.states[3].transitions[0].target, to("X", 4));
  EXPECT_EQ(x.states[4].text, DialogueString(StrRef{3}));
  EXPECT_EQ(x.states[4].transitions[0].target, to("X", 1));
}

TEST_F(Dc, InterjectWithoutLinesFails) {
  // The guard needs a first line to lead to, so an empty chain is refused.
  EXPECT_EQ(compile_d("INTERJECT x 0 V END x 1"), "INTERJECT X 0 has no lines");
}

TEST_F(Dc, AFailedBatchLeavesNoQueuedStrings) {
  EXPECT_EQ(compile_d("BEGIN n IF ~~ a SAY ~brand new~ IF ~~ REPLY ~another~ GOTO nowhere END"),
            "cannot resolve label");
  // Checked before reset(), so it is the failed compile itself that empties the queue. Strings
  // left there would be added to the game by a later batch.
  EXPECT_EQ(queued_count(), 0u);
  reset();
  ASSERT_EQ(compile_d("BEGIN n IF ~~ a SAY ~brand new~ IF ~~ EXIT END"), "");
  EXPECT_EQ(dlg("N").states[0].text, DialogueString(StrRef{4}));
}

TEST_F(Dc, MissingTranslationsAreReported) {
  std::string printed;
  EXPECT_EQ(compile_d("BEGIN n IF ~~ a SAY @12 IF ~~ EXIT END", &printed), "No translation provided for @12");
  // The messages go from the cause outwards: the string, the conversation, then the step that
  // failed.
  EXPECT_NE(printed.find("ERROR: No translation provided for @12\n"
                         "ERROR: cannot resolve strings in N\n"
                         "ERROR: Cannot postprocess N\n"),
            std::string::npos)
      << printed;
}

TEST_F(Dc, MissingDlgFailsInTheGameContext) {
  std::string printed;
  EXPECT_EQ(compile_d("APPEND nothere IF ~~ a SAY #1 IF ~~ EXIT END END", &printed),
            "resource NOTHERE.DLG not found");
}

// Adds an output directory inside the fixture's temporary one, for the tests that run a batch from
// its pending actions through to saved files.
class DcFiles : public Dc {
 protected:
  std::string out_dir() { return g.dir.file("out"); }
  void SetUp() override {
    // The override hides the base version, so it has to be called by hand; without it the game
    // would have no X.
    Dc::SetUp();
    base::make_directory(out_dir());
  }
  std::vector<DAction> parsed(std::string_view d) { return testing::parse_d(d); }
};

TEST_F(DcFiles, ProcessDFilesSavesEveryConversation) {
  test_support::write_bytes_file(g.dir.file("a.d"), "BEGIN n IF ~~ a SAY ~hi~ IF ~~ EXTERN x 2 END");
  test_support::write_bytes_file(g.dir.file("b.d"), "APPEND x IF ~~ b SAY #1 IF ~~ EXTERN n a END END");
  auto parse = [&](const std::string& path) {
    return testing::parse_d(test_support::read_bytes_file(path), path.c_str());
  };
  ::testing::internal::CaptureStdout();
  // Loading a file parses it and adds its actions to the pending list. Compiling waits for
  // process_d_files, which is how a.d and b.d can refer to each other's states.
  load_d_file(g.dir.file("a.d"), parse);
  load_d_file(g.dir.file("b.d"), parse);
  EXPECT_EQ(dc_state().pending_d_actions.size(), 2u);
  process_d_files(g.game, out_dir());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(dc_state().loaded_dlgs.empty());
  EXPECT_TRUE(dc_state().pending_d_actions.empty());

  ::testing::internal::CaptureStdout();
  DialogueFile n = load_dlg("N", test_support::read_bytes_file(out_dir() + "/N.DLG"));
  DialogueFile x = load_dlg("X", test_support::read_bytes_file(out_dir() + "/X.DLG"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(n.states.size(), 1u);
  EXPECT_EQ(n.states[0].text, DialogueString(StrRef{4}));
  EXPECT_EQ(n.states[0].transitions[0].target, to("X", 2));
  ASSERT_EQ(x.states.size(), 4u);
  // The label a is defined in the other file and was resolved across the two, to state 0 of N.
  EXPECT_EQ(x.states[3].transitions[0].target, to("N", 0));
  EXPECT_EQ(x.states[2].transitions[0].action, "SetGlobal(\"x\",\"GLOBAL\",1)");
  // The one new string, hi, is still queued after a successful batch; taking it and adding it to
  // the game is left to the caller.
  EXPECT_EQ(take_queued_strings().size(), 1u);
}

TEST_F(DcFiles, AFailedBatchSavesNothing) {
  dc_state().pending_d_actions = parsed(
      "BEGIN n IF ~~ a SAY ~hi~ IF ~~ EXIT END\n"
      "APPEND x IF ~~ b SAY #1 IF ~~ GOTO missing END END");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(process_d_files(g.game, out_dir()), base::Failure);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("ERROR: problem processing D files: cannot resolve label\n"), std::string::npos)
      << printed;
  // The output directory starts empty, and a size of 0 is what file_size gives for a name that was
  // not written.
  EXPECT_EQ(base::file_size(out_dir() + "/N.DLG"), 0);
  EXPECT_EQ(base::file_size(out_dir() + "/X.DLG"), 0);
  EXPECT_TRUE(dc_state().loaded_dlgs.empty());
  EXPECT_TRUE(dc_state().pending_d_actions.empty());
  EXPECT_EQ(queued_count(), 0u);

  // A conversation that cannot be written stops the batch before any file
  // is: Z copies the transitions of a state that is itself a COPY_TRANS,
  // which is not expanded again, while X (saved first) is fine.
  dc_state().pending_d_actions = parsed(
      "EXTEND_BOTTOM x 0 IF ~~ EXIT END\n"
      "BEGIN z IF ~~ a SAY #1 COPY_TRANS z b END IF ~~ b SAY #1 COPY_TRANS x 0 END");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(process_d_files(g.game, out_dir()), base::Failure);
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("ERROR: problem saving [" + out_dir() + "/Z.DLG]: unresolved COPY_TRANS\n"),
            std::string::npos)
      << printed;
  // An empty directory shows that X, which could have been written, was held back as well.
  EXPECT_TRUE(base::list_directory(out_dir()).empty());
  EXPECT_TRUE(dc_state().loaded_dlgs.empty());
}

TEST_F(DcFiles, LoadDFileFailureClearsTheBatch) {
  // An action is already pending when the next file fails to parse. It has to go too, or a later
  // call would compile half a batch.
  dc_state().pending_d_actions = parsed("BEGIN n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(load_d_file("bad.d", [](const std::string&) -> std::vector<DAction> {
                 base::fail("broken");
               }),
               base::Failure);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(dc_state().pending_d_actions.empty());
  // Nothing pending: nothing compiled, nothing saved.
  process_d_files(g.game, out_dir());
  EXPECT_TRUE(base::list_directory(out_dir()).empty());
}

// ---------------------------------------------------------------------------
// The later dialect, checked on the DLG bytes written

// Transition `i` of DLG bytes, field by field as the file stores it.
struct Stored {
  // The tests below show the bits at work: 1 reply, 2 trigger, 4 action, 8 end of the dialogue,
  // 0x10 journal, 0x40 unsolved and 0x100 solved quest journal. For example 0x17 is 0x10 + 4 + 2 +
  // 1, a transition with journal, action, trigger and reply that leads to another state.
  std::uint32_t flags = 0;
  std::int32_t reply = 0;
  std::int32_t journal = 0;
  std::string trigger;
  std::string action;
  std::string target;  // "NAME state", "" when the dialogue ends
  friend bool operator==(const Stored&, const Stored&) = default;
};
// Lets a failed comparison print the fields. The flags are written in hex to match the expected
// values, and std::dec switches back so that the strrefs stay decimal.
std::ostream& operator<<(std::ostream& os, const Stored& t) {
  return os << "{" << std::hex << t.flags << std::dec << " " << t.reply << " " << t.journal << " ["
            << t.trigger << "] [" << t.action << "] " << t.target << "}";
}

// Reads a transition straight from the bytes, without load_dlg, so that an error made alike in
// writing and loading cannot cancel out. The index i counts through the whole file and does not
// start again at each state.
Stored stored(const std::string& bytes, std::int32_t i) {
  auto u32 = [&](std::size_t at) { return base::read_u32_full(bytes, at); };
  // The argument table is the place in the header that holds the table's offset. An entry is 8
  // bytes, the offset of the text and then its length.
  auto text = [&](std::size_t table, std::uint32_t index) {
    std::size_t entry = u32(table) + 8 * index;
    return bytes.substr(u32(entry), u32(entry + 4));
  };
  // The header holds the offset of the transitions at byte 20, and a transition takes 32 bytes, so
  // number 3 starts 96 bytes after the first.
  const std::size_t at = u32(20) + 32 * static_cast<std::size_t>(i);
  Stored t;
  t.flags = u32(at);
  t.reply = static_cast<std::int32_t>(u32(at + 4));
  t.journal = static_cast<std::int32_t>(u32(at + 8));
  // The index is read when its flag bit is set; without the bit it points to no text of this
  // transition.
  if (t.flags & 2) t.trigger = text(32, u32(at + 12));
  if (t.flags & 4) t.action = text(40, u32(at + 16));
  std::string name = bytes.substr(at + 20, 8);
  // The name is padded with NUL bytes to 8. A name of the full 8 characters has none; find() then
  // gives npos and the whole name is kept.
  name = name.substr(0, name.find('\0'));
  if (!name.empty()) t.target = name + " " + std::to_string(u32(at + 28));
  return t;
}

// A conversation of one state whose one transition has `action`.
DialogueFile dlg_with_action(const std::string& name, const std::string& action) {
  DialogueFile f;
  f.name = name;
  Transition t = exit_with_reply(10);
  t.action = action;
  f.states.push_back(fixture_state(0, {t}));
  return f;
}

class LaterDialect : public Dc {
 protected:
  // The conversation's bytes as they would be saved.
  std::string bytes_of(const std::string& name) {
    // Works on a copy, so marshalling cannot alter the loaded conversation that a test may still
    // look at.
    DialogueFile copy = dlg(name);
    return marshal_dlg(copy);
  }
};

TEST_F(LaterDialect, ShortTransitionsAreTheLongForm) {
  // State 0 holds the two short forms and then the same two in the long form, as transitions 0 to
  // 3, so 0 must equal 2 and 1 must equal 3. State 1 adds number 4.
  ASSERT_EQ(compile_d("BEGIN s\n"
                      "IF ~~ THEN BEGIN 0 SAY #1\n"
                      "  + ~True()~ + #2 DO ~Continue()~ JOURNAL #3 + 1\n"
                      "  ++ #4 EXIT\n"
                      "  IF ~True()~ THEN REPLY #2 DO ~Continue()~ JOURNAL #3 GOTO 1\n"
                      "  IF ~~ THEN REPLY #4 EXIT\n"
                      "END\n"
                      "IF ~~ THEN BEGIN 1 SAY #1 + ~~ + #5 FLAGS 64 EXTERN x 2 END\n"
                      "EXTEND_BOTTOM x 1 ++ #6 GOTO 0 END\n"),
            "");
  std::string s = bytes_of("S");
  EXPECT_EQ(stored(s, 0), (Stored{0x17, 2, 3, "True()", "Continue()", "S 1"}));
  EXPECT_EQ(stored(s, 1), (Stored{0x09, 4, 0, "", "", ""}));
  EXPECT_EQ(stored(s, 0), stored(s, 2));
  EXPECT_EQ(stored(s, 1), stored(s, 3));
  // FLAGS 64 is 0x40, and the reply adds its own bit to it: 0x41.
  EXPECT_EQ(stored(s, 4), (Stored{0x41, 5, 0, "", "", "X 2"}));
  // State 1 of X had no transitions, so its new one takes number 3 in the file and the one of
  // state 2 moves to 4.
  EXPECT_EQ(stored(bytes_of("X"), 3), (Stored{0x01, 6, 0, "", "", "X 0"}));
}

TEST_F(LaterDialect, QuestJournalsSetTheirBitBesideTheJournalBit) {
  ASSERT_EQ(compile_d("BEGIN s IF ~~ THEN BEGIN 0 SAY #1\n"
                      "  IF ~~ THEN REPLY #2 SOLVED_JOURNAL #3 EXIT\n"
                      "  ++ #2 UNSOLVED_JOURNAL #3 EXIT\n"
                      "  IF ~~ THEN SOLVED_JOURNAL #3 FLAGS 32 EXIT\n"
                      "  IF ~~ THEN UNSOLVED_JOURNAL #3 SOLVED_JOURNAL #4 EXIT\n"
                      "  IF ~~ THEN SOLVED_JOURNAL #3 JOURNAL #4 EXIT\n"
                      "END\n"),
            "");
  std::string s = bytes_of("S");
  // 0x119 is 0x100 for the solved quest, 0x10 for the journal, 8 for the end and 1 for the reply.
  EXPECT_EQ(stored(s, 0), (Stored{0x119, 2, 3, "", "", ""}));
  EXPECT_EQ(stored(s, 1), (Stored{0x59, 2, 3, "", "", ""}));
  // FLAGS 32 is added to the bits of the quest journal and does not replace them: 0x100 + 0x20 +
  // 0x10 + 8.
  EXPECT_EQ(stored(s, 2), (Stored{0x138, 0, 3, "", "", ""}));
  // The later of two journals wins with its strref and its quest bit; the 0x40 of the first is
  // taken away again.
  EXPECT_EQ(stored(s, 3), (Stored{0x118, 0, 4, "", "", ""}));
  // A plain JOURNAL after a quest journal makes it a plain one.
  EXPECT_EQ(stored(s, 4), (Stored{0x18, 0, 4, "", "", ""}));
}

TEST_F(LaterDialect, TransitionEdits) {
  // The edits run in the order written, and later conditions see earlier results. Transitions 0
  // and 2 get the trigger, then 2 has its a changed to b, with case ignored. An empty second list
  // stands for all transitions, so Continue() goes to 0, 1 and 3 but not to 2, whose trigger holds
  // the b of UNLESS. Shout(1) goes to 0 and 2, whose triggers match global; 1 has no trigger to
  // match.
  ASSERT_EQ(compile_d("ADD_TRANS_TRIGGER x 0 ~Global(\"a\",\"GLOBAL\",1)~ DO 0 2\n"
                      "REPLACE_TRANS_TRIGGER x BEGIN 0 END BEGIN 2 END ~\"A\"~ ~\"b\"~\n"
                      "ADD_TRANS_ACTION x BEGIN 0 2 END BEGIN END UNLESS ~\"b\"~ ~Continue()~\n"
                      "ADD_TRANS_ACTION x BEGIN 0 END BEGIN END ~Shout(1)~ IF ~global~\n"
                      "REPLACE_TRANS_ACTION x BEGIN 2 END BEGIN 0 END ~setglobal(\"\\([a-z]+\\)\"~ "
                      "~SetGlobal(\"\\1_new\"~\n"),
            "");
  std::string x = bytes_of("X");
  // An added action follows the old one after a line break, while an added trigger goes in front.
  EXPECT_EQ(stored(x, 0), (Stored{0x0F, 10, 0, "Global(\"a\",\"GLOBAL\",1)", "Continue()\r\nShout(1)", ""}));
  EXPECT_EQ(stored(x, 1), (Stored{0x0D, 11, 0, "", "Continue()", ""}));
  EXPECT_EQ(stored(x, 2), (Stored{0x0F, 12, 0, "Global(\"b\",\"GLOBAL\",1)", "Shout(1)", ""}));
  // State 2's transition had an action: the new one follows it.
  EXPECT_EQ(stored(x, 3),
            (Stored{0x05, 13, 0, "", "SetGlobal(\"x_new\",\"GLOBAL\",1)\r\nContinue()", "X 0"}));
}

TEST_F(LaterDialect, AlterTransChangesFields) {
  // Gives @3 the strref 9, which differs from the number itself, so the check on the journal can
  // tell the two apart.
  add_translations({{3, StrRef{9}}});
  ASSERT_EQ(compile_d("ALTER_TRANS x BEGIN 2 END BEGIN 0 END BEGIN\n"
                      "  TRIGGER ~True()~ \"ACTION\" ~~ REPLY ~#7~ SOLVED_JOURNAL ~@3~ EPILOGUE ~EXIT~\n"
                      "END\n"
                      "ALTER_TRANS x BEGIN 0 END BEGIN 1 2 END BEGIN\n"
                      "  REPLY ~~ FLAGS ~256~ UNSOLVED_JOURNAL ~s3~ EPILOGUE ~GOTO 1~\n"
                      "END\n"
                      "ALTER_TRANS x BEGIN 0 END BEGIN 2 END BEGIN JOURNAL ~~ EPILOGUE ~EXTERN y 5~ END\n"),
            "");
  std::string x = bytes_of("X");
  // The empty ACTION text takes away the old SetGlobal and its bit 4. What remains is 0x100 + 0x10
  // + 8 + 2 + 1, and EXIT has cleared the old target X 0.
  EXPECT_EQ(stored(x, 3), (Stored{0x11B, 7, 9, "True()", "", ""}));
  // The journal is found in the string table; UNSOLVED_JOURNAL puts bit 6 in
  // place of FLAGS' bit 8.
  EXPECT_EQ(stored(x, 1), (Stored{0x50, 0, 3, "", "", "X 1"}));
  // An empty journal clears the journal and both quest bits.
  EXPECT_EQ(stored(x, 2), (Stored{0x00, 0, 0, "", "", "Y 5"}));
  // No edit named transition 0, so it keeps its reply and its end.
  EXPECT_EQ(stored(x, 0), (Stored{0x09, 10, 0, "", "", ""}));
}

TEST_F(LaterDialect, TransitionEditErrorsNameFileStateAndTransition) {
  std::string printed;
  EXPECT_EQ(compile_d("ADD_TRANS_ACTION x BEGIN 0 END BEGIN 3 END ~Continue()~", &printed),
            "ADD_TRANS_ACTION: transition 3 out of range 0-3 of state 0 of DLG [X]");
  // The printed line gives the real count, as the end of the range in the failure text is
  // excluded: with three transitions, 3 is the first number that fails.
  EXPECT_NE(printed.find("ERROR: ADD_TRANS_ACTION: DLG [X] state 0 has no transition 3 (it has 3)\n"),
            std::string::npos)
      << printed;
  reset();
  // State 1 has no transitions, so the range 0-0 is empty and even 0 is refused.
  EXPECT_EQ(compile_d("ALTER_TRANS x BEGIN 1 END BEGIN 0 END BEGIN TRIGGER ~~ END"),
            "ALTER_TRANS: transition 0 out of range 0-0 of state 1 of DLG [X]");
  reset();
  EXPECT_EQ(compile_d("ADD_TRANS_TRIGGER x 7 ~True()~ DO 0"),
            "ADD_TRANS_TRIGGER: state 7 out of range 0-3 of DLG [X]");
}

TEST_F(LaterDialect, RegexpReplacementsGoOverTheGameDlgsInKeyOrder) {
  DialogueFile xa = dlg_with_action("XA", "SetGlobal(\"x\",\"AR0100\",1)");
  g.put_dlg(xa);
  g.put_dlg(dlg_with_action("OTHER", "SetGlobal(\"x\",\"AR0100\",1)"));
  // The key decides which conversations are looked at. The entry xa is in lower case but stands
  // for XA, XB has a different type number, and ../X would lead out of a directory if used as a
  // file name.
  g.game.key.resources = {{"X", 1011}, {"OTHER", 1011}, {"xa", 1011}, {"XB", 1012}, {"../X", 1011}};
  // Whole names, case ignored; no match is no error.
  ASSERT_EQ(compile_d("REPLACE_TRIGGER_TEXT_REGEXP ~x~ ~True~ ~False~\n"
                      "REPLACE_TRIGGER_TEXT_REGEXP ~nothing~ ~a~ ~b~\n"),
            "");
  EXPECT_EQ(dlg("X").states[2].trigger, "False()");
  // The pattern x has to cover the whole name, so xa is not taken, and a pattern that matches no
  // name loads nothing.
  EXPECT_EQ(dc_state().loaded_dlgs.size(), 1u);
  // Other resource types and names unsafe for a file are left out.
  reset();
  std::string printed;
  ASSERT_EQ(compile_d("REPLACE_ACTION_TEXT_REGEXP ~.*x.*~ ~\"x\"~ ~\"y\"~\n", &printed), "");
  // X and XA are loaded. OTHER has no x in its name, although its action holds the text to be
  // replaced.
  EXPECT_EQ(dc_state().loaded_dlgs.size(), 2u);
  EXPECT_EQ(dlg("X").states[2].transitions[0].action, "SetGlobal(\"y\",\"GLOBAL\",1)");
  EXPECT_EQ(dlg("XA").states[0].transitions[0].action, "SetGlobal(\"y\",\"AR0100\",1)");
  EXPECT_NE(printed.find("WARNING: not changing [../X.DLG]"), std::string::npos) << printed;
}

TEST_F(LaterDialect, ChainEndingInTransitions) {
  ASSERT_EQ(compile_d("BEGIN new\n"
                      "CHAIN IF ~True()~ THEN new a\n"
                      "  ~one~ DO ~Shout(1)~\n"
                      "  == x IF ~See(Player1)~ ~two~\n"
                      "END\n"
                      "  ++ #4 DO ~Continue()~ + 1\n"
                      "  IF ~~ THEN REPLY #5 EXIT\n"),
            "");
  // The first line falls through to the conditional second; the written
  // transitions keep their own actions after the line's.
  std::string n = bytes_of("NEW");
  // The number in + 1 counts in X, the speaker of the last line, and still does so in this copy
  // that stands in NEW. The line's Shout(1) comes first and the transition's own action after it.
  EXPECT_EQ(stored(n, 0), (Stored{0x05, 4, 0, "", "Shout(1)\r\nContinue()", "X 1"}));
  EXPECT_EQ(stored(n, 1), (Stored{0x0D, 5, 0, "", "Shout(1)", ""}));
  // The way to the conditional line comes after the written transitions: 0x06 is a trigger and an
  // action with no reply.
  EXPECT_EQ(stored(n, 2), (Stored{0x06, 0, 0, "See(Player1)", "Shout(1)", "X 3"}));
  std::string x = bytes_of("X");
  // X's own four transitions come first, so those of its new state 3 start at 4. The second line
  // has no action to put in front.
  EXPECT_EQ(stored(x, 4), (Stored{0x05, 4, 0, "", "Continue()", "X 1"}));
  EXPECT_EQ(stored(x, 5), (Stored{0x09, 5, 0, "", "", ""}));
  EXPECT_EQ(dlg("NEW").states[0].trigger, "True()");

  // INTERJECT takes written transitions the same way.
  reset();
  ASSERT_EQ(compile_d("BEGIN new\nINTERJECT x 1 V == new ~hi~ END IF ~~ THEN REPLY #6 EXTERN x 2\n"), "");
  EXPECT_EQ(stored(bytes_of("NEW"), 0), (Stored{0x01, 6, 0, "", "", "X 2"}));
  // State 1 of X had no transitions, so the guard is its first and takes number 3 in the file.
  EXPECT_EQ(stored(bytes_of("X"), 3).target, "NEW 0");
}

}  // namespace
}  // namespace korvo::dialogue
