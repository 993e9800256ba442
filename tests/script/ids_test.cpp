// IDS tables: the text format, the indexes, the cache and the lookups.

#include "base/failure.h"
#include "base/parse_context.h"
#include "script/ids.h"

#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::failure_output;
using testing::ScriptTest;
using testing::stdout_of;

// The parser drops the first line as a header, which is why the texts below open with a throwaway
// line such as "x".
IdsTable table_of(const std::string& text) { return parse_ids(text, "TEST"); }

TEST(Ids, HeaderLineIsSkippedAndEntriesRead) {
  IdsTable t = table_of("IDS V1.0\n0 NONE\n");
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0], (IdsEntry{0, "NONE", {}}));

  // The header is skipped even when it looks like an entry; names of several
  // words are joined; comments nest; tabs and carriage returns are blanks.
  t = table_of("5 HEADER\r\n1\tGood  Guy /* a /* nested */ comment */ 2 B // rest\r\n-3 C\n");
  // Three entries from two lines: an entry ends where the next number begins, not at the line
  // feed, so "2 B" is read after GoodGuy on the same line.
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].name, "GoodGuy");
  EXPECT_EQ(t.entries[1], (IdsEntry{2, "B", {}}));
  EXPECT_EQ(t.entries[2], (IdsEntry{-3, "C", {}}));
}

// Values are stored signed, so those above 0x7FFFFFFF come out negative, in hexadecimal and
// decimal alike: 0xFFFFFFFF and 4294967295 are both -1.
TEST(Ids, ValuesAreThirtyTwoBits) {
  IdsTable t = table_of("x\n0xFFFFFFFF ALL\n0x10 SIXTEEN\n0x80000FC0 HIGH\n4294967295 WRAPS\n");
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_EQ(t.entries[0].value, -1);
  EXPECT_EQ(t.entries[1].value, 16);
  // The cast gives the same bits as a signed number, -2147479616.
  EXPECT_EQ(t.entries[2].value, static_cast<std::int32_t>(0x80000FC0u));
  EXPECT_EQ(t.entries[3].value, -1);
}

TEST(Ids, ArgumentDeclarations) {
  struct Case {
    const char* text;
    std::vector<IdsArg> args;
  } cases[] = {
      {"1 T(O:Object*)", {{IdsArgKind::object, "Object", ""}}},
      {"1 T(I:Value*Boolean)", {{IdsArgKind::integer, "Value", "Boolean"}}},
      {"1 T(S:Name*,S:Area*,I:Value*)",
       {{IdsArgKind::string, "Name", ""},
        {IdsArgKind::string, "Area", ""},
        {IdsArgKind::integer, "Value", ""}}},
      {"1 T(P:Point*,A:Action*)", {{IdsArgKind::point, "Point", ""}, {IdsArgKind::action, "Action", ""}}},
      {"1 T(I:Hit Points*)", {{IdsArgKind::integer, "HitPoints", ""}}},
      {"1 T(0:Who*,O:)", {{IdsArgKind::object, "Who", ""}, {IdsArgKind::object, "", ""}}},
      {"1 T(I:Time GTimes)", {{IdsArgKind::integer, "TimeGTimes", ""}}},
      {"1 T()", {}},
  };
  // A declaration is a kind letter, a colon, a name up to the asterisk and then an optional table:
  // "I:Value*Boolean" gives Value and Boolean. Without an asterisk all the words join into the
  // name, as in TimeGTimes, and the table stays empty. The digit 0 is taken as the letter O.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IdsTable t = table_of(std::string("x\n") + c.text);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(t.entries[0].args, c.args);
  }
}

