// Tests of the TP2 grammar and the installation-log grammar: the tree built
// for each clause and action, the order of the header clauses, conditions and
// their grouping, numbers, the syntax errors with their positions, and the
// file entry's messages.

#include "install/tp2.h"

#include <gtest/gtest.h>

#include "base/timings.h"
#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"
#include "dialogue/tra.h"
#include "resources/game.h"
#include "test_support.h"

namespace korvo::install {
namespace {

using dialogue::LocalString;
using dialogue::StrRef;
using dialogue::TraRef;

// A literal written once serves as both of the string's texts, so s is passed twice. The parser
// yields this shape for a plain ~x~; a literal such as ~m~ [SND] ~f~ [SNDF] has to be spelled out
// field by field in the expectations.
LocalString text(const std::string& s) { return LocalString{s, "", s, ""}; }

constexpr const char* kHeader = "BACKUP ~bk~ AUTHOR ~me~\n";

// Parsing works on process-wide state, such as the context stack and the string collector, so the
// fixture clears it before and after each test; otherwise one test's leftovers could decide the
// next one's result.
class Tp2 : public ::testing::Test {
 protected:
  Tp2() { reset(); }
  ~Tp2() override { reset(); }
  static void reset() {
    base::reset_parse_state();
    base::reset_timing_state();
    dialogue::reset_d_parse_state();
    dialogue::reset_tra_state();
    resources::reset_load_settings();
  }

