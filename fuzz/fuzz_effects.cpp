// Fuzz target for the readers of items, spells, creatures and areas behind
// the effect listing and --automate (ITM V1, V1.1 and V2.0, SPL V1 and V2.0,
// CRE, ARE V1.0 and V9.1): any bytes give the effects inside the file or a
// clean failure.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/failure.h"
#include "fuzz_common.h"
#include "resources/game.h"
#include "tools/automate.h"

using namespace korvo;

namespace {
std::FILE* sink = nullptr;
resources::GameContext game;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  sink = std::fopen("/dev/null", "w");
  if (!sink) std::abort();
  game.dialog = resources::TlkTable(4);
  game.dialog[1].text = "one";
  game.dialog[3].text = "three";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const resources::EffectSummary& e : resources::read_itm_spl_effects(bytes))
    if (e.offset < 0 || static_cast<std::size_t>(e.offset) + 48 > size) __builtin_trap();
  for (const char* kind : {"ITM", "SPL", "CRE", "ARE"}) {
    try {
      tools::write_say_patches(game, kind, bytes, 0, sink);
    } catch (const base::Failure&) {
    }
  }
  return 0;
}