TEST(Ids, LastEntryInFileWinsPlainLookups) {
  IdsTable t = table_of("x\n1 FOO\n1 BAR\n2 FOO\n");
  // Value 1 belongs to FOO and then BAR, and the later one answers.
  EXPECT_EQ(find_by_value(t, 1)->name, "BAR");
  // by_name holds positions in entries, not values: FOO leads to the third entry, whose value is
  // 2, though the first entry is also named FOO.
  EXPECT_EQ(t.entries[t.by_name.at("FOO")].value, 2);
  EXPECT_EQ(t.entries[t.by_name.at("BAR")].value, 1);
  EXPECT_EQ(find_by_value(t, 3), nullptr);
  // The same answers for values near zero (looked up in a dense index) and
  // far from it, negative ones and a table too sparse for the index.
  for (const char* text : {"x\n0 A\n1 B\n1 C\n5 D\n-3 E\n0x7FFFFFFF F\n", "x\n0 A\n1 B\n1 C\n5 D\n-3 E\n"}) {
    SCOPED_TRACE(text);
    IdsTable u = table_of(text);
    // A null name means that no entry may be found. 2 is a gap between used values, 6 lies just
    // above 5, and -1 is a negative value without an entry although -3 has one.
    const std::pair<std::int32_t, const char*> expected[] = {
        {0, "A"}, {1, "C"}, {2, nullptr}, {5, "D"}, {6, nullptr}, {-3, "E"}, {-1, nullptr}};
    for (const auto& [value, name] : expected) {
      const IdsEntry* e = find_by_value(u, value);
      if (name) {
        ASSERT_NE(e, nullptr) << value;
        EXPECT_EQ(e->name, name) << value;
      } else {
        EXPECT_EQ(e, nullptr) << value;
      }
    }
  }
  // A dense index reaching 0x7FFFFFFF would need about two thousand million slots for two entries,
  // so the table goes without one, and lookups must not rely on it being filled.
  EXPECT_TRUE(table_of("x\n0 A\n0x7FFFFFFF F\n").dense.empty());
  // The size follows the values and not the entries: 0, 1 and 1 need two slots.
  EXPECT_EQ(table_of("x\n0 A\n1 B\n1 C\n").dense.size(), 2u);
}

TEST(Ids, LexicalAndSyntaxErrorsAreReported) {
  // The whole output is compared here, including the leading line feed. Columns count from 0 on
  // this second line too, so the question mark after "1 A " is at 4.
  EXPECT_EQ(failure_output([] { parse_ids("IDS V1.0\n1 A ?", "BAD"); }),
            "\n[BAD] LEXER ERROR at line 2 column 4-4\nNear Text: ?\n\tinvalid character [?]\n");
  struct Case {
    const char* text;
    const char* report;
  } cases[] = {
      {"IDS V1.0\n1 A ?", "[BAD] LEXER ERROR at line 2 column 4-4\nNear Text: ?\n\tinvalid character [?]\n"},
      {"IDS V1.0\n1 A\n2 B /* open /* */", "[BAD] LEXER ERROR at line 3 column 5-17\nNear Text: /* open /* */\n"},
      {"IDS V1.0\n1 F(Q:Name*)", "\tunknown argument type [Q]\n"},
      {"IDS V1.0\n1 F(S Name*)", "[BAD] PARSE ERROR at line 2 column 6-9\nNear Text: Name\n"},
      {"IDS V1.0\nNAME 1", "[BAD] PARSE ERROR at line 2 column 0-3\nNear Text: NAME\n"},
      {"IDS V1.0\n1 F(S:Name*", "PARSE ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = failure_output([&] { parse_ids(c.text, "BAD"); });
    EXPECT_NE(out.find(c.report), std::string::npos) << out;
    // A failed parse must leave no context behind, or later reports would name the wrong file.
    EXPECT_TRUE(base::parse_state().stack.empty());
  }
  std::string out = failure_output([] { parse_ids("IDS V1.0\n1 A\n2 B /* open", "BAD"); });
  EXPECT_NE(out.find("\tunterminated comment\n"), std::string::npos) << out;
}

TEST(Ids, FileWithoutLineFeedIsNotATable) {
  try {
    // The header ends at a line feed, so text without one is refused, while the same header with a
    // line feed is accepted below as an empty table.
    parse_ids("IDS V1.0", "ONELINE");
    FAIL() << "no failure";
  } catch (const base::Failure& f) {
    // The failure names the file, made from the table name passed in plus ".IDS".
    EXPECT_NE(f.text.find("ONELINE.IDS"), std::string::npos) << f.text;
  }
  // A header with nothing after it is an empty table.
  EXPECT_TRUE(parse_ids("IDS V1.0\n", "EMPTY").entries.empty());
}

TEST(Ids, KindNames) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare the pointers.
  EXPECT_STREQ(ids_kind_name(IdsArgKind::object), "object");
  EXPECT_STREQ(ids_kind_name(IdsArgKind::action), "action");
  EXPECT_STREQ(ids_kind_name(IdsArgKind::point), "point");
  EXPECT_STREQ(ids_kind_name(IdsArgKind::string), "string");
  EXPECT_STREQ(ids_kind_name(IdsArgKind::integer), "integer");
}

using IdsGame = ScriptTest;

