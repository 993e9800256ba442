// Fuzz target for the TRA grammar: any text must parse or fail cleanly, and
// the entries of what parses must resolve or fail without looping.

#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"
#include "dialogue/tra.h"
#include "fuzz_common.h"
#include "resources/game.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::reset_parse_state();
  dialogue::reset_d_parse_state();
  dialogue::reset_tra_state();
  dialogue::TraEntries entries;
  try {
    base::ContextGuard context("fuzz.tra");
    entries = dialogue::parse_tra_text(text);
  } catch (const base::Failure&) {
    return 0;
  }
  resources::GameContext game;
  game.dialog.resize(2);
  game.dialog_index = resources::build_tlk_index(game.dialog);
  dialogue::add_translations(entries);
  for (const auto& [number, value] : entries) {
    try {
      dialogue::resolve(game, dialogue::TraRef{number});
      dialogue::display(game, value);
    } catch (const base::Failure&) {
    }
  }
  return 0;
}
