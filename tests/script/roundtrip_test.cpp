// A set of realistic scripts compiled, decompiled and compiled again: the
// BCS bytes come back the same, and the BAF text reaches a fixed point.

#include "base/failure.h"
#include "base/parse_context.h"
#include "script/baf_compiler.h"
#include "script/baf_emitter.h"
#include "script/bcs.h"
#include "script_fixture.h"

#include <filesystem>
#include <vector>

namespace korvo::script {
namespace {

using testing::fixture_text;
using testing::stdout_of;

class ScriptRoundTrip : public testing::ScriptTest {};

TEST_F(ScriptRoundTrip, CompiledScriptsComeBackTheSame) {
  for (const char* name : {"guard", "cutscene", "mage", "timers"}) {
    SCOPED_TRACE(name);
    std::string source = fixture_text(std::string("baf/") + name + ".baf");
    ASSERT_FALSE(source.empty());
    std::string out = stdout_of([&] {
      BcsScript first = compile_baf(source, name);
      std::string bcs = bcs_text(first);
      ASSERT_EQ(bcs_text(parse_bcs(bcs, "first.bcs")), bcs);

      std::string baf = baf_text(game, first);
      BcsScript second = compile_baf(baf, "emitted.baf");
      EXPECT_EQ(bcs_text(second), bcs) << baf;
      EXPECT_EQ(baf_text(game, second), baf);
    });
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
}

// Compiling and decompiling one block at a time gives the bytes of the
// whole-script paths, also for a script long enough to be written in many
// pieces.
TEST_F(ScriptRoundTrip, BlockByBlockMatchesWholeScripts) {
  // An action taking the place an ActionOverride held in the block before.
  std::string all =
      "IF True() THEN RESPONSE #100 ActionOverride(\"Guard\",Continue()) END\n"
      "IF True() THEN RESPONSE #100 Continue() END\n";
  for (const char* name : {"guard", "cutscene", "mage", "timers"})
    all += fixture_text(std::string("baf/") + name + ".baf") + "\n";
  std::string big;
  while (big.size() < (1u << 20)) big += all;
  for (const std::string* source : {&all, &big}) {
    SCOPED_TRACE(source == &big ? "big" : "all");
    // Compared as a whole (the texts run to megabytes: no line diff).
    std::string expected_bcs, bcs, expected_baf;
    int pieces = 0;
    stdout_of([&] {
      base::ContextGuard guard("many.baf");
      BcsScript whole = parse_baf_script(*source);
      expected_bcs = bcs_text(whole);
      compile_baf_to_bcs(*source, [&](std::string_view piece) {
        bcs += piece;
        ++pieces;
      });
      save_bcs(dir.file("whole.bcs"), whole);
      save_baf(game, dir.file("whole.baf"), whole);
      save_baf_from_bcs(game, dir.file("blocks.baf"), bcs, "many.bcs");
      expected_baf = baf_text(game, whole);
    });
    EXPECT_TRUE(bcs == expected_bcs);
    EXPECT_TRUE(test_support::read_bytes_file(dir.file("whole.bcs")) == expected_bcs);
    EXPECT_TRUE(test_support::read_bytes_file(dir.file("blocks.baf")) == expected_baf);
    EXPECT_TRUE(test_support::read_bytes_file(dir.file("whole.baf")) == expected_baf);
    if (source == &big) {
      EXPECT_GT(pieces, 2);
    }
  }
}

// The blocks before an error are handed on, the error raises, and a failed
// emission leaves no output behind.
TEST_F(ScriptRoundTrip, BlockByBlockFailures) {
  const std::string good = "IF True() THEN RESPONSE #100 Continue() END\n";
  std::vector<int> weights;
  std::string out = testing::failure_output([&] {
    base::ContextGuard guard("bad.baf");
    parse_baf_blocks(good + good + "IF True( THEN END",
                     [&](const BcsBlock& b) { weights.push_back(b.responses.at(0).weight); });
  });
  EXPECT_NE(out.find("[bad.baf] PARSE ERROR at line 3"), std::string::npos) << out;
  EXPECT_EQ(weights, (std::vector<int>{100, 100}));

  std::string bcs;
  stdout_of([&] {
    base::ContextGuard guard("good.baf");
    compile_baf_to_bcs(good, [&](std::string_view piece) { bcs += piece; });
  });
  std::string unknown = bcs;
  unknown.replace(unknown.find("16419"), 5, "99999");  // no such trigger
  ASSERT_NE(unknown, bcs);
  std::string error;
  stdout_of([&] {
    try {
      save_baf_from_bcs(game, dir.file("never.baf"), unknown, "unknown.bcs");
    } catch (const base::Failure& f) {
      error = f.text;
    }
  });
  EXPECT_EQ(error, "99999 not found in TRIGGER.IDS");
  EXPECT_FALSE(std::filesystem::exists(dir.file("never.baf")));
  EXPECT_TRUE(base::parse_state().stack.empty());
}

TEST_F(ScriptRoundTrip, EmittedText) {
  std::string out;
  stdout_of([&] {
    out = baf_text(game, compile_baf(fixture_text("baf/guard.baf"), "guard.baf"));
  });
  EXPECT_EQ(out, fixture_text("baf/guard.emitted"));
}

}  // namespace
}  // namespace korvo::script
