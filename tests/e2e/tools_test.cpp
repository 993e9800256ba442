// The modder tools seen from outside: TRA and forced-strref conversion, the
// byte, dialogue, string-table and translation comparisons, effect listing
// and TP2 generation, with their messages and how a failure ends the run.

#include <gtest/gtest.h>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The place of an entry in the list given to run_tools is its string number: in {tlk("Bye"),
// tlk("Hello", "HELLO1")} Bye is 0 and Hello is 1.
ts::TlkString tlk(const std::string& text, const std::string& sound = "") { return {text, sound, 7, 0, 0}; }

// A run without a game, with `strings` as DIALOG.TLK and listings in out.txt.
RunResult run_tools(const ScratchDir& dir, const std::vector<ts::TlkString>& strings, std::vector<std::string> args) {
  // The table is written anew for each call, so a second run in the same test sees only its own
  // strings.
  write_text(dir / "dialog.tlk", ts::make_tlk(strings));
  std::vector<std::string> all = {"--nogame", "--tlkin", "dialog.tlk", "--textout", "out.txt"};
  all.insert(all.end(), args.begin(), args.end());
  return run_korvo(dir.path, all);
}

// Hello stands here twice, as the SAY text with a sound and bare inside a comment, while Bye is in
// double quotes. The conversions change the text of the file itself, so both quoting styles and
// the copy in the comment show up in the results.
const char* kHello =
    "BEGIN ~GREETER~\n"
    "IF ~~ THEN BEGIN first SAY ~Hello~ [HELLO1] // ~Hello~\n"
    "  IF ~~ THEN REPLY \"Bye\" EXIT\n"
    "END\n";

// Numbers start at the value of --traify#: Hello becomes @100 and Bye @101. The TRA file takes its
// name from --dout, so new.d gives new.TRA.
TEST(Tools, TraifyWritesTheTextAndItsTraFile) {
  ScratchDir dir;
  write_text(dir / "greet.d", kHello);
  RunResult r = run_tools(dir, {}, {"--traify", "greet.d", "--traify#", "100", "--dout", "new.d"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "[greet.d] parsed\n")) << r.out;
  // Only the text and its sound are taken out. The spaces before and after [HELLO1] both stay,
  // hence the two spaces behind the first @100.
  EXPECT_EQ(read_text(dir / "new.d"),
            "BEGIN ~GREETER~\n"
            "IF ~~ THEN BEGIN first SAY @100  // @100\n"
            "  IF ~~ THEN REPLY @101 EXIT\n"
            "END\n");
  // The sound goes along with its text, and the copy of Hello in the comment shares @100 without
  // adding an entry of its own.
  EXPECT_EQ(read_text(dir / "new.TRA"), "@100  = ~Hello~ [HELLO1]\n@101  = ~Bye~\n");
  EXPECT_EQ(read_text(dir / "greet.d"), kHello);
}

TEST(Tools, ConversionsNeedExactlyOneOutputName) {
  // No --dout at all, then two of them; the trace shows 0 or 4, the number of words added to the
  // command line.
  for (const std::vector<std::string>& outs : {std::vector<std::string>{}, {"--dout", "a.d", "--dout", "b.d"}}) {
    SCOPED_TRACE(outs.size());
    ScratchDir dir;
    write_text(dir / "greet.d", kHello);
    std::vector<std::string> args = {"--traify", "greet.d", "--forceify", "greet.d"};
    args.insert(args.end(), outs.begin(), outs.end());
    RunResult r = run_tools(dir, {}, args);
    // Without a single output name both conversions are skipped, and that is not a failure: the
    // status stays 0 and no "parsed" line appears.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.out, "parsed")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "a.d"));
    EXPECT_FALSE(fs::exists(dir / "a.TRA"));
  }
}

