// Writes of an installer component kept in memory until its end.

#include "base/staged_writes.h"

#include "base/backup.h"
#include "base/files.h"
#include "base/output_file.h"

namespace korvo::base {

StagedWrites& staged_writes() {
  static StagedWrites state;
  return state;
}

void reset_staged_writes() { staged_writes() = StagedWrites{}; }

void begin_staging() {
  reset_staged_writes();
  staged_writes().active = true;
}

void write_staged(const std::string& name, std::string_view bytes) {
  StagedWrites& s = staged_writes();
  if (!s.active) {
    write_file(name, bytes, true);
    return;
  }
  bool absent = false;
  const std::string real = resolve_case(name, absent);
  auto known = s.by_path.find(real);
  if (known == s.by_path.end()) {
    // Resolved once for the lookup and the write.
    OutputFile out = open_resolved_for_writing(name, real, absent);
    write_bytes(out, bytes);
    commit(out);
    s.by_path.emplace(real, s.files.size());
    s.files.push_back({name, std::string(), false});
    return;
  }
  // Written before in this component: the backup (if the name is new to the
  // backup period) and the uninstallation list entry are made now, as the
  // write would make them; the bytes wait.
  backup_if_needed(name);
  StagedWrites::File& file = s.files[known->second];
  file.bytes.assign(bytes.data(), bytes.size());
  file.waiting = true;
}

const std::string* staged_bytes(const std::string& real) {
  StagedWrites& s = staged_writes();
  if (s.by_path.empty()) return nullptr;
  auto known = s.by_path.find(real);
  if (known == s.by_path.end() || !s.files[known->second].waiting) return nullptr;
  return &s.files[known->second].bytes;
}

void forget_staged(const std::string& real) {
  StagedWrites& s = staged_writes();
  if (s.by_path.empty()) return;
  auto known = s.by_path.find(real);
  if (known == s.by_path.end()) return;
  StagedWrites::File& file = s.files[known->second];
  file.waiting = false;
  file.bytes.clear();
  s.by_path.erase(known);
}

void flush_staged() {
  StagedWrites& s = staged_writes();
  // Each waiting file is taken off the list before it is written, so that
  // the write below goes to disk.
  std::vector<StagedWrites::File> files;
  files.swap(s.files);
  s.by_path.clear();
  s.active = false;
  for (StagedWrites::File& file : files) {
    if (!file.waiting) continue;
    OutputFile out = open_plain(file.name);
    write_bytes(out, file.bytes);
    commit(out);
  }
}

void drop_staged() { reset_staged_writes(); }

}  // namespace korvo::base
