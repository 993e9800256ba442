// Fuzz target for the DLG reader: any bytes must load without a crash, and a
// conversation that loads must write, read back and emit consistently.

#include <cstdint>
#include <string>

#include "dialogue/dlg.h"
#include "dialogue/d_emitter.h"
#include "fuzz_common.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  dialogue::reset_from_table();
  dialogue::reset_emit_state();
  dialogue::DialogueFile dlg = dialogue::load_dlg("fuzz", bytes);
  std::string written = dialogue::marshal_dlg(dlg);
  dialogue::DialogueFile again = dialogue::load_dlg("fuzz", written);
  if (dialogue::marshal_dlg(again) != written) __builtin_trap();

  resources::TlkTable tlk(3);
  tlk[1].text = "one";
  tlk[2].sound = "SND";
  for (int combo = 0; combo < 4; ++combo) {
    dialogue::emit_state().settings.emit_comments = (combo & 1) != 0;
    dialogue::emit_state().settings.emit_text = (combo & 2) != 0;
    std::string d, tra;
    dialogue::emit_d_text(dlg, tlk, &tlk, d, combo == 3 ? &tra : nullptr, std::nullopt);
  }
  return 0;
}
