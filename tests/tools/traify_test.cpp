// TRA and forced-strref conversion: which literal strings are collected,
// how they are replaced in the untouched text, the TRA lines, and failures.
#include "base/failure.h"
#include "base/parse_context.h"
#include "tools/traify.h"

#include "tools_fixture.h"

namespace korvo::tools {
namespace {

using testing::tlk_entry;
using testing::ToolsTest;

TEST(ReplaceAll, LiteralLeftToRightWithoutOverlap) {
  struct Case {
    const char* text;
    const char* old_text;
    const char* new_text;
    const char* result;
  };
  const Case cases[] = {
      {"~a~ ~a~", "~a~", "@0", "@0 @0"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"~x~", "~x~", "!3 ~x~", "!3 ~x~"},  // the new text holds the old: replaced once
      {"a.*b", ".*", "", "ab"},            // no pattern characters
      {"abc", "", "z", "abc"},
      {"abc", "d", "z", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    replace_all(text, c.old_text, c.new_text);
    EXPECT_EQ(text, c.result);
  }
}

struct Traify : ToolsTest {
  // Converts `d_text` from file in.d to out.d; gives the D text and sets `tra`.
  std::string convert(const std::string& d_text, std::int32_t first = 0) {
    std::string in = write("in.d", d_text);
    traify(in, dir.file("out.d"), first);
    tra = read("out.TRA");
    return read("out.d");
  }
  std::string tra;
};

std::string state(const std::string& say) {
  return "BEGIN ~X~\nIF ~~ THEN BEGIN a SAY " + say + " IF ~~ THEN EXIT END\n";
}

TEST_F(Traify, SoundReferencesAreMovedToTheTraFile) {
  EXPECT_EQ(convert(state("~Hello~ [HELLO1]")), state("@0 "));
  EXPECT_EQ(tra, "@0    = ~Hello~ [HELLO1]\n");
}

TEST_F(Traify, RepeatedStringsCommentsAndQuotesShareOneNumber) {
  std::string text =
      "// ~Hi~ in a comment\nBEGIN ~X~\nIF ~~ THEN BEGIN a SAY ~Hi~ IF ~~ THEN REPLY \"Hi\" EXIT END\n"
      "IF ~~ THEN BEGIN b SAY ~Hi~ IF ~~ THEN REPLY ~Yes~ EXIT END\n";
  // Only dialogue strings are collected: the conversation name and the
  // triggers stay as written, while the comment is replaced too.
  EXPECT_EQ(convert(text, 100),
            "// @100 in a comment\nBEGIN ~X~\nIF ~~ THEN BEGIN a SAY @100 IF ~~ THEN REPLY @100 EXIT END\n"
            "IF ~~ THEN BEGIN b SAY @100 IF ~~ THEN REPLY @101 EXIT END\n");
  EXPECT_EQ(tra, "@100  = ~Hi~\n@101  = ~Yes~\n");
}

TEST_F(Traify, SameTextWithTwoSoundsGetsTwoNumbers) {
  std::string text = "BEGIN X\nIF ~~ THEN BEGIN a SAY ~Hi~ [S1] IF ~~ THEN REPLY ~Hi~ [S2] EXIT END\n";
  // The first replacement takes every ~Hi~, so @1 is not referenced.
  EXPECT_EQ(convert(text), "BEGIN X\nIF ~~ THEN BEGIN a SAY @0  IF ~~ THEN REPLY @0  EXIT END\n");
  EXPECT_EQ(tra, "@0    = ~Hi~ [S1]\n@1    = ~Hi~ [S2]\n");
}

TEST_F(Traify, FemaleTextAndSoundAreMovedToo) {
  EXPECT_EQ(convert(state("~He~ [M1] ~She~ [F1]")), state("@0   "));
  EXPECT_EQ(tra, "@0    = ~He~ [M1] ~She~ [F1]\n");
}

TEST_F(Traify, TextsHoldingDelimitersKeepADelimiterTheyLack) {
  // A %...% string may hold tildes and quotes; the TRA file must still read
  // back as the same text, and the D text loses the string wherever it was.
  std::string text = "BEGIN X\nIF ~~ THEN BEGIN a SAY %A ~b~ c% IF ~~ THEN REPLY %say \"~x~\"% EXIT END\n"
                     "IF ~~ THEN BEGIN b SAY ~%plain%~ IF ~~ THEN EXIT END\n";
  EXPECT_EQ(convert(text), "BEGIN X\nIF ~~ THEN BEGIN a SAY @0 IF ~~ THEN REPLY @1 EXIT END\n"
                           "IF ~~ THEN BEGIN b SAY @2 IF ~~ THEN EXIT END\n");
  EXPECT_EQ(tra, "@0    = \"A ~b~ c\"\n@1    = %say \"~x~\"%\n@2    = ~%plain%~\n");
}

TEST_F(Traify, EmptyTextAndBareWordsKeepTheirPlace) {
  // An empty text still takes a number and a line; a bare word is numbered
  // but stays in the D text, since only delimited forms are replaced.
  std::string text = "BEGIN X\nIF ~~ THEN BEGIN a SAY ~~ IF ~~ THEN REPLY Plain EXIT END\n";
  EXPECT_EQ(convert(text), text);
  EXPECT_EQ(tra, "\n@1    = ~Plain~\n");
}

TEST_F(Traify, FailuresAreReportedAndLeaveNoOutput) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"in.baf", "IF True() THEN END", "BAF"},
      {"in.tp2", "BACKUP ~x~", nullptr},  // TP2 scripts go through their own grammar
      {"bad.d", "BEGIN ~X~ IF", nullptr},  // a parse error, reported in the common form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = write(c.name, c.text);
    try {
      traify(in, dir.file("out.d"), 0);
      ADD_FAILURE() << "no failure";
    } catch (const base::Failure& f) {
      if (c.error) {
        EXPECT_EQ(f.text, c.error);
      } else {
        EXPECT_TRUE(f.parse_error);
      }
    }
    EXPECT_EQ(read("out.d"), "");
    EXPECT_FALSE(dialogue::d_parse_state().inline_text_collector.has_value());
    EXPECT_TRUE(base::parse_state().stack.empty());
  }
  EXPECT_THROW(traify(dir.file("missing.d"), dir.file("out.d"), 0), base::Failure);
}