TEST(Tools, ConversionFailuresEndTheRun) {
  struct Case {
    const char* option;
    const char* file;
    const char* text;
    // Compared as one unbroken piece, so where two lines are given the second must follow the
    // first directly.
    std::string messages;
  };
  // Two kinds of failure: a known extension with text that does not parse, and an extension the
  // option cannot handle. The second kind prints two lines, the latter with just the upper-cased
  // extension as its reason, so notes.txt ends in "TXT".
  const Case cases[] = {
      {"--traify", "mod.tp2", "BACKUP ~x~", "ERROR: problem tra-ifying file [mod.tp2]: Parse error\n"},
      {"--traify", "notes.txt", "x",
       "ERROR: don't know how to --traify files with extension [TXT]\n"
       "ERROR: problem tra-ifying file [notes.txt]: TXT\n"},
      {"--forceify", "notes.baf", "x",
       "ERROR: don't know how to --forceify files with extension [BAF]\n"
       "ERROR: problem force-ifying file [notes.baf]: BAF\n"},
      {"--forceify", "bad.d", "BEGIN ~X~ IF", "ERROR: problem force-ifying file [bad.d]: Parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    write_text(dir / c.file, c.text);
    // The effect listing comes later in the run and must not happen.
    write_text(dir / "a.eff", ts::make_eff({16, 1, 0, 0, 0, ""}));
    RunResult r = run_tools(dir, {}, {c.option, c.file, "--dout", "out.d", "--list-eff", "a.eff"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, c.messages)) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.d"));
    EXPECT_EQ(read_text(dir / "out.txt"), "");
  }
}

TEST(Tools, ForceifyPinsKnownStringsAndWarnsTwiceForOthers) {
  ScratchDir dir;
  write_text(dir / "greet.d", kHello);
  // Input and output are the same file here, so the source must be read before the result replaces
  // it. Hello is entry 1 and Bye entry 0, which gives !1 and !0 in front of the strings.
  RunResult r = run_tools(dir, {tlk("Bye"), tlk("Hello", "HELLO1")}, {"--forceify", "greet.d", "--dout", "greet.d"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(dir / "greet.d"),
            "BEGIN ~GREETER~\n"
            "IF ~~ THEN BEGIN first SAY !1 ~Hello~ [HELLO1] // !1 ~Hello~\n"
            "  IF ~~ THEN REPLY !0 \"Bye\" EXIT\n"
            "END\n");

  // The first run replaced greet.d by its pinned form, so the source text is put back.
  write_text(dir / "greet.d", kHello);
  // This table holds Hello without the sound HELLO1, and that is no match: the string is reported
  // as not found and stays unpinned, in the comment too.
  r = run_tools(dir, {tlk("Hello")}, {"--forceify", "greet.d", "--dout", "out.d"});
  std::string warning = "WARNING: cannot find [Hello] in dialog.tlk: not --forceifying that string\n";
  EXPECT_TRUE(contains(r.out, warning + warning)) << r.out;
  EXPECT_EQ(read_text(dir / "out.d"), kHello);
}

TEST(Tools, ByteComparison) {
  ScratchDir dir;
  write_text(dir / "a.bin", "abcd");
  write_text(dir / "b.bin", "aXc\n");
  write_text(dir / "c.bin", "abc");
  RunResult r = run_tools(dir, {}, {"--cmp-from", "a.bin", "--cmp-to", "b.bin"});
  // Offsets count from 0: "abcd" and "aXc\n" differ at 1 and 3. The new byte is given in decimal,
  // in hexadecimal and as the raw character, so the line feed breaks its own comment in two.
  EXPECT_EQ(read_text(dir / "out.txt"),
            "\t// patches to turn [a.bin] into [b.bin]\n"
            "\tWRITE_BYTE 1 88 // 0x58 == 'X'\n"
            "\tWRITE_BYTE 3 10 // 0xa == '\n'\n");
  r = run_tools(dir, {}, {"--cmp-from", "a.bin", "--cmp-to", "c.bin"});
  EXPECT_TRUE(contains(r.out, "[a.bin] is 4 bytes while [c.bin] is 3 bytes\n")) << r.out;
  // Files of different length give a message and no patches. The empty text also shows that
  // out.txt does not keep the patches of the run before.
  EXPECT_EQ(read_text(dir / "out.txt"), "");
  // Only one of the two options: nothing happens.
  r = run_tools(dir, {}, {"--cmp-from", "a.bin"});
  EXPECT_EQ(read_text(dir / "out.txt"), "");
  EXPECT_FALSE(contains(r.out, "ERROR")) << r.out;
}

TEST(Tools, DialogueComparisonOfCompiledConversations) {
  ScratchDir dir;
  std::vector<ts::TlkString> strings = {tlk("Hi"), tlk("Yes"), tlk("No")};
  write_text(dir / "one.d",
             "BEGIN ONE\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN EXIT END\n"
             "IF ~~ THEN BEGIN b SAY #1 IF ~~ THEN EXIT END\n");
  write_text(dir / "two.d",
             "BEGIN TWO\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN EXIT END\n"
             "IF ~~ THEN BEGIN b SAY #2 IF ~~ THEN EXIT END\n");
  write_text(dir / "three.d", "BEGIN THREE\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN EXIT END\n");
  RunResult r = run_tools(dir, strings, {"one.d", "two.d", "three.d"});
  // The later runs read the compiled files, so the test cannot go on without them.
  ASSERT_TRUE(fs::exists(dir / "ONE.DLG") && fs::exists(dir / "TWO.DLG")) << r.out;

  // State a is equal in both dialogues, while b says #1 in ONE and #2 in TWO. The output names
  // ONE, the dialogue to change, but holds the state as TWO has it; the equal state a is left out.
  r = run_tools(dir, strings, {"--nocom", "--dcmp-from", "./ONE.DLG", "--dcmp-to", "./TWO.DLG"});
  std::string text = read_text(dir / "out.txt");
  EXPECT_EQ(text.rfind("REPLACE ~ONE~\n\n", 0), 0u) << text;
  EXPECT_TRUE(contains(text, "SAY #2")) << text;
  EXPECT_FALSE(contains(text, "SAY #0")) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "\nEND\n");

  r = run_tools(dir, strings, {"--dcmp-from", "./ONE.DLG", "--dcmp-to", "./ONE.DLG"});
  // Equal dialogues still give the REPLACE and END frame, with no state in it.
  EXPECT_EQ(read_text(dir / "out.txt"), "REPLACE ~ONE~\n\n\nEND\n");

  // Two states against one: nothing is compared and no frame is written.
  r = run_tools(dir, strings, {"--dcmp-from", "./ONE.DLG", "--dcmp-to", "./THREE.DLG"});
  EXPECT_TRUE(contains(r.out, "\nERROR: different number of states\n")) << r.out;
  EXPECT_EQ(read_text(dir / "out.txt"), "");
}

TEST(Tools, StringTableComparisonOverTheCommonEntries) {
  ScratchDir dir;
  std::vector<std::string> ten, twelve;
  for (int i = 0; i < 10; ++i) ten.push_back("s" + std::to_string(i));
  twelve = ten;
  // Entry 9 is the last one both tables have, so a comparison that stopped one entry early would
  // miss it.
  twelve[9] = "nine";
  twelve.push_back("ten");
  twelve.push_back("eleven");
  write_text(dir / "old.tlk", ts::make_tlk(ten));
  write_text(dir / "new.tlk", ts::make_tlk(twelve));
  RunResult r = run_tools(dir, {}, {"--tlkcmp-from", "old.tlk", "--tlkcmp-to", "new.tlk"});
  EXPECT_TRUE(contains(r.out, "WARNING: old.tlk has 10 entries, new.tlk has 12 entries\n")) << r.out;
  // Entries 0 to 8 are equal and 10 and 11 exist in the new table alone, so just 9 is listed. Its
  // reference is 1000000 + 9.
  EXPECT_EQ(read_text(dir / "out.txt"),
            "// TP2 File\n\tSTRING_SET 9 @1000009\n\n// TRA File\n@1000009 = ~nine~ []\n");
}

TEST(Tools, TranslationComparisonOfDirectoriesGoesOnAfterAFailingPair) {
  ScratchDir dir;
  write_text(dir / "en/a.tra", "@1 = ~one~ @2 = ~two~ @2 = ~two again~");
  write_text(dir / "en/b.tra", "@1 = ~one~");
  write_text(dir / "de/b.tra", "@1 = ~eins~ @7 = ~sieben~");
  // There is no de/a.tra, so the first pair is skipped with a message and the second is still
  // compared.
  RunResult r = run_tools(dir, {}, {"--tcmp-from", "en", "--tcmp-to", "de"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Skipping [en/a.tra] and [de/a.tra] : ")) << r.out;
  EXPECT_TRUE(contains(r.out, "[en/b.tra] parsed (1 translation strings)\n")) << r.out;
  // The comparison goes one way: @7, which only the German file has, is not reported.
  EXPECT_EQ(read_text(dir / "out.txt"), "\nAll Strings in [en/b.tra] are also in [de/b.tra]\n");

  r = run_tools(dir, {}, {"--tcmp-from", "en/a.tra", "--tcmp-to", "de/b.tra"});
  // @1 is in both files. @2 is missing from the second and is listed twice because en/a.tra
  // defines it twice; each number is set in 8 columns.
  EXPECT_EQ(read_text(dir / "out.txt"), "\nStrings in [en/a.tra] that are not in [de/b.tra]:\n       2       2\n\n");

  r = run_tools(dir, {}, {"--tcmp-from", "nowhere", "--tcmp-to", "de"});
  EXPECT_TRUE(contains(r.out, "\nERROR: ")) << r.out;
}

TEST(Tools, EffectListingOfOptionsAndInputFiles) {
  ScratchDir dir;
  ts::ItemSpec item;
  item.global_effects = {{139, 1, 1, 0, 0, ""}};
  item.abilities = {{{101, 1, 0, 16, 0, ""}}, {{400, 1, 0, 0, 0, ""}, {139, 1, 9, 0, 0, ""}}};
  write_text(dir / "mod/sw1h99.itm", ts::make_itm(item));
  write_text(dir / "haste.eff", ts::make_eff({16, 1, 0, 0, 0, ""}));
  write_text(dir / "x.cre", ts::make_cre(0, 0));
  RunResult r = run_tools(dir, {tlk("zero"), tlk("Ouch")},
                          {"--list-eff", "mod/sw1h99.itm", "./haste.eff", "--list-eff", "./x.cre"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Global effects come first, then those of the abilities in order. 139 shows the string its
  // third number names: 1 is Ouch, while 9 lies outside the two-entry table. 101 names effect 16,
  // which is Haste, and the unknown 400 is printed in hexadecimal as 190.
  EXPECT_EQ(read_text(dir / "out.txt"),
            "[mod/sw1h99.itm] has effects:\n"
            "\tDisplay string ~Ouch~ #1\n"
            "\tImmunity to effect (Haste)\n"
            "\tUnknown (190)\n"
            "\tDisplay string <Invalid Strref 9> #9\n"
            "[./haste.eff] has effects:\n"
            "\tHaste\n"
            "[./x.cre] has effects:\n");
  EXPECT_TRUE(contains(r.out, "oops\n")) << r.out;
}

TEST(Tools, TpGenerationForADirectory) {
  ScratchDir dir;
  ts::ItemSpec item;
  item.name2 = 3;
  item.desc = 2;  // the threshold itself: not written
  write_text(dir / "mymod/sw1h99.itm", ts::make_itm(item));
  write_text(dir / "mymod/readme.txt", "hello");
  write_text(dir / "single.itm", ts::make_itm(item));
  std::vector<ts::TlkString> strings = {tlk("a"), tlk("b"), tlk("c"), tlk("Sword", "SW")};
  // With a minimum of 2, string 3 is written and string 2 is not. single.itm, named directly and
  // not through a directory, adds nothing to the output.
  RunResult r = run_tools(dir, strings, {"--automate", "mymod", "--automate-min", "2", "--automate", "single.itm"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Not automating [mymod/readme.txt]\n")) << r.out;
  // The padding fits names set in 30 columns: the first is 18 characters long and gets 12 spaces
  // and a separating one, the second is 21 long and gets 9.
  EXPECT_EQ(read_text(dir / "out.txt"),
            "\nCOPY ~mymod/sw1h99.itm~" + std::string(13, ' ') + "~override/sw1h99.itm~" + std::string(9, ' ') +
                "\n"
            "  SAY NAME2 ~Sword~ [SW] \n");
}

}  // namespace
}  // namespace korvo::e2e
