// Undoing installed components from their backup directories, uninstalling
// through the installation log and re-installing what was undone on the way.

#include "install/uninstall.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/text.h"
#include "base/backup.h"
#include "base/staged_writes.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/platform.h"
#include "dialogue/tra.h"
#include "base/output_file.h"
#include "base/platform.h"
#include "install/engine.h"
#include "install/later_actions.h"
#include "install/string_backup.h"
#include "resources/game.h"

namespace korvo::install {

namespace {

// The bookkeeping files of a backup directory besides the copies.
constexpr const char* kCopiesFile = "COPIES";

std::string list_path(const std::string& backup_dir, int component) {
  return backup_dir + "/UNINSTALL." + std::to_string(component);
}

// The lines of an uninstallation list; a final line break ends the last
// line rather than starting an empty one.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The paths of an uninstallation list are read back from disk, so a damaged
// or planted list must not steer the undo at files outside the game
// directory (the current directory, which every installer path is relative
// to). The path is judged as written: relative, with no ".." part and no
// NUL. Links inside the game (an override directory that is a link) are the
// game's own business and are followed like any other directory.
bool inside_game(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const std::string normal = base::replace_all(path, '\\', "/");
  if (normal[0] == '/' || (normal.size() > 1 && normal[1] == ':')) return false;
  std::size_t start = 0;
  while (start <= normal.size()) {
    std::size_t end = normal.find('/', start);
    if (end == std::string::npos) end = normal.size();
    if (std::string_view(normal).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The backup copy of `path` as the backup directory names it. A copy name
// recorded in COPIES comes from disk too: it must be a plain file name in
// the backup directory itself.
std::optional<std::string> backup_copy_of(const std::string& backup_dir, const std::string& path,
                                          bool has_copies_file) {
  // Without a COPIES file every copy has the plain name. Asking the backup
  // for it anyway would look for the missing file case-insensitively, which
  // rereads the backup directory after each deleted copy.
  const std::string copy = has_copies_file ? base::backup_copy_path(backup_dir, path)
                                           : backup_dir + "/" + base::last_component(path);
  const std::string prefix = backup_dir + "/";
  if (copy.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string name = copy.substr(prefix.size());
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return copy;
}

// The names in a backup directory, read once for all its listed files (in
// upper case: a name is surely absent when no spelling of it is there), so
// that a file the component created, which has no copy, costs no status
// check of a missing copy. Unread (`known` false) when the directory cannot
// be listed: then every copy is checked on its own.
struct BackupNames {
  bool known = false;
  std::unordered_set<std::string> upper;

  explicit BackupNames(const std::string& backup_dir) {
    try {
      for (const std::string& name : base::read_directory(backup_dir)) upper.insert(base::to_upper(name));
      known = true;
    } catch (...) {
      upper.clear();
    }
  }
  // The copy's status; a copy the listing does not hold does not exist.
  base::FileStatus status(const std::string& copy) const {
    if (known && upper.count(base::to_upper(base::last_component(copy))) == 0) return base::FileStatus{};
    return base::link_status(copy);
  }
};

// Undoes the write of one listed file: its backed-up bytes go back, or the
// file is deleted when it did not exist before. The copy stays: it is only
// deleted once the log no longer records the component, so an undo that is
// interrupted can be run again. False when the file could not be undone.
bool undo_file(const std::string& backup_dir, const std::string& path, bool has_copies_file,
               const BackupNames& names) {
  // Checked as the writers resolved it: a differently cased directory on
  // disk is the one that would be written.
  const std::string target = base::resolve_case(path);
  std::optional<std::string> copy = backup_copy_of(backup_dir, path, has_copies_file);
  if (!inside_game(path)) {
    base::log_and_print("WARNING: not undoing [%s]: the path leads outside the game directory\n", base::printable(path).c_str());
    return false;
  }
  if (!copy) {
    base::log_and_print("WARNING: not undoing [%s]: its backup is recorded outside [%s]\n", base::printable(path).c_str(),
                        backup_dir.c_str());
    return false;
  }
  // The copies are regular files written by the backup; anything else in
  // their place (a link could point anywhere) is neither read nor taken as
  // a sign that the file was new.
  const base::FileStatus st = names.status(*copy);
  const bool present = st.exists;
  if (present && !st.regular) {
    base::log_and_print("WARNING: not undoing [%s]: its backup [%s] is not a regular file\n", base::printable(path).c_str(),
                        base::printable(*copy).c_str());
    return false;
  }
  if (present && st.size > 0) {
    try {
      base::log_or_print("  Restoring backed-up [%s]\n", base::printable(*copy).c_str());
      std::string bytes = base::load_file(*copy);
      // Written as a whole and renamed into place: an interrupted restore
      // leaves the current file.
      base::OutputFile out = base::open_plain(target);
      base::write_bytes(out, bytes);
      base::commit(out);
      return true;
    } catch (...) {
      base::log_and_print("ERROR: unable to restore [%s]: %s\n", base::printable(path).c_str(), base::current_error_text().c_str());
      return false;
    }
  }
  base::log_or_print("  Deleting [%s] (to restore original game condition)\n", base::printable(path).c_str());
  if (!base::remove_noted(target)) {
    // Gone already is what an undo run again after a stop finds.
    if (base::link_status(target).exists) {
      base::log_or_print("Unable to Unlink [%s]: %s", base::printable(path).c_str(), base::last_error_text().c_str());
      return false;
    }
    base::note_removed(target);
  }
  base::forget_staged(target);
  return true;
}

// Runs an uninstall command through the command processor and waits for it;
// its status does not matter. A leading VIEW names the text viewer.
void run_uninstall_command(const std::string& command) {
  std::string line = base::view_command(command);
#ifdef _WIN32
  line = base::replace_all(line, '/', "\\");
#endif
  std::fflush(nullptr);
  [[maybe_unused]] int status = std::system(line.c_str());
}

constexpr const char* kTooOld =
    "ERROR: This Mod is too old (or too new) to uninstall that component for you.\n"
    "Upgrade to the newest versions of this mod and that one and try again.\n";

}  // namespace

std::string component_backup_directory(const Tp2File& script, int component) {
  return base::component_backup_directory(script.backup, component);
}

bool restore_component(const Tp2File& script, const std::string& tp2_file, int component, bool interactive) {
  const std::string dir = component_backup_directory(script, component);
  bool complete = true;
  try {
    const std::string list = list_path(dir, component);
    const std::vector<std::string> paths = split_list(base::load_file(list));
    const int count = static_cast<int>(paths.size());
    base::log_and_print("Will uninstall %d files for [%s] component %d.\n", count, tp2_file.c_str(), component);
    const bool has_copies_file = base::file_status(dir + "/" + kCopiesFile).exists;
    // Every file is tried: one that cannot be undone does not keep the
    // others in their modded state.
    const BackupNames names(dir);
    for (const std::string& path : paths)
      if (!undo_file(dir, path, has_copies_file, names)) complete = false;
    // The component's string changes, when it made any.
    const std::string strings = strings_record_path(dir, component);
    if (resources::GameContext* game = resources::load_settings().current;
        game != nullptr && base::is_regular_file(strings)) {
      undo_strings(*game, parse_strings_record(base::load_file(strings)));
    }
    if (!complete) base::fail("some files could not be undone");
    const std::optional<int> index = component_index(script, component);
    if (!index)
      base::failf("component %d is not in the script (it has %d)", component,
                  static_cast<int>(script.components.size()));
    for (const Tp2Action& action : script.components[static_cast<std::size_t>(*index)].actions) {
      if (const auto* at = std::get_if<AtUninstall>(&action)) {
        run_uninstall_command(at->command);
      } else if (const auto* ati = std::get_if<AtInteractiveUninstall>(&action)) {
        if (interactive) run_uninstall_command(ati->command);
      }
    }
    base::log_and_print("Uninstalled    %d files for [%s] component %d.\n", count, tp2_file.c_str(), component);
    return true;
  } catch (...) {
    base::log_and_print("Error Uninstalling [%s] component %d:\n%s\n", tp2_file.c_str(), component,
                        base::current_error_text().c_str());
    return complete;
  }
}

void discard_component_backup(const Tp2File& script, int component) {
  const std::string dir = component_backup_directory(script, component);
  const std::string list = list_path(dir, component);
  std::vector<std::string> copies;
  if (base::is_regular_file(list)) {
    try {
      const bool has_copies_file = base::file_status(dir + "/" + kCopiesFile).exists;
      // Only the copies that are there: a component that created its files
      // has none to remove, and needs no sync before removing them.
      const BackupNames names(dir);
      for (const std::string& path : split_list(base::load_file(list)))
        if (std::optional<std::string> copy = backup_copy_of(dir, path, has_copies_file);
            copy && names.status(*copy).exists)
          copies.push_back(*copy);
    } catch (...) {
      // An unreadable list leaves its copies; the list itself still goes.
    }
  }
  // The list goes first, and is gone for good before any copy goes: a list
  // with a copy missing would make the next run's rollback delete the file
  // whose original bytes that copy held. A stop after this point leaves
  // copies that nothing names, which the next run removes.
  if (base::remove_noted(list)) {
    if (!copies.empty()) base::sync_file_system(".");
  } else if (base::link_status(list).exists) {
    // A list that stays keeps every copy it names.
    base::log_and_print("WARNING: unable to remove [%s]: %s; its backup copies are kept\n",
                        base::printable(list).c_str(), base::last_error_text().c_str());
    return;
  }
  for (const std::string& copy : copies)
    if (base::link_status(copy).regular) base::remove_noted(copy);
  for (const std::string& record : {strings_record_path(dir, component), dir + "/" + kCopiesFile})
    base::remove_noted(record);
}

void remove_unlisted_backup(const std::string& dir) {
  for (const std::string& name : base::list_directory(dir)) {
    const std::string path = dir + "/" + name;
    if (!base::link_status(path).regular) continue;
    if (base::remove_noted(path)) {
      base::log_or_print("[%s] removed: left by an interrupted run\n", base::printable(path).c_str());
    }
  }
}

void undo_component(const Tp2File& script, const std::string& tp2_file, int component, bool interactive) {
  if (!restore_component(script, tp2_file, component, interactive)) return;
  // Restored files and tables are on disk before their copies go.
  if (resources::GameContext* game = resources::load_settings().current) commit_tables_and_sync(*game);
  else base::sync_file_system(".");
  discard_component_backup(script, component);
}

bool uninstall_component(const std::function<Tp2File(const std::string&)>& parse_tp2_file,
                         const std::string& tp2_file, int component, bool interactive) {
  const ScriptSource parsed = [&](const std::string& file) {
    return std::make_shared<const Tp2File>(parse_tp2_file(file));
  };
  return uninstall_component(parsed, tp2_file, component, interactive);
}

bool uninstall_component(const ScriptSource& scripts, const std::string& tp2_file, int component, bool interactive) {
  base::log_or_print("uninstall: %s %d\n", tp2_file.c_str(), component);
  if (!is_installed(tp2_file, component)) {
    base::log_and_print("Internal Error: trying to uninstall non-installed mod component [%s] %d\n",
                        tp2_file.c_str(), component);
    return false;
  }
  std::vector<LogEntry>& log = installer_state().installation_log;
  auto same = [&](const LogEntry& e) { return e.component == component && same_tp2_file(e.tp2_file, tp2_file); };
  if (is_temporarily_uninstalled(tp2_file, component)) {
    base::log_or_print("uninstall: %s %d already temporarily uninstalled\n", tp2_file.c_str(), component);
    for (LogEntry& e : log) {
      if (same(e) && e.state == LogState::Temporarily_Uninstalled) {
        e.state = LogState::Permanently_Uninstalled;
        break;
      }
    }
    return true;
  }
  // Undoing works newest first, so every later component is out of the way
  // (each restores the files as they were before it) when this one's own
  // backups are put back. The walk goes by index: nothing here adds or
  // removes entries. The copies of the components undone are deleted only
  // once the restored files and tables are on disk and the log no longer
  // records those components, so a run stopped on the way can undo again.
  struct Undone {
    std::shared_ptr<const Tp2File> script;
    int component;
  };
  std::vector<Undone> undone;
  auto settle = [&](bool result) {
    if (undone.empty()) return result;
    if (resources::GameContext* game = resources::load_settings().current) commit_tables_and_sync(*game);
    save_installation_log_and_sync();
    for (const Undone& u : undone) discard_component_backup(*u.script, u.component);
    return result;
  };
  for (std::size_t i = log.size(); i-- > 0;) {
    if (same(log[i])) {
      switch (log[i].state) {
        case LogState::Installed: {
          std::shared_ptr<const Tp2File> script;
          try {
            script = scripts(log[i].tp2_file);
          } catch (...) {
            base::log_and_print("%s", kTooOld);
            return settle(false);
          }
          // A component with a file that could not be undone stays
          // installed: its backup is still needed.
          if (!restore_component(*script, log[i].tp2_file, component, interactive)) return settle(false);
          log[i].state = LogState::Permanently_Uninstalled;
          undone.push_back(Undone{std::move(script), component});
          break;
        }
        case LogState::Temporarily_Uninstalled:
          log[i].state = LogState::Permanently_Uninstalled;
          break;
        case LogState::Permanently_Uninstalled:
          base::log_and_print("Internal Error: mod component [%s] %d already uninstalled\n", tp2_file.c_str(),
                              component);
          break;
      }
      return settle(true);
    }
    if (log[i].state != LogState::Installed) continue;
    const std::string other = log[i].tp2_file;
    const int other_component = log[i].component;
    base::log_or_print("We must temporarily uninstall [%s] component %d\n", other.c_str(), other_component);
    std::shared_ptr<const Tp2File> script;
    try {
      script = scripts(other);
    } catch (...) {
      base::log_and_print("%s[%s]\n", kTooOld, base::current_error_text().c_str());
      return settle(false);
    }
    if (!restore_component(*script, other, other_component, false)) return settle(false);
    log[i].state = LogState::Temporarily_Uninstalled;
    undone.push_back(Undone{std::move(script), other_component});
  }
  return settle(true);
}

void reinstall_temporarily_uninstalled(Tp2Run& run) {
  std::vector<LogEntry>& log = installer_state().installation_log;
  // Entries are handled in place (a re-installed component may itself
  // uninstall others, which only changes states), then the log is rebuilt.
  const std::size_t count = log.size();
  std::vector<bool> leaves(count, false);
  std::vector<LogEntry> reinstalled;
  auto rebuild = [&](bool take) {
    std::vector<LogEntry> rebuilt;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (i < count && leaves[i]) continue;
      rebuilt.push_back(take ? std::move(log[i]) : log[i]);
    }
    for (LogEntry& e : reinstalled) rebuilt.push_back(take ? std::move(e) : e);
    return rebuilt;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (log[i].state == LogState::Permanently_Uninstalled) {
      leaves[i] = true;
      continue;
    }
    if (log[i].state != LogState::Temporarily_Uninstalled) continue;
    const std::string file = log[i].tp2_file;
    const int language = log[i].language;
    const int component = log[i].component;
    bool pushed = false;
    try {
      base::log_and_print("\nRe-Installing [%s] component %d\n", file.c_str(), component);
      const Tp2File script = run.operations.parse_tp2_file(file);
      clear_pending_dialogues();
      dialogue::push_translations();
      pushed = true;
      run.chosen_language.reset();
      run.language_number = 0;
      if (language >= 0 && static_cast<std::size_t>(language) < script.languages.size()) {
        const Tp2Language& chosen = script.languages[static_cast<std::size_t>(language)];
        try {
          base::log_and_print("Re-Installing Using Language [%s]\n", chosen.name.c_str());
          for (const std::string& tra : chosen.tra_files) run.operations.load_tra_file(tra);
          run.chosen_language = chosen;
          run.language_number = language;
        } catch (...) {
          run.chosen_language.reset();
          run.language_number = 0;
        }
      }
      Tp2Run again{run.game, run.operations, file, false, run.chosen_language, run.language_number};
      const std::optional<int> index = component_index(script, component);
      if (!index) base::failf("%s has no component #%d", file.c_str(), component);
      // A script of the later language sees its own folder, file name and
      // inline files, not those of the script whose run this is.
      std::optional<LaterScriptScope> later;
      if (script.later_grammar) later.emplace(again, script);
      install_component(again, script, *index);
      clear_pending_dialogues();
      pushed = false;
      dialogue::pop_translations();
      leaves[i] = true;
      reinstalled.push_back(LogEntry{file, language, component, LogState::Installed});
      // Recorded at once, as any installed component is.
      write_installation_log(rebuild(false), false);
    } catch (...) {
      installer_state().component_failed = true;
      if (pushed) {
        clear_pending_dialogues();
        dialogue::pop_translations();
      }
      base::log_and_print("ERROR Re-Installing [%s] component %d\nTry to re-install it manually.\n%s\n",
                          file.c_str(), component, base::current_error_text().c_str());
      log[i].state = LogState::Permanently_Uninstalled;
    }
  }
  log = rebuild(true);
}

}  // namespace korvo::install
