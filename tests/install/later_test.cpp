// The later TP2 language: which grammar reads a script, the trees of its
// header and component clauses and of expressions, and small mods installed
// on a fixture game with the exact bytes they leave, their messages and
// their failures.
#include "install/later_grammar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/state.h"
#include "base/timings.h"
#include "dialogue/compiler.h"
#include "dialogue/d_parser.h"
#include "dialogue/dlg.h"
#include "dialogue/tra.h"
#include "install/engine.h"
#include "install/later_lexer.h"
#include "install/patch.h"
#include "install/tp2.h"
#include "install/uninstall.h"
#include "install/variables.h"
#include "resources/game.h"
#include "script/ids.h"
#include "capture.h"
#include "test_support.h"

namespace korvo::install {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

// The guard spans the whole parse, so the text is read under the name test.tp2 although no such
// file exists.
Tp2File parse_text(std::string_view text) {
  base::ContextGuard context("test.tp2");
  return parse_tp2(text);
}

// An expression written back with explicit groups, to show how it was read.
std::string show(const Expr& e) {
  // Unary and binary nodes both index this table with the numeric value of their operator, so its
  // order must follow the enumerators exactly. An operator added in the middle without a string
  // here would shift the names after it, and the index is not range checked.
  static const char* const names[] = {"neg", "not", "bnot", "+", "-", "*", "/", "mod", "=", "!=", "<", ">",
                                      "<=", ">=", "and", "or", "band", "bor", "bxor", "<<", ">>", "streq",
                                      "streqc", "strcmp", "strcmpc", "match", "matchc", "contains", "containsc"};
  // Binary and ternary nodes add their own parentheses at each level of the recursion, so the
  // grouping can be read off the result: 1 - 2 - 3 gives ((1 - 2) - 3). A bare word such as a is
  // held as an ExprValue and prints without the dollar sign that marks an ExprVariable.
  return std::visit(
      dialogue::overloaded{
          [](const ExprValue& v) { return v.text; },
          [](const ExprVariable& v) { return "$" + v.name.name; },
          [](const ExprUnary& u) { return std::string(names[static_cast<int>(u.op)]) + "(" + show(u.operand.get()) + ")"; },
          [](const ExprBinary& b) {
            return "(" + show(b.left.get()) + " " + names[static_cast<int>(b.op)] + " " + show(b.right.get()) + ")";
          },
          [](const ExprTernary& t) {
            return "(" + show(t.condition.get()) + " ? " + show(t.if_true.get()) + " : " + show(t.if_false.get()) + ")";
          },
          [](const ExprQuery& q) { return std::string("query ") + (q.texts.empty() ? "" : q.texts[0]); },
      },
      e.node);
}

// Parsing leaves state in globals, so the fixture clears it both before and after a test. That way
// a test neither inherits state from an earlier one nor leaves its own behind.
struct LaterGrammar : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    base::reset_parse_state();
    dialogue::reset_d_parse_state();
    dialogue::reset_tra_state();
  }
  // Gives the console output of a parse that threw base::Failure, and an empty string when the
  // text was accepted. A test that searches the result for a message therefore also fails if the
  // text unexpectedly parses.
  static std::string failure_of(std::string_view text) {
    std::string report;
    std::string out = ts::stdout_of([&] {
      try {
        parse_text(text);
      } catch (const base::Failure&) {
        // This serves as a flag and its text is never returned. It separates a failed parse from
        // one that succeeded but still printed something.
        report = "failed";
      }
    });
    return report.empty() ? "" : out;
  }
};

TEST_F(LaterGrammar, EarlyScriptsKeepTheEarlyGrammar) {
  // ACTION_IF, FILE_EXISTS and AND NOT belong to the early language too, so a script made of them
  // must not be switched over.
  EXPECT_FALSE(uses_later_language("BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ COPY ~a-1.itm~ ~override~ "
                                   "ACTION_IF FILE_EXISTS ~x~ AND NOT FILE_SIZE ~y~ ~0~ THEN BEGIN END"));
  // The four texts carry one later construct apiece: a VERSION clause, OUTER_SET, PRINT, and an
  // inline file standing with no header at all.
  for (const char* later : {"BACKUP ~b~ AUTHOR ~a~ VERSION ~1~", "BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ OUTER_SET x = 1",
                            "BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ PRINT %x%", "<<<<<<<< a.baf\nx\n>>>>>>>>\n"})
    EXPECT_TRUE(uses_later_language(later)) << later;
  EXPECT_FALSE(parse_text("BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~").later_grammar);
}