  // The guard keeps the name test.tp2 on the context stack during the parse, and the reports print
  // it in their brackets. Its destructor also runs when parse_tp2 throws, which is why failure_of
  // can demand an empty stack afterwards.
  static Tp2File parse(std::string_view script) {
    base::ContextGuard context("test.tp2");
    return parse_tp2(script);
  }
  // The actions of the one component of a script made of the header, BEGIN
  // ~c~ and `actions`.
  static std::vector<Tp2Action> actions_of(const std::string& actions) {
    Tp2File f = parse(std::string(kHeader) + "BEGIN ~c~\n" + actions);
    // Thrown rather than asserted, because googletest's ASSERT macros return without a value and
    // so cannot stand in a function that returns one. The indexing below relies on this check; a
    // second BEGIN inside `actions` ends up here.
    if (f.components.size() != 1) throw std::runtime_error("expected one component");
    return f.components[0].actions;
  }
  // The printed report of a script that must fail, or "" when it parses.
  static std::string failure_of(std::string_view script) {
    ::testing::internal::CaptureStdout();
    // googletest allows one stdout capture at a time, so the caught Failure and the normal return
    // must each fetch the captured text, or the next case could not start its own capture.
    try {
      parse(script);
    } catch (const base::Failure& f) {
      EXPECT_TRUE(f.parse_error);
      EXPECT_TRUE(base::parse_state().stack.empty());
      return ::testing::internal::GetCapturedStdout();
    }
    ::testing::internal::GetCapturedStdout();
    return "";
  }
};

// A condition written out with the constructors' names, for the tables.
std::string show(const Predicate& p) {
  // One overload for each kind of condition and no catch-all: std::visit will not compile if a
  // kind is added to Predicate without one here. The combining kinds call the outer show on their
  // operands, so the result is fully bracketed and the grouping can be read off it.
  struct Show {
    std::string operator()(const And& a) const {
      return "And(" + show(a.left.get()) + ", " + show(a.right.get()) + ")";
    }
    std::string operator()(const Or& o) const {
      return "Or(" + show(o.left.get()) + ", " + show(o.right.get()) + ")";
    }
    std::string operator()(const Not& n) const { return "Not(" + show(n.operand.get()) + ")"; }
    std::string operator()(const FileExists& f) const { return "FileExists " + f.path; }
    std::string operator()(const FileExistsInGame& f) const { return "InGame " + f.resource; }
    std::string operator()(const FileSize& f) const {
      return "FileSize " + f.path + " " + std::to_string(f.size);
    }
    std::string operator()(const FileContains& f) const {
      return "FileContains " + f.path + " " + f.pattern;
    }
  };
  return std::visit(Show{}, p);
}

TEST_F(Tp2, HeaderClausesInTheirOrder) {
  Tp2File f = parse(
      "// a comment before the header\n"
      "BACKUP ~mymod/backup~ AUTHOR \"someone@example.org\"\n"
      "MENU_STYLE ~0~ AUTO_TRA ~mymod/%s~ MENU_STYLE ~1~\n"
      "ALLOW_MISSING luabbr.2da Foo.Itm ~\xe9t\xe9.bcs~\n"
      "LANGUAGE ~English~ ~english~ ~mymod/english/setup.tra~ ~mymod/english/items.tra~\n"
      "LANGUAGE ~Fran\xe7" "ais~ ~french~\n");
  EXPECT_EQ(f.backup, "mymod/backup");
  EXPECT_EQ(f.author, "someone@example.org");
  EXPECT_EQ(f.flags, (std::vector<Tp2Flag>{MenuStyle{"0"}, AutoTra{"mymod/%s"}, MenuStyle{"1"}}));
  // Latin-1 letters are upper-cased too.
  EXPECT_EQ(f.allow_missing, (std::vector<std::string>{"LUABBR.2DA", "FOO.ITM", "\xc9T\xc9.BCS"}));
  ASSERT_EQ(f.languages.size(), 2u);
  EXPECT_EQ(f.languages[0], (Tp2Language{"English", "english",
                                         {"mymod/english/setup.tra", "mymod/english/items.tra"}}));
  // The literal is split after \xe7 because a C++ hex escape swallows each hex digit that follows,
  // and the a of "ais" is one. "\xe9t" needs no split, since t is not a hex digit.
  EXPECT_EQ(f.languages[1], (Tp2Language{"Fran\xe7" "ais", "french", {}}));
  EXPECT_TRUE(f.components.empty());
}

// MKDIR has no directory before the next BEGIN: that keyword closes both the empty list and the
// component. The four names cover the forms a component's name may take: a plain literal, @3, #7
// and a literal with sounds.
TEST_F(Tp2, ComponentsEndAtTheNextBegin) {
  Tp2File f = parse(std::string(kHeader) +
                    "BEGIN ~first~ BEGIN @3 PRINT ~x~ MKDIR BEGIN #7 BEGIN ~m~ [SND] ~f~ [SNDF]");
  ASSERT_EQ(f.components.size(), 4u);
  EXPECT_EQ(f.components[0], (Tp2Component{text("first"), {}}));
  EXPECT_EQ(f.components[1].name, dialogue::DialogueString(TraRef{3}));
  EXPECT_EQ(f.components[1].actions,
            (std::vector<Tp2Action>{Print{text("x")}, Mkdir{{}}}));
  EXPECT_EQ(f.components[2].name, dialogue::DialogueString(StrRef{7}));
  EXPECT_EQ(f.components[3].name, dialogue::DialogueString(LocalString{"m", "SND", "f", "SNDF"}));
}

// Each row is one action and the value it must build. In Copy the first flag is set by the
// EXISTING forms and the second by REGEXP; then come the file pairs, the patches and the
// constraints. Plain EXTEND means the bottom form, I_S_I builds an IfSizeIs and R_B_B a
// ReplaceBcsBlock.
TEST_F(Tp2, EachActionBuildsItsValue) {
  struct Case {
    const char* script;
    Tp2Action expected;
  };
  // Where the tree holds an integer the text is converted: ~0x20~ gives 32, ~0o10~ gives 8,
  // ~1_000~ gives 1000. The WRITE_ patches and SAY keep offsets and values as text, so ~OFF~ and
  // ~0b101~ pass through unchanged. APPEND_COL splits its string at runs of blanks, and a lone $
  // holds the place of a cell of its own, so ~a $ b~ makes three cells and ~~ makes none.
  const Case cases[] = {
      {"COPY ~a.itm~ ~override/a.itm~ ~b.itm~ ~override~",
       Copy{false, false, {{"a.itm", "override/a.itm"}, {"b.itm", "override"}}, {}, {}}},
      {"COPY", Copy{false, false, {}, {}, {}}},
      {"COPY_EXISTING ~a.itm~ ~override~ SAY NAME1 #5 IF ~x~",
       Copy{true, false, {{"a.itm", "override"}}, {Say{"NAME1", StrRef{5}}}, {IfContains{"x"}}}},
      {"COPY_EXISTING_REGEXP ~sw1h.*~ ~override~ UNLESS ~y~ I_S_I ~0x10~ IF_SIZE_IS ~-3~",
       Copy{true, true, {{"sw1h.*", "override"}}, {}, {UnlessContains{"y"}, IfSizeIs{16}, IfSizeIs{-3}}}},
      {"COPY_EXISTING ~a.cre~ ~override~"
       " SAY 0x8 ~m~ [S1] ~f~ REPLACE ~99~ @4 REPLACE_TEXTUALLY ~a~ ~b~ R_B_B ~o.bcs~ ~n.bcs~"
       " WRITE_BYTE ~0x10~ ~255~ WRITE_SHORT ~OFF~ ~-1~ WRITE_LONG ~4~ ~0b101~ WRITE_ASCII ~8~ ~NAME~"
       " INSERT_BYTES ~0x20~ ~4~ DELETE_BYTES ~0o10~ ~1_000~",
       Copy{true,
            false,
            {{"a.cre", "override"}},
            {Say{"0x8", LocalString{"m", "S1", "f", ""}}, Replace{"99", TraRef{4}},
             ReplaceTextually{"a", "b"}, ReplaceBcsBlock{"o.bcs", "n.bcs"}, WriteByte{"0x10", "255"},
             WriteShort{"OFF", "-1"}, WriteLong{"4", "0b101"}, WriteAscii{"8", "NAME"},
             InsertBytes{32, 4}, DeleteBytes{8, 1000}},
            {}}},
      {"COMPILE ~a.d~ ~b.d~ USING ~a.tra~", Compile{{"a.d", "b.d"}, {"a.tra"}}},
      {"COMPILE ~a.d~", Compile{{"a.d"}, {}}},
      {"COMPILE USING ~a.tra~", Compile{{}, {"a.tra"}}},
      {"MKDIR ~a~ ~a/b~", Mkdir{{"a", "a/b"}}},
      {"REQUIRE_FILE ~x.bam~ ~need it~", RequireFile{"x.bam", text("need it")}},
      {"FORBID_FILE ~y.bam~ @2", ForbidFile{"y.bam", TraRef{2}}},
      {"APPEND ~pdialog.2da~ ~row 1 2~ UNLESS ~row~", Append{"pdialog.2da", "row 1 2", {UnlessContains{"row"}}}},
      {"APPEND_COL ~x.2da~ ~a $ b~", AppendCol{"x.2da", {"a", "", "b"}, {}}},
      {"APPEND_COL ~x.2da~ ~ a \t  b ~ IF ~z~", AppendCol{"x.2da", {"a", "b"}, {IfContains{"z"}}}},
      {"APPEND_COL ~x.2da~ ~~", AppendCol{"x.2da", {}, {}}},
      {"EXTEND_TOP ~ar0602.bcs~ ~top.bcs~", ExtendTop{false, "ar0602.bcs", "top.bcs", {}}},
      {"EXTEND_TOP_REGEXP ~ar06.*~ ~top.bcs~ REPLACE_TEXTUALLY ~a~ ~b~",
       ExtendTop{true, "ar06.*", "top.bcs", {ReplaceTextually{"a", "b"}}}},
      {"EXTEND ~baldur.bcs~ ~b.bcs~", ExtendBottom{false, "baldur.bcs", "b.bcs", {}}},
      {"EXTEND_BOTTOM_REGEXP ~.*~ ~b.bcs~", ExtendBottom{true, ".*", "b.bcs", {}}},
      {"AT_EXIT ~VIEW readme.txt~", AtExit{"VIEW readme.txt"}},
      {"AT_INTERACTIVE_EXIT ~a~", AtInteractiveExit{"a"}},
      {"AT_UNINSTALL ~b~", AtUninstall{"b"}},
      {"AT_INTERACTIVE_UNINSTALL ~c~", AtInteractiveUninstall{"c"}},
      {"ADD_MUSIC ~mymusic~ ~music/my.mus~", AddMusic{"mymusic", "music/my.mus"}},
      {"STRING_SET ~Old text~ ~New text~", StringSet{"Old text", text("New text")}},
      {"STRING_SET ~1234~ #5", StringSet{"1234", StrRef{5}}},
      {"UNINSTALL ~other.tp2~ ~0x2~", Uninstall{"other.tp2", 2}},
      {"FAIL ~no~", Fail{text("no")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    dialogue::reset_tra_state();
    std::vector<Tp2Action> actions = actions_of(c.script);
    // One action, although one of the COPY rows carries ten patches: patches and constraints
    // belong to the COPY before them. A wrong count ends the test here, before actions[0] could be
    // read from an empty list.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], c.expected);
  }
}

TEST_F(Tp2, AddKitTakesItsFourteenStringsInTheStoredOrder) {
  std::string script = "ADD_KIT";
  for (int i = 1; i <= 13; ++i) script += " ~S" + std::to_string(i) + "~";
  script += " ~1 2  $\t3~ SAY ~lower~ SAY #10 SAY @3";
  std::vector<Tp2Action> actions = actions_of(script);
  ASSERT_EQ(actions.size(), 1u);
  const KitDefinition& k = std::get<AddKit>(actions[0]).kit;
  // The strings are numbered by their place in the script, and the struct's order differs from it:
  // S9 comes before S8, the three SAY texts stand before S12, and the cells split from the
  // fourteenth string precede S13. The neighbours often share a type, so a mix-up would still
  // compile; the numbers make it visible.
  EXPECT_EQ(k, (KitDefinition{"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S9", "S8", "S10", "S11",
                              text("lower"), StrRef{10}, TraRef{3}, "S12", {"1", "2", "", "3"}, "S13"}));
}

// OR binds tighter than AND, unlike in C++: a AND b OR c becomes And(a, Or(b, c)), and a OR b AND
// c becomes And(Or(a, b), c). Chains of one operator group to the left, NOT takes just the operand
// next to it, and parentheses override all this.
TEST_F(Tp2, ConditionsGroupAsWritten) {
  struct Case {
    const char* condition;
    const char* tree;
  };
  const Case cases[] = {
      {"FILE_EXISTS ~a~ AND NOT FILE_EXISTS ~b~ OR FILE_EXISTS ~c~",
       "And(FileExists a, Or(Not(FileExists b), FileExists c))"},
      {"FILE_EXISTS a AND FILE_EXISTS b OR FILE_EXISTS c", "And(FileExists a, Or(FileExists b, FileExists c))"},
      {"FILE_EXISTS a OR FILE_EXISTS b AND FILE_EXISTS c", "And(Or(FileExists a, FileExists b), FileExists c)"},
      {"NOT FILE_EXISTS a OR FILE_EXISTS b", "Or(Not(FileExists a), FileExists b)"},
      {"FILE_EXISTS a AND FILE_EXISTS b AND FILE_EXISTS c", "And(And(FileExists a, FileExists b), FileExists c)"},
      {"FILE_EXISTS a OR FILE_EXISTS b OR FILE_EXISTS c", "Or(Or(FileExists a, FileExists b), FileExists c)"},
      {"NOT (FILE_EXISTS a AND FILE_EXISTS b)", "Not(And(FileExists a, FileExists b))"},
      {"(FILE_EXISTS a AND FILE_EXISTS b) OR FILE_EXISTS c", "Or(And(FileExists a, FileExists b), FileExists c)"},
      {"NOT NOT FILE_EXISTS_IN_GAME sw1h01.itm", "Not(Not(InGame sw1h01.itm))"},
      {"FILE_SIZE ~x.bam~ ~0x100~ OR FILE_CONTAINS ~x.2da~ ~^ROW~",
       "Or(FileSize x.bam 256, FileContains x.2da ^ROW)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    std::vector<Tp2Action> actions =
        actions_of(std::string("ACTION_IF ") + c.condition + " THEN BEGIN PRINT ~x~ END");
    ASSERT_EQ(actions.size(), 1u);
    const ActionIf& a = std::get<ActionIf>(actions[0]);
    EXPECT_EQ(show(a.condition), c.tree);
    EXPECT_EQ(a.then_actions, (std::vector<Tp2Action>{Print{text("x")}}));
    EXPECT_TRUE(a.else_actions.empty());
  }
}

// Each branch is a BEGIN ... END block, so an ELSE belongs to the ACTION_IF whose block has just
// closed: the first one here goes to the inner condition, the second to the outer. PRINT ~after~
// follows the last END and is therefore a second action of the component.
TEST_F(Tp2, ActionIfNestsAndTakesAnElseBranch) {
  std::vector<Tp2Action> actions = actions_of(
      "ACTION_IF FILE_EXISTS ~a~ THEN BEGIN\n"
      "  ACTION_IF NOT FILE_EXISTS ~b~ THEN BEGIN END ELSE BEGIN MKDIR ~b~ END\n"
      "  PRINT ~then~\n"
      "END ELSE BEGIN FAIL ~else~ END\n"
      "PRINT ~after~");
  ASSERT_EQ(actions.size(), 2u);
  const ActionIf& outer = std::get<ActionIf>(actions[0]);
  ASSERT_EQ(outer.then_actions.size(), 2u);
  const ActionIf& inner = std::get<ActionIf>(outer.then_actions[0]);
  EXPECT_EQ(show(inner.condition), "Not(FileExists b)");
  EXPECT_TRUE(inner.then_actions.empty());
  EXPECT_EQ(inner.else_actions, (std::vector<Tp2Action>{Mkdir{{"b"}}}));
  EXPECT_EQ(outer.else_actions, (std::vector<Tp2Action>{Fail{text("else")}}));
  EXPECT_EQ(actions[1], Tp2Action(Print{text("after")}));
  // The tree copies deeply and compares by content.
  Tp2Action copy = actions[0];
  EXPECT_EQ(copy, actions[0]);
  // Changes a list two levels down in the copy. If the copy shared its nodes with the original,
  // both would lose the MKDIR and the check below would find them equal.
  std::get<ActionIf>(std::get<ActionIf>(copy).then_actions[0]).else_actions.clear();
  EXPECT_NE(copy, actions[0]);
}

// Some orders the rows pin down: flags precede ALLOW_MISSING, which is not repeated; header
// clauses end at the first BEGIN; patches precede constraints, so a SAY after IF is taken for the
// start of a new action and refused. Inside an ACTION_IF block the message does not offer BEGIN,
// because no component can start there.
TEST_F(Tp2, SyntaxErrorsAreReportedWithTheirPosition) {
  struct Case {
    std::string script;
    const char* report;
  };
  const std::string h = kHeader;
  const Case cases[] = {
      {"AUTHOR ~x~ BACKUP ~y~",
       "\n[test.tp2] PARSE ERROR at line 1 column 0-5\nNear Text: AUTHOR\n\texpected BACKUP\n"},
      {h + "ALLOW_MISSING ~a~ AUTO_TRA ~b~",
       "\n[test.tp2] PARSE ERROR at line 2 column 19-26\nNear Text: AUTO_TRA\n"
       "\texpected LANGUAGE, BEGIN or the end of the header\n"},
      {h + "ALLOW_MISSING ~a~ ALLOW_MISSING ~b~",
       "\n[test.tp2] PARSE ERROR at line 2 column 19-31\nNear Text: ALLOW_MISSING\n"
       "\texpected LANGUAGE, BEGIN or the end of the header\n"},
      {h + "BEGIN ~c~\nLANGUAGE ~a~ ~b~",
       "\n[test.tp2] PARSE ERROR at line 3 column 1-8\nNear Text: LANGUAGE\n"
       "\texpected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...) or BEGIN\n"},
      {h + "BEGIN ~c~\nINSERT_BYTES ~NAME1~ ~4~",
       "\n[test.tp2] PARSE ERROR at line 3 column 1-12\nNear Text: INSERT_BYTES\n"
       "\texpected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...) or BEGIN\n"},
      {h + "BEGIN ~c~\nCOPY ~a~ ~b~ INSERT_BYTES ~NAME1~ ~4~",
       "\n[test.tp2] PARSE ERROR at line 3 column 26-33\nNear Text: ~NAME1~\n\tNot An Integer\n"},
      {h + "BEGIN ~c~\nCOPY ~a~ ~b~ DELETE_BYTES ~1~ ~x~",
       "\n[test.tp2] PARSE ERROR at line 3 column 30-33\nNear Text: ~x~\n\tNot An Integer\n"},
      {h + "BEGIN ~c~\nUNINSTALL ~x.tp2~ ~one~",
       "\n[test.tp2] PARSE ERROR at line 3 column 18-23\nNear Text: ~one~\n\tNot An Integer\n"},
      {h + "BEGIN ~c~\nCOPY ~a~ ~b~ ~c~",
       "\n[test.tp2] PARSE ERROR at line 3 column 17-16\nNear Text: \n\texpected a string\n"},
      {h + "BEGIN ~c~\nCOPY ~a~ ~b~ IF ~x~ SAY 8 ~t~",
       "\n[test.tp2] PARSE ERROR at line 3 column 21-23\nNear Text: SAY\n"
       "\texpected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...) or BEGIN\n"},
      {h + "BEGIN ~c~\nACTION_IF FILE_EXISTS ~a~ BEGIN END",
       "\n[test.tp2] PARSE ERROR at line 3 column 27-31\nNear Text: BEGIN\n\texpected THEN\n"},
      {h + "BEGIN ~c~\nACTION_IF FILE_EXISTS ~a~ THEN BEGIN PRINT ~x~",
       "\n[test.tp2] PARSE ERROR at line 3 column 47-46\nNear Text: \n"
       "\texpected a TP2 action (COPY, COMPILE, ACTION_IF, PRINT, ...)\n"},
      {h + "BEGIN ~c~\nACTION_IF (FILE_EXISTS ~a~ THEN BEGIN END",
       "\n[test.tp2] PARSE ERROR at line 3 column 28-31\nNear Text: THEN\n\texpected )\n"},
      {h + "BEGIN ~c~\nACTION_IF ~a~ THEN BEGIN END",
       "\n[test.tp2] PARSE ERROR at line 3 column 10-13\nNear Text: ~a~\n"
       "\texpected a condition (FILE_EXISTS, FILE_EXISTS_IN_GAME, FILE_SIZE, FILE_CONTAINS, NOT or ( )\n"},
      {h + "BEGIN ~c~\nACTION_IF FILE_SIZE ~a~ ~big~ THEN BEGIN END",
       "\n[test.tp2] PARSE ERROR at line 3 column 24-29\nNear Text: ~big~\n\tNot An Integer\n"},
      {h + "BEGIN\n", "\n[test.tp2] PARSE ERROR at line 3 column 1-0\nNear Text: \n"
                      "\texpected a string (~text~, #strref, @tra or !strref)\n"},
      {h + "BEGIN ~c~ PRINT ~unterminated", "\n[test.tp2] LEXER ERROR at line 2 column 17-17\nNear Text: ~\n"
                                             "\tinvalid character [~]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    base::reset_parse_state();
    EXPECT_EQ(failure_of(c.script), c.report);
  }
}

// Four shapes of nesting, each refused with an ordinary syntax error once it passes
// kMaxTp2Nesting. The messages spell the limit out as 200, so they have to change together with
// that constant.
TEST_F(Tp2, NestingBeyondTheLimitFailsCleanly) {
  const int deep = kMaxTp2Nesting + 1;
  std::string chain = "FILE_EXISTS a";
  // The chain looks flat but nests: AND groups to the left, so each further AND puts the tree
  // built so far under a new node.
  for (int i = 0; i < deep; ++i) chain += " AND FILE_EXISTS a";
  std::string nots;
  for (int i = 0; i < deep; ++i) nots += "NOT ";
  std::string parens = std::string(deep, '(') + "FILE_EXISTS a" + std::string(deep, ')');
  std::string blocks;
  // The blocks are opened before the first is closed, so they lie inside one another; closed one
  // by one they would be mere siblings.
  for (int i = 0; i < deep; ++i) blocks += "ACTION_IF FILE_EXISTS a THEN BEGIN ";
  for (int i = 0; i < deep; ++i) blocks += "END ";
  const std::pair<std::string, const char*> cases[] = {
      {"ACTION_IF " + chain + " THEN BEGIN END", "\tcondition nested more than 200 deep\n"},
      {"ACTION_IF " + nots + "FILE_EXISTS a THEN BEGIN END", "\tcondition nested more than 200 deep\n"},
      {"ACTION_IF " + parens + " THEN BEGIN END", "\tcondition nested more than 200 deep\n"},
      {blocks, "\tACTION_IF nested more than 200 deep\n"},
  };
  for (const auto& [actions, message] : cases) {
    SCOPED_TRACE(message);
    base::reset_parse_state();
    std::string report = failure_of(std::string(kHeader) + "BEGIN ~c~ " + actions);
    EXPECT_TRUE(report.ends_with(message)) << report;
  }
  // Just inside the limit the same shapes parse.
  std::string ok = "FILE_EXISTS a";
  // Counts from 1 because ok already holds one operand: with a limit of 200 this adds 199 ANDs,
  // which makes 200 operands.
  for (int i = 1; i < kMaxTp2Nesting; ++i) ok += " AND FILE_EXISTS a";
  EXPECT_EQ(actions_of("ACTION_IF " + ok + " THEN BEGIN END").size(), 1u);
}

TEST_F(Tp2, AWholeModScript) {
  Tp2File f = parse(
      "/* The Tower of Glass: a small quest mod. */\n"
      "BACKUP ~glass/backup~\n"
      "AUTHOR ~the glass team~\n"
      "AUTO_TRA ~glass/tra/%s~\n"
      "LANGUAGE ~English~ ~english~ ~glass/tra/english/setup.tra~\n"
      "LANGUAGE ~Deutsch~ ~german~ ~glass/tra/german/setup.tra~\n"
      "\n"
      "BEGIN @0 // the quest\n"
      "  REQUIRE_FILE ~chitin.key~ @1\n"
      "  FORBID_FILE ~override/glass.flg~ @2\n"
      "  MKDIR ~glass/out~\n"
      "  COPY ~glass/itm/glsword.itm~ ~override/glsword.itm~\n"
      "       SAY NAME1 @10 SAY NAME2 @11\n"
      "       WRITE_LONG 0x34 ~2500~\n"
      "  COPY_EXISTING ~ar0602.are~ ~override~\n"
      "       WRITE_ASCII 0x94 ~GLASS01~\n"
      "       IF_SIZE_IS ~0x11c8~\n"
      "  COMPILE ~glass/d/glassman.d~ ~glass/d/glassw.d~\n"
      "  EXTEND_BOTTOM ~ar0602.bcs~ ~glass/baf/ar0602.bcs~\n"
      "  APPEND ~pdialog.2da~ ~GLASSMAN GLASSMP GLASSMJ GLASSMD~ UNLESS ~GLASSMAN~\n"
      "  ACTION_IF FILE_EXISTS_IN_GAME ~tob.flg~ OR FILE_EXISTS ~override/tob.flg~ THEN BEGIN\n"
      "    COMPILE ~glass/d/tob.d~ USING ~glass/tra/english/tob.tra~\n"
      "  END\n"
      "  AT_INTERACTIVE_EXIT ~VIEW glass/readme.txt~\n"
      "\n"
      "BEGIN @3 // an optional kit\n"
      "  ADD_KIT ~GLASSKIT~ ~GLASSKIT 1 1 1~ ~3 3 2 2~ ~GLASSKIT 0 0 0 0 0 0~ ~GLASSKIT 0 0 0 0 0 0~\n"
      "          ~GLASSKIT 0 0 0 0 0 0~ ~GLASSKIT 0 0 0 0 0 0~ ~GLASSKIT 0 1 0 0 1 0 0 0 0~\n"
      "          ~GLASSKIT 0 0 0 0 0 0~ ~glass/kit/glasskit.2da~ ~K_F_H K_F_E~ ~0x00004000 2~\n"
      "          ~GLK~ ~* $ $ *~\n"
      "          SAY @20 SAY @21 SAY @22\n"
      "  ADD_MUSIC ~glass~ ~glass/music/glass.mus~\n"
      "  STRING_SET ~Hello there~ @30\n"
      "  UNINSTALL ~setup-other.tp2~ ~1~\n"
      "  PRINT @4\n");
  EXPECT_EQ(f.backup, "glass/backup");
  EXPECT_EQ(f.author, "the glass team");
  EXPECT_EQ(f.flags, (std::vector<Tp2Flag>{AutoTra{"glass/tra/%s"}}));
  ASSERT_EQ(f.languages.size(), 2u);
  EXPECT_EQ(f.languages[1].directory, "german");
  ASSERT_EQ(f.components.size(), 2u);

  const Tp2Component& quest = f.components[0];
  EXPECT_EQ(quest.name, dialogue::DialogueString(TraRef{0}));
  // The count shows that the indented SAY, WRITE_ and IF_SIZE_IS lines joined the COPY above them.
  // REQUIRE_FILE is action 0, so the first COPY is action 3 and the ACTION_IF is action 8; an
  // action inserted in the script moves these indices.
  ASSERT_EQ(quest.actions.size(), 10u);
  EXPECT_EQ(quest.actions[3],
            Tp2Action(Copy{false, false, {{"glass/itm/glsword.itm", "override/glsword.itm"}},
                           {Say{"NAME1", TraRef{10}}, Say{"NAME2", TraRef{11}}, WriteLong{"0x34", "2500"}},
                           {}}));
  EXPECT_EQ(std::get<Copy>(quest.actions[4]).constraints, (std::vector<CopyConstraint>{IfSizeIs{0x11c8}}));
  EXPECT_EQ(quest.actions[5], Tp2Action(Compile{{"glass/d/glassman.d", "glass/d/glassw.d"}, {}}));
  const ActionIf& tob = std::get<ActionIf>(quest.actions[8]);
  EXPECT_EQ(show(tob.condition), "Or(InGame tob.flg, FileExists override/tob.flg)");
  EXPECT_EQ(tob.then_actions,
            (std::vector<Tp2Action>{Compile{{"glass/d/tob.d"}, {"glass/tra/english/tob.tra"}}}));
  EXPECT_EQ(quest.actions[9], Tp2Action(AtInteractiveExit{"VIEW glass/readme.txt"}));

  const Tp2Component& kit = f.components[1];
  ASSERT_EQ(kit.actions.size(), 5u);
  const KitDefinition& k = std::get<AddKit>(kit.actions[0]).kit;
  // The eighth string of ADD_KIT has nine numbers and the ninth has six, so a swap of these two
  // rows would show.
  EXPECT_EQ(k.alignmnt_row, "GLASSKIT 0 1 0 0 1 0 0 0 0");
  EXPECT_EQ(k.dualclas_row, "GLASSKIT 0 0 0 0 0 0");
  EXPECT_EQ(k.luabbr_value, "GLK");
  EXPECT_EQ(k.stweap_values, (std::vector<std::string>{"*", "", "", "*"}));
  EXPECT_EQ(k.help, dialogue::DialogueString(TraRef{22}));
  EXPECT_EQ(kit.actions[3], Tp2Action(Uninstall{"setup-other.tp2", 1}));
}

TEST_F(Tp2, LiteralStringsAreCollectedForTheConversionTools) {
  dialogue::d_parse_state().inline_text_collector.emplace();
  // Name and Hi each occur twice in the script but are collected once. A sound after a single
  // text, as in ~Hi~ [HI], goes to both texts of the value.
  parse(std::string(kHeader) + "BEGIN ~Name~ PRINT ~Hi~ [HI] COPY ~a~ ~b~ SAY 8 ~Name~ FAIL ~Hi~ [HI]");
  // The collector keeps the newest first; file names and offsets are not strings of the game.
  EXPECT_EQ(*dialogue::d_parse_state().inline_text_collector,
            (std::vector<LocalString>{LocalString{"Hi", "HI", "Hi", "HI"}, text("Name")}));
}

TEST_F(Tp2, FileEntryNamesTheFileAndTimesTheParse) {
  test_support::TempDir dir;
  std::string good = dir.file("good.tp2");
  std::string bad = dir.file("bad.tp2");
  test_support::write_bytes_file(good, std::string(kHeader) + "BEGIN ~c~ PRINT ~x~\n");
  test_support::write_bytes_file(bad, std::string(kHeader) + "BEGIN ~c~\nPRINT\n");

  ::testing::internal::CaptureStdout();
  Tp2File f = parse_tp2_file(good);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[" + good + "] parsed\n");
  EXPECT_EQ(f.components.size(), 1u);
  EXPECT_NE(base::timing_report("T").find("parsing .tp2 files"), std::string::npos);

  ::testing::internal::CaptureStdout();
  // The failure is printed twice, by the parser with its position and by the file entry with the
  // path, and still reaches the caller as an exception.
  EXPECT_THROW(parse_tp2_file(bad), base::Failure);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n[" + bad + "] PARSE ERROR at line 4 column 1-0\nNear Text: \n"
            "\texpected a string (~text~, #strref, @tra or !strref)\n"
            "ERROR: parsing [" + bad + "]: Parse error\n");
  EXPECT_TRUE(base::parse_state().stack.empty());
}

class InstallLog : public Tp2 {
 protected:
  static std::vector<InstallLogLine> parse_log(std::string_view text) {
    base::ContextGuard context("Korvo.log");
    return parse_install_log(text);
  }
};

TEST_F(InstallLog, CommentLinesAreSkipped) {
  // The third line resembles a record but begins with //, so it is skipped like the others. Lines
  // end in \r\n here and in \n further down; both are accepted.
  const std::string header =
      "// Log of Currently Installed Korvo Mods\r\n"
      "// The top of the file is the 'oldest' mod\r\n"
      "// ~TP2_File~ #language_number #component_number\r\n";
  EXPECT_TRUE(parse_log(header + "// Recently Uninstalled: ~glass/setup-glass.tp2~ #0 #1\r\n").empty());
  EXPECT_TRUE(parse_log("").empty());
  // A record is a name, a language number and a component number. The name keeps its case, either
  // quote style works, a number may be negative, and the last record needs no newline.
  EXPECT_EQ(parse_log(header +
                      "~glass/setup-glass.tp2~ #0 #0\r\n"
                      "// Recently Uninstalled: ~other.tp2~ #1 #2\n"
                      "~SETUP-OTHER.TP2~ #1 #12\n"
                      "\"quoted name.tp2\" #2 #-1"),
            (std::vector<InstallLogLine>{{"glass/setup-glass.tp2", 0, 0},
                                         {"SETUP-OTHER.TP2", 1, 12},
                                         {"quoted name.tp2", 2, -1}}));
}

TEST_F(InstallLog, AMalformedLineFailsTheParse) {
  const std::pair<const char*, const char*> cases[] = {
      {"~a.tp2~ #0\n", "\n[Korvo.log] PARSE ERROR at line 2 column 1-0\nNear Text: \n\texpected a string reference #N\n"},
      {"~a.tp2~ 0 1\n", "\n[Korvo.log] PARSE ERROR at line 1 column 8-8\nNear Text: 0\n\texpected a string reference #N\n"},
      {"#0 #1\n", "\n[Korvo.log] PARSE ERROR at line 1 column 0-1\nNear Text: #0\n\texpected a string\n"},
  };
  for (const auto& [log, report] : cases) {
    SCOPED_TRACE(log);
    base::reset_parse_state();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(parse_log(log), base::Failure);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), report);
  }
}

}  // namespace
}  // namespace korvo::install
