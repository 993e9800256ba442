// The BAF compiler: grammar, argument matching, objects and its messages.

#include "base/parse_context.h"
#include "script/baf_compiler.h"

#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::failure_output;
using testing::stdout_of;

// The helpers wrap a fragment of BAF in a block just large enough to hold it and hand back the one
// part a test looks at. compile() is for text that succeeds, error_of() for text that must fail.
class Baf : public testing::ScriptTest {
 protected:
  // Compiles quietly (the "[X.IDS] parsed" lines are not of interest).
  BcsScript compile(const std::string& text) {
    BcsScript s;
    stdout_of([&] { s = compile_baf(text, "test.baf"); });
    return s;
  }
  BcsAction action(const std::string& text) {
    BcsScript s = compile("IF THEN RESPONSE #100 " + text + " END");
    return s.blocks.at(0).responses.at(0).actions.at(0);
  }
  BcsTrigger trigger(const std::string& text) {
    BcsScript s = compile("IF " + text + " THEN END");
    return s.blocks.at(0).triggers.at(0);
  }
  // The message line of the report the compilation of `text` fails with.
  std::string error_of(const std::string& text) {
    std::string out = failure_output([&] { compile_baf(text, "test.baf"); });
    // A failed compilation must still pop the parse contexts it opened. One left on the stack
    // would seem to enclose the next compilation.
    EXPECT_TRUE(base::parse_state().stack.empty());
    std::size_t tab = out.rfind("\n\t");
    // Searches from the back, since notes about tables being read can come before the report.
    // Output without this line, or without a tabbed line after it, is returned whole so that a
    // failing comparison shows all of it.
    std::size_t near = out.rfind("\nNear Text: ");
    if (near == std::string::npos || tab == std::string::npos || tab < near) return out;
    // The message may itself hold "\n\t" (the type mismatch).
    tab = out.find("\n\t", near + 1);
    // Skips the newline and tab and drops the newline that ends the report. With tab at 10 and the
    // message "abc", the size is 16 and this is substr(12, 3).
    return out.substr(tab + 2, out.size() - tab - 3);
  }
};

// Builds an expected object from at most two names, the inner one first: LastSeenBy(Myself) is
// with_identifiers(1, 14), not (14, 1).
BcsObject with_identifiers(std::int32_t id1, std::int32_t id2 = 0) {
  BcsObject o;
  o.identifier1 = id1;
  o.identifier2 = id2;
  return o;
}

TEST_F(Baf, SmallestBlock) {
  BcsScript s = compile("IF True() THEN RESPONSE #100 Continue() END");
  ASSERT_EQ(s.blocks.size(), 1u);
  ASSERT_EQ(s.blocks[0].triggers.size(), 1u);
  EXPECT_EQ(s.blocks[0].triggers[0], (BcsTrigger{0x4023, false, 0, 0, "", "", {}, 0, {}}));
  ASSERT_EQ(s.blocks[0].responses.size(), 1u);
  EXPECT_EQ(s.blocks[0].responses[0].weight, 100);
  ASSERT_EQ(s.blocks[0].responses[0].actions.size(), 1u);
  EXPECT_EQ(s.blocks[0].responses[0].actions[0].id, 36);
  EXPECT_TRUE(compile("// nothing\n").blocks.empty());
  // Triggers, responses and the actions of a response may all be left out: the first block has no
  // response, the second one of weight 5 without actions.
  BcsScript empty = compile("IF THEN END IF THEN RESPONSE #5 END");
  ASSERT_EQ(empty.blocks.size(), 2u);
  EXPECT_TRUE(empty.blocks[0].responses.empty());
  EXPECT_EQ(empty.blocks[1].responses.at(0).weight, 5);
}

TEST_F(Baf, TriggerFields) {
  BcsTrigger t = trigger("!See(Player1)");
  EXPECT_TRUE(t.negated);
  EXPECT_EQ(t.id, 0x401C);
  EXPECT_EQ(t.object, with_identifiers(21));

  // Integers fill integer1 and integer2 in the order written. The symbol STR is replaced by its
  // number, 36, and LastSeenBy without parentheses is a plain one-name object.
  t = trigger("CheckStat(LastSeenBy,-18,STR)");
  EXPECT_FALSE(t.negated);
  EXPECT_EQ(t.integer1, -18);
  EXPECT_EQ(t.integer2, 36);
  EXPECT_EQ(t.object, with_identifiers(14));

  t = trigger("HasItem(\"misc01\",Myself)");
  EXPECT_EQ(t.string1, "misc01");
  EXPECT_EQ(t.object, with_identifiers(1));
  EXPECT_EQ(t.integer3, 0);
}

