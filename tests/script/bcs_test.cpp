// The BCS reader and writer.

#include "base/parse_context.h"
#include "script/bcs.h"

#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::failure_output;

// One block in the layout the games write: a negated trigger with all its
// fields, and an action with its strings.
const char* const kOneBlock =
    "SC\n"
    "CR\n"
    "CO\n"
    "TR\n"
    "16412 5 1 7 9 \"AR0100Var\" \"Two\" OB\n"
    "200 1 4 2 3 1 17 21 0 0 0 0 \"\"OB\n"
    "TR\n"
    "CO\n"
    "RS\n"
    "RE\n"
    "100AC\n"
    "30OB\n"
    "0 0 0 0 0 0 0 0 0 0 0 0 \"Guard\"OB\n"
    "OB\n"
    "0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n"
    "OB\n"
    "0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n"
    "1 100 -200 2 3\"LOCALSX\" \"\" AC\n"
    "RE\n"
    "RE\n"
    "50RE\n"
    "RS\n"
    "CR\n"
    "SC\n";

// The five numbers of the sample trigger all differ, so a reader that swaps two of these fields
// fails here.
TEST(Bcs, ReadsEveryField) {
  BcsScript s = parse_bcs(kOneBlock, "one.bcs");
  ASSERT_EQ(s.blocks.size(), 1u);
  const BcsBlock& b = s.blocks[0];
  ASSERT_EQ(b.triggers.size(), 1u);
  const BcsTrigger& t = b.triggers[0];
  EXPECT_EQ(t.id, 16412);
  EXPECT_EQ(t.integer1, 5);
  // The third number of "16412 5 1 7 9" is the flag, so 5 lands in integer1 before it, and 7 and 9
  // in integer2 and integer3 after it.
  EXPECT_TRUE(t.negated);
  EXPECT_EQ(t.integer2, 7);
  EXPECT_EQ(t.integer3, 9);
  EXPECT_EQ(t.string1, "AR0100Var");
  EXPECT_EQ(t.string2, "Two");
  // The object line "200 1 4 2 3 1 17 21 0 0 0 0" is taken in the order of these assignments.
  // Fields not set here keep their defaults, which must equal what the reader gives for the four
  // zeros and the empty name.
  BcsObject o;
  o.ea = 200, o.general = 1, o.race = 4, o.class_ = 2, o.specific = 3, o.gender = 1;
  o.alignment = 17, o.identifier1 = 21;
  EXPECT_EQ(t.object, o);
  // ASSERT rather than EXPECT, since the lines below index both responses and would run past the
  // vector if one were absent.
  ASSERT_EQ(b.responses.size(), 2u);
  EXPECT_EQ(b.responses[0].weight, 100);
  EXPECT_EQ(b.responses[1].weight, 50);
  // "50RE" closes the response straight after its weight, which is a valid response without
  // actions.
  EXPECT_TRUE(b.responses[1].actions.empty());
  ASSERT_EQ(b.responses[0].actions.size(), 1u);
  const BcsAction& a = b.responses[0].actions[0];
  // In "30OB" the id touches the keyword, so a number has to end at the first letter without
  // needing a blank.
  EXPECT_EQ(a.id, 30);
  EXPECT_EQ(a.actor.name, "Guard");
  EXPECT_TRUE(object_is_empty(a.object2));
  EXPECT_EQ(a.integer1, 1);
  // The point sits between the integers: "1 100 -200 2 3" is integer1, then x and y, then integer2
  // and integer3.
  EXPECT_EQ(a.point, (BcsPoint{100, -200}));
  EXPECT_EQ(a.integer2, 2);
  EXPECT_EQ(a.integer3, 3);
  EXPECT_EQ(a.string1, "LOCALSX");
  EXPECT_EQ(a.string2, "");
}

TEST(Bcs, WriterGivesTheGamesLayoutAndReadsBack) {
  BcsScript s = parse_bcs(kOneBlock, "one.bcs");
  std::string text = bcs_text(s);
  // An exact comparison, which also pins the spacing: no blank before OB after an object's name,
  // none between 3 and "LOCALSX", but one before the closing AC.
  EXPECT_EQ(text, kOneBlock);
  EXPECT_EQ(parse_bcs(text, "again.bcs"), s);
}

