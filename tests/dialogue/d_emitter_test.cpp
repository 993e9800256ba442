// D emission: DLG files built here, read back and emitted under every
// combination of the comment, text, from and TRA settings, compared line by
// line with the expected D and TRA text.

#include "base/backup.h"
#include "base/failure.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "dialogue/d_emitter.h"

#include <gtest/gtest.h>

#include "base/timings.h"
#include "dialogue/d_parser.h"
#include "dialogue/compiler.h"
#include "dialogue/tra.h"
#include "test_support.h"

namespace korvo::dialogue {
namespace {

// Called without a sound, as for "Hello.", the entry is shown as ~Hello.~ alone; with one, as for
// "Bye.", a bracketed part follows: ~Bye.~ [BYE01].
resources::TlkEntry entry(std::string text, std::string sound = "") {
  resources::TlkEntry e;
  e.text = std::move(text);
  e.sound = std::move(sound);
  return e;
}

// Emission reads process-wide state: the settings, the from-table and the TRA numbering. A test
// therefore has to change settings first, then load the conversations whose links it expects in
// "// from:", and then emit. Resetting on both sides of a test keeps its settings, links and
// numbers from reaching the next one.
struct EmitD : ::testing::Test {
  // A strref is an index into these tables, so #1 is "Bye." and #9 in a later test lies past the
  // end.
  resources::TlkTable male{entry("Hello."), entry("Bye.", "BYE01"), entry("Note."), entry("Again.")};
  // Entry 1 differs for women; the others are the same.
  resources::TlkTable female{entry("Hello."), entry("Farewell.", "BYE02"), entry("Note."), entry("Again.")};

  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Also called inside the loops below. Without it a second TRA case would find its strings
  // already numbered and get no TRA lines for them. The tests that set nothing rely on the
  // defaults it restores: comments and from on, text and strrefs in the TRA off.
  static void reset() {
    base::reset_base_state();
    base::reset_timing_state();
    reset_from_table();
    reset_emit_state();
  }

  // Reads a conversation back from its DLG bytes, so that the from-table is
  // filled as it is for real files.
  static DialogueFile through_file(DialogueFile dlg) {
    // What loading prints is captured and dropped. GoogleTest allows one stdout capture at a time,
    // so this helper must not be called while a test has its own capture running.
    testing::internal::CaptureStdout();
    DialogueFile f = load_dlg(dlg.name, marshal_dlg(dlg));
    testing::internal::GetCapturedStdout();
    return f;
  }