TEST_F(Baf, VariableNamesJoinAreaAndName) {
  // A variable is stored as one string with the area in front, so the two arguments are swapped
  // and joined, and the second string field stays empty.
  BcsAction a = action("SetGlobal(\"KILLED\",\"GLOBAL\",1)");
  EXPECT_EQ(a.string1, "GLOBALKILLED");
  EXPECT_EQ(a.string2, "");
  EXPECT_EQ(a.integer1, 1);
  BcsTrigger t = trigger("Global(\"KILLED\",\"GLOBAL\",3)");
  EXPECT_EQ(t.string1, "GLOBALKILLED");
  EXPECT_EQ(t.integer1, 3);
  // Joining the first two strings frees the second field, which the third string then takes.
  a = action("CreateCreatureAtLocation(\"Spot\",\"AR0602\",\"ogre02\")");
  EXPECT_EQ(a.string1, "AR0602Spot");
  EXPECT_EQ(a.string2, "ogre02");
  // Other names with two strings keep them apart.
  t = trigger("GlobalsLT(\"A\",\"B\")");
  EXPECT_EQ(t.string1, "A");
  EXPECT_EQ(t.string2, "B");
}

TEST_F(Baf, ArgumentsOfEveryKind) {
  BcsAction a = action("MoveToPoint([100.200])");
  EXPECT_EQ(a.point, (BcsPoint{100, 200}));
  a = action("CreateCreature(\"ogre01\",[-5.7],4)");
  EXPECT_EQ(a.string1, "ogre01");
  EXPECT_EQ(a.point, (BcsPoint{-5, 7}));
  EXPECT_EQ(a.integer1, 4);
  a = action("Shout(ALERT)");
  EXPECT_EQ(a.integer1, 1);
  a = action("CreateCreatureObject(\"wolf\",Player1,1,2,3)");
  EXPECT_EQ(a.object2, with_identifiers(21));
  EXPECT_EQ(a.integer1, 1);
  EXPECT_EQ(a.integer2, 2);
  EXPECT_EQ(a.integer3, 3);
  // ActionOverride does not become an action of its own. The result is the inner action, here
  // Attack with id 3, and its actor field receives the first argument, either a quoted name or an
  // object.
  a = action("ActionOverride(\"Imoen\",Attack(NearestEnemyOf))");
  EXPECT_EQ(a.id, 3);
  EXPECT_EQ(a.actor.name, "Imoen");
  EXPECT_EQ(a.object2, with_identifiers(42));
  a = action("ActionOverride(Player2,FadeToColor([1.2],3))");
  EXPECT_EQ(a.actor, with_identifiers(22));
  EXPECT_EQ(a.point, (BcsPoint{1, 2}));
}