TEST_F(Traify, OutputMayReplaceTheInput) {
  std::string in = write("same.d", state("~Hello~"));
  traify(in, in, 0);
  EXPECT_EQ(read("same.d"), state("@0"));
  EXPECT_EQ(read("same.TRA"), "@0    = ~Hello~\n");
}

struct Forceify : ToolsTest {};

TEST_F(Forceify, FoundStringsArePinnedInBothDelimitedForms) {
  set_strings({tlk_entry("X"), tlk_entry("Hello"), tlk_entry("Hello", "SND")});
  std::string text = "BEGIN X\nIF ~~ THEN BEGIN a SAY ~Hello~ IF ~~ THEN REPLY \"Hello\" EXIT END\n"
                     "IF ~~ THEN BEGIN b SAY ~Hello~ [SND] IF ~~ THEN REPLY ~Unknown~ EXIT END\n";
  std::string in = write("in.d", text);
  forceify(game, in, dir.file("out.d"));
  // "Hello" without a sound is strref 1, with SND strref 2: each pins every
  // delimited "Hello" in turn, so both numbers stand before each of them.
  EXPECT_EQ(read("out.d"),
            "BEGIN X\nIF ~~ THEN BEGIN a SAY !1 !2 ~Hello~ IF ~~ THEN REPLY !1 !2 \"Hello\" EXIT END\n"
            "IF ~~ THEN BEGIN b SAY !1 !2 ~Hello~ [SND] IF ~~ THEN REPLY ~Unknown~ EXIT END\n");
}

TEST_F(Forceify, FemaleTableMustMatchToo) {
  set_strings({tlk_entry("Hi")}, std::vector<resources::TlkEntry>{tlk_entry("Hey")});
  std::string text = state("~Hi~") + "// ~Hi~ ~Hey~\n";
  std::string in = write("in.d", "BEGIN X\nIF ~~ THEN BEGIN a SAY ~Hi~ ~Hey~ IF ~~ THEN EXIT END\n" + text);
  forceify(game, in, dir.file("out.d"));
  std::string out = read("out.d");
  // ~Hi~ alone has "Hi" as its female text, which DIALOGF.TLK does not hold.
  EXPECT_NE(out.find("SAY !0 ~Hi~ ~Hey~"), std::string::npos) << out;
  EXPECT_NE(out.find("// !0 ~Hi~ ~Hey~"), std::string::npos) << out;
}

TEST_F(Forceify, NothingFoundLeavesTheTextAsItWas) {
  set_strings({tlk_entry("other")});
  std::string text = state("~Hello~");
  std::string in = write("in.d", text);
  forceify(game, in, dir.file("out.d"));
  EXPECT_EQ(read("out.d"), text);
}

}  // namespace
}  // namespace korvo::tools