TEST_F(LaterGrammar, HeaderClausesInAnyOrderMakeTheScriptLaterStyle) {
  // VERSION comes before BACKUP here and SUPPORT takes the place of AUTHOR, so nothing in this
  // header depends on the early fixed order of clauses.
  Tp2File f = parse_text(
      "VERSION ~v1.2~ BACKUP ~mymod/backup~ SUPPORT ~me@example.org~ README ~a.txt~ ~b.txt~\n"
      "AUTO_EVAL_STRINGS ASK_EVERY_COMPONENT NO_IF_EVAL_BUG\n"
      "LANGUAGE ~English~ ~english~ ~mymod/english/setup.tra~\n"
      "ALWAYS OUTER_SET x = 1 END\n"
      "BEGIN ~one~ DESIGNATED 10 LABEL ~first~ GROUP ~g~ REQUIRE_PREDICATE x = 1 ~needs x~\n"
      "  PRINT ~hi~\n"
      "BEGIN ~two~ SUBCOMPONENT ~choice~ (GAME_IS ~bg2~) INSTALL_BY_DEFAULT\n"
      "  REQUIRE_COMPONENT ~OTHER/SETUP-OTHER.TP2~ 3 ~needs other~ FORBID_COMPONENT ~x.tp2~ 0 ~no x~\n"
      "BEGIN ~three~ DEPRECATED ~gone~\n");
  EXPECT_TRUE(f.later_grammar);
  // Two separate flags: later_grammar tells which parser read the text, later_style tells whether
  // the header used later clauses. The last check of this test shows them apart, with OUTER_SET in
  // a component but an early header.
  EXPECT_TRUE(f.later_style);
  EXPECT_EQ(f.version, std::vector<std::string>{"v1.2"});
  // SUPPORT fills the same field as AUTHOR, so code that reads the author need not know which
  // clause was written.
  EXPECT_EQ(f.author, "me@example.org");
  EXPECT_EQ(f.readme, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(f.auto_eval_strings);
  EXPECT_EQ(f.always.size(), 1u);
  ASSERT_EQ(f.components.size(), 3u);
  EXPECT_EQ(f.components[0].designated, std::vector<std::int64_t>{10});
  EXPECT_EQ(f.components[0].labels, std::vector<std::string>{"first"});
  EXPECT_EQ(f.components[0].require_predicates.size(), 1u);
  EXPECT_EQ(f.components[0].actions.size(), 1u);
  EXPECT_EQ(f.components[1].subcomponent.size(), 1u);
  // The parenthesised condition after the subcomponent name is stored as a list, which holds one
  // entry when it was given.
  EXPECT_EQ(f.components[1].subcomponent[0].predicate.size(), 1u);
  EXPECT_TRUE(f.components[1].install_by_default);
  EXPECT_EQ(f.components[1].require_components[0].tp2_file, "OTHER/SETUP-OTHER.TP2");
  EXPECT_EQ(f.components[1].forbid_components[0].component, 0);
  EXPECT_EQ(f.components[2].deprecated.size(), 1u);
  // Numbers follow DESIGNATED, else the one before.
  EXPECT_EQ(component_number(f, 0), 10);
  // The first component is designated 10 and the other two have no number of their own, so they
  // count on from it: 10 + 1 = 11, then 11 + 1 = 12.
  EXPECT_EQ(component_number(f, 1), 11);
  EXPECT_EQ(component_number(f, 2), 12);
  // A header with only early clauses leaves the early rules on.
  EXPECT_FALSE(parse_text("BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ OUTER_SET x = 1").later_style);
}

TEST_F(LaterGrammar, ExpressionPrecedence) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // From loosest to tightest these rows show the ternary, OR, AND, then comparison and arithmetic.
  // Two rows go against habit: BAND is looser than =, so x BAND 3 = 1 masks x with the result of 3
  // = 1, and BLSHIFT is looser than +, so 1 BLSHIFT 2 + 1 shifts by 3.
  const Case cases[] = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"a OR b AND c", "(a or (b and c))"},
      {"a || b && !c", "(a or (b and not(c)))"},
      {"1 && !0", "(1 and not(0))"},
      {"x BAND 3 = 1", "(x band (3 = 1))"},
      {"1 BLSHIFT 2 + 1", "(1 << (2 + 1))"},
      {"x = 1 ? y : z MODULO 2", "((x = 1) ? y : (z mod 2))"},
      {"-x * `y", "(neg(x) * bnot(y))"},
      {"~a~ STRING_EQUAL_CASE ~b~ AND 1", "((a streqc b) and 1)"},
  };
  for (const Case& c : cases) {
    // The expression is the last thing in the script, so it ends where the text ends. OUTER_SET is
    // there to select the later grammar and to give a node whose value can be taken out.
    Tp2File f = parse_text(std::string("BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ OUTER_SET v = ") + c.text);
    const Assign& a = std::get<Assign>(f.components[0].actions[0]);
    EXPECT_EQ(show(a.value), c.shown) << c.text;
  }
}

TEST_F(LaterGrammar, ConditionsOfEarlyPredicatesKeepTheEarlyGrouping) {
  // VERSION puts the whole script under the later grammar, yet the two conditions are still read
  // differently. What decides is the predicates: the first condition uses early ones throughout,
  // the second has VARIABLE_IS_SET.
  Tp2File f = parse_text(
      "BACKUP ~b~ AUTHOR ~a~ VERSION ~1~ BEGIN ~c~\n"
      "ACTION_IF FILE_EXISTS ~a~ AND NOT FILE_EXISTS ~b~ OR FILE_EXISTS ~c~ THEN BEGIN END\n"
      "ACTION_IF FILE_EXISTS ~a~ AND VARIABLE_IS_SET x OR FILE_EXISTS ~c~ THEN BEGIN END\n");
  const auto& actions = f.components[0].actions;
  // Early reading: AND binds loosest.
  const ActionIf& early = std::get<ActionIf>(actions[0]);
  // The grouping changes results. If file a is missing and c exists, the early reading a AND (NOT
  // b OR c) is false, while (a AND b) OR c would be true.
  EXPECT_TRUE(std::holds_alternative<And>(early.condition));
  // Later reading: OR binds loosest.
  const ActionIfExpr& later = std::get<ActionIfExpr>(actions[1]);
  // The different node type, ActionIfExpr in place of ActionIf, records which reading was used.
  // std::get throws on the wrong one, so the type is checked as well.
  EXPECT_EQ(std::get<ExprBinary>(later.condition.node).op, ExprOp::Or);
}

TEST_F(LaterGrammar, InlineFilesAndHeaderlessFiles) {
  // The closing marker is indented on purpose, since it has to be recognised after leading blanks
  // too.
  Tp2File f = parse_text("BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~\n<<<<<<<< .../mymod/x.baf\nIF\n  True()\n  >>>>>>>>\nPRINT ~p~\n");
  ASSERT_EQ(f.inline_files.size(), 1u);
  EXPECT_EQ(f.inline_files[0].first, ".../mymod/x.baf");
  // The contents keep their final line break, but the two blanks before the closing marker belong
  // to the marker line and are dropped.
  EXPECT_EQ(f.inline_files[0].second, "IF\n  True()\n");
  // The component goes on after an inline file: PRINT is still its action, and the inline file
  // itself does not count as one.
  EXPECT_EQ(f.components[0].actions.size(), 1u);
  // A file without a header is sorted by what it starts with, after skipping comments. A plain
  // assignment counts as patches, and a BACKUP clause means the file has a header and so is
  // neither kind.
  EXPECT_EQ(headerless_kind("// lib\nDEFINE_ACTION_FUNCTION f BEGIN END"), HeaderlessKind::Actions);
  EXPECT_EQ(headerless_kind("READ_LONG 0 x"), HeaderlessKind::Patches);
  EXPECT_EQ(headerless_kind("x = 1"), HeaderlessKind::Patches);
  EXPECT_EQ(headerless_kind("BACKUP ~b~"), HeaderlessKind::None);
}

