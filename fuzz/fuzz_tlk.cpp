// Fuzz target for the TLK reader: parse, render entries in their display
// forms, and check that writing the table and reading it back keeps it.

#include <cstdint>

#include "base/failure.h"
#include "fuzz_common.h"
#include "resources/tlk.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  try {
    resources::TlkTable table = resources::load_tlk("fuzz.tlk", image);
    for (std::size_t i = 0; i < table.size() && i < 4096; ++i) {
      resources::pretty_string(table, static_cast<std::int32_t>(i));
      resources::one_line_string(table, static_cast<std::int32_t>(i));
    }
    std::string written = resources::marshal_tlk(table);
    resources::TlkTable again = resources::load_tlk("again.tlk", written);
    if (again.size() != table.size()) __builtin_trap();
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto& a = table[i];
      const auto& b = again[i];
      if (a.text != b.text || a.sound != b.sound || a.flags != b.flags || a.volume != b.volume ||
          a.pitch != b.pitch)
        __builtin_trap();
    }
  } catch (const base::Failure&) {
  }
  return 0;
}
