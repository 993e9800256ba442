// A set of realistic scripts compiled, decompiled and compiled again: the
// BCS bytes come back the same, and the BAF text reaches a fixed point.

#include "script/baf.h"
#include "script/baf_emit.h"
#include "script/bcs.h"
#include "script_fixture.h"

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

TEST_F(ScriptRoundTrip, EmittedText) {
  std::string out;
  stdout_of([&] {
    out = baf_text(game, compile_baf(fixture_text("baf/guard.baf"), "guard.baf"));
  });
  EXPECT_EQ(out, fixture_text("baf/guard.emitted"));
}

}  // namespace
}  // namespace korvo::script
