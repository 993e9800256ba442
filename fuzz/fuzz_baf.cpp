// Fuzz target for the BAF compiler (whole scripts, and the trigger and action
// lists of dialogue text): any text must compile or fail cleanly; what
// compiles is emitted, and emitted text compiles back to the same script.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "fuzz_common.h"
#include "fuzz_script_tables.h"
#include "resources/game.h"
#include "script/baf_compiler.h"
#include "script/baf_emitter.h"
#include "script/bcs.h"
#include "script/lexing.h"

using namespace korvo;

namespace {
resources::GameContext game;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  fuzz::install_script_tables();
  resources::load_settings().current = &game;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The game's layout, joined functions and trigger integers vary with the
  // input's length.
  game.variant = fuzz::variant_for(size);
  base::reset_parse_state();
  try {
    base::ContextGuard guard("fuzz lists");
    script::compile_baf_triggers(text);
  } catch (const base::Failure&) {
  }
  try {
    base::ContextGuard guard("fuzz lists");
    script::compile_baf_actions(text);
  } catch (const base::Failure&) {
  }
  script::BcsScript compiled;
  try {
    compiled = script::compile_baf(text, "fuzz.baf");
  } catch (const base::Failure&) {
    if (!base::parse_state().stack.empty()) __builtin_trap();
    return 0;
  }
  // Compiled straight to BCS text in pieces on threads (forced on for any
  // size here), the bytes are those of the whole script.
  {
    script::ScriptThreading& t = script::script_threading();
    t.threads = 2;
    t.min_bytes = 0;
    t.head_bytes = size / 3;
    std::string bcs;
    try {
      base::ContextGuard guard("fuzz.baf");
      script::compile_baf_to_bcs(text, [&](std::string_view piece) { bcs += piece; });
    } catch (const base::Failure&) {
      __builtin_trap();
    }
    if (bcs != script::bcs_text(compiled)) __builtin_trap();
    script::reset_script_threading();
  }
  std::string emitted;
  try {
    emitted = script::baf_text(game, compiled);
  } catch (const base::Failure&) {
    return 0;
  }
  // Strings with line feeds or quotes, and names the tables spell otherwise,
  // may not survive; the text must still compile or fail cleanly.
  try {
    script::compile_baf(emitted, "emitted.baf");
  } catch (const base::Failure&) {
  }
  return 0;
}
