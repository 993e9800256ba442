// Fuzz target for the KEY reader: parse, then look every entry up again and
// run the listings, checking that a lookup finds the first matching entry.

#include <cstdint>
#include <cstdio>

#include "base/text.h"
#include "base/failure.h"
#include "fuzz_common.h"
#include "resources/key.h"

using namespace korvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  resources::KeyIndex key;
  try {
    key = resources::load_key("fuzz.key", image);
  } catch (const base::Failure&) {
    return 0;
  }
  for (std::size_t i = 0; i < key.resources.size(); ++i) {
    const resources::KeyResourceEntry& entry = key.resources[i];
    std::string extension = resources::extension_of_type(entry.type);
    if (!resources::find_type_of_extension(extension)) continue;
    auto found = resources::find_resource_entry(key, entry.name, extension);
    // An upper-case stored name must be found, as this entry or an earlier one.
    if (base::to_upper(entry.name) == entry.name) {
      if (!found || found->type != entry.type || found->name != entry.name) __builtin_trap();
      auto first = resources::find_entry_index(key, entry.name, entry.type);
      if (!first || *first > i) __builtin_trap();
    }
    try {
      resources::locate_resource(key, entry.name, extension);
    } catch (const base::Failure&) {
    }
  }
  static std::FILE* sink = std::fopen("/dev/null", "w");
  resources::all_resource_names(key);
  resources::list_biffs(key, sink);
  resources::list_resources(key, sink);
  std::vector<std::string> names;
  for (const auto& biff : key.biffs) names.push_back(base::to_upper(biff.file_name));
  resources::list_biff_contents(key, sink, names);
  return 0;
}