TEST_F(Baf, ObjectsFromNamesCompoundsAndBrackets) {
  auto obj = [](std::initializer_list<std::pair<std::int32_t BcsObject::*, std::int32_t>> fields,
                std::string name = "") {
    BcsObject o;
    for (auto [field, value] : fields) o.*field = value;
    o.name = std::move(name);
    return o;
  };
  // Names fill the identifiers from the inside out, and bracket places fill ea, general, race,
  // class_, specific, gender and alignment in that order. In StrongestOf(LastSeenBy([PC.0.ELF]))
  // the bracket gives ea 2 and race 2, LastSeenBy puts 14 in identifier1 and StrongestOf puts 30
  // in identifier2. ANYONE in a bracket counts as 0, and places left out stay 0.
  struct Case {
    const char* text;
    BcsObject expected;
  } cases[] = {
      {"Player1", with_identifiers(21)},
      {"\"Guard1\"", obj({}, "Guard1")},
      // The innermost name starts the chain of identifiers, Myself included,
      // as the games' own scripts store it.
      {"Myself", with_identifiers(1)},
      {"LastSeenBy(Myself)", with_identifiers(1, 14)},
      {"LastSeenBy(myself)", with_identifiers(1, 14)},
      {"NearestEnemyOf(LastSeenBy(Myself))",
       obj({{&BcsObject::identifier1, 1}, {&BcsObject::identifier2, 14},
            {&BcsObject::identifier3, 42}})},
      {"NearestEnemyOf(Player1)", with_identifiers(21, 42)},
      {"NearestEnemyOf(LastSeenBy(Player1))",
       obj({{&BcsObject::identifier1, 21}, {&BcsObject::identifier2, 14},
            {&BcsObject::identifier3, 42}})},
      {"[ENEMY.0.DWARF]", obj({{&BcsObject::ea, 200}, {&BcsObject::race, 4}})},
      {"[PC.HUMANOID.ELF.MAGE.MAGIC.FEMALE.CHAOTIC_EVIL]",
       obj({{&BcsObject::ea, 2}, {&BcsObject::general, 1}, {&BcsObject::race, 2},
            {&BcsObject::class_, 1}, {&BcsObject::specific, 2}, {&BcsObject::gender, 2},
            {&BcsObject::alignment, 0x33}})},
      {"[ANYONE]", obj({})},
      {"[]", obj({})},
      {"[7.ANYONE.-3]", obj({{&BcsObject::ea, 7}, {&BcsObject::race, -3}})},
      {"LastSeenBy([PC])", obj({{&BcsObject::ea, 2}, {&BcsObject::identifier1, 14}})},
      {"StrongestOf(LastSeenBy([PC.0.ELF]))",
       obj({{&BcsObject::ea, 2}, {&BcsObject::race, 2}, {&BcsObject::identifier1, 14},
            {&BcsObject::identifier2, 30}})},
      {"Player1(Player2(Player3(Player4(Player5))))",
       obj({{&BcsObject::identifier1, 25}, {&BcsObject::identifier2, 24},
            {&BcsObject::identifier3, 23}, {&BcsObject::identifier4, 22},
            {&BcsObject::identifier5, 21}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(action(std::string("Attack(") + c.text + ")").object2, c.expected);
  }
}

TEST_F(Baf, EmptyParenthesesMeanMyself) {
  std::string out = stdout_of([&] {
    BcsScript s = compile_baf("IF See(LastSeenBy()) THEN END", "test.baf");
    EXPECT_EQ(s.blocks.at(0).triggers.at(0).object, with_identifiers(1, 14));
  });
  EXPECT_NE(out.find("\tPlease explicitly use (Myself) instead of ()\n"), std::string::npos) << out;
}

TEST_F(Baf, CaseMismatchIsReportedAndCompiled) {
  // A name that matches only when case is ignored is used all the same and reported with the
  // table's spelling. Trigger and object names are looked up separately, so both get a note.
  std::string out = stdout_of([&] {
    BcsScript s = compile_baf("IF see(player1) THEN END", "test.baf");
    EXPECT_EQ(s.blocks.at(0).triggers.at(0).object, with_identifiers(21));
  });
  EXPECT_NE(out.find("\t[see] should be [See] (note case)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\t[player1] should be [Player1] (note case)\n"), std::string::npos) << out;
}

// Messages are compared in full. Bracket places are counted from zero in them, so the X in the
// eighth place is called the 7th specifier. Six nested names fail because there are five
// identifiers. Shout(NOPE) is searched for in Shoutids.IDS and not found, while Delay(LONG) is
// already a type mismatch.
TEST_F(Baf, CompileErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"IF Nope() THEN END", "[Nope] not found in TRIGGER.IDS"},
      {"IF THEN RESPONSE #1 Nope() END", "[Nope] not found in ACTION.IDS"},
      {"IF TimerExpired(1,2) THEN END", "Too many arguments to [TimerExpired]"},
      {"IF CheckStat(Myself,1) THEN END", "Not enough arguments to [CheckStat]"},
      {"IF See(5) THEN END",
       "Type mismatch in \"Object\" argument of [See].\n\tExpecting type \"object\""},
      {"IF Delay(\"x\") THEN END",
       "Type mismatch in \"Delay\" argument of [Delay].\n\tExpecting type \"integer\""},
      {"IF Delay(LONG) THEN END",
       "Type mismatch in \"Delay\" argument of [Delay].\n\tExpecting type \"integer\""},
      {"IF Acquired(Myself) THEN END",
       "Type mismatch in \"ResRef\" argument of [Acquired].\n\tExpecting type \"string\""},
      {"IF THEN RESPONSE #1 MoveToPoint([1.2.3]) END",
       "Type mismatch in \"Point\" argument of [MoveToPoint].\n\tExpecting type \"point\""},
      {"IF THEN RESPONSE #1 MoveToPoint([1.PC]) END",
       "Type mismatch in \"Point\" argument of [MoveToPoint].\n\tExpecting type \"point\""},
      {"IF THEN RESPONSE #1 ActionOverride(5,Continue()) END",
       "Type mismatch in \"Actor\" argument of [ActionOverride].\n\tExpecting type \"object\""},
      {"IF THEN RESPONSE #1 Shout(NOPE) END", "[Shout] argument [NOPE] not found in [Shoutids.IDS]"},
      {"IF See(Bogus) THEN END", "[Bogus] not found in OBJECT.IDS"},
      {"IF See([DRAGON]) THEN END", "unknown object specifier [DRAGON]: not found"},
      {"IF See([0.0.0.0.0.0.0.X]) THEN END", "Don't know what to do with the 7th specifier"},
      {"IF See([0.0.0.0.0.0.0.0.0]) THEN END", "assign to unknown bracket position"},
      {"IF See(LastSeenBy(5)) THEN END",
       "expecting compound object specifier or [bracket.object.specifier], got integer 5"},
      {"IF See(LastSeenBy(\"x\")) THEN END",
       "expecting compound object specifier or [bracket.object.specifier], got string \"x\""},
      {"IF See(Player1(Player2(Player3(Player4(Player5(Player6)))))) THEN END",
       "assign to unknown compound position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST_F(Baf, ErrorsAreReportedAtTheirPosition) {
  // Reads both tables beforehand. Otherwise the lines saying that they were parsed would be in the
  // output, and the exact comparison below would fail.
  stdout_of([&] {
    get_ids(game, "OBJECT");
    get_ids(game, "TRIGGER");
  });
  EXPECT_EQ(failure_output([&] { compile_baf("IF\n  See(Nobody)\nTHEN END", "x.baf"); }),
            "\n[x.baf] PARSE ERROR at line 2 column 13-13\nNear Text: )\n"
            "\t[Nobody] not found in OBJECT.IDS\n");
  struct Case {
    const char* text;
    const char* report;
  } cases[] = {
      {"IF See(Player1)\nEND", "PARSE ERROR at line 2 column 1-3\nNear Text: END\n"},
      {"IF See(Player1", "PARSE ERROR at line 1 column 14-13\nNear Text: \n"},
      {"IF\n\tSee($)", "LEXER ERROR at line 2 column 12-12\nNear Text: $\n"},
      {"IF THEN /* open /* */ END", "\tunterminated comment\n"},
      {"IF THEN RESPONSE 100 END", "Near Text: 100\n"},
      {"IF THEN RESPONSE #100 \"x\" END", "Near Text: \"x\"\n"},
      {"IF True() THEN END END", "Near Text: END\n"},
      {"IF See(~open) THEN END", "LEXER ERROR at line 1 column 7-7\nNear Text: ~\n"},
      {"IF See(@) THEN END", "LEXER ERROR at line 1 column 7-7\nNear Text: @\n"},
      {"IF See(ANYONE) THEN END", "\t[ANYONE] not found in OBJECT.IDS\n"},
      {"IF THEN RESPONSE #1 ActionOverride(Player1 Continue()) END", "Near Text: Continue\n"},
      {"IF See([PC.]) THEN END", "Near Text: ]\n"},
      {"IF See(\"a\nb\" THEN END", "PARSE ERROR at line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = failure_output([&] { compile_baf(c.text, "x.baf"); });
    EXPECT_NE(out.find(c.report), std::string::npos) << out;
  }
}

TEST_F(Baf, NoGameLoaded) {
  resources::load_settings().current = nullptr;
  // A script without names needs no table, so it compiles with no game set. The lack of one shows
  // once a name has to be looked up.
  EXPECT_TRUE(compile_baf("// empty\n", "x.baf").blocks.empty());
  EXPECT_EQ(error_of("IF True() THEN END"), "no game loaded");
}

TEST_F(Baf, LenientFormsOfRealScripts) {
  // Keywords and OR in any case, tilde strings, IDS names that are BAF words.
  BcsScript s = compile(
      "if or(2) See(Player1) Allegiance(Myself,ANYONE) then\n"
      "  response #40 DisplayStringHead(~Guard1~,7)\n"
      "  Response #60 Continue()\n"
      "end\n"
      "If True() Then RESPONSE #100 Continue() End");
  ASSERT_EQ(s.blocks.size(), 2u);
  const BcsBlock& b = s.blocks[0];
  // OR(2) is a trigger like the others, with its count in integer1. It does not enclose the two
  // that follow, so the list is flat and holds three.
  ASSERT_EQ(b.triggers.size(), 3u);
  EXPECT_EQ(b.triggers[0], (BcsTrigger{0x4089, false, 2, 0, "", "", {}, 0, {}}));
  EXPECT_EQ(b.triggers[2].id, 0x400B);
  EXPECT_EQ(b.triggers[2].integer1, 0);
  EXPECT_EQ(b.triggers[2].object, with_identifiers(1));
  ASSERT_EQ(b.responses.size(), 2u);
  EXPECT_EQ(b.responses[0].weight, 40);
  EXPECT_EQ(b.responses[0].actions.at(0).object2.name, "Guard1");
  EXPECT_EQ(b.responses[0].actions.at(0).integer1, 7);
  // A keyword where an IDS name is looked up is that name.
  add_override("GENDER.IDS", "IDS V1.0\n1 MALE\n7 END\n");
  EXPECT_EQ(trigger("See([0.0.0.0.0.END])").object.gender, 7);
  std::string out = stdout_of([&] { compile_baf("IF Or(1) True() THEN END", "test.baf"); });
  EXPECT_EQ(out.find("note case"), std::string::npos) << out;
}

TEST_F(Baf, TranslationReferencesAreStrrefs) {
  std::vector<std::int32_t> asked;
  // Records the number asked for and returns one that is 1000 higher, so that 2066 in the compiled
  // action shows that @1066 went through this function.
  baf_translations().strref_of = [&](std::int32_t n) {
    asked.push_back(n);
    return n + 1000;
  };
  BcsScript s = compile(
      "IF True() THEN RESPONSE #100 DisplayStringHead(\"X\",@1066) DisplayString(Myself,@-2) END");
  const std::vector<BcsAction>& as = s.blocks.at(0).responses.at(0).actions;
  EXPECT_EQ(as.at(0).integer1, 2066);
  EXPECT_EQ(as.at(1).integer1, 998);
  EXPECT_EQ(asked, (std::vector<std::int32_t>{1066, -2}));
  // In the lists the dialogue grammar checks, @N is accepted and not looked up.
  stdout_of([&] {
    base::ContextGuard guard("actions");
    EXPECT_EQ(compile_baf_actions("DisplayStringHead(Myself,@5)").at(0).integer1, 0);
  });
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(error_of("IF See(@3) THEN END"),
            "Type mismatch in \"Object\" argument of [See].\n\tExpecting type \"object\"");
  // Without translations: the message of a missing one.
  reset_baf_translations();
  std::string out = failure_output(
      [&] { compile_baf("IF True() THEN RESPONSE #1 DisplayString(Myself,@12) END", "x.baf"); });
  EXPECT_NE(out.find("ERROR: No translation provided for @12\n"), std::string::npos) << out;
}

TEST_F(Baf, DeepNestingIsRefused) {
  std::string text = "IF See(";
  // The parentheses are never closed, which does not matter: the depth limit has to stop the
  // parser first. Without a limit, a parser that calls itself for each level could run out of
  // stack here.
  for (int i = 0; i < 100000; ++i) text += "Myself(";
  EXPECT_EQ(error_of(text), "object nested too deeply");
}

TEST_F(Baf, TriggerAndActionLists) {
  stdout_of([&] {
    base::ContextGuard guard("triggers");
    std::vector<BcsTrigger> ts = compile_baf_triggers("See(Player1) !True()");
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_TRUE(ts[1].negated);
    EXPECT_TRUE(compile_baf_triggers("  ").empty());
    std::vector<BcsAction> as =
        compile_baf_actions("Continue() ActionOverride(Player1,Attack(Myself))");
    ASSERT_EQ(as.size(), 2u);
    EXPECT_EQ(as[1].actor, with_identifiers(21));
  });
  // Inside embedded text a report says WARNING and starts at the enclosing token.
  base::ContextGuard outer("dialog.d");
  base::note_newline();
  base::note_token("~See(Nobody)~");
  base::ContextGuard inner("trigger list near line 2, column 1 of dialog.d", true);
  std::string out = failure_output([&] { compile_baf_triggers("See(Nobody)"); });
  EXPECT_NE(out.find("[trigger list near line 2, column 1 of dialog.d] PARSE WARNING at line 2"),
            std::string::npos)
      << out;
  // Words that belong to a block must fail in a bare list, at the word itself, instead of quietly
  // ending the list.
  out = failure_output([&] { compile_baf_actions("Continue() IF"); });
  EXPECT_NE(out.find("Near Text: IF\n"), std::string::npos) << out;
  out = failure_output([&] { compile_baf_triggers("True() THEN"); });
  EXPECT_NE(out.find("Near Text: THEN\n"), std::string::npos) << out;
}

// The checks that keep nothing say what compiling the same list says, for
// every kind of text, and fetch the tables again once those of the run are
// no longer the ones they kept.
TEST_F(Baf, ListChecksSayWhatCompilingSays) {
  using test_support::failure_text_and_output;
  struct Case {
    bool triggers;
    const char* text;
  };
  const Case cases[] = {
      {true, "See(Player1) !True()"},
      {true, "  "},
      {true, "see(player1)"},  // found by ignoring case, and said so
      {true, "See(Nobody)"},
      {true, "See(Player1,Myself)"},
      {true, "CheckStat(LastSeenBy,-18,STR) HasItem(\"misc01\",[PC])"},
      {true, "True() THEN"},
      {true, "See([ENEMY.0.0.FIGHTER])"},
      {false, "Continue() ActionOverride(Player1,Attack(Myself))"},
      {false, "DisplayStringHead(Myself,@5)"},
      {false, "Attack()"},
      {false, "Continue() IF"},
      {false, "NoSuchAction(Myself)"},
  };
  // Runs a list either way inside the same two contexts, so that names and positions in the
  // reports are equal, and returns the failure text paired with the output.
  auto run = [](const Case& c, bool check) {
    base::ContextGuard outer("dialog.d");
    base::ContextGuard inner("list near line 1, column 1 of dialog.d", true);
    return failure_text_and_output([&] {
      if (c.triggers) check ? check_baf_triggers(c.text) : (void)compile_baf_triggers(c.text);
      else check ? check_baf_actions(c.text) : (void)compile_baf_actions(c.text);
    });
  };
  // First each from an empty table cache (the tables are read, and said
  // so, by either); then with every table read, which the checker keeps.
  for (const Case& c : cases) {
    // The cache is emptied before both runs. If just one started empty, its output alone would
    // mention tables being read and the two would differ.
    reset_ids_cache();
    auto compiled = run(c, false);
    reset_ids_cache();
    EXPECT_EQ(run(c, true), compiled) << c.text;
  }
  // This pass only fills the cache, so its results are ignored. After it neither way has to read a
  // table.
  for (const Case& c : cases) run(c, false);
  for (const Case& c : cases) {
    auto compiled = run(c, false);
    EXPECT_EQ(run(c, true), compiled) << c.text;
  }
  // A table read again after a reset is the one the checks use.
  reset_ids_cache();
  add_override("TRIGGER.IDS", "IDS V1.0\n0x4023 Fresh()\n");
  // Fresh() exists only in the replaced table, so this succeeds only if the checker has let go of
  // the table it kept from the loops above.
  EXPECT_EQ(run({true, "Fresh()"}, true).first, "(no failure)");
  auto compiled = run({true, "True()"}, false);
  EXPECT_EQ(run({true, "True()"}, true), compiled);
  // Without a game there is nothing to check against, as for compiling.
  resources::load_settings().current = nullptr;
  compiled = run({true, "True()"}, false);
  EXPECT_EQ(run({true, "True()"}, true), compiled);
  // Two runs that both succeed would also be equal, so the message itself has to be checked as
  // well.
  EXPECT_NE(run({true, "True()"}, true).second.find("no game loaded"), std::string::npos);
}

}  // namespace
}  // namespace korvo::script
