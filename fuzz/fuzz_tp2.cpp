// Fuzz target for the TP2 grammars (the early and the later one, whole
// scripts and included action and patch files) and the installation-log
// grammar: any text must parse or fail cleanly, leave no parsing context
// behind, and give a tree that copies and compares equal to itself.

#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "dialogue/d_parser.h"
#include "dialogue/tra.h"
#include "fuzz_common.h"
#include "install/later_grammar.h"
#include "install/tp2.h"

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
  // The conversion tools parse with the string collector on; so does this.
  dialogue::d_parse_state().inline_text_collector.emplace();
  try {
    base::ContextGuard context("fuzz.tp2");
    install::Tp2File script = install::parse_tp2(text);
    install::Tp2File copy = script;
    if (!(copy == script)) __builtin_trap();
  } catch (const base::Failure&) {
  }
  if (!base::parse_state().stack.empty()) __builtin_trap();
  dialogue::reset_d_parse_state();

  // The later grammar's entries for included files: actions and patches.
  for (int patches = 0; patches < 2; ++patches) {
    try {
      base::ContextGuard context("fuzz.tpa");
      std::vector<std::pair<std::string, std::string>> inline_files;
      if (patches) {
        std::vector<install::Patch> list = install::parse_later_patches(text, true, inline_files);
        std::vector<install::Patch> copy = list;
        if (!(copy == list)) __builtin_trap();
      } else {
        std::vector<install::Tp2Action> list = install::parse_later_actions(text, false, inline_files);
        std::vector<install::Tp2Action> copy = list;
        if (!(copy == list)) __builtin_trap();
      }
    } catch (const base::Failure&) {
    }
    if (!base::parse_state().stack.empty()) __builtin_trap();
    dialogue::reset_d_parse_state();
  }

  try {
    base::ContextGuard context("fuzz.log");
    install::parse_install_log(text);
  } catch (const base::Failure&) {
  }
  if (!base::parse_state().stack.empty()) __builtin_trap();
  return 0;
}
