// Fuzz target for the BCS reader (every game's object and trigger layout):
// what reads must write back in each layout as text that reads to the same
// script, less the fields the layout cannot hold; the script is then emitted
// as BAF for one of the games against small tables, which either succeeds or
// fails cleanly.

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

namespace {

// What a script keeps when written in `layout`: the fields of the other
// games' objects and triggers fall back to their defaults.
void keep_object(script::BcsObject& o, script::BcsLayout layout) {
  if (layout == script::BcsLayout::bg) o.rect = script::BcsRect{};
  if (layout != script::BcsLayout::iwd2) o.subrace = o.avclass = o.classmask = 0;
  if (layout != script::BcsLayout::pst) o.faction = o.team = 0;
}

script::BcsScript kept_in(script::BcsScript s, script::BcsLayout layout) {
  for (script::BcsBlock& b : s.blocks) {
    for (script::BcsTrigger& t : b.triggers) {
      keep_object(t.object, layout);
      if (layout != script::BcsLayout::pst) t.point = script::BcsPoint{};
    }
    for (script::BcsResponse& r : b.responses)
      for (script::BcsAction& a : r.actions)
        for (script::BcsObject* o : {&a.actor, &a.object2, &a.object3}) keep_object(*o, layout);
  }
  return s;
}

}  // namespace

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
  // cannot write back; every other script, written in each game's layout,
  // must read back the same but for the fields that layout has no room for.
  if (text.find('~') == std::string_view::npos) {
    for (script::BcsLayout layout : {script::BcsLayout::bg, script::BcsLayout::iwd, script::BcsLayout::iwd2,
                                     script::BcsLayout::pst}) {
      std::string written = script::bcs_text(script, layout);
      try {
        if (!(script::parse_bcs(written, "again.bcs") == kept_in(script, layout))) __builtin_trap();
      } catch (const base::Failure&) {
        __builtin_trap();
      }
    }
  }
  // Emitted as BAF for one of the games (the choice varies with the input).
  resources::GameContext game;
  game.variant = fuzz::variant_for(size);
  resources::load_settings().current = &game;
  try {
    script::baf_text(game, script);
  } catch (const base::Failure&) {
  }
  resources::load_settings().current = nullptr;
  return 0;
}
