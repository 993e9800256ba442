#pragma once
// Files an installer component writes more than once, kept in memory for the
// rest of the component and written once before it is committed (5,000
// APPENDs to one table would otherwise write it out 5,000 times). The first
// write of a file goes to disk as usual, its backup taken before it; only
// the later ones wait in memory, so that memory holds just the files written
// again. Reads of a waiting file (load_file, file_size, script sources) see
// its bytes in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo::base {

struct StagedWrites {
  bool active = false;  // inside a component
  struct File {
    std::string name;   // as the first writer gave it
    std::string bytes;  // the newest bytes, when `waiting`
    bool waiting = false;
  };
  std::vector<File> files;                              // in order of first write
  std::unordered_map<std::string, std::size_t> by_path;  // resolved path -> position
};
StagedWrites& staged_writes();
void reset_staged_writes();

// The start of a component: from now on files written twice wait in memory.
void begin_staging();
// Writes `bytes` as `name` with its backup (open_for_writing, write, commit)
// the first time in the component, and keeps them in memory after that.
// Outside a component, it writes at once.
void write_staged(const std::string& name, std::string_view bytes);
// The bytes waiting in memory for the resolved path `real`, if any.
const std::string* staged_bytes(const std::string& real);
// Forgets `real` (it is about to be written or removed another way).
void forget_staged(const std::string& real);
// Writes every waiting file, in order of first write, and ends the staging.
void flush_staged();
// Ends the staging without writing (the component failed and is undone).
void drop_staged();

}  // namespace korvo::base
