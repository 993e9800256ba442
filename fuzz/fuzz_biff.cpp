// Fuzz target for the BIFF reader: open the input as an archive file and
// extract every file and tileset it lists.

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
  const std::string& path = fuzz::scratch_path(".bif");
  fuzz::write_scratch(path, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    resources::BiffArchive archive = resources::load_biff(path);
    for (std::size_t i = 0; i < archive.files.size(); ++i) {
      try {
        std::string bytes = resources::extract_file(archive, static_cast<int>(i));
        if (bytes.size() != archive.files[i].size) __builtin_trap();
      } catch (const base::Failure&) {
      }
    }
    for (std::size_t i = 0; i < archive.tilesets.size(); ++i) {
      try {
        resources::extract_tileset(archive, static_cast<int>(i));
      } catch (const base::Failure&) {
      }
    }
  } catch (const base::Failure&) {
  }
  // A compressed input leaves a temporary file; none may outlive the input.
  resources::remove_temporary_files();
  return 0;
}