TEST_F(IdsGame, TablesAreLoadedOnceThroughTheGame) {
  add_override("COLOR.IDS", "IDS V1.0\n1 RED\n2 BLUE\n");
  // The first lookup loads the table and prints the parsed line, which is captured to prove when
  // loading happens.
  std::string out = stdout_of([&] { EXPECT_EQ(ids_name_of_value(game, "COLOR", 2), "BLUE"); });
  EXPECT_EQ(out, "[COLOR.IDS] parsed\n");
  // Later changes to the file are not seen within the run.
  add_override("COLOR.IDS", "IDS V1.0\n2 GREEN\n");
  // The lower case name must reach the table already cached as COLOR: nothing is printed and the
  // old BLUE is still the answer.
  out = stdout_of([&] { EXPECT_EQ(ids_name_of_value(game, "color", 2), "BLUE"); });
  EXPECT_EQ(out, "");
  // A value without an entry is not an error here; its decimal text serves as the name.
  EXPECT_EQ(ids_name_of_value(game, "COLOR", -7), "-7");
  EXPECT_EQ(ids_value_of_name(game, "color", "RED"), 1);
  // GREEN exists only in the replaced file, so finding it would mean the table was read again.
  EXPECT_EQ(ids_value_of_name(game, "COLOR", "GREEN"), std::nullopt);
}

TEST_F(IdsGame, EntriesOfAValueComeLastInFileFirst) {
  add_override("DUP.IDS", "x\n1 FOO\n1 BAR\n2 BAZ\n1 QUX\n");
  // Loads the table inside a capture, so that its parsed line does not clutter the test's output.
  stdout_of([&] { get_ids(game, "DUP"); });
  std::vector<std::string> names;
  for (const IdsEntry* e : ids_entries_of_value(game, "DUP", 1)) names.push_back(e->name);
  // The reverse of the file's order for value 1, with BAZ left out because its value is 2.
  EXPECT_EQ(names, (std::vector<std::string>{"QUX", "BAR", "FOO"}));
  EXPECT_TRUE(ids_entries_of_value(game, "DUP", 5).empty());
  // Sharing a value hides no names: FOO and BAR are still found by name, though QUX comes first
  // for value 1.
  EXPECT_EQ(ids_value_of_name(game, "DUP", "FOO"), 1);
  EXPECT_EQ(ids_value_of_name(game, "DUP", "BAR"), 1);
}

TEST_F(IdsGame, CaseMismatchIsReportedAndAccepted) {
  base::ContextGuard guard("script.baf");
  // The report takes its position and its "Near Text" from the last noted token, not from the name
  // looked up. That is why it shows Myself at 0-5 while the brackets hold MYSELF.
  base::note_token("Myself");
  // Loaded beforehand, since the parsed line would otherwise appear in the output compared exactly
  // below.
  stdout_of([&] { get_ids(game, "OBJECT"); });
  std::string out = stdout_of([&] {
    const IdsEntry* e = ids_entry_of_name(game, "OBJECT", "MYSELF");
    // Inside a lambda ASSERT leaves only the lambda, which is enough to keep the next line from
    // using a null entry.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, 1);
  });
  EXPECT_EQ(out,
            "\n[script.baf] PARSE ERROR at line 1 column 0-5\nNear Text: Myself\n"
            "\t[MYSELF] should be [Myself] (note case)\n\n");
  out = stdout_of([&] { EXPECT_EQ(ids_value_of_name(game, "object", "player1"), 21); });
  EXPECT_NE(out.find("\t[player1] should be [Player1] (note case)\n"), std::string::npos) << out;
  // Unlike the lookup that returns an entry, this one puts no blank line after its report.
  EXPECT_EQ(out.find("(note case)\n\n"), std::string::npos) << out;
  // The exact name needs no report.
  out = stdout_of([&] { EXPECT_NE(ids_entry_of_name(game, "OBJECT", "Myself"), nullptr); });
  EXPECT_EQ(out, "");
  // A name that matches nothing even when case is ignored gives null rather than a failure.
  EXPECT_EQ(ids_entry_of_name(game, "OBJECT", "Nobody"), nullptr);
}

TEST_F(IdsGame, MissingOrBrokenTableFailsTheLookup) {
  std::string out = failure_output([&] { get_ids(game, "NOPE"); });
  EXPECT_NE(out.find("Resource [NOPE] [IDS] not found"), std::string::npos) << out;
  add_override("BROKEN.IDS", "IDS V1.0\n1 A\n2 B $\n");
  // A syntax error in the table comes out of the lookup itself, even though the value asked for,
  // 1, stands on a good line before the fault.
  out = failure_output([&] { ids_name_of_value(game, "BROKEN", 1); });
  EXPECT_NE(out.find("[BROKEN] LEXER ERROR at line 3"), std::string::npos) << out;
  // The failed table was not cached.
  add_override("BROKEN.IDS", "IDS V1.0\n1 A\n");
  // The capture swallows the parsed line of this second, successful load.
  stdout_of([&] { EXPECT_EQ(ids_name_of_value(game, "BROKEN", 1), "A"); });
}

}  // namespace
}  // namespace korvo::script