// Written one block at a time through a fixed buffer, the text is the same,
// also with blocks larger than the buffer.
TEST(Bcs, StreamWriterGivesTheSameText) {
  BcsScript s = parse_bcs(kOneBlock, "one.bcs");
  BcsScript large = s;
  // Only the copy gets the 600000 character string; s keeps the small block, which the next line
  // places between two large ones.
  large.blocks[0].triggers[0].string1.assign(600000, 'x');
  large.blocks.push_back(s.blocks[0]);
  // The argument is an element of the vector being grown; std::vector has to copy it correctly
  // even when the push reallocates.
  large.blocks.push_back(large.blocks[0]);
  for (const BcsScript* script : {&s, &large}) {
    std::string text;
    // Pieces are joined in the order they arrive, so where the writer cuts the text does not
    // matter, only the joined result.
    BcsStreamWriter w = bcs_stream_writer([&](std::string_view piece) { text += piece; });
    for (const BcsBlock& b : script->blocks) write_bcs_block(w, b);
    // Has to follow the last block, because the closing SC can only be written once no more blocks
    // come.
    finish_bcs(w);
    EXPECT_EQ(text, bcs_text(*script));
  }
  std::vector<BcsBlock> blocks;
  // parse_bcs_blocks takes no file name, so the guard supplies the context that parse_bcs would be
  // given through its second argument.
  base::ContextGuard guard("large.bcs");
  parse_bcs_blocks(bcs_text(large), [&](const BcsBlock& b) { blocks.push_back(b); });
  EXPECT_EQ(blocks, large.blocks);
}

TEST(Bcs, EmptyScript) {
  for (const char* text : {"", "  \r\n\t// nothing\n/* at /* all */ */\n"}) {
    SCOPED_TRACE(text);
    BcsScript s = parse_bcs(text, "empty.bcs");
    EXPECT_TRUE(s.blocks.empty());
    EXPECT_EQ(bcs_text(s), "SC\nSC\n");
  }
  EXPECT_TRUE(parse_bcs("SC\nSC\n", "e.bcs").blocks.empty());
}

TEST(Bcs, ShortFormsOfTriggersAndActions) {
  // Flags other than 1 do not negate and are written back as 0; a trigger
  // without its bracketed part has zeros and empty strings; an action without
  // strings takes the names of its second and third objects.
  const char* text =
      "SC CR CO "
      "TR 1 2 2 3 4 \"a\" \"b\" OB 0 0 0 0 0 0 0 0 0 0 0 0 \"\" OB TR "
      "TR 5 6 OB 0 0 0 0 0 0 0 0 0 0 0 0 ~x~ OB TR "
      "CO RS RE 1 "
      "AC 7 OB 0 0 0 0 0 0 0 0 0 0 0 0 \"\" OB OB 0 0 0 0 0 0 0 0 0 0 0 0 \"first\" OB "
      "OB 0 0 0 0 0 0 0 0 0 0 0 0 \"second\" OB 0 0 0 0 0 AC "
      "AC 8 OB 0 0 0 0 0 0 0 0 0 0 0 0 \"\" OB OB 0 0 0 0 0 0 0 0 0 0 0 0 \"first\" OB "
      "OB 0 0 0 0 0 0 0 0 0 0 0 0 \"second\" OB 0 0 0 0 0 \"own\" AC "
      "RE RS CR SC";
  BcsScript s = parse_bcs(text, "short.bcs");
  const BcsBlock& b = s.blocks.at(0);
  EXPECT_FALSE(b.triggers.at(0).negated);
  // "TR 5 6 OB" stops after integer1, so 6 must not slide into a later field.
  EXPECT_EQ(b.triggers[1].integer1, 6);
  EXPECT_EQ(b.triggers[1].integer2, 0);
  EXPECT_EQ(b.triggers[1].string1, "");
  // The name is written ~x~, so tildes delimit a string just as quotes do.
  EXPECT_EQ(b.triggers[1].object.name, "x");
  const auto& actions = b.responses.at(0).actions;
  EXPECT_EQ(actions.at(0).string1, "first");
  EXPECT_EQ(actions[0].string2, "second");
  // Action 8 has one string of its own. It fills string1, and only the absent string2 falls back
  // to the third object's name, "second".
  EXPECT_EQ(actions.at(1).string1, "own");
  EXPECT_EQ(actions[1].string2, "second");
  std::string written = bcs_text(s);
  EXPECT_NE(written.find("TR\n1 2 0 3 4 \"a\" \"b\" OB\n"), std::string::npos) << written;
  // The input is not in the writer's layout, so it cannot be compared with the output. What must
  // hold is that a written text, read and written again, no longer changes.
  EXPECT_EQ(bcs_text(parse_bcs(written, "again.bcs")), written);
}

