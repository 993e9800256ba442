// BCS back to BAF: layout, name choice, objects, OR groups and comments.

#include <optional>

#include "base/failure.h"
#include "base/files.h"
#include "script/baf_emitter.h"

#include "resources/tlk.h"
#include "script/baf_compiler.h"
#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::failure_output;
using testing::stdout_of;

// Sets just the two name references. Tests give them different values so that the emitted comment
// shows which one was used.
test_support::ItemSpec item_spec(std::int32_t name, std::int32_t name2) {
  test_support::ItemSpec item;
  item.name = name;
  item.name2 = name2;
  return item;
}

class BafEmit : public testing::ScriptTest {
 protected:
  std::string emit(const BcsScript& s) {
    std::string text;
    stdout_of([&] { text = baf_text(game, s); });
    return text;
  }
  // Compiles `baf` and emits it again.
  std::string reemit(const std::string& baf) {
    BcsScript s;
    stdout_of([&] { s = compile_baf(baf, "test.baf"); });
    return emit(s);
  }
  std::string action_line(const std::string& action) {
    std::string text = reemit("IF THEN RESPONSE #1 " + action + " END");
    // Cuts from after the RESPONSE #1 line up to END, so the result keeps its four leading spaces
    // and final newline. An action whose own text contains END would be cut short.
    std::size_t start = text.find("#1\n") + 3;
    return text.substr(start, text.find("END") - start);
  }
  std::string object_text(const BcsObject& o) {
    BcsAction a;
    a.id = 3;  // Attack(O:Target*)
    a.object2 = o;
    // Makes the object the target of an Attack and returns what stands between its parentheses.
    // The cut ends at the parenthesis before END, not at the first one, because compound objects
    // contain parentheses themselves.
    std::string text = emit(BcsScript{{BcsBlock{{}, {BcsResponse{1, {a}}}}}});
    std::size_t start = text.find("Attack(") + 7;
    return text.substr(start, text.find(")\nEND") - start);
  }
  void set_strings(std::vector<std::string> texts) {
    game.dialog.clear();
    for (std::string& t : texts) {
      resources::TlkEntry e;
      e.text = std::move(t);
      game.dialog.push_back(std::move(e));
    }
  }
};

TEST_F(BafEmit, BlockLayout) {
  EXPECT_EQ(reemit("IF True() THEN RESPONSE #100 Continue() END"),
            "IF\n    True()\nTHEN\n  RESPONSE #100\n    Continue()\nEND\n\n");
  EXPECT_EQ(reemit("IF !See(Player1) THEN RESPONSE #60 Shout(ALERT) Enemy() RESPONSE #40 END"),
            "IF\n    !See(Player1)\nTHEN\n  RESPONSE #60\n    Shout(ALERT)\n    Enemy()\n"
            "  RESPONSE #40\nEND\n\n");
  EXPECT_EQ(emit(BcsScript{}), "");
}

TEST_F(BafEmit, OrGroupsAreIndented) {
  // OR(n) indents the next n triggers by two more spaces, and the one after them falls back to
  // four. OR(2) covers True() and !True() here, so the third trigger is outside the group.
  EXPECT_EQ(reemit("IF OR(2) True() !True() True() OR(1) See(Myself) True() THEN END"),
            "IF\n    OR(2)\n      True()\n      !True()\n    True()\n    OR(1)\n"
            "      See(Myself)\n    True()\nTHEN\nEND\n\n");
  // An OR inside an OR group keeps the indentation in force for its own line.
  EXPECT_EQ(reemit("IF OR(2) OR(1) True() True() THEN END"),
            "IF\n    OR(2)\n      OR(1)\n      True()\n    True()\nTHEN\nEND\n\n");
}

