// Large scripts read in pieces on several threads give exactly what one
// reading in order gives: the same BCS bytes, the same messages in the same
// order, the same errors, wherever in the text the unusual thing stands.

#include <string>

#include "base/failure.h"
#include "base/parse_context.h"
#include "script/baf_compiler.h"
#include "script/lexing.h"
#include "script_fixture.h"

namespace korvo::script {
namespace {

using testing::fixture_text;

struct Outcome {
  std::string bcs;
  std::string printed;
  std::string error;
  int line = 0;  // the context's line once the text is read
  std::size_t pieces_used = 0;
};

class ScriptPieces : public testing::ScriptTest {
 protected:
  void TearDown() override {
    reset_script_threading();
    testing::ScriptTest::TearDown();
  }

  Outcome compile(const std::string& text, bool in_pieces) {
    reset_ids_cache();
    ScriptThreading& t = script_threading();
    t = ScriptThreading{};
    if (in_pieces) {
      t.threads = 4;
      t.min_bytes = 0;
      t.head_bytes = 2048;
    } else {
      t.threads = 1;
    }
    Outcome o;
    ::testing::internal::CaptureStdout();
    try {
      base::ContextGuard guard("big.baf");
      compile_baf_to_bcs(text, [&](std::string_view piece) { o.bcs += piece; });
      o.line = base::current_context().line;
    } catch (const base::Failure& f) {
      o.error = f.text;
    }
    o.printed = ::testing::internal::GetCapturedStdout();
    o.pieces_used = t.pieces_used;
    return o;
  }

  // The text of a few hundred kilobytes, many pieces long.
  static std::string big_text() {
    std::string guard = fixture_text("baf/guard.baf");
    // TimeOfDay is kept for a late first use of its table.
    guard.replace(guard.find("TimeOfDay(NIGHT)"), 16, "True()");
    std::string big;
    while (big.size() < 300000) big += guard + "\n";
    return big;
  }
};

TEST_F(ScriptPieces, SameBytesMessagesAndErrorsAsOneReading) {
  const std::string big = big_text();
  const std::string half_a = big.substr(0, big.size() / 2);
  const std::string half_b = big.substr(big.size() / 2);
  const std::string cut = half_a.substr(0, half_a.rfind("\nIF\n") + 1);
  const std::string rest = half_a.substr(cut.size()) + half_b;
  // Lines that look like the start of a block inside a comment or a string
  // long enough for pieces to start inside it.
  std::string fake_blocks;
  while (fake_blocks.size() < 120000) fake_blocks += "\nIF\n  True()\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n";
  const std::string late = "IF\n  TimeOfDay(DAY)\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", big},
      {"syntax error at the end", big + "IF\n  True(\nTHEN\nEND\n"},
      {"syntax error in the middle", cut + "IF\n  True()\nTHEN\n  RESPONSE 100\nEND\n" + rest},
      {"name found by ignoring case", cut + "IF\n  TRUE()\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n" + rest},
      {"empty parentheses reported",
       cut + "IF\n  True()\nTHEN\n  RESPONSE #100\n    Attack(LastSeenBy())\nEND\n" + rest},
      {"table first used late", big + late},
      {"unknown name late", big + "IF\n  NoSuchTrigger()\nTHEN\nEND\n"},
      {"block comment over pieces", cut + "/*" + fake_blocks + "*/\n" + rest},
      {"string over pieces",
       cut + "IF\n  Global(\"" + fake_blocks + "\",\"LOCALS\",1)\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n" + rest},
      {"unterminated comment late", big + "/*" + fake_blocks},
      {"unclosed string late", big + "IF\n  Global(\"x" + fake_blocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome alone = compile(c.text, false);
    Outcome pieces = compile(c.text, true);
    // After an error what was handed on is thrown away: only a whole
    // script's text counts.
    if (alone.error.empty()) {
      EXPECT_TRUE(pieces.bcs == alone.bcs) << pieces.bcs.size() << " bytes against " << alone.bcs.size();
    }
    EXPECT_EQ(pieces.printed, alone.printed);
    EXPECT_EQ(pieces.error, alone.error);
    EXPECT_EQ(pieces.line, alone.line);
  }
  // The cases reach what they are about: pieces are used where nothing
  // unusual stands in them.
  EXPECT_GE(compile(cases[0].text, true).pieces_used, 4u);
  EXPECT_GT(compile(cases[7].text, true).pieces_used, 1u);
  EXPECT_EQ(compile(cases[0].text, false).pieces_used, 0u);
  // Only the piece holding a report is read in order: the pieces after it
  // are still read on the workers.
  const Outcome reported = compile(cases[3].text, true);
  const Outcome plain = compile(cases[0].text, true);
  EXPECT_GE(reported.pieces_used + 1, plain.pieces_used);
  EXPECT_NE(compile(cases[5].text, true).printed.find("[TIMEODAY.IDS]"), std::string::npos);
  EXPECT_NE(compile(cases[1].text, true).printed.find("PARSE ERROR"), std::string::npos);
  EXPECT_EQ(compile(cases[7].text, true).error, "");
  EXPECT_NE(compile(cases[4].text, true).printed.find("instead of ()"), std::string::npos);
  EXPECT_NE(compile(cases[3].text, true).printed.find("TRUE"), std::string::npos);
}

TEST_F(ScriptPieces, PiecesStartAtBlockKeywordsOnTheirOwnLine) {
  const std::string text = "IF\nx\nIFfy\nIF\ny\n  IF\nIF(\nz";
  const std::vector<std::size_t> starts = split_at_keyword_lines(text, 0, 8, "IF");
  // "IFfy" continues a word and "  IF" is not at the start of its line.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 10, 20}));
  EXPECT_EQ(split_at_keyword_lines(text, 0, 1, "IF"), std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace korvo::script