// Replaces the first `from` in `text` with `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // If `from` is absent, find gives npos and replace throws std::out_of_range, so a case whose
  // pattern no longer matches the sample cannot quietly test the unchanged text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Bcs, ErrorsAreReportedWithTheirPosition) {
  struct Case {
    std::string text;
    const char* report;
  } cases[] = {
      // Faults after and inside a script in the games' own layout.
      {std::string(kOneBlock) + "RE", "PARSE ERROR at line 25 column 1-2\nNear Text: RE\n"},
      {replaced(kOneBlock, "17 21 0 0 0 0", "17 21 0 0 0 x"),
       "LEXER ERROR at line 6 column 27-27\nNear Text: x\n"},
      {replaced(kOneBlock, "\"Guard\"OB", "\"Guard\"OX"),
       "LEXER ERROR at line 13 column 32-33\nNear Text: OX\n"},
      {replaced(kOneBlock, "2 3\"LOCALSX\"", "2 3 ("),
       "PARSE ERROR at line 18 column 16-16\nNear Text: (\n"},
      {"SC\nsc\n", "\n[bad.bcs] LEXER ERROR at line 2 column 1-2\nNear Text: sc\n\tinvalid keyword [sc]\n"},
      {"SC\nCR\nCO\nXX", "[bad.bcs] LEXER ERROR at line 4 column 1-2\nNear Text: XX\n\tinvalid keyword [XX]\n"},
      {"SC CR CO TR 1 \"multi\nline\" 2", "[bad.bcs] PARSE ERROR at line 2"},
      {"SC CR CO TR 1 2 OB 0 0 0 0 0 0 0 0 0 0 0 \"\" OB TR CO RS RS CR SC",
       "Near Text: \"\"\n"},
      {"SC\n@", "LEXER ERROR at line 2 column 1-1\nNear Text: @\n\tinvalid character [@]\n"},
      {"SC\n\"open", "\tinvalid character [\"]\n"},
      {"SC /* open", "\tunterminated comment\n"},
      {"SC CR CO CO RS RS CR SC SC", "PARSE ERROR at line 1 column 24-25\nNear Text: SC\n"},
      {"SC CR ( CO", "Near Text: (\n"},
      {"SC CR CO CO RS RS CR", "Near Text: \n"},
      // Strings holding line feeds in blocks of the games' layout count their lines.
      {replaced(replaced(kOneBlock, "\"Guard\"", "\"Gu\nard\""), "\nSC\n", "\nSC\nSC"),
       "PARSE ERROR at line 26 column 1-2\nNear Text: SC\n"},
      {replaced(replaced(kOneBlock, "\"Two\"", "\"T\n\nwo\""), "\nSC\n", "\nCR\nCO\nTR\n"),
       "PARSE ERROR at line 29 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = failure_output([&] { parse_bcs(c.text, "bad.bcs"); });
    EXPECT_NE(out.find(c.report), std::string::npos) << out;
    // The failure must have unwound the contexts it opened, or the next case would start with a
    // stale one on the stack.
    EXPECT_TRUE(base::parse_state().stack.empty());
    // Read block by block (where blocks in the layout are read in one go),
    // the report is the same.
    std::string by_blocks = failure_output([&] {
      base::ContextGuard guard("bad.bcs");
      parse_bcs_blocks(c.text, [](const BcsBlock&) {});
    });
    EXPECT_EQ(by_blocks, out);
  }
}

TEST(Bcs, EmptyObject) {
  BcsObject o = empty_object();
  EXPECT_TRUE(object_is_empty(o));
  BcsObject named = o;
  named.name = "x";
  EXPECT_FALSE(object_is_empty(named));
  // Pointers to members let one loop check the twelve numbers, so a field left out of the
  // emptiness test is found.
  for (std::int32_t BcsObject::*field :
       {&BcsObject::ea, &BcsObject::general, &BcsObject::race, &BcsObject::class_,
        &BcsObject::specific, &BcsObject::gender, &BcsObject::alignment, &BcsObject::identifier1,
        &BcsObject::identifier2, &BcsObject::identifier3, &BcsObject::identifier4,
        &BcsObject::identifier5}) {
    BcsObject one = o;
    // A negative value, so that a check for numbers above zero would not pass as a check for
    // nonzero ones.
    one.*field = -1;
    EXPECT_FALSE(object_is_empty(one));
  }
}

}  // namespace
}  // namespace korvo::script