TEST_F(BafEmit, ArgumentsOfEveryKind) {
  // A joined variable is split after its first six characters: GLOBALKILLED gives the area GLOBAL
  // and the name KILLED, while the four of Shrt leave nothing for the name. A number is written as
  // a symbol when the parameter's table has one, so Shout(2) comes back as HELP and 77 stays a
  // number.
  struct Case {
    const char* action;
    const char* line;
  } cases[] = {
      {"SetGlobal(\"KILLED\",\"GLOBAL\",1)", "    SetGlobal(\"KILLED\",\"GLOBAL\",1)\n"},
      // A stored variable shorter than an area name is all area.
      {"SetGlobal(\"Shrt\",\"\",2)", "    SetGlobal(\"\",\"Shrt\",2)\n"},
      {"CreateCreatureAtLocation(\"Spot\",\"AR0602\",\"ogre\")",
       "    CreateCreatureAtLocation(\"Spot\",\"AR0602\",\"ogre\")\n"},
      {"MoveToPoint([100.200])", "    MoveToPoint([100.200])\n"},
      {"MoveToPoint([-1.0])", "    MoveToPoint([-1.0])\n"},
      {"Shout(2)", "    Shout(HELP)\n"},
      {"Shout(77)", "    Shout(77)\n"},
      {"StartTimer(-3,6)", "    StartTimer(-3,6)\n"},
      {"SetGlobalTimer(\"T\",\"LOCALS\",ONE_TURN)", "    SetGlobalTimer(\"T\",\"LOCALS\",ONE_TURN)\n"},
      {"ActionOverride(\"Imoen\",Attack(Player1))", "    ActionOverride(\"Imoen\",Attack(Player1))\n"},
      {"ActionOverride(LastSeenBy([PC]),MoveToPoint([1.2]))",
       "    ActionOverride(LastSeenBy([PC]),MoveToPoint([1.2]))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(action_line(c.action), c.line);
  }
}

TEST_F(BafEmit, ObjectText) {
  auto obj = [](std::initializer_list<std::pair<std::int32_t BcsObject::*, std::int32_t>> fields,
                std::string name = "") {
    BcsObject o;
    for (auto [field, value] : fields) o.*field = value;
    o.name = std::move(name);
    return o;
  };
  // A name hides the other fields. Otherwise identifiers are written from the highest one set,
  // outermost, down to the lowest, skipping zeros: 14 in identifier1 and 42 in identifier3 give
  // NearestEnemyOf(LastSeenBy). Brackets stop at the last place that is not zero, and a number
  // without a symbol is written as it is, such as 77 or 999.
  struct Case {
    BcsObject object;
    const char* text;
  } cases[] = {
      {obj({}), "[ANYONE]"},
      {obj({}, "Guard1"), "\"Guard1\""},
      {obj({{&BcsObject::ea, 5}}, "Named"), "\"Named\""},
      {obj({{&BcsObject::ea, 200}, {&BcsObject::race, 4}}), "[ENEMY.0.DWARF]"},
      {obj({{&BcsObject::alignment, 0x11}}), "[0.0.0.0.0.0.LAWFUL_GOOD]"},
      {obj({{&BcsObject::ea, 77}, {&BcsObject::class_, 99}}), "[77.0.0.99]"},
      {obj({{&BcsObject::identifier1, 21}}), "Player1"},
      {obj({{&BcsObject::identifier1, 14}, {&BcsObject::identifier2, 42}}),
       "NearestEnemyOf(LastSeenBy)"},
      {obj({{&BcsObject::identifier1, 14}, {&BcsObject::identifier3, 42}}),
       "NearestEnemyOf(LastSeenBy)"},
      {obj({{&BcsObject::identifier1, 14}, {&BcsObject::ea, 2}}), "LastSeenBy([PC])"},
      {obj({{&BcsObject::identifier1, 21}, {&BcsObject::identifier2, 14},
            {&BcsObject::identifier3, 42}}),
       "NearestEnemyOf(LastSeenBy(Player1))"},
      // Specifiers go innermost, so that the text compiles back.
      {obj({{&BcsObject::identifier1, 14}, {&BcsObject::identifier2, 30}, {&BcsObject::ea, 2}}),
       "StrongestOf(LastSeenBy([PC]))"},
      {obj({{&BcsObject::identifier5, 1}, {&BcsObject::identifier1, 999}}), "Myself(999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(object_text(c.object), c.text);
  }
}

TEST_F(BafEmit, NameIsChosenByTheStringsCarried) {
  // 31 is both Spell (no string) and SpellRES (one string, later in the file).
  EXPECT_EQ(action_line("Spell(Myself,WIZARD_MAGIC_MISSILE)"),
            "    Spell(Myself,WIZARD_MAGIC_MISSILE)\n");
  EXPECT_EQ(action_line("SpellRES(\"spwi112\",Myself)"), "    SpellRES(\"spwi112\",Myself)  // spwi112\n");

  add_override("TRIGGER.IDS",
               "IDS V1.0\n5 One(S:A*)\n5 Two(S:A*,S:B*)\n5 None()\n6 OnlyTwo(S:A*,S:B*)\n");
  auto line = [&](const char* s1, const char* s2, std::int32_t id = 5) {
    BcsTrigger t;
    t.id = id;
    t.string1 = s1;
    t.string2 = s2;
    // The trigger line starts after "IF", a newline and four spaces, which are the 7 characters
    // skipped below.
    std::string text = emit(BcsScript{{BcsBlock{{t}, {}}}});
    return text.substr(7, text.find('\n', 7) - 7);
  };
  // The choice goes by which of string1 and string2 are filled: neither picks None, the first
  // alone One and both Two, though all three entries share number 5.
  EXPECT_EQ(line("", ""), "None()");
  EXPECT_EQ(line("a", ""), "One(\"a\")");
  EXPECT_EQ(line("a", "b"), "Two(\"a\",\"b\")");
  EXPECT_EQ(line("", "b"), "None()");  // no entry fits: the last in the file
  // With a single entry for the number there is nothing to choose from, so it is used and its
  // empty strings are written out.
  EXPECT_EQ(line("", "", 6), "OnlyTwo(\"\",\"\")");
}

TEST_F(BafEmit, CommentsNameTheResourcesMentioned) {
  // The breaks in strings 2 and 3 must vanish, giving Gemof Doom and Fireball. Inside a line
  // comment a break would turn the rest of the name into BAF text.
  set_strings({"zero", "Sir Thief", "Gem\r\nof Doom", "Fire\nball", "Hello!", "Ogre"});
  add_override("THIEF01.CRE", test_support::make_cre(1, 1));
  // The item is named by its second reference, 2, and not by the first, 0. The spell below is
  // named by its first, 3.
  add_override("GEM.ITM", test_support::make_itm(item_spec(0, 2)));
  add_override("FIREBALL.SPL", test_support::make_spl(item_spec(3, -1)));
  add_override("OGRE01.CRE", test_support::make_cre(5, 5));
  // Fifteen bytes are too few to hold a creature's name, so the comment repeats the name from the
  // script, as for a missing file.
  add_override("SHORT.CRE", std::string(15, 'x'));
  // A name found in the resources appears between tildes; one not found is repeated plainly. The
  // trigger or action decides the kind of resource: DestroyItem("thief01") wants an item, so the
  // creature of that name does not count. Under ActionOverride the comment describes the inner
  // action, not the actor. An integer can be a string reference too, and 99 is past the six
  // strings set above.
  struct Case {
    const char* baf;
    const char* line;
  } cases[] = {
      {"IF Dead(\"thief01\") THEN END", "    Dead(\"thief01\")  // ~Sir Thief~\n"},
      {"IF Dead(\"nobody\") THEN END", "    Dead(\"nobody\")  // nobody\n"},
      {"IF Dead(\"short\") THEN END", "    Dead(\"short\")  // short\n"},
      {"IF HasItem(\"gem\",Myself) THEN END", "    HasItem(\"gem\",Myself)  // ~Gemof Doom~\n"},
      {"IF PartyHasItem(\"gem\") THEN END", "    PartyHasItem(\"gem\")  // ~Gemof Doom~\n"},
      {"IF See(\"thief01\") THEN END", "    See(\"thief01\")  // ~Sir Thief~\n"},
      {"IF See(\"Guard7\") THEN END", "    See(\"Guard7\")  // Guard7\n"},
      {"IF See(\"../thief01\") THEN END", "    See(\"../thief01\")  // ../thief01\n"},
      {"IF Acquired(\"gem\") THEN END", "    Acquired(\"gem\")\n"},
      {"IF THEN RESPONSE #1 SpellRES(\"fireball\",Myself) END",
       "    SpellRES(\"fireball\",Myself)  // ~Fireball~\n"},
      {"IF THEN RESPONSE #1 ForceSpellRES(\"fireball\",Myself) END",
       "    ForceSpellRES(\"fireball\",Myself)  // ~Fireball~\n"},
      {"IF THEN RESPONSE #1 CreateCreature(\"ogre01\",[1.2],3) END",
       "    CreateCreature(\"ogre01\",[1.2],3)  // ~Ogre~\n"},
      {"IF THEN RESPONSE #1 CreateItem(\"gem\",0,0,0) END",
       "    CreateItem(\"gem\",0,0,0)  // ~Gemof Doom~\n"},
      {"IF THEN RESPONSE #1 GiveItem(\"gem\",Player1) END",
       "    GiveItem(\"gem\",Player1)  // ~Gemof Doom~\n"},
      {"IF THEN RESPONSE #1 DestroyItem(\"thief01\") END", "    DestroyItem(\"thief01\")  // thief01\n"},
      {"IF THEN RESPONSE #1 DisplayString(Myself,4) END",
       "    DisplayString(Myself,4)  // ~Hello!~\n"},
      {"IF THEN RESPONSE #1 DisplayStringHead(Myself,99) END",
       "    DisplayStringHead(Myself,99)  // <Invalid Strref 99>\n"},
      {"IF THEN RESPONSE #1 ActionOverride(\"thief01\",DestroyItem(\"gem\")) END",
       "    ActionOverride(\"thief01\",DestroyItem(\"gem\"))  // ~Gemof Doom~\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baf);
    BcsScript s;
    stdout_of([&] { s = compile_baf(c.baf, "test.baf"); });
    std::string text;
    // Resources that are missing are not reported.
    std::string out = stdout_of([&] { text = baf_text(game, s); });
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    // A T after "IF " is taken for THEN, and the wanted line then follows RESPONSE #1; otherwise
    // it follows IF. A case whose first trigger starts with T would be cut at the wrong place.
    std::size_t start = text.find(c.baf[3] == 'T' ? "#1\n" : "IF\n") + 3;
    EXPECT_EQ(text.substr(start, text.find('\n', start) + 1 - start), c.line);
  }
  // The quiet lookup does not outlive the emitter.
  EXPECT_FALSE(resources::quiet_next_miss());

  // Within one emission a name is looked up once whatever its case: a missing
  // creature keeps the spelling it was first seen with.
  BcsScript s;
  stdout_of([&] {
    s = compile_baf("IF Dead(\"Nobody\") Dead(\"NOBODY\") Dead(\"Nobody\") Dead(\"THIEF01\") "
                    "See(\"thief01\") THEN END",
                    "case.baf");
  });
  std::string text;
  stdout_of([&] { text = baf_text(game, s); });
  EXPECT_EQ(text,
            "IF\n"
            "    Dead(\"Nobody\")  // Nobody\n"
            "    Dead(\"NOBODY\")  // Nobody\n"
            "    Dead(\"Nobody\")  // Nobody\n"
            "    Dead(\"THIEF01\")  // ~Sir Thief~\n"
            "    See(\"thief01\")  // ~Sir Thief~\n"
            "THEN\n"
            "END\n\n");
}

TEST_F(BafEmit, FailuresStopTheWholeEmission) {
  BcsTrigger unknown;
  unknown.id = 12345;
  BcsScript s{{BcsBlock{{unknown}, {}}}};
  try {
    stdout_of([&] { baf_text(game, s); });
    FAIL() << "no failure";
  } catch (const base::Failure& f) {
    EXPECT_EQ(f.text, "12345 not found in TRIGGER.IDS");
  }
  BcsAction override_action;
  override_action.id = 1;  // ActionOverride(O:Actor*,A:Action*) has an action parameter
  s = BcsScript{{BcsBlock{{}, {BcsResponse{1, {override_action}}}}}};
  std::string path = dir.file("out.baf");
  failure_output([&] { save_baf(game, path, s); });
  // The failure must come before any text reaches the file, so that a script that cannot be
  // emitted leaves no partial BAF behind.
  EXPECT_EQ(base::file_size(path), 0);

  add_override("TRIGGER.IDS", "IDS V1.0\n1 AtPoint(P:Where*)\n");
  reset_ids_cache();  // TRIGGER.IDS was loaded above
  BcsTrigger at_point;
  at_point.id = 1;
  s = BcsScript{{BcsBlock{{at_point}, {}}}};
  failure_output([&] { baf_text(game, s); });
}

// The compiler and the emitter keep their tables from one script to the
// next on a thread; a table read again after a reset, and the tables of
// another variant, are the ones they use.
TEST_F(BafEmit, ScriptsAfterTheTablesChangeUseTheNewOnes) {
  auto compiled = [&](const std::string& baf) {
    std::string bcs;
    stdout_of([&] {
      base::ContextGuard guard("t.baf");
      compile_baf_to_bcs(baf, [&](std::string_view piece) { bcs.append(piece); });
    });
    return bcs;
  };
  auto emitted = [&](const std::string& bcs) {
    std::string baf;
    // emit_baf_from_bcs returns its failure text instead of throwing it. Handing that back in
    // place of the BAF makes an unexpected failure visible in the comparisons below.
    std::optional<std::string> failure;
    stdout_of([&] {
      base::ContextGuard guard("t.bcs");
      failure = emit_baf_from_bcs(game, bcs, [&](std::string_view piece) { baf.append(piece); });
    });
    return failure ? *failure : baf;
  };
  const std::string bcs = compiled("IF True() THEN RESPONSE #1 SetGlobal(\"V\",\"AREA01\",2) END");
  EXPECT_EQ(emitted(bcs), "IF\n    True()\nTHEN\n  RESPONSE #1\n    SetGlobal(\"V\",\"AREA01\",2)\nEND\n\n");
  add_override("TRIGGER.IDS", "IDS V1.0\n0x4023 Fresh()\n");
  reset_ids_cache();
  // 16419 is 0x4023 in decimal, the form in which BCS text stores it, so Fresh() now compiles to
  // the number that True() had.
  EXPECT_NE(compiled("IF Fresh() THEN END").find("TR\n16419 "), std::string::npos);
  // These bytes were made while the trigger was still called True(). They hold only its number, so
  // the name comes from the table now in force.
  EXPECT_NE(emitted(bcs).find("    Fresh()\n"), std::string::npos);
  const std::string out = failure_output([&] {
    base::ContextGuard guard("t.baf");
    compile_baf_to_bcs("IF True() THEN END", [](std::string_view) {});
  });
  EXPECT_NE(out.find("[True] not found in TRIGGER.IDS"), std::string::npos) << out;
  // Another variant stores the same variable as another game does.
  add_override("ACTION.IDS", "IDS V1.0\n30 BitGlobal(S:Name*,S:Area*,I:Value*,I:Mode*)\n");
  reset_ids_cache();
  const std::string bit = "IF Fresh() THEN RESPONSE #1 BitGlobal(\"V\",\"AREA01\",1,0) END";
  EXPECT_NE(compiled(bit).find("\"V\" \"AREA01\""), std::string::npos) << compiled(bit);
  // Only the variant changes, without a reset_ids_cache, and the compiler has to notice that
  // itself. This variant joins area and name with a colon in the first string and leaves the
  // second empty, where the one before keeps "V" and "AREA01" apart.
  game.variant = resources::GameVariant::iwd;
  EXPECT_NE(compiled(bit).find("\"AREA01:V\" \"\""), std::string::npos) << compiled(bit);
}

TEST_F(BafEmit, OutputFiles) {
  EXPECT_EQ(baf_output_path("some/dir/Guard.BCS", "out"), "out/Guard.baf");
  // Only the last extension is replaced, so My.Script keeps its own dot, and the dot in the
  // directory a.b plays no part.
  EXPECT_EQ(bcs_output_path("a.b/My.Script.baf", "."), "./My.Script.bcs");
  EXPECT_EQ(bcs_output_path("noext", "o"), "o/noext.bcs");
  BcsScript s;
  stdout_of([&] { s = compile_baf("IF True() THEN RESPONSE #100 Continue() END", "t.baf"); });
  save_bcs(dir.file("t.bcs"), s);
  EXPECT_EQ(test_support::read_bytes_file(dir.file("t.bcs")), bcs_text(s));
  stdout_of([&] { save_baf(game, dir.file("t.baf"), s); });
  EXPECT_EQ(test_support::read_bytes_file(dir.file("t.baf")),
            "IF\n    True()\nTHEN\n  RESPONSE #100\n    Continue()\nEND\n\n");

  // Large scripts are written in pieces: the files still hold the whole text.
  std::string many;
  for (int i = 0; i < 2000; ++i)
    many += "IF See(Player1) Global(\"V" + std::to_string(i) +
            "\",\"GLOBAL\",1) THEN RESPONSE #100 SetGlobal(\"V\",\"LOCALS\",2) Attack(NearestEnemyOf) END\n";
  stdout_of([&] {
    s = compile_baf(many, "many.baf");
    save_bcs(dir.file("many.bcs"), s);
    save_baf(game, dir.file("many.baf"), s);
    std::string bcs = test_support::read_bytes_file(dir.file("many.bcs"));
    // Keeps the case meaningful: 2u << 18 is 524288 bytes, and a script much shorter than that
    // might no longer be written in several pieces.
    EXPECT_GT(bcs.size(), 2u << 18);
    EXPECT_EQ(bcs, bcs_text(s));
    EXPECT_EQ(test_support::read_bytes_file(dir.file("many.baf")), baf_text(game, s));
  });
}

}  // namespace
}  // namespace korvo::script
