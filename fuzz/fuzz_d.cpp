// Fuzz target for the D grammar and the dialogue compiler: any text must
// parse or fail cleanly, and what parses is compiled against an empty game
// and, when that succeeds, encoded as DLG files.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"
#include "dialogue/compiler.h"
#include "dialogue/dlg.h"
#include "dialogue/tra.h"
#include "fuzz_common.h"
#include "resources/game.h"
#include "script/ids.h"

using namespace korvo;

namespace {

// IDS tables put straight into the run's cache, so that the trigger and
// action texts of the input go through the whole script grammar.
void install_ids_tables() {
  const std::pair<const char*, const char*> tables[] = {
      {"TRIGGER", "IDS V1.0\n0x4023 True()\n0x401C See(O:Object*)\n0x400F Global(S:Name*,S:Area*,I:Value*)\n"},
      {"ACTION", "IDS V1.0\n36 Continue()\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\n1 ActionOverride(O:Actor*,A:Action*)\n"},
      {"OBJECT", "IDS V1.0\n0 Nothing\n1 Myself\n21 Player1\n"},
      {"EA", "IDS V1.0\n200 ENEMY\n"},
  };
  for (const auto& [name, text] : tables) {
    script::ids_cache().tables.emplace(name, script::parse_ids(text, name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  static resources::GameContext script_game;
  resources::load_settings().current = &script_game;
  install_ids_tables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::reset_parse_state();
  dialogue::reset_d_parse_state();
  dialogue::reset_tra_state();
  dialogue::reset_dc_state();
  std::vector<dialogue::DAction> actions;
  try {
    base::ContextGuard context("fuzz.d");
    actions = dialogue::parse_d_text(text);
  } catch (const base::Failure&) {
    return 0;
  }
  // Parsing leaves no context behind, whatever the nested checks did.
  if (!base::parse_state().stack.empty()) __builtin_trap();

  resources::GameContext game;
  game.dialog.resize(4);
  game.dialog_index = resources::build_tlk_index(game.dialog);
  dialogue::set_next_strref(4);
  dialogue::add_translations({{1, dialogue::StrRef{2}}, {2, dialogue::TraRef{1}}});
  try {
    dialogue::compile(game, actions);
    for (auto& [name, dlg] : dialogue::dc_state().loaded_dlgs) dialogue::marshal_dlg(dlg);
  } catch (const base::Failure&) {
  }
  dialogue::reset_dc_state();
  return 0;
}
