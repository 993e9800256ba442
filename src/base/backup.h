#pragma once
// Backups: the copies of files a run overwrites (with --backup, or per
// component while installing), the uninstallation list that names them, and
// the writer of game files that takes those copies first.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/output_file.h"

namespace korvo::base {

struct BackupState {
  std::optional<std::string> directory;
  std::FILE* uninstall_list = nullptr;
  std::string uninstall_list_name;  // for its error messages
  std::unordered_set<std::string> handled;
  // Copy names used in this backup period, upper case, to keep files that
  // share their last path component from sharing one copy.
  std::unordered_map<std::string, std::string> copy_owner;
};
BackupState& backup_state();
void reset_backup_state();

// The backup directory of one component: `directory`/N. An empty directory
// (a script's "BACKUP ~~") stands for the current one, so that nothing is
// ever made at the root of the file system.
std::string component_backup_directory(const std::string& directory, int component);
// The names a component's backup directory uses for its own records (the
// uninstallation list, the renamed copies, the string changes).
std::vector<std::string> component_bookkeeping_files(int component);
void set_backup(const std::string& directory, int component);
void set_backup_directory(const std::string& directory);  // --backup X
void end_backups();
void backup_if_needed(const std::string& name);
// Where the backup copy of `path` lives in `backup_dir`: the last path
// component, unless the copy was renamed to avoid a collision (recorded in
// the directory's "COPIES" file).
std::string backup_copy_path(const std::string& backup_dir, const std::string& path);


// The writer of game files: backs the old file up, makes it writable and
// opens its replacement.
OutputFile open_for_writing(const std::string& name, bool binary);
// The same for a name the caller has resolved already (resolve_case, with
// what the listing said of its presence).
OutputFile open_resolved_for_writing(const std::string& name, const std::string& real, bool absent);
// open_for_writing, write, commit.
void write_file(const std::string& name, std::string_view bytes, bool binary);

}  // namespace korvo::base
