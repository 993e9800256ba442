// Fuzz target for BIFC inflation: the input's chunks are inflated in memory
// (the input needs no signature); inputs that inflate are then also opened as
// a compressed archive file and their resources extracted.

#include <cstdint>

#include "base/failure.h"
#include "fuzz_common.h"
#include "resources/biff.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  std::uint64_t inflated = 0;
  try {
    resources::inflate_bifc("fuzz.bif", image, [&](std::string_view piece) { inflated += piece.size(); });
  } catch (const base::Failure&) {
    return 0;
  }
  if (size < 8 || image.substr(0, 8) != "BIFCV1.0") return 0;
  const std::string& path = fuzz::scratch_path(".bifc");
  fuzz::write_scratch(path, image);
  try {
    resources::BiffArchive archive = resources::load_biff(path);
    if (archive.size != inflated) __builtin_trap();
    for (std::size_t i = 0; i < archive.files.size(); ++i) {
      try {
        resources::extract_file(archive, static_cast<int>(i));
      } catch (const base::Failure&) {
      }
    }
  } catch (const base::Failure&) {
  }
  resources::remove_temporary_files();
  return 0;
}