TEST_F(LaterGrammar, SyntaxErrorsArePlaced) {
  std::string out = failure_of("BACKUP ~b~ AUTHOR ~a~ VERSION ~1~\nBEGIN ~c~\n  OUTER_SET x = (1 + \n");
  EXPECT_NE(out.find("line 4"), std::string::npos) << out;
  EXPECT_NE(out.find("expected a value"), std::string::npos) << out;
  out = failure_of("BACKUP ~b~ AUTHOR ~a~ VERSION ~1~\nBEGIN ~c~ <<<<<<<< a.d\nno end\n");
  EXPECT_NE(out.find("unterminated inline file"), std::string::npos) << out;
  // Deep nesting is refused, not recursed into.
  std::string deep = "BACKUP ~b~ AUTHOR ~a~ BEGIN ~c~ OUTER_SET x = " + std::string(300, '(') + "1" + std::string(300, ')');
  EXPECT_NE(failure_of(deep).find("nested more than"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Installing on a fixture game

std::string item_bytes() {
  // The tests below rely on this exact layout: an eight byte signature and version, zeros up to
  // 0x40 so that the size is 64, and two little-endian test values. The expected bytes of a patch
  // are built from this same function.
  std::string item = "ITM V1  ";
  item.resize(0x40, '\0');
  item[0x1c] = 7;  // a short field: 7
  // The bytes FE FF make 0xFFFE, which reads as 65534 unsigned and as -2 signed. One field can
  // thus tell READ_SHORT from READ_SSHORT.
  item[0x20] = '\xfe';
  item[0x21] = '\xff';  // a signed short: -2
  return item;
}

// Builds a small game in a temporary folder, works from inside it, and runs real scripts through
// run_tp2 with the console captured. Members are initialised in the order written, so dir must
// stay above game_dir, which takes its path from it, and old_cwd is read before SetUp changes the
// folder.
struct LaterInstall : ::testing::Test {
  ts::TempDir dir;
  std::string game_dir = dir.file("game");
  std::string old_cwd = fs::current_path().string();
  resources::GameContext game;
  Tp2Operations operations;

  void SetUp() override {
    reset();
    ts::FixtureBiff biff;
    // The table has two full rows and one row holding a single cell, so that counting and indexing
    // rows must deal with a short one.
    biff.resources = {{"SW1H01", "ITM", item_bytes(), 0},
                      {"TABLE", "2DA", "2DA V1.0\r\n0\r\n   A B\r\nR1 1 2\r\nR2 3 4\r\nshort\r\n", 0}};
    ts::FixtureGame fixture;
    fixture.biffs = {biff};
    fixture.strings = {{"zero", ""}, {"one", ""}};
    ts::write_game(game_dir, fixture);
    fs::create_directories(game_dir + "/mymod");
    // Paths in scripts and in run_tp2 are relative, so the current folder has to be the game. The
    // move must come before loading, because the game folder is given as a single dot.
    fs::current_path(game_dir);
    resources::load_settings().game_dirs = {"."};
    ts::stdout_of([&] { game = resources::load_game(); });
    // New strings are numbered from the end of the game's own string table, so they cannot take
    // the number of one that exists.
    dialogue::set_next_strref(static_cast<std::int32_t>(game.dialog.size()));
    // Parsing TP2 files is the one operation wired to real code. The translation and D operations
    // below do nothing, so a script that relies on them has no effect here.
    operations.parse_tp2_file = [](const std::string& path) { return parse_tp2_file(path); };
    operations.load_tra_file = [](const std::string&) {};
    operations.load_d_file = [](const std::string&) {};
    operations.process_d_files = [](resources::GameContext&, const std::string&) {};
    // Questions are answered with yes, so install() runs through the components without waiting
    // for input.
    installer_state().always_yes = true;
  }
  void TearDown() override {
    // The folder is restored here, before the members are destroyed, so the process is no longer
    // standing inside the temporary folder when that is cleaned up.
    fs::current_path(old_cwd);
    reset();
  }
  // The installer, its variables, the IDS cache and the compilers keep global state. A new global
  // that a run changes needs its reset added here, or tests start to depend on their order.
  static void reset() {
    base::reset_base_state();
    base::reset_parse_state();
    base::reset_timing_state();
    base::reset_exit_command_state();
    resources::reset_load_settings();
    dialogue::reset_tra_state();
    dialogue::reset_d_parse_state();
    reset_installer_variables();
    reset_installer_state();
    script::reset_ids_cache();
    dialogue::reset_dc_state();
  }
  void write(const std::string& name, const std::string& bytes) const { ts::write_bytes_file(game_dir + "/" + name, bytes); }
  std::string read(const std::string& name) const { return ts::read_bytes_file(game_dir + "/" + name); }
  bool exists(const std::string& name) const { return fs::exists(game_dir + "/" + name); }

  // Installs every component of the script (written as mymod/setup-mymod.tp2)
  // with --yes; gives the console.
  std::string install(const std::string& text) {
    // The script is really written to disk, which is why many tests below can use
    // mymod/setup-mymod.tp2 as a handy source file for COPY.
    write("mymod/setup-mymod.tp2", text);
    return ts::stdout_of([&] {
      Tp2File script = parse_tp2_file("mymod/setup-mymod.tp2");
      run_tp2(game, operations, "mymod/setup-mymod.tp2", script);
    });
  }
  std::string uninstall() {
    // The two flags stay as set here, so an install() later in the same test would start with them
    // unless they are put back.
    installer_state().always_yes = false;
    installer_state().always_uninstall = true;
    return ts::stdout_of([&] {
      // Reads the script that the last install() left on disk, so one must have run before.
      Tp2File script = parse_tp2_file("mymod/setup-mymod.tp2");
      run_tp2(game, operations, "mymod/setup-mymod.tp2", script);
    });
  }
};

// Opens one component, number 0, and ends with a line break so that actions can be appended
// directly. The version shows up in the console as [v3].
constexpr const char* kHeader = "BACKUP ~mymod/backup~ SUPPORT ~me~ VERSION ~v3~\nBEGIN ~main~\n";

TEST_F(LaterInstall, VariablesExpressionsAndLoops) {
  // The values follow from precedence: a = 3 + 8 = 11; b takes the first branch, 11 MODULO 4 = 3;
  // c shifts first, so 16 BOR 4 = 20, where plain left to right would give 68.
  std::string out = install(std::string(kHeader) +
                            "OUTER_SET a = 3 + 4 * 2\n"
                            "OUTER_SET b = a > 10 ? a MODULO 4 : 0\n"
                            "OUTER_SET c = 0x10 BOR 1 BLSHIFT 2\n"
                            "OUTER_SET d = ~abc~ STRING_EQUAL_CASE ~ABC~ AND IS_AN_INT a\n"
                            "OUTER_SET e = ~abc~ STRING_COMPARE ~abd~\n"
                            "OUTER_SET f = ~mod1~ STRING_MATCHES_REGEXP ~mod[0-9]~\n"
                            "OUTER_SPRINT s ~a=%a% b=%b% c=%c% d=%d% e=%e% f=%f% %unknown%~\n"
                            "PRINT ~%s%~\n"
                            "OUTER_FOR (i = 0; i < 3; i += 1) BEGIN OUTER_SPRINT s2 ~%s2%%i%~ END\n"
                            "OUTER_WHILE i > 0 BEGIN OUTER_SET i = i - 1 END\n"
                            "ACTION_FOR_EACH w IN ~x~ y BEGIN OUTER_SPRINT s3 ~%s3%%w%~ END\n"
                            "ACTION_DEFINE_ASSOCIATIVE_ARRAY colours BEGIN red => 1 blue => 2 END\n"
                            "ACTION_PHP_EACH colours AS k => v BEGIN OUTER_SPRINT s4 ~%s4%%k%%v%~ END\n"
                            "OUTER_SET $colours(green) = 3\n"
                            "PRINT ~%s2% i=%i% %s3% %s4% %colours_green% %MOD_FOLDER% %TP2_FILE_NAME% "
                            "%COMPONENT_NUMBER%~\n"
                            "ACTION_IF VARIABLE_IS_SET s4 AND NOT VARIABLE_IS_SET nothing THEN BEGIN PRINT ~set~ END\n");
  EXPECT_NE(out.find("Installing [main] [v3]"), std::string::npos) << out;
  // STRING_COMPARE gives -1 because abc sorts before abd, and STRING_MATCHES_REGEXP gives 0 for a
  // match, not 1. A variable that was never set stays in the text as it was written.
  EXPECT_NE(out.find("\na=11 b=3 c=20 d=1 e=-1 f=0 %unknown%\n"), std::string::npos) << out;
  // The accumulators start unset, so their first round keeps the literal name: s2 becomes %s2%0,
  // then %s2%01, then %s2%012, and the stored text is not expanded again. The green entry is set
  // after the loop over colours, so it is missing from s4 but readable as colours_green.
  EXPECT_NE(out.find("\n%s2%012 i=0 %s3%xy %s4%red1blue2 3 mymod setup-mymod.tp2 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nset\n"), std::string::npos) << out;
}

TEST_F(LaterInstall, LoopsAndExpressionsFailCleanly) {
  struct Case {
    const char* actions;
    const char* error;
  };
  const Case cases[] = {
      {"OUTER_WHILE 1 BEGIN END", "OUTER_WHILE ran more than 1000000 rounds"},
      {"OUTER_SET x = 1 / 0", "division by zero"},
      {"OUTER_SET x = ~abc~ + 1", "not a number: [abc]"},
      {"INCLUDE ~mymod/self.tpa~", "[mymod/self.tpa] includes itself"},
      {"LAF missing END", "action function [missing] is not defined"},
  };
  // The file includes itself, so without a check on files already being read this would never end.
  // It is on disk before the loop because one of the cases needs it.
  write("mymod/self.tpa", "INCLUDE ~mymod/self.tpa~\n");
  for (const Case& c : cases) {
    std::string out = install(std::string(kHeader) + c.actions + "\n");
    EXPECT_NE(out.find(c.error), std::string::npos) << c.actions << "\n" << out;
    // An error inside a component must be handled by undoing that component, not just by printing
    // a message. This also lets the next case start on the same game.
    EXPECT_NE(out.find("rolling back"), std::string::npos) << c.actions;
  }
}

TEST_F(LaterInstall, FunctionsWorkOnTheirOwnVariablesAndMacrosOnTheCallers) {
  // The first two assignments and the string inside f are there to be lost or returned: r is named
  // in RET, while leaked and t2 are not.
  write("mymod/lib.tpa",
        "DEFINE_ACTION_FUNCTION f INT_VAR n = 5 m = 1 STR_VAR t = ~dflt~ RET r BEGIN\n"
        "  OUTER_SET r = n * 10 + m\n  OUTER_SET leaked = 1\n  OUTER_SPRINT t2 ~%t%~\nEND\n"
        "DEFINE_ACTION_MACRO mac BEGIN OUTER_SET from_macro = outer + 1 END\n");
  std::string out = install(std::string(kHeader) +
                            "INCLUDE ~%MOD_FOLDER%/lib.tpa~\n"
                            "OUTER_SET n = 99 OUTER_SET outer = 41\n"
                            "LAF f INT_VAR m = 2 STR_VAR t = ~given~ RET mine = r END\n"
                            "LAM mac\n"
                            "PRINT ~mine=%mine% n=%n% leaked=%leaked% t2=%t2% macro=%from_macro%~\n");
  // In f, n is its default 5 and m the given 2, so r = 5 * 10 + 2 = 52 and comes back under the
  // name mine. The caller's n = 99 is neither seen, which would give 992, nor overwritten. The
  // macro has no scope of its own, so it reads outer = 41 and leaves 42 behind.
  EXPECT_NE(out.find("\nmine=52 n=99 leaked=%leaked% t2=%t2% macro=42\n"), std::string::npos) << out;
}

TEST_F(LaterInstall, BytePatchesWithTheirExactBytes) {
  // The order matters at the end: bytes are inserted at 0x40 while offsets are still the original
  // ones, and the four bytes at the front go last. THIS is the current value of the byte being
  // written, so 0 BOR BIT7 gives 0x80.
  std::string out = install(std::string(kHeader) +
                            "COPY_EXISTING ~sw1h01.itm~ ~override/new.itm~\n"
                            "  READ_SHORT 0x1c s READ_SSHORT 0x20 neg READ_SHORT 0x20 pos\n"
                            "  READ_ASCII 0 sig (4) READ_ASCII 0 whole\n"
                            "  WRITE_SHORT 0x1c s + 1\n"
                            "  WRITE_LONG 0x24 neg\n"
                            "  WRITE_BYTE 0x2c THIS BOR BIT7\n"
                            "  WRITE_ASCII 0x30 ~%sig%~ #6\n"
                            "  WRITE_ASCIIE 0x38 ~%sig%~\n"
                            "  INSERT_BYTES 0x40 2 WRITE_SHORT 0x40 SOURCE_SIZE\n"
                            "  DELETE_BYTES 0 4\n"
                            "  PATCH_PRINT ~s=%s% neg=%neg% pos=%pos% sig=%sig% whole=%whole% %SOURCE_RES% %SOURCE_EXT% "
                            "%DEST_DIRECTORY% %DEST_FILE%~\n");
  // READ_ASCII takes eight bytes when no length is given. The trailing blanks of both strings are
  // kept, which explains the double spaces expected here.
  EXPECT_NE(out.find("\ns=7 neg=-2 pos=65534 sig=ITM  whole=ITM V1   sw1h01 itm override override/new.itm\n"),
            std::string::npos)
      << out;
  // Repeats the patches by hand on the original bytes. Cutting the first four must stay the last
  // step, since the offsets above it count from the uncut file.
  std::string expected = item_bytes();
  expected[0x1c] = 8;
  expected.replace(0x24, 4, "\xfe\xff\xff\xff");
  expected[0x2c] = '\x80';
  // WRITE_ASCII leaves %sig% unexpanded and pads its five characters with a zero to the length 6,
  // while WRITE_ASCIIE puts in the value. The explicit length is needed because a plain literal
  // would end at the zero and shorten the item.
  expected.replace(0x30, 6, std::string("%sig%\0", 6));
  expected.replace(0x38, 4, "ITM ");
  // SOURCE_SIZE is the size before patching, 64 or 0x40, even though two bytes had been inserted
  // by then.
  expected += std::string("\x40\0", 2);
  expected = expected.substr(4);
  EXPECT_EQ(read("override/new.itm"), expected);
}

TEST_F(LaterInstall, OutOfBoundsFailsWithTheFileOffsetAndSize) {
  std::string out = install(std::string(kHeader) + "COPY_EXISTING ~sw1h01.itm~ ~override~ READ_LONG 0x3e x\n");
  // The read starts inside the file but ends outside: 62 + 4 = 66, beyond 64. The check must cover
  // the whole width, not just the first byte.
  EXPECT_NE(out.find("READ_LONG: offset 62 (4 byte(s)) is outside [sw1h01.itm] of 64 bytes"), std::string::npos) << out;
  // A failed patch must not leave a half patched file in the override folder.
  EXPECT_FALSE(exists("override/sw1h01.itm"));
  out = install(std::string(kHeader) + "COPY_EXISTING ~sw1h01.itm~ ~override~ WRITE_BYTE 0 256\n");
  EXPECT_NE(out.find("WRITE_BYTE: the value 256 does not fit 1 byte(s)"), std::string::npos) << out;
  // A fallback value instead of a failure.
  out = install(std::string(kHeader) +
                "COPY_EXISTING ~sw1h01.itm~ ~override~ READ_LONG 0x100 x ELSE 9 PATCH_PRINT ~x=%x%~ BUT_ONLY\n");
  EXPECT_NE(out.find("\nx=9\n"), std::string::npos) << out;
}

TEST_F(LaterInstall, CopyOptions) {
  write("mymod/a.txt", "one two one\n");
  // COPY takes several pairs of files, and the patches that follow apply to both copies. Groups
  // are written with escaped brackets, and \1 in the replacement puts the captured n back.
  std::string out = install(std::string(kHeader) +
                            "COPY_EXISTING ~sw1h01.itm~ ~override~ READ_BYTE 0 x BUT_ONLY_IF_IT_CHANGES\n"
                            "COPY ~mymod/missing.txt~ ~override~ IF_EXISTS\n"
                            "COPY ~mymod/a.txt~ ~override/b.txt~ ~mymod/a.txt~ ~override/c.txt~\n"
                            "  REPLACE_TEXTUALLY ~o\\(n\\)e~ ~[\\1]~\n"
                            "COPY ~mymod/a.txt~ ~override/d.txt~ REPLACE_TEXTUALLY EXACT_MATCH ~o.e~ ~x~\n"
                            "  REPLACE_TEXTUALLY CASE_INSENSITIVE ~TWO~ ~2~\n");
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_FALSE(exists("override/sw1h01.itm"));  // unchanged: not written
  EXPECT_FALSE(exists("override/missing.txt"));
  EXPECT_EQ(read("override/b.txt"), "[n] two [n]\n");
  EXPECT_EQ(read("override/c.txt"), "[n] two [n]\n");
  // With EXACT_MATCH the dot in o.e is an ordinary character, so one is left alone. TWO still
  // finds two because case is ignored.
  EXPECT_EQ(read("override/d.txt"), "one 2 one\n");
}

TEST_F(LaterInstall, TablePatchesAndInnerPatches) {
  // Rows and columns count from zero, and the 3 is the number of columns a row needs to be
  // counted. The lines with one or two cells are passed over, so row 0 is R1 and row 1 is R2.
  install(std::string(kHeader) +
          "COPY_EXISTING ~table.2da~ ~override~\n"
          "  COUNT_2DA_ROWS 3 rows COUNT_2DA_COLS cols\n"
          "  READ_2DA_ENTRY 1 2 3 v\n"
          "  SET_2DA_ENTRY 0 1 3 v + 10\n"
          "  INNER_PATCH_SAVE saved ~abc~ BEGIN WRITE_BYTE 0 0x41 END\n"
          "  INNER_ACTION BEGIN OUTER_SET inner = rows * 100 + cols END\n"
          "  PATCH_PRINT ~rows=%rows% cols=%cols% v=%v% saved=%saved% inner=%inner%~\n");
  // The new value is v + 10 with v = 4, so the 1 becomes 14. Other spacing, the CRLF line ends and
  // the short row stay as they were.
  EXPECT_EQ(read("override/table.2da"), "2DA V1.0\r\n0\r\n   A B\r\nR1 14 2\r\nR2 3 4\r\nshort\r\n");
  // Runs the reading patches again to check their output. INNER_PATCH_SAVE works on its own copy
  // of abc, where writing 0x41 over the first byte gives Abc, and leaves the table itself alone.
  std::string log = install(std::string(kHeader) + "COPY_EXISTING ~table.2da~ ~override/t2.2da~\n"
                                                   "  COUNT_2DA_ROWS 3 rows COUNT_2DA_COLS cols READ_2DA_ENTRY 1 2 3 v\n"
                                                   "  INNER_PATCH_SAVE saved ~abc~ BEGIN WRITE_BYTE 0 0x41 END\n"
                                                   "  PATCH_PRINT ~rows=%rows% cols=%cols% v=%v% saved=%saved%~\n");
  EXPECT_NE(log.find("rows=2 cols=3 v=4 saved=Abc"), std::string::npos) << log;
}

TEST_F(LaterInstall, InlineFilesAndAlwaysAndUninstall) {
  std::string before = ts::read_bytes_file(game_dir + "/override/table.2da");
  // The inline file exists only within the script, under its .../ name. The ALWAYS actions run
  // with the component's number already known, so tag becomes T7 before the copies.
  std::string out = install(
      "BACKUP ~mymod/backup~ SUPPORT ~me~\n"
      "ALWAYS OUTER_SPRINT tag ~T%COMPONENT_NUMBER%~ END\n"
      "<<<<<<<< .../mymod/inline.txt\nhello %tag%\n>>>>>>>>\n"
      "BEGIN ~first~ DESIGNATED 7\n"
      "  COPY ~.../mymod/inline.txt~ ~override/plain.txt~\n"
      "  COPY ~.../mymod/inline.txt~ ~override/eval.txt~ EVALUATE_BUFFER\n");
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(read("override/plain.txt"), "hello %tag%\n");
  // Both copies come from the same text, and EVALUATE_BUFFER is the one difference: without it
  // %tag% reaches the game as written.
  EXPECT_EQ(read("override/eval.txt"), "hello T7\n");
  uninstall();
  EXPECT_FALSE(exists("override/plain.txt"));
  EXPECT_FALSE(exists("override/eval.txt"));
}

// A BAF file compiled by the installer takes the installer's variables
// before it is read, with or without EVALUATE_BUFFER.
TEST_F(LaterInstall, CompiledBafTakesTheInstallersVariables) {
  resources::load_settings().current = &game;  // the script compiler's game, as a run sets it
  // The compiler looks up trigger and action names in these tables, so they must hold the names
  // the script uses before COMPILE runs.
  write("override/TRIGGER.IDS", "IDS V1.0\n0x4007 True()\n");
  write("override/ACTION.IDS", "IDS V1.0\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\n");
  write("mymod/x.baf", "IF\n  True()\nTHEN\n  RESPONSE #100\n    SetGlobal(\"%flag%\",\"GLOBAL\",1)\nEND\n\n");
  std::string out = install(std::string(kHeader) + "OUTER_SPRINT flag ~DONE~\nCOMPILE ~mymod/x.baf~\n");
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  std::string bcs = read("override/x.bcs");
  // In compiled form the area and the name are joined into one string with the area first, so
  // GLOBAL and DONE appear as GLOBALDONE.
  EXPECT_NE(bcs.find("\"GLOBALDONE\""), std::string::npos) << bcs;
}

TEST_F(LaterInstall, ComponentClausesDecideWhatIsOffered) {
  // No numbers are designated, so they run from 0 and the 2 in the clauses means pick blue. Red is
  // not offered because the game is not iwd2, blue is the first choice left in its group, and
  // green is then out because the group has been decided.
  std::string out = install(
      "BACKUP ~mymod/backup~ SUPPORT ~me~\n"
      "BEGIN ~needs two~ REQUIRE_PREDICATE 1 = 2 ~one is not two~ COPY ~mymod/setup-mymod.tp2~ ~override/a.txt~\n"
      "BEGIN ~pick red~ SUBCOMPONENT ~colour~ (GAME_IS ~iwd2~) COPY ~mymod/setup-mymod.tp2~ ~override/red.txt~\n"
      "BEGIN ~pick blue~ SUBCOMPONENT ~colour~ COPY ~mymod/setup-mymod.tp2~ ~override/blue.txt~\n"
      "BEGIN ~pick green~ SUBCOMPONENT ~colour~ COPY ~mymod/setup-mymod.tp2~ ~override/green.txt~\n"
      "BEGIN ~not with blue~ FORBID_COMPONENT ~MYMOD/SETUP-MYMOD.TP2~ 2 ~blue is in~\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/f.txt~\n"
      "BEGIN ~with blue~ REQUIRE_COMPONENT ~other/mymod.tp2~ 2 ~needs blue~\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/r.txt~\n"
      "BEGIN ~old~ DEPRECATED ~replaced~ COPY ~mymod/setup-mymod.tp2~ ~override/old.txt~\n");
  EXPECT_NE(out.find("Skipping [needs two]: one is not two"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipping [not with blue]: blue is in"), std::string::npos) << out;
  EXPECT_NE(out.find("[old] is deprecated: replaced"), std::string::npos) << out;
  for (const char* absent : {"a.txt", "red.txt", "green.txt", "f.txt", "old.txt"})
    EXPECT_FALSE(exists(std::string("override/") + absent)) << absent;
  EXPECT_TRUE(exists("override/blue.txt"));
  // The requirement is met although it names another folder and drops the setup- prefix, so a mod
  // is recognised by its bare name. The FORBID_COMPONENT clause above shows that case does not
  // matter either.
  EXPECT_TRUE(exists("override/r.txt"));
}

// DESIGNATED numbers name the components in the log, their backups, the
// component conditions and re-installing and uninstalling.
TEST_F(LaterInstall, DesignatedNumbersAreTheLogsNumbers) {
  // The numbers come out as 10, 11, 5 and 6, while the positions are 0 to 3. In the condition of
  // six, 11 is an installed number, and 2 is just the position of five, so mixing up the two would
  // show.
  const std::string script =
      "BACKUP ~mymod/backup~ SUPPORT ~me~\n"
      "BEGIN ~ten~ DESIGNATED 10 COPY ~mymod/setup-mymod.tp2~ ~override/ten.txt~\n"
      "BEGIN ~eleven~ REQUIRE_COMPONENT ~setup-mymod.tp2~ 10 ~needs ten~\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/eleven.txt~\n"
      "BEGIN ~five~ DESIGNATED 5 FORBID_COMPONENT ~mymod.tp2~ 11 ~not with eleven~\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/five.txt~\n"
      "BEGIN ~six~ ACTION_IF MOD_IS_INSTALLED ~mymod/setup-mymod.tp2~ 11 AND NOT MOD_IS_INSTALLED ~setup-mymod.tp2~ 2\n"
      "  BEGIN COPY ~mymod/setup-mymod.tp2~ ~override/six.txt~ END\n"
      "  PRINT ~number %COMPONENT_NUMBER%~\n";
  const std::string header =
      "// Log of Currently Installed Korvo Mods\r\n// The top of the file is the 'oldest' mod\r\n"
      "// ~TP2_File~ #language_number #component_number\r\n";
  // The log lists components in the order they were installed, not by number. Five is missing
  // because eleven, which it forbids, went in before it.
  const std::string installed = header +
                                "~mymod/setup-mymod.tp2~ #0 #10\r\n~mymod/setup-mymod.tp2~ #0 #11\r\n"
                                "~mymod/setup-mymod.tp2~ #0 #6\r\n";
  std::string out = install(script);
  EXPECT_NE(out.find("Skipping [five]: not with eleven"), std::string::npos) << out;
  EXPECT_NE(out.find("\nnumber 6\n"), std::string::npos) << out;
  EXPECT_EQ(read("Korvo.log"), installed);
  for (const char* file : {"ten.txt", "eleven.txt", "six.txt"}) EXPECT_TRUE(exists(std::string("override/") + file));
  EXPECT_FALSE(exists("override/five.txt"));
  for (const char* list : {"10/UNINSTALL.10", "11/UNINSTALL.11", "6/UNINSTALL.6"})
    EXPECT_TRUE(exists(std::string("mymod/backup/") + list)) << list;
  // Component ten is at position 0, so a folder with that name would mean the backup went by
  // position.
  EXPECT_FALSE(exists("mymod/backup/0"));

  // Installed again over itself: each old installation goes first, by number.
  out = install(script);
  EXPECT_NE(out.find("Removing old installation of [ten] first"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(read("Korvo.log"), header + "~mymod/setup-mymod.tp2~ #0 #10\r\n~mymod/setup-mymod.tp2~ #0 #11\r\n"
                                        "~mymod/setup-mymod.tp2~ #0 #6\r\n");
  out = uninstall();
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  // Once nothing is installed the log keeps its header lines and no entries.
  EXPECT_EQ(read("Korvo.log"), header);
  for (const char* file : {"ten.txt", "eleven.txt", "six.txt"}) EXPECT_FALSE(exists(std::string("override/") + file));
}

TEST_F(LaterInstall, FolderLoopsCaseArraysLabelsAndTables) {
  // Written in reverse order and with mixed case, so that the loop's sorting and its case-blind
  // matching both show in the result.
  write("mymod/bams/b.bam", "bb");
  write("mymod/bams/A.BAM", "a");
  write("mymod/bams/c.txt", "c");
  // Lowering BASH_FOR_FILE changes that one variable. BASH_FOR_FILESPEC keeps the real spelling,
  // so the copy still finds A.BAM where file names are case sensitive. The loop over a folder that
  // does not exist runs no rounds, or its FAIL would stop the component.
  std::string out = install(
      "BACKUP ~mymod/backup~ SUPPORT ~me~\n"
      "BEGIN ~main~ LABEL ~main-part~\n"
      "ACTION_BASH_FOR ~%MOD_FOLDER%/bams/~ ~^.+\\.bam$~ BEGIN\n"
      "  ACTION_TO_LOWER BASH_FOR_FILE\n"
      "  OUTER_SPRINT list ~%list% %BASH_FOR_FILE%:%BASH_FOR_RES%:%BASH_FOR_EXT%:%BASH_FOR_SIZE%~\n"
      "  COPY ~%BASH_FOR_FILESPEC%~ ~override/%BASH_FOR_FILE%~\n"
      "END\n"
      "ACTION_BASH_FOR ~mymod/none~ ~.*~ BEGIN FAIL ~no files~ END\n"
      "OUTER_SPRINT up ~MiXed~ ACTION_TO_UPPER up\n"
      "ACTION_DEFINE_ARRAY arr BEGIN a b END ACTION_CLEAR_ARRAY arr OUTER_SET n = 0\n"
      "ACTION_PHP_EACH arr AS k => v BEGIN OUTER_SET n = n + 1 END\n"
      "OUTER_SET own = ID_OF_LABEL ~SETUP-MYMOD.TP2~ ~Second~\n"
      "PRINT ~list=%list% up=%up% n=%n% set=%arr_0% own=%own%~\n"
      "COPY_EXISTING ~table.2da~ ~override~ PRETTY_PRINT_2DA\n"
      "BEGIN ~second~ DESIGNATED 20 LABEL ~second~\n"
      "OUTER_SET x = ID_OF_LABEL ~setup-mymod.tp2~ ~third~\n");
  // The names and extensions after the colon keep their original case, A and BAM. Clearing the
  // array removes its entries, so n stays 0 and arr_0 is unset, and the label finds number 20
  // although that component has not been installed yet.
  EXPECT_NE(out.find("\nlist=%list% a.bam:A:BAM:1 b.bam:b:bam:2 up=MIXED n=0 set=%arr_0% own=20\n"), std::string::npos)
      << out;
  EXPECT_EQ(read("override/a.bam"), "a");
  EXPECT_EQ(read("override/b.bam"), "bb");
  EXPECT_FALSE(exists("override/c.txt"));
  // The first column is as wide as its longest cell, short, plus one blank, so R1 is followed by
  // four blanks and the header starts with six.
  EXPECT_EQ(read("override/table.2da"), "2DA V1.0\r\n0\r\n      A B\r\nR1    1 2\r\nR2    3 4\r\nshort\r\n");
  // An unknown label fails the second component. The files of the first, checked above, stay in
  // place.
  EXPECT_NE(out.find("ID_OF_LABEL: no component of [setup-mymod.tp2] has the label [third]"), std::string::npos) << out;
}

// A conversation compiled from D text here, as the game would hold it.
std::string conversation_bytes(const std::string& d_text) {
  base::ContextGuard context("test.d");
  // The compiler collects conversations in global state. It is cleared first so that the one taken
  // is from this text, and again at the end so that the installer does not find it among its own.
  dialogue::reset_dc_state();
  std::vector<dialogue::DAction> actions = dialogue::parse_d_text(d_text);
  resources::GameContext none;
  dialogue::compile(none, std::move(actions));
  std::string bytes = dialogue::marshal_dlg(dialogue::dc_state().loaded_dlgs.begin()->second);
  dialogue::reset_dc_state();
  return bytes;
}

TEST_F(LaterInstall, ConversationsAndScriptsPatchedAsText) {
  resources::load_settings().current = &game;
  const std::string d = "BEGIN ~TALK~ IF ~Global(\"a\",\"GLOBAL\",1)~ THEN BEGIN hello SAY #1 IF ~~ THEN EXIT END\n";
  write("override/TRIGGER.IDS", "IDS V1.0\n0x4007 True()\n0x400F Global(S:Name*,S:Area*,I:Value*)\n0x4010 False()\n");
  write("override/ACTION.IDS", "IDS V1.0\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\n");
  write("override/talk.dlg", conversation_bytes(d));
  // The two scripts differ in nothing but True and False, so y compiled directly is the expected
  // result of changing x as text.
  write("mymod/x.baf", "IF\n  True()\nTHEN\n  RESPONSE #100\n    SetGlobal(\"a\",\"GLOBAL\",1)\nEND\n\n");
  write("mymod/y.baf", "IF\n  False()\nTHEN\n  RESPONSE #100\n    SetGlobal(\"a\",\"GLOBAL\",1)\nEND\n\n");
  // COMPILE has to come before the copies of x.bcs, which does not exist until then. The last
  // component patches a table, which is neither kind of file.
  std::string out = install(std::string(kHeader) +
                            "COPY_EXISTING ~talk.dlg~ ~override/same.dlg~ DECOMPILE_DLG_TO_D COMPILE_D_TO_DLG\n"
                            "COPY_EXISTING ~talk.dlg~ ~override/talk.dlg~\n"
                            "  DECOMPILE_AND_PATCH BEGIN REPLACE_TEXTUALLY ~\"a\"~ ~\"b\"~ END\n"
                            "COMPILE ~mymod/x.baf~ ~mymod/y.baf~\n"
                            "COPY_EXISTING ~x.bcs~ ~override/x2.bcs~\n"
                            "  DECOMPILE_BCS_TO_BAF REPLACE_TEXTUALLY ~True~ ~False~ COMPILE_BAF_TO_BCS\n"
                            "COPY_EXISTING ~x.bcs~ ~override/x3.bcs~ DECOMPILE_AND_PATCH BEGIN END\n"
                            "BEGIN ~not a conversation~\n"
                            "COPY_EXISTING ~table.2da~ ~override~ DECOMPILE_AND_PATCH BEGIN END\n");
  EXPECT_EQ(read("override/same.dlg"), conversation_bytes(d)) << out;
  std::string changed = d;
  changed.replace(changed.find("\"a\""), 3, "\"b\"");
  EXPECT_EQ(read("override/talk.dlg"), conversation_bytes(changed));
  EXPECT_EQ(read("override/x2.bcs"), read("override/y.bcs"));
  EXPECT_EQ(read("override/x3.bcs"), read("override/x.bcs"));
  EXPECT_NE(out.find("DECOMPILE_AND_PATCH: [table.2da] is neither a conversation (DLG) nor a compiled script (BCS)"),
            std::string::npos)
      << out;
}

TEST_F(LaterInstall, CreatedFilesAndIdsSymbols) {
  write("override/MISSILE.IDS", "IDS V1.0\n1 None\n2 Arrow\n");
  std::string out = install(std::string(kHeader) +
                            "CREATE ~spl~ ~newspl~ WRITE_LONG 0x34 3\n"
                            "CREATE ~ITM~ ~V1~ ~newitm~\n"
                            "OUTER_SET none = IDS_OF_SYMBOL (~missile~ ~NONE~)\n"
                            "OUTER_SET missing = IDS_OF_SYMBOL (~missile~ ~nope~)\n"
                            "OUTER_FOR (i = 10; i > 7; --i) BEGIN OUTER_SPRINT down ~%down%%i%~ END\n"
                            "OUTER_FOR (j = 0; j < 2; ++j) BEGIN END\n"
                            "PRINT ~none=%none% missing=%missing% down=%down% j=%j%~\n");
  // Symbols are found whatever their case, so NONE gives 1, and an unknown symbol gives -1 instead
  // of failing. The loop counting down runs for 10, 9 and 8, and the one counting up leaves j at
  // 2, the value that ended it.
  EXPECT_NE(out.find("\nnone=1 missing=-1 down=%down%1098 j=2\n"), std::string::npos) << out;
  // Builds the expected empty file of 0x72 bytes. The fields at 0x64 and 0x6a hold 0x72, the
  // length of the file itself, so they would have to change along with its size.
  auto empty = [](const std::string& signature) {
    std::string bytes = signature + "V1  ";
    bytes.resize(0x72, '\0');
    for (std::size_t at : {0x08, 0x0c, 0x50, 0x54}) bytes.replace(at, 4, "\xff\xff\xff\xff");
    // The length is given because the value contains zeros, at which a plain literal would end.
    bytes.replace(0x64, 4, std::string("\x72\0\0\0", 4));
    bytes.replace(0x6a, 4, std::string("\x72\0\0\0", 4));
    return bytes;
  };
  std::string spell = empty("SPL ");
  // One byte is enough for the expected WRITE_LONG of 3, as the low byte comes first and the other
  // three are already zero.
  spell[0x34] = 3;
  EXPECT_EQ(read("override/newspl.spl"), spell);
  // The extension of the new file is spelled as in the script: spl stays small and ITM stays
  // large.
  EXPECT_EQ(read("override/newitm.ITM"), empty("ITM "));
  struct Case {
    const char* action;
    const char* error;
  };
  // These cover a type that cannot be made, a name that would lead out of the folder, a version
  // that is not supported, and an IDS file that does not exist. That last one is an error, unlike
  // a missing symbol in a file that does.
  const Case cases[] = {
      {"CREATE ~cre~ ~x~", "CREATE: cannot make a [cre] file (ITM and SPL only)"},
      {"CREATE ~itm~ ~../x~", "CREATE: [../x] is not a resource name"},
      {"CREATE ~itm~ ~V2.0~ ~x~", "CREATE: cannot make version [V2.0] of a ITM file"},
      {"OUTER_SET x = IDS_OF_SYMBOL (~nosuch~ ~a~)", "NOSUCH"},
  };
  for (const Case& c : cases) {
    out = install(std::string(kHeader) + c.action + "\n");
    EXPECT_NE(out.find(c.error), std::string::npos) << c.action << "\n" << out;
  }
}

// What decides whether a component may be installed does not keep it in
// when everything is uninstalled and what it needed went first.
TEST_F(LaterInstall, ConditionsDoNotKeepComponentsFromBeingRemoved) {
  // Both later components depend on base, one through a file it copies and one through its number
  // 0. When base is removed first, neither condition holds any more.
  install(
      "BACKUP ~mymod/backup~ SUPPORT ~me~\n"
      "BEGIN ~base~ COPY ~mymod/setup-mymod.tp2~ ~override/base.txt~\n"
      "BEGIN ~pick~ SUBCOMPONENT ~choice~ (FILE_EXISTS ~override/base.txt~)\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/pick.txt~\n"
      "BEGIN ~needs base~ REQUIRE_COMPONENT ~setup-mymod.tp2~ 0 ~no base~\n"
      "  COPY ~mymod/setup-mymod.tp2~ ~override/needs.txt~\n");
  for (const char* file : {"base.txt", "pick.txt", "needs.txt"}) EXPECT_TRUE(exists(std::string("override/") + file));
  std::string out = uninstall();
  for (const char* file : {"base.txt", "pick.txt", "needs.txt"})
    EXPECT_FALSE(exists(std::string("override/") + file)) << file << "\n" << out;
}

TEST_F(LaterGrammar, ComponentNumbersAreUniqueAndInRange) {
  // The third component has no number of its own and follows the second, 2 + 1 = 3, which the
  // first already has. A clash must be found after the numbers are worked out, not just among the
  // written ones.
  EXPECT_NE(failure_of("BACKUP ~b~ AUTHOR ~a~ BEGIN ~x~ DESIGNATED 3 BEGIN ~y~ DESIGNATED 2 BEGIN ~z~")
                .find("two components have the number 3"),
            std::string::npos);
  EXPECT_NE(failure_of("BACKUP ~b~ AUTHOR ~a~ BEGIN ~x~ DESIGNATED ~-1~").find("component number -1 is out of range"),
            std::string::npos);
  // The numbers are 3, 1 and 2, in that order. component_index goes from number to position, so 2
  // finds the third component at position 2, and the unused 4 gives no value.
  Tp2File f = parse_text("BACKUP ~b~ AUTHOR ~a~ BEGIN ~x~ DESIGNATED 3 BEGIN ~y~ DESIGNATED 1 BEGIN ~z~");
  EXPECT_EQ(component_index(f, 3), 0);
  EXPECT_EQ(component_index(f, 2), 2);
  EXPECT_EQ(component_index(f, 4), std::nullopt);
}

TEST_F(LaterInstall, GameNamesFollowTheVariantAndMarkers) {
  // The factors 1, 2 and 4 pack several answers into one number: a = 1 + 0 + 4 = 5 says yes, no,
  // yes, and b = 1 + 0 = 1 says yes, no. A list of names is true if one of them fits. c is 0
  // because the component is not counted as installed while its own actions run.
  std::string out = install(std::string(kHeader) +
                            "OUTER_SET a = GAME_IS ~bg2 iwd~ + 2 * GAME_IS ~TOB~ + 4 * ENGINE_IS ~soa~\n"
                            "OUTER_SET b = GAME_INCLUDES ~soa|sod~ + 2 * GAME_INCLUDES ~tob~\n"
                            "OUTER_SET c = MOD_IS_INSTALLED ~MYMOD/SETUP-MYMOD.TP2~ 0\n"
                            "PRINT ~a=%a% b=%b% c=%c%~\n");
  // A BG2 game without the ToB marker 25STWEAP.2DA.
  EXPECT_NE(out.find("\na=5 b=1 c=0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvo::install
