// The comparison tools: byte patches, REPLACE blocks of changed dialogue
// states, STRING_SET commands for changed strings, and missing translations.
#include "base/failure.h"
#include "tools/compare.h"

#include "tools_fixture.h"

namespace korvo::tools {
namespace {

using testing::Channel;
using testing::tlk_entry;
using testing::ToolsTest;
namespace ts = korvo::test_support;

// Pairs of files are written to the scratch directory and each comparison tool's output is checked
// as text. The tools differ in how they treat unequal input: byte comparison writes nothing for
// unequal lengths, dialogue comparison fails on unequal state counts, and string tables are
// compared over the strrefs they share. Equal inputs still produce the fixed heading lines, so an
// empty result and a result without changes can be told apart.
struct Compare : ToolsTest {};

TEST_F(Compare, BytePatchesForEveryChangedByte) {
  // The explicit length 5 keeps the embedded zero byte; building the string from the literal alone
  // would stop at it.
  std::string a = write("a.bin", std::string("ab\0d\x01", 5));
  std::string b = write("b.bin", std::string("aB\0\n\xff", 5));
  std::string same = write("c.bin", std::string("ab\0d\x01", 5));
  Channel out;
  compare_bytes(a, b, out.file);
  // Bytes 1, 3 and 4 differ, while the zero at offset 2 is equal and gives no line. The value 255
  // requires bytes to be read as unsigned. The character in the trailing comment is written raw,
  // so the line break at offset 3 splits its own line.
  EXPECT_EQ(out.text(), "\t// patches to turn [" + a + "] into [" + b +
                            "]\n"
                            "\tWRITE_BYTE 1 66 // 0x42 == 'B'\n"
                            "\tWRITE_BYTE 3 10 // 0xa == '\n'\n"
                            "\tWRITE_BYTE 4 255 // 0xff == '\xff'\n");
  Channel same_out;
  compare_bytes(a, same, same_out.file);
  EXPECT_EQ(same_out.text(), "\t// patches to turn [" + a + "] into [" + same + "]\n");
}

TEST_F(Compare, FilesOfDifferentLengthsWriteNothing) {
  std::string a = write("a.bin", "abc");
  std::string b = write("b.bin", "abcd");
  Channel out;
  compare_bytes(a, b, out.file);
  // Not even the heading is written, unlike the result for two equal files.
  EXPECT_EQ(out.text(), "");
  EXPECT_THROW(compare_bytes(a, dir.file("missing.bin"), out.file), base::Failure);
}

// A conversation of `texts.size()` states, state i saying strref texts[i]
// and ending the dialogue.
std::string dlg_bytes(const std::vector<std::int32_t>& texts) {
  dialogue::DialogueFile d;
  d.name = "X";
  for (std::int32_t t : texts) {
    // Every state ends the dialogue and none leads to another, so two files built here with the
    // same number of states differ only in the strrefs they say.
    d.states.push_back(dialogue::make_state(dialogue::StrRef{t}, "", {dialogue::make_transition(dialogue::EndDialogue{})}));
  }
  return dialogue::marshal_dlg(d);
}

TEST_F(Compare, DialoguesGiveTheChangedStatesOfTheSecond) {
  set_strings({tlk_entry("zero"), tlk_entry("one"), tlk_entry("two")});
  std::string a = write("mod/first.dlg", dlg_bytes({0, 1, 2}));
  std::string b = write("mod/second.dlg", dlg_bytes({2, 1, 0}));
  std::string same = write("mod/third.dlg", dlg_bytes({0, 1, 2}));
  Channel out;
  compare_dlgs(game, a, b, out.file);
  dialogue::DialogueFile second = dialogue::load_dlg("SECOND", ts::read_bytes_file(b));
  // The block is named after the first file, but the states come from the second. State 1 says
  // strref 1 in both files and is left out; states 0 and 2 have swapped texts and are emitted in
  // index order.
  std::string expected = "REPLACE ~FIRST~\n\n" + dialogue::emit_single_state(second, 0, game.dialog, nullptr) +
                         dialogue::emit_single_state(second, 2, game.dialog, nullptr) + "\nEND\n";
  EXPECT_EQ(out.text(), expected);
  // The expected text comes from the same emitter the tool can use, so equality would also hold if
  // that emitter gave nothing; this check rules that out.
  EXPECT_NE(expected.find("#2"), std::string::npos);

  Channel equal;
  compare_dlgs(game, a, same, equal.file);
  EXPECT_EQ(equal.text(), "REPLACE ~FIRST~\n\n\nEND\n");

  // States are matched by index, so three states against two is a failure and not a shorter list
  // of changes.
  std::string shorter = write("mod/fourth.dlg", dlg_bytes({0, 1}));
  try {
    compare_dlgs(game, a, shorter, out.file);
    FAIL() << "no failure";
  } catch (const base::Failure& f) {
    EXPECT_EQ(f.text, "different number of states");
  }
}

TEST_F(Compare, StringTablesOverTheCommonStrrefs) {
  // The second table has twelve strings against ten, so 10 and 11 have no counterpart and are not
  // reported. Among the shared ones only 2 and 7 changed text.
  std::vector<ts::TlkString> from, to;
  for (int i = 0; i < 10; ++i) from.push_back({base::format("t%d", i), "", 7, 0, 0});
  to = from;
  to[2].text = "changed";
  to[2].sound = "SND2";
  to[7].text = "also % changed";
  to[5].sound = "ONLYSND";  // sounds are not compared
  to.push_back({"new", "", 7, 0, 0});
  to.push_back({"newer", "", 7, 0, 0});
  std::string a = write("a.tlk", ts::make_tlk(from));
  std::string b = write("b.tlk", ts::make_tlk(to));
  Channel out;
  compare_tlks(a, b, out.file);
  // The translation number is 1000000 plus the strref, which ties each STRING_SET to its TRA line.
  // A changed string brings its new sound along, and an empty sound still prints []. The percent
  // sign must come through unchanged, so the text cannot serve as a format string.
  EXPECT_EQ(out.text(),
            "// TP2 File\n\tSTRING_SET 2 @1000002\n\tSTRING_SET 7 @1000007\n"
            "\n// TRA File\n@1000002 = ~changed~ [SND2]\n@1000007 = ~also % changed~ []\n");
  Channel none;
  compare_tlks(a, a, none.file);
  EXPECT_EQ(none.text(), "// TP2 File\n\n// TRA File\n");
}

TEST_F(Compare, MissingTranslationsSortedWithRepeats) {
  dialogue::TraEntries a = {{5, dialogue::StrRef{0}}, {1, dialogue::StrRef{0}}, {5, dialogue::StrRef{0}},
                            {3, dialogue::StrRef{0}}, {2, dialogue::StrRef{0}}};
  dialogue::TraEntries b = {{3, dialogue::StrRef{0}}};
  // Only the numbers are matched, since every entry holds the same StrRef. 3 is dropped because b
  // has it, and 5 stays twice because it occurs twice in a.
  EXPECT_EQ(missing_translations(a, b), (std::vector<std::int32_t>{1, 2, 5, 5}));
  EXPECT_TRUE(missing_translations(b, a).empty());
}

TEST_F(Compare, TranslationDirectoriesSkipAPairThatFails) {
  // The eight-digit number checks that entries stay separated when one fills the column width that
  // 1 is padded to.
  write("en/a.tra", "@1 = ~one~\n@2 = ~two~\n@12345678 = ~big~\n");
  write("en/b.tra", "@1 = ~one~\n");
  write("en/c.tra", "@1 = ~one~\n");
  write("de/a.tra", "@2 = ~zwei~\n");
  // String 2 exists only on this side and is not reported: the comparison runs from the first
  // directory to the second.
  write("de/b.tra", "@1 = ~eins~ @2 = ~zwei~\n");
  write("de/c.tra", "@1 ~no equals sign~\n");  // a syntax error
  ts::write_bytes_file(dir.file("en/sub/x.tra"), "@1 = ~x~\n");
  Channel out;
  compare_tras(dir.file("en"), dir.file("de"), out.file);
  std::string text = out.text();
  std::string en = dir.file("en"), de = dir.file("de");
  EXPECT_NE(text.find("\nStrings in [" + en + "/a.tra] that are not in [" + de + "/a.tra]:\n       1 12345678\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nAll Strings in [" + en + "/b.tra] are also in [" + de + "/b.tra]\n"), std::string::npos)
      << text;
  // The pair with the syntax error leaves no trace in the output and does not stop the run; the
  // nested directory is not entered.
  EXPECT_EQ(text.find("c.tra"), std::string::npos) << text;
  EXPECT_EQ(text.find("sub"), std::string::npos) << text;

  Channel single;
  // Two files given directly are compared even though their names differ; en/b.tra has only 1 and
  // de/a.tra only 2, so 1 is missing.
  compare_tras(dir.file("en/b.tra"), dir.file("de/a.tra"), single.file);
  EXPECT_NE(single.text().find("that are not in"), std::string::npos);
  EXPECT_THROW(compare_tras(dir.file("nowhere"), dir.file("de"), out.file), base::Failure);
}

}  // namespace
}  // namespace korvo::tools
