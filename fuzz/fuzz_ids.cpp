// Fuzz target for the IDS reader: any bytes must read as a table or fail
// cleanly, leaving no parsing context behind.

#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/parse_context.h"
#include "fuzz_common.h"
#include "script/ids.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::reset_parse_state();
  try {
    script::IdsTable table = script::parse_ids(bytes, "FUZZ");
    for (const script::IdsEntry& e : table.entries)
      if (script::find_by_value(table, e.value) == nullptr) __builtin_trap();
  } catch (const base::Failure&) {
  }
  if (!base::parse_state().stack.empty()) __builtin_trap();
  return 0;
}
