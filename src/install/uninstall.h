#pragma once
// Undoing installed components: restoring the files a component wrote from
// its backup directory, uninstalling through the installation log (undoing
// later components first) and re-installing those at the end of a run.

#include <functional>
#include <memory>
#include <string>

#include "base/backup.h"
#include "install/tp2.h"

namespace korvo::install {

// The context of a running script (engine.h).
struct Tp2Run;

// The backup directory of one component: <backup>/<component>.
std::string component_backup_directory(const Tp2File& script, int component);

// Restores the game to its state before component `component` of `script`
// (read from `tp2_file`) was installed: every file in the component's
// uninstallation list gets its backed-up bytes back, or is deleted when it
// did not exist before; then the component's AT_UNINSTALL commands run, and
// its AT_INTERACTIVE_UNINSTALL commands too when `interactive`; then the
// tables are written and synced, and the backup is emptied. Never raises:
// failures are reported, and a component not wholly undone keeps its backup.
void undo_component(const Tp2File& script, const std::string& tp2_file, int component,
                    bool interactive);

// Uninstalls component `component` of `tp2_file` through the installation
// log: every component installed after it is undone first and marked
// temporarily uninstalled (to be re-installed at the end of the run), then
// the component itself is undone and marked permanently uninstalled. False
// when the component is not installed or a script could not be parsed.
// The file half of undo_component: every listed file restored or deleted,
// the string changes undone in memory, the uninstall commands run. The
// backup stays as it was. False when some file could not be undone.
bool restore_component(const Tp2File& script, const std::string& tp2_file, int component, bool interactive);
// Deletes the list, backup copies and records of a component that is undone
// for good (the list first, on disk before the copies go).
void discard_component_backup(const Tp2File& script, int component);
// Removes the files of a component's backup directory that has no
// uninstallation list (what a run stopped while discarding a backup left).
void remove_unlisted_backup(const std::string& dir);

bool uninstall_component(const std::function<Tp2File(const std::string&)>& parse_tp2_file,
                         const std::string& tp2_file, int component, bool interactive);
// Where uninstall_component takes the scripts of the log's components from:
// parsed from their files, or one the run holds parsed already.
using ScriptSource = std::function<std::shared_ptr<const Tp2File>(const std::string& tp2_file)>;
bool uninstall_component(const ScriptSource& scripts, const std::string& tp2_file, int component, bool interactive);

// The last step of every run of a script (`run` no longer interactive):
// re-installs the components marked temporarily uninstalled, oldest first,
// each in the language it was installed with, moving them to the end of the
// log, and drops the permanently uninstalled entries. A component that fails
// to re-install is reported and left permanently uninstalled.
void reinstall_temporarily_uninstalled(Tp2Run& run);

}  // namespace korvo::install
