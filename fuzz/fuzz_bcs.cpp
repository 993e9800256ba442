// Fuzz target for the BCS reader: what reads must write back as text that
// reads to the same script; the script is then emitted as BAF against small
// tables, which either succeeds or fails cleanly.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "fuzz_common.h"
#include "fuzz_script_tables.h"
#include "resources/game.h"
#include "script/baf_emitter.h"
#include "script/bcs.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  fuzz::install_script_tables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::reset_parse_state();
  // Read block by block too (blocks in the games' layout are read in one go
  // there): the same blocks, and a failure exactly when the whole reading
  // fails.
  script::BcsScript by_blocks;
  bool blocks_failed = false;
  try {
    base::ContextGuard guard("fuzz.bcs");
    script::parse_bcs_blocks(text, [&](const script::BcsBlock& b) { by_blocks.blocks.push_back(b); });
  } catch (const base::Failure&) {
    blocks_failed = true;
  }
  base::reset_parse_state();
  script::BcsScript script;
  try {
    script = script::parse_bcs(text, "fuzz.bcs");
  } catch (const base::Failure&) {
    if (!base::parse_state().stack.empty()) __builtin_trap();
    if (!blocks_failed) __builtin_trap();
    return 0;
  }
  if (blocks_failed || !(by_blocks == script)) __builtin_trap();
  // Only a string between tildes can hold a double quote, which the writer
  // cannot write back; every other script must read back the same.
  if (text.find('~') == std::string_view::npos) {
    std::string written = script::bcs_text(script);
    try {
      if (!(script::parse_bcs(written, "again.bcs") == script)) __builtin_trap();
    } catch (const base::Failure&) {
      __builtin_trap();
    }
  }
  resources::GameContext game;
  try {
    script::baf_text(game, script);
  } catch (const base::Failure&) {
  }
  return 0;
}
