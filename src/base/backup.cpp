// Taking backups of the files a run overwrites.

#include "base/backup.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/batch.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/failure.h"

namespace korvo::base {

BackupState& backup_state() {
  static BackupState state;
  return state;
}

void reset_backup_state() {
  BackupState& s = backup_state();
  if (s.uninstall_list != nullptr) std::fclose(s.uninstall_list);
  s = BackupState{};
}

namespace {

// One key per file whatever its spelling: separators, "." and ".." parts
// and case are folded, so "./override//A.ITM" and "dir/../override/a.itm"
// are the same file.
std::string handled_key(const std::string& name) { return to_upper(normal_path(name)); }

constexpr const char* kCopiesFile = "COPIES";
// Marks copy names that belong to the backup's own bookkeeping.
constexpr const char* kReserved = "\x01";

void start_period(std::optional<std::string> directory, int component = -1) {
  BackupState& s = backup_state();
  if (s.uninstall_list != nullptr) {
    std::fclose(s.uninstall_list);
    s.uninstall_list = nullptr;
  }
  s.directory = std::move(directory);
  s.handled.clear();
  s.copy_owner.clear();
  if (component >= 0) {
    // A game file with the name of a bookkeeping file keeps its own copy
    // under another name.
    for (const std::string& name : component_bookkeeping_files(component)) s.copy_owner[to_upper(name)] = kReserved;
  }
}

void backup_resolved(const std::string& name, const std::string& real, bool absent);

}  // namespace

std::vector<std::string> component_bookkeeping_files(int component) {
  const std::string n = std::to_string(component);
  return {"UNINSTALL." + n, kCopiesFile, "STRINGS." + n};
}

std::string component_backup_directory(const std::string& directory, int component) {
  return (directory.empty() ? std::string(".") : normal_path(directory)) + "/" + std::to_string(component);
}

void set_backup(const std::string& directory, int component) {
  std::string dir = component_backup_directory(directory, component);
  make_directories(dir);
  start_period(dir, component);
  remove_file(dir + "/" + kCopiesFile);
  remove_file(dir + "/STRINGS." + std::to_string(component));
  std::string list = dir + "/UNINSTALL." + std::to_string(component);
  std::FILE* f = open_stream(list, "wb");
  if (f == nullptr) {
    log_and_print("WARNING: unable to open [%s]: %s\nWill be unable to UNINSTALL later.\n", printable(list).c_str(),
                  last_error_text().c_str());
    return;
  }
  backup_state().uninstall_list = f;
  backup_state().uninstall_list_name = list;
}

void set_backup_directory(const std::string& directory) { start_period(directory); }

void end_backups() { start_period(std::nullopt); }

void backup_if_needed(const std::string& name) {
  bool absent = false;
  std::string real = resolve_case(name, absent);
  backup_resolved(name, real, absent);
}

namespace {

std::mutex& handled_mutex() {
  static std::mutex mutex;
  return mutex;
}

void append_line(std::FILE* f, const std::string& line) {
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void backup_resolved(const std::string& name, const std::string& real, bool absent) {
  BackupState& s = backup_state();
  // The list and the copies are written in the order of a single thread: a
  // batch item that would add to them does that in its turn.
  // Outside a backup period there is nothing to copy or list, and nothing
  // to remember either: the next period starts with an empty record.
  if (!s.directory && s.uninstall_list == nullptr) return;
  require_turn();
  const std::string key = handled_key(name);
  {
    std::lock_guard<std::mutex> lock(handled_mutex());
    if (s.handled.count(key) != 0) return;
  }
  // Recorded in one spelling, so that undoing judges and restores the path
  // the file really has.
  const std::string listed = normal_path(name);
  std::string copy_name;
  bool copied = false;
  if (s.directory) {
    // The copy is named by the last path component; a second file with the
    // same last component (or one named like a bookkeeping file) gets a
    // numbered name, recorded in COPIES so that undoing restores each file
    // from its own copy.
    const std::string plain = last_component(listed);
    copy_name = plain;
    std::string owner_key = to_upper(copy_name);
    for (int n = 2; s.copy_owner.count(owner_key) != 0 && s.copy_owner[owner_key] != key; ++n) {
      copy_name = plain + "." + std::to_string(n);
      owner_key = to_upper(copy_name);
    }
    if (const FileStatus st = absent ? FileStatus{} : file_status(real); st.regular && st.size > 0) {
      // The copy is complete and on disk before anything names it: a copy
      // that fails or is cut short never leaves a listed file without its
      // old bytes, which would make undoing delete it.
      std::string copy = *s.directory + "/" + copy_name;
      std::string bytes = load_file(name);
      OutputFile out = open_plain(copy);
      out.durable = true;
      write_bytes(out, bytes);
      commit(out);
      copied = true;
      log_or_print("[%s] backed up to [%s]\n", printable(name).c_str(), printable(copy).c_str());
    }
    s.copy_owner[owner_key] = key;
    if (copy_name != plain) {
      std::string copies = *s.directory + "/" + kCopiesFile;
      std::FILE* f = open_stream(copies, "ab");
      if (f == nullptr) fail(system_error_text(copies));
      std::fprintf(f, "%s\t%s\n", copy_name.c_str(), listed.c_str());
      const bool ok = flush_to_disk(f);
      std::fclose(f);
      if (!ok) fail(system_error_text(copies));
    }
  }
  if (s.uninstall_list != nullptr) {
    append_line(s.uninstall_list, listed);
    // The line naming a copy is on disk before the file it saves changes: a
    // power cut could otherwise keep the new file and lose the line, and the
    // next run would then drop the copy no list names, and the old bytes
    // with it. A file that had no copy costs no wait: losing its line leaves
    // at worst a new file behind.
    if (copied && !flush_to_disk(s.uninstall_list)) fail(system_error_text(s.uninstall_list_name));
  }
  std::lock_guard<std::mutex> lock(handled_mutex());
  s.handled.insert(key);
}

}  // namespace

std::string backup_copy_path(const std::string& backup_dir, const std::string& path) {
  std::string copies = backup_dir + "/" + kCopiesFile;
  if (file_size(copies) > 0) {
    std::string key = handled_key(path);
    std::string text = load_file(copies);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      std::size_t tab = line.find('\t');
      if (tab != std::string_view::npos && handled_key(std::string(line.substr(tab + 1))) == key)
        return backup_dir + "/" + std::string(line.substr(0, tab));
      start = end + 1;
    }
  }
  return backup_dir + "/" + last_component(path);
}

OutputFile open_for_writing(const std::string& name, bool /*binary*/) {
  bool absent = false;
  std::string real = resolve_case(name, absent);
  return open_resolved_for_writing(name, real, absent);
}

OutputFile open_resolved_for_writing(const std::string& name, const std::string& real, bool absent) {
  backup_resolved(name, real, absent);
  // While a component records what it writes, a new file must appear whole
  // or not at all: a kill part way through leaves no half-written game file.
  const bool recording = backup_state().uninstall_list != nullptr;
  return open_replacement(name, real, true, absent, !recording);
}

void write_file(const std::string& name, std::string_view bytes, bool binary) {
  OutputFile out = open_for_writing(name, binary);
  write_bytes(out, bytes);
  commit(out);
}

}  // namespace korvo::base