  struct Emitted {
    std::string d, tra;
  };
  // The pointers choose the form: a null female table leaves the male text alone, and a null TRA
  // string gives #N or the text itself in place of @N. The final nullopt asks for the whole
  // conversation rather than one state.
  Emitted emit(const DialogueFile& dlg, bool with_tra, bool with_female = true) {
    Emitted e;
    emit_d_text(dlg, male, with_female ? &female : nullptr, e.d, with_tra ? &e.tra : nullptr, std::nullopt);
    return e;
  }
};

// FOO: state 0 says #0, replies #1 and goes to state 1; state 1 says #0
// again and ends with journal #2. BAR's state 2 leads into FOO 0.
DialogueFile foo() {
  Transition to_one = make_transition(StateRef{"FOO", 1});
  to_one.reply = StrRef{1};
  Transition ending = make_transition(EndDialogue{});
  ending.journal = StrRef{2};
  // Both states say #0 so that the TRA cases can show one number used twice. The closing 0 is the
  // conversation's flags, which add nothing to the BEGIN line when zero.
  return DialogueFile{"FOO", {make_state(StrRef{0}, "a", {to_one}), make_state(StrRef{0}, "b", {ending})}, 0};
}
DialogueFile bar() {
  DialogueFile b{"BAR", {}, 0};
  // States 0 and 1 are padding: they push the leading state to index 2, so that FOO 0 is expected
  // to show "BAR:2.0", state 2 and its transition 0.
  for (int i = 0; i < 3; ++i) b.states.push_back(make_state(StrRef{3}, "x", {}));
  b.states[2].transitions.push_back(make_transition(StateRef{"FOO", 0}));
  return b;
}

void expect_lines(const std::string& actual, const std::string& expected) {
  auto split = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The <= lets the loop run once more after a final newline, so "a\n" splits into "a" and an
    // empty piece, and text that lacks its last newline is told apart. When no newline is left,
    // end is the size and start moves past it, which ends the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  std::vector<std::string> a = split(actual), e = split(expected);
  // Running to the longer of the two lists reports surplus or lacking lines as "<missing>" instead
  // of reading past the shorter one.
  for (std::size_t i = 0; i < std::max(a.size(), e.size()); ++i)
    EXPECT_EQ(i < a.size() ? a[i] : "<missing>", i < e.size() ? e[i] : "<missing>") << "line " << i + 1;
}

TEST_F(EmitD, EveryOptionCombination) {
  // A row gives the switches and the complete text expected for them. The transref switch is set
  // just where tra is: it makes the TRA lines hold #N in place of the text.
  struct Case {
    bool comments, text, from, tra, transref;
    const char* d;
    const char* tra_text;
  } cases[] = {
      {true, false, true, false, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0 // from: BAR:2.0\n"
       "  SAY #0 /* ~Hello.~ */\n"
       "  IF ~~ THEN REPLY #1 /* ~Bye.~ [BYE01] ~Farewell.~ [BYE02] */ GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1 // from: 0.0\n"
       "  SAY #0 /* ~Hello.~ */\n"
       "  IF ~~ THEN JOURNAL #2 /* ~Note.~ */ EXIT\n"
       "END\n",
       ""},
      {true, true, true, false, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0 // from: BAR:2.0\n"
       "  SAY ~Hello.~ /* #0 */\n"
       "  IF ~~ THEN REPLY ~Bye.~ [BYE01] ~Farewell.~ [BYE02] /* #1 */ GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1 // from: 0.0\n"
       "  SAY ~Hello.~ /* #0 */\n"
       "  IF ~~ THEN JOURNAL ~Note.~ /* #2 */ EXIT\n"
       "END\n",
       ""},
      // Without comments the from setting changes nothing.
      {false, false, true, false, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0\n"
       "  SAY #0\n"
       "  IF ~~ THEN REPLY #1 GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1\n"
       "  SAY #0\n"
       "  IF ~~ THEN JOURNAL #2 EXIT\n"
       "END\n",
       ""},
      {false, true, false, false, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0\n"
       "  SAY ~Hello.~\n"
       "  IF ~~ THEN REPLY ~Bye.~ [BYE01] ~Farewell.~ [BYE02] GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1\n"
       "  SAY ~Hello.~\n"
       "  IF ~~ THEN JOURNAL ~Note.~ EXIT\n"
       "END\n",
       ""},
      {true, false, false, false, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0\n"
       "  SAY #0 /* ~Hello.~ */\n"
       "  IF ~~ THEN REPLY #1 /* ~Bye.~ [BYE01] ~Farewell.~ [BYE02] */ GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1\n"
       "  SAY #0 /* ~Hello.~ */\n"
       "  IF ~~ THEN JOURNAL #2 /* ~Note.~ */ EXIT\n"
       "END\n",
       ""},
      // With a TRA file the text setting does not matter; a string seen
      // again reuses its number.
      {true, true, true, true, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0 // from: BAR:2.0\n"
       "  SAY @1 /* ~Hello.~ #0 */\n"
       "  IF ~~ THEN REPLY @2 /* ~Bye.~ [BYE01] #1 */ GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1 // from: 0.0\n"
       "  SAY @1 /* ~Hello.~ #0 */\n"
       "  IF ~~ THEN JOURNAL @3 /* ~Note.~ #2 */ EXIT\n"
       "END\n",
       "// FOO translation file\n"
       "@1   = ~Hello.~\n"
       "@2   = ~Bye.~ [BYE01] ~Farewell.~ [BYE02]\n"
       "@3   = ~Note.~\n"},
      {false, false, true, true, false,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0\n"
       "  SAY @1\n"
       "  IF ~~ THEN REPLY @2 GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1\n"
       "  SAY @1\n"
       "  IF ~~ THEN JOURNAL @3 EXIT\n"
       "END\n",
       "@1   = ~Hello.~\n"
       "@2   = ~Bye.~ [BYE01] ~Farewell.~ [BYE02]\n"
       "@3   = ~Note.~\n"},
      {true, false, true, true, true,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0 // from: BAR:2.0\n"
       "  SAY @1 /* ~Hello.~ #0 */\n"
       "  IF ~~ THEN REPLY @2 /* ~Bye.~ [BYE01] #1 */ GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1 // from: 0.0\n"
       "  SAY @1 /* ~Hello.~ #0 */\n"
       "  IF ~~ THEN JOURNAL @3 /* ~Note.~ #2 */ EXIT\n"
       "END\n",
       "// FOO translation file\n"
       "@1   = #0 /* ~Hello.~ */\n"
       "@2   = #1 /* ~Bye.~ [BYE01] ~Farewell.~ [BYE02] */\n"
       "@3   = #2 /* ~Note.~ */\n"},
      {false, true, false, true, true,
       "BEGIN ~FOO~\n"
       "\nIF ~~ THEN BEGIN 0\n"
       "  SAY @1\n"
       "  IF ~~ THEN REPLY @2 GOTO 1\n"
       "END\n"
       "\nIF ~~ THEN BEGIN 1\n"
       "  SAY @1\n"
       "  IF ~~ THEN JOURNAL @3 EXIT\n"
       "END\n",
       "@1   = #0 /* ~Hello.~ */\n"
       "@2   = #1 /* ~Bye.~ [BYE01] ~Farewell.~ [BYE02] */\n"
       "@3   = #2 /* ~Note.~ */\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "comments " << c.comments << " text " << c.text << " from " << c.from
                                    << " tra " << c.tra << " transref " << c.transref);
    reset();
    // EmitSettings takes from before text, while the rows above list text before from, so the
    // values are handed over by name and the two orders must not be mixed up.
    emit_state().settings = EmitSettings{c.comments, c.from, c.text, c.transref};
    // BAR is loaded for its side effect: reading it records that its state 2 leads into FOO 0. It
    // has to happen after the reset and before the emission, or FOO's state 0 would show no
    // source. FOO's own link is recorded by the next line and appears without a name, as "0.0".
    through_file(bar());
    DialogueFile f = through_file(foo());
    Emitted e = emit(f, c.tra);
    expect_lines(e.d, c.d);
    // When no TRA is asked for, nothing is written to e.tra, so those rows expect it to stay
    // empty.
    expect_lines(e.tra, c.tra_text);
  }
}

// A conversation reached from another one, with a sound and an action, byte for byte.
TEST_F(EmitD, ReachedFromAnotherConversation) {
  // 1202 entries make 1201 the last valid strref; the two filled below are the ones FOO uses.
  resources::TlkTable table(1202);
  table[1200] = entry("Greetings.", "FOO01");
  table[1201] = entry("Farewell.");
  DialogueFile b{"BAR", {}, 0};
  for (int i = 0; i < 4; ++i) b.states.push_back(make_state(StrRef{0}, "", {make_transition(EndDialogue{})}));
  // Each BAR state already has an ending transition at index 0, so this one becomes index 1 and
  // the expected source is "BAR:3.1".
  b.states[3].transitions.push_back(make_transition(StateRef{"FOO", 0}));
  through_file(b);
  Transition t = make_transition(EndDialogue{});
  t.reply = StrRef{1201};
  t.action = "SetGlobal(\"Met\",\"GLOBAL\",1)";
  DialogueFile f{"FOO", {make_state(StrRef{1200}, "0", {t})}, 0};
  f.states[0].trigger = "True()";
  // FOO is emitted from its loaded form, so the trigger, the action and the strrefs are also
  // checked for surviving the DLG bytes.
  f = through_file(f);
  std::string d;
  emit_d_text(f, table, nullptr, d, nullptr, std::nullopt);
  EXPECT_EQ(d,
            "BEGIN ~FOO~\n"
            "\n"
            "IF ~True()~ THEN BEGIN 0 // from: BAR:3.1\n"
            "  SAY #1200 /* ~Greetings.~ [FOO01] */\n"
            "  IF ~~ THEN REPLY #1201 /* ~Farewell.~ */ DO ~SetGlobal(\"Met\",\"GLOBAL\",1)~ EXIT\n"
            "END\n");
}

// The conversation is emitted as built, without a trip through DLG bytes, so the separators and
// the target name reach the emitter exactly as written here.
TEST_F(EmitD, TransitionFormsAndFlags) {
  Transition t = make_transition(StateRef{"foo", 2});  // not the own name: names compare exactly
  // The run of two spaces between calls becomes one line break: "A()  B()" is emitted as
  // "A()\nB()".
  t.trigger = "A()  B()";
  t.reply = StrRef{0};
  // The carriage return is dropped, leaving "C()\nD()".
  t.action = "C()\r\nD()";
  t.journal = StrRef{2};
  // Flags are printed in decimal, so 0x40 appears as FLAGS 64.
  t.flags = 0x40;
  Transition other = make_transition(StateRef{"BAR", 0});
  // Strref 9 is past the four entries of the table; emission is expected to note this in the
  // comment and carry on. The 5 is the conversation's flags and follows the name on the BEGIN
  // line.
  DialogueFile f{"FOO", {make_state(StrRef{9}, "0", {t, other})}, 5};
  // A line break at the very end of a trigger is kept, which puts the closing ~ on a line of its
  // own.
  f.states[0].trigger = "T()\r\n";
  // With from on, even a state that nothing leads to gets a bare "// from:", so it is switched off
  // to keep the expected lines short.
  emit_state().settings.emit_from = false;
  Emitted e = emit(f, false, false);
  expect_lines(e.d,
               "BEGIN ~FOO~ 5 // non-zero flags may indicate non-pausing dialogue\n"
               "\nIF ~T()\n~ THEN BEGIN 0\n"
               "  SAY #9 /* <Invalid Strref 9> */\n"
               "  IF ~A()\nB()~ THEN REPLY #0 /* ~Hello.~ */ DO ~C()\nD()~ JOURNAL #2 /* ~Note.~ */ FLAGS 64 "
               "EXTERN ~foo~ 2\n"
               "  IF ~~ THEN EXTERN ~BAR~ 0\n"
               "END\n");

  // The flags value is data and stays; the remark after it is a comment and goes.
  emit_state().settings.emit_comments = false;
  std::string d;
  emit_d_text(DialogueFile{"FOO", {}, 5}, male, nullptr, d, nullptr, std::nullopt);
  EXPECT_EQ(d, "BEGIN ~FOO~ 5\n");
}

TEST_F(EmitD, Weights) {
  // Builds one state per element. A number gives the state that weight and the trigger T();
  // nullopt gives neither, which stands for a state that is never tested by trigger.
  auto with_weights = [](std::vector<std::optional<std::int32_t>> weights) {
    DialogueFile f{"W", {}, 0};
    for (std::size_t i = 0; i < weights.size(); ++i) {
      f.states.push_back(make_state(StrRef{0}, "", {}));
      f.states.back().trigger = weights[i] ? "T()" : "";
      f.states.back().weight = weights[i];
    }
    return f;
  };
  emit_state().settings.emit_from = false;
  // Triggers stored in state order: no WEIGHT, no banner.
  EXPECT_EQ(emit(with_weights({0, std::nullopt, 1, 2}), false).d.find("WEIGHT"), std::string::npos);

  // One inversion: every triggered, weighted state shows its weight.
  std::string slashes(50, '/');
  // State 3 has weight 0, below the 1 and 2 of states 0 and 1, so it is tested before them
  // although it is stored later. States 0 and 1 therefore carry a note naming 3. State 3 needs no
  // note, and state 2 has no trigger and so no WEIGHT.
  DialogueFile inverted = with_weights({1, 2, std::nullopt, 0});
  expect_lines(emit(inverted, false).d,
               "BEGIN ~W~\n" + slashes + "\n// WARNING: this file contains non-trivial WEIGHTs\n" + slashes +
                   "\n"
                   "\nIF WEIGHT #1 /* Triggers after states #: 3 even though they appear after this state */\n"
                   "~T()~ THEN BEGIN 0\n  SAY #0 /* ~Hello.~ */\nEND\n"
                   "\nIF WEIGHT #2 /* Triggers after states #: 3 even though they appear after this state */\n"
                   "~T()~ THEN BEGIN 1\n  SAY #0 /* ~Hello.~ */\nEND\n"
                   "\nIF ~~ THEN BEGIN 2\n  SAY #0 /* ~Hello.~ */\nEND\n"
                   "\nIF WEIGHT #0 ~T()~ THEN BEGIN 3\n  SAY #0 /* ~Hello.~ */\nEND\n");

  // Without comments the banner and the note go, the weights stay.
  emit_state().settings.emit_comments = false;
  // The note is also what moved the trigger to its own line, so without it WEIGHT and trigger
  // share the IF line again.
  expect_lines(emit(inverted, false).d,
               "BEGIN ~W~\n"
               "\nIF WEIGHT #1 ~T()~ THEN BEGIN 0\n  SAY #0\nEND\n"
               "\nIF WEIGHT #2 ~T()~ THEN BEGIN 1\n  SAY #0\nEND\n"
               "\nIF ~~ THEN BEGIN 2\n  SAY #0\nEND\n"
               "\nIF WEIGHT #0 ~T()~ THEN BEGIN 3\n  SAY #0\nEND\n");
}

TEST_F(EmitD, FromListsNewestFirst) {
  DialogueFile self{"FOO", {make_state(StrRef{0}, "", {}), make_state(StrRef{0}, "", {})}, 0};
  // Two transitions to the same target must be listed separately, as 0.0 and 0.1, and not merged
  // into one source.
  self.states[0].transitions = {make_transition(StateRef{"FOO", 1}), make_transition(StateRef{"FOO", 1})};
  self.states[1].transitions = {make_transition(StateRef{"FOO", 1})};
  DialogueFile f = through_file(self);
  // Loading meets the links in the order 0.0, 0.1, 1.0 and each new one goes to the front of the
  // list, hence the reverse order here. State 1's link to itself counts as a source too.
  EXPECT_NE(emit(f, false).d.find("BEGIN 1 // from: 1.0 0.1 0.0\n"), std::string::npos);
  EXPECT_NE(emit(f, false).d.find("BEGIN 0 // from:\n"), std::string::npos);
}

TEST_F(EmitD, TraNumbersSharedAcrossConversations) {
  // Emitted for its effect on the numbering: "Hello.", "Bye." and "Note." take @1 to @3.
  Emitted first = emit(through_file(foo()), true);
  DialogueFile other{"OTHER", {make_state(StrRef{3}, "", {}), make_state(StrRef{1}, "", {})}, 0};
  Emitted second = emit(through_file(other), true);
  EXPECT_NE(second.d.find("SAY @4 /* ~Again.~ #3 */"), std::string::npos);
  EXPECT_NE(second.d.find("SAY @2 /* ~Bye.~ [BYE01] #1 */"), std::string::npos);
  // The TRA text holds new strings alone. "Bye." already has @2 from the first conversation, so it
  // is used in the D text but not written again.
  EXPECT_EQ(second.tra, "// OTHER translation file\n@4   = ~Again.~\n");
  // The counter holds the last number given out, not the next free one.
  EXPECT_EQ(emit_state().tra_counter, 4);
}

// Strings with the same male text but different female texts each keep
// their own number; equal strings at other strrefs share one.
TEST_F(EmitD, TraNumbersFollowTheWholeDisplayForm) {
  // Entries 0 and 2 match in both tables and share @1. Entry 1 matches them in the male table but
  // differs in the female one, so it needs @2, which leaves @3 for "Yo.".
  resources::TlkTable m{entry("Hi.", "S"), entry("Hi.", "S"), entry("Hi.", "S"), entry("Yo.")};
  resources::TlkTable f{entry("Hi.", "S"), entry("Hey.", "S"), entry("Hi.", "S"), entry("Yo.")};
  DialogueFile dlg{"T", {}, 0};
  for (int i : {0, 1, 2, 3}) dlg.states.push_back(make_state(StrRef{i}, "", {}));
  std::string d, tra;
  emit_state().settings.emit_from = false;
  emit_d_text(dlg, m, &f, d, &tra, std::nullopt);
  EXPECT_EQ(tra, "// T translation file\n@1   = ~Hi.~ [S]\n@2   = ~Hi.~ [S] ~Hey.~ [S]\n@3   = ~Yo.~\n");
  // The D comments show the male text alone, so #0 and #1 look alike there and differ just by @1
  // and @2.
  for (const char* said : {"SAY @1 /* ~Hi.~ [S] #0 */", "SAY @2 /* ~Hi.~ [S] #1 */", "SAY @1 /* ~Hi.~ [S] #2 */",
                           "SAY @3 /* ~Yo.~ #3 */"})
    EXPECT_NE(d.find(said), std::string::npos) << said;
}

// A string that emission cannot show stops it with the conversation's
// messages; the text written before the failure stays.
TEST_F(EmitD, FailuresAreReportedAndPassedOn) {
  struct Case {
    const char* error;
    Transition transition;
    const char* printed;
  } cases[] = {
      {"emit_d : symbolic next", make_transition(LabelRef{"FOO", "x"}),
       "ERROR: problem emitting trans 1: emit_d : symbolic next\n"
       "ERROR: problem emitting state 0: emit_d : symbolic next\n"},
      {"emit_d : unresolved COPY_TRANS", make_transition(CopyTransRef{"FOO", "x"}),
       "ERROR: problem emitting trans 1: emit_d : unresolved COPY_TRANS\n"
       "ERROR: problem emitting state 0: emit_d : unresolved COPY_TRANS\n"},
      {"emit_d:ts: lse", make_transition(EndDialogue{}),
       "ERROR: problem emitting trans 1: emit_d:ts: lse\nERROR: problem emitting state 0: emit_d:ts: lse\n"},
      {"emit_d:ts: ts", make_transition(EndDialogue{}),
       "ERROR: problem emitting trans 1: emit_d:ts: ts\nERROR: problem emitting state 0: emit_d:ts: ts\n"},
  };
  // Until these two lines run, the last two rows are plain endings. One then gets its unshowable
  // string as the reply and the other as the journal, so both places are covered.
  cases[2].transition.reply = LocalString{"a", "", "a", ""};
  cases[3].transition.journal = TraRef{7};
  emit_state().settings.emit_from = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A valid transition comes first, so the failing one has index 1 and there is finished output
    // before it to check.
    DialogueFile f{"FOO", {make_state(StrRef{0}, "0", {make_transition(EndDialogue{}), c.transition})}, 0};
    std::string d;
    testing::internal::CaptureStdout();
    try {
      // The failure passes through two levels, each printing its message before handing it on:
      // first the transition, then the state. The caller still receives the original error text.
      emit_d_text(f, male, nullptr, d, nullptr, std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const base::Failure& e) {
      EXPECT_EQ(e.text, c.error);
    }
    // Placed after the try block so that the capture also ends when no failure was thrown; the
    // next round could not start one otherwise.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // The text stops after transition 0: nothing of the failing transition has been added, and the
    // state's END is absent.
    EXPECT_EQ(d, "BEGIN ~FOO~\n\nIF ~~ THEN BEGIN 0\n  SAY #0 /* ~Hello.~ */\n  IF ~~ THEN EXIT\n");
  }
  // The state text itself.
  DialogueFile f{"FOO", {make_state(TraRef{1}, "0", {})}, 0};
  std::string d;
  testing::internal::CaptureStdout();
  // The state's own text fails before a transition is reached, so there is one message, for the
  // state.
  EXPECT_THROW(emit_d_text(f, male, nullptr, d, nullptr, std::nullopt), base::Failure);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: problem emitting state 0: emit_d:ts: ts\n");
}

TEST_F(EmitD, WritesFilesAndLogs) {
  test_support::TempDir dir;
  base::OutputFile d_out = base::open_for_writing(dir.file("foo.d"), false);
  base::OutputFile tra_out = base::open_for_writing(dir.file("foo.tra"), false);
  DialogueFile empty{"FOO", {}, 0};
  testing::internal::CaptureStdout();
  // Emitting a whole conversation also finishes its channels and logs the result: the files are
  // read back below without a commit here. The log takes the path from the second argument and the
  // source name from the conversation.
  emit_d(empty, dir.file("foo.d"), male, nullptr, d_out, &tra_out, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[" + dir.file("foo.d") + "] created from [FOO.DLG]\n");
  // With no states, what remains is the BEGIN line and, in the TRA file, the header line.
  EXPECT_EQ(test_support::read_bytes_file(dir.file("foo.d")), "BEGIN ~FOO~\n");
  EXPECT_EQ(test_support::read_bytes_file(dir.file("foo.tra")), "// FOO translation file\n");

  // The game context's tables: the female one is used when loaded.
  resources::GameContext game;
  game.dialog = male;
  game.dialogf = female;
  base::OutputFile g_out = base::open_for_writing(dir.file("g.d"), false);
  testing::internal::CaptureStdout();
  // No tables are passed here, so the texts have to come from the game context. The female text in
  // the expected line shows that dialogf was used.
  emit_dlg_file(game, DialogueFile{"G", {make_state(StrRef{1}, "", {})}, 0}, "g.d", g_out, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[g.d] created from [G.DLG]\n");
  EXPECT_NE(test_support::read_bytes_file(dir.file("g.d")).find("SAY #1 /* ~Bye.~ [BYE01] ~Farewell.~ [BYE02] */"),
            std::string::npos);
}

// The comparison tools print one state's block: no BEGIN, no log line, and
// the channel stays open for more.
TEST_F(EmitD, SingleState) {
  DialogueFile f = through_file(foo());
  // One capture covers both calls below, so that the later check proves neither of them printed
  // anything.
  testing::internal::CaptureStdout();
  EXPECT_EQ(emit_single_state(f, 1, male, nullptr),
            "\nIF ~~ THEN BEGIN 1 // from: 0.0\n  SAY #0 /* ~Hello.~ */\n  IF ~~ THEN JOURNAL #2 /* ~Note.~ */ EXIT\nEND\n");

  test_support::TempDir dir;
  base::OutputFile out = base::open_for_writing(dir.file("one.d"), false);
  // The last argument picks state 0 in place of nullopt, which is what suppresses the BEGIN and
  // log lines.
  emit_d(f, "one.d", male, nullptr, out, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Checked with ASSERT because the write and commit that follow need an open descriptor. Here the
  // caller, not the emitter, has to commit.
  ASSERT_GE(out.fd, 0);
  base::write_bytes(out, "END\n");
  base::commit(out);
  EXPECT_EQ(test_support::read_bytes_file(dir.file("one.d")).substr(0, 4), "\nIF ");
  // FOO has states 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(emit_single_state(f, 2, male, nullptr), base::Failure);
}

// Emitting a DLG, compiling that D text and saving gives the same DLG.
TEST_F(EmitD, CompilingTheEmittedTextGivesTheSameDlg) {
  auto transition = [](TransitionTarget target) { return make_transition(std::move(target)); };
  DialogueFile rt{"RT", {}, 4};
  Transition full = transition(StateRef{"RT", 2});
  // This trigger and the action below separate their calls with a line break and with two spaces.
  // Emission writes both as "\n", yet the saved bytes must still come out equal.
  full.trigger = "See(Player1)\r\n!Dead(\"x\")";
  full.reply = StrRef{1};
  full.action = "SetGlobal(\"a\",\"LOCALS\",1)  ActionOverride(\"b\",NoAction())";
  full.journal = StrRef{2};
  full.flags = 0x200;
  Transition out = transition(StateRef{"OTHER", 7});
  out.reply = StrRef{3};
  rt.states.push_back(make_state(StrRef{0}, "", {full, out, transition(EndDialogue{})}));
  rt.states.push_back(make_state(StrRef{1}, "", {transition(StateRef{"RT", 0})}));
  rt.states.push_back(make_state(StrRef{2}, "", {}));
  // Non-trivial weights: state 2 is tested before states 0 and 1.
  rt.states[0].trigger = "True()";
  // The weights 2, 1, 0 reverse the stored order. The D text has to carry them as WEIGHT, or the
  // compiled file would test its states in another order.
  rt.states[0].weight = 2;
  rt.states[1].trigger = "Global(\"x\",\"LOCALS\",1)";
  rt.states[1].weight = 1;
  rt.states[2].trigger = "False()";
  rt.states[2].weight = 0;
  // The reference is the saved form of rt rather than rt itself, so both sides of the comparison
  // have been through marshal_dlg.
  const std::string original = marshal_dlg(rt);

  // Every comment setting, without a TRA file, with one, and with strrefs in
  // its lines: the @N strings then find their DIALOG.TLK entries again.
  for (int combo = 0; combo < 24; ++combo) {
    SCOPED_TRACE(combo);
    // Three modes of eight settings make 24 rounds: the quotient is the TRA mode (0 none, 1 texts,
    // 2 strrefs) and the low three bits are comments, from and text. Combo 13 gives mode 1 and
    // bits 101: comments and text on, from off.
    int tra_mode = combo / 8;
    reset();
    // Cleared each round so that the RT found below was compiled from this round's text and @N
    // cannot resolve to an earlier round's string.
    reset_dc_state();
    reset_tra_state();
    emit_state().settings = EmitSettings{(combo & 1) != 0, (combo & 2) != 0, (combo & 4) != 0, tra_mode == 2};
    testing::internal::CaptureStdout();
    // Called directly, since through_file would start a second capture. The lower-case name given
    // here must still end up as "RT" in the compiler's table.
    DialogueFile read = load_dlg("rt", original);
    std::string d, tra;
    emit_d_text(read, male, &female, d, tra_mode ? &tra : nullptr, std::nullopt);
    resources::GameContext game = resources::null_game();
    game.dialog = male;
    game.dialogf = female;
    // Compiling looks texts up in this index to get their strrefs back; in the text and plain TRA
    // modes the D text no longer states them outside comments.
    game.dialog_index = resources::build_tlk_index(male);
    // New strings would be numbered from 4, just after the existing entries, so a failed lookup
    // could not pass for an old strref.
    set_next_strref(static_cast<std::int32_t>(male.size()));
    std::vector<DAction> actions;
    {
      base::ContextGuard context("rt.tra");
      // The translations must be in place before compile, which resolves the @N references.
      // Without a TRA the text is empty and parsing it adds nothing.
      add_translations(parse_tra_text(tra));
    }
    {
      base::ContextGuard context("rt.d");
      actions = parse_d_text(d);
    }
    compile(game, actions);
    std::string printed = testing::internal::GetCapturedStdout();
    // A queued string would mean that some text was taken as new instead of being matched to its
    // DIALOG.TLK entry.
    EXPECT_TRUE(take_queued_strings().empty());
    // ASSERT, because the lookup with at() on the next line would throw if RT were absent.
    ASSERT_EQ(dc_state().loaded_dlgs.count("RT"), 1u) << d << printed;
    EXPECT_EQ(marshal_dlg(dc_state().loaded_dlgs.at("RT")), original) << d << tra << printed;
  }
  // TearDown does not cover the compiler and TRA state, so this test clears them itself.
  reset_tra_state();
  reset_dc_state();
}

TEST_F(EmitD, FixedPieces) {
  EXPECT_EQ(trigger_text(std::nullopt), "");
  // A single space between calls is enough to split them onto separate lines.
  EXPECT_EQ(trigger_text("A() B()"), "A()\nB()");
  EXPECT_EQ(action_text(std::nullopt), "");
  // The piece brings its own leading space, so it can be appended directly after whatever precedes
  // it, and an absent action leaves no gap.
  EXPECT_EQ(action_text("A()"), " DO ~A()~");
  EXPECT_EQ(flags_text(0), "");
  // The value is printed as a signed number, so negative flags keep their sign.
  EXPECT_EQ(flags_text(-2), " FLAGS -2");
}

}  // namespace
}  // namespace korvo::dialogue
