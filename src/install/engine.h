#pragma once
// The installer engine: runs one TP2 script (the language, the decision for
// each component, installing with a backup and rolling back a failure) and
// keeps the installation log "Korvo.log" of the components installed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "install/tp2.h"
#include "resources/game.h"

namespace korvo::install {

using resources::GameContext;

// ---------------------------------------------------------------------------
// The installation log and the installer's process-wide state

enum class LogState { Installed, Temporarily_Uninstalled, Permanently_Uninstalled };

// The state's name as the log listing prints it ("Installed", ...).
const char* log_state_name(LogState state);

struct LogEntry {
  std::string tp2_file;  // as handed to the installer; compared by same_tp2_file
  int language = 0;      // the language chosen at installation
  int component = 0;     // the component's number (component_number in tp2.h)
  LogState state = LogState::Installed;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The file the installation log lives in, relative to the current directory.
inline constexpr const char* kInstallationLogName = "Korvo.log";
// The lock that keeps a second installer out of a game while one runs.
inline constexpr const char* kInstallLockName = "Korvo.lock";

// True when two TP2 names written in the log name one mod: case, "./"
// parts and separators do not count (SETUP-MYMOD.TP2, ./setup-mymod.tp2).
bool same_tp2_file(const std::string& a, const std::string& b);

struct InstallerState {
  bool always_yes = false;        // --yes: install every component unasked
  bool always_uninstall = false;  // --uninstall: remove every installed component unasked
  // --language: the language of a script with several, by number or display
  // name (case ignored), for runs that ask nothing.
  std::optional<std::string> language;
  // Where each component's strings are committed (the game's tables unless
  // the command line names others); none: the tables stay in memory.
  std::optional<std::string> dialog_out;
  std::optional<std::string> dialogf_out;
  // A component failed (and was rolled back) in this run.
  bool component_failed = false;
  std::vector<LogEntry> installation_log;        // oldest first
  std::vector<std::string> completion_messages;  // most recent first
  std::string log_file_name = kInstallationLogName;
  // The records of the log (its installed components) as the last sync put
  // them on disk with the log: the end of a run needs no sync of its own
  // when only the log's comments changed since.
  std::optional<std::string> synced_log_records;
};
InstallerState& installer_state();
void reset_installer_state();

// Sets the installation log to the lines read from the log file, each
// Installed.
void load_installation_log(const std::vector<InstallLogLine>& lines);
// Reads the log file with `parse` (the driver's parse_file with the log
// grammar) and sets the installation log from it. Any failure, a missing
// file included, prints "ERROR: parsing log [%s]: %s\n" and leaves the log
// empty.
void load_installation_log(
    const std::function<std::vector<InstallLogLine>(const std::string&)>& parse);
// The text of the log file: three comment lines, then one line per entry
// (a comment for an entry uninstalled for good, none for a temporarily
// uninstalled one, which is reported). Line ends are CR LF.
std::string installation_log_text();
// Writes the log file as a whole: the old file stays until the new one is
// complete. It is not recorded in any component's backup. Mid-run
// (`final` false) a temporarily uninstalled component simply has no line:
// its files are out of the game at that moment.
void save_installation_log(bool final = true);
std::string installation_log_text(const std::vector<LogEntry>& entries, bool final);
// A script's name as its log line gives it: ~name~, or "name" or %name% when
// the name holds a tilde; empty when it holds all three delimiters.
std::string quoted_log_name(const std::string& tp2_file);
void write_installation_log(const std::vector<LogEntry>& entries, bool final);

// A component counts as installed while an entry for it is not uninstalled
// for good (so a temporarily uninstalled one counts).
bool is_installed(const std::string& tp2_file, int component);
bool is_temporarily_uninstalled(const std::string& tp2_file, int component);
// Every entry as "file language component state", with log_or_print.
void print_installation_log();

// ---------------------------------------------------------------------------
// Running a script

// The driver's file operations, so that the installer reads further TP2, TRA
// and D files the way the command line does.
struct Tp2Operations {
  std::function<Tp2File(const std::string& path)> parse_tp2_file;
  // Loads a TRA file into the current translation table.
  std::function<void(const std::string& path)> load_tra_file;
  // Parses a D file into the pending D actions.
  std::function<void(const std::string& path)> load_d_file;
  // Compiles the pending D actions into DLG files in `out_dir`.
  std::function<void(GameContext& game, const std::string& out_dir)> process_d_files;
};

// The context of one running script, read by the actions and the
// uninstallation machinery.
struct Tp2Run {
  GameContext& game;
  const Tp2Operations& operations;
  std::string tp2_file;     // the script's file name as handed over
  bool interactive = true;  // true while the component loop asks the user
  std::optional<Tp2Language> chosen_language;  // none without LANGUAGE clauses
  int language_number = 0;                     // its index in the script
  // The text the script was parsed from: an uninstall of one of its own
  // components takes the parsed script while its file still holds this
  // text, instead of parsing it again. Empty: always parsed.
  std::string script_text{};
};

// Runs one script: language, decisions, every component in order, the
// re-installation of what had to be uninstalled on the way, and the saved
// log.
void run_tp2(GameContext& game, const Tp2Operations& operations, const std::string& tp2_file,
             const Tp2File& script);

// With a chosen language: "Using Language [%s]", the number of its TRA
// files, then each of them loaded in order.
void load_language(Tp2Run& run);

// Installs the component at position `component` of the script (recorded
// and backed up under its number, component_number) as the answer "Y" does for
// a component that is not installed: a fresh backup, "Installing [name]",
// every action, then the success message queued. A failing action rolls the
// component back and the failure is raised again. The caller records the
// log entry.
void install_component(Tp2Run& run, const Tp2File& script, int component);

// Empties the pending D actions and the conversations in progress.
void clear_pending_dialogues();

// After a component is installed: its queued strings go into the tables
// (what it changed recorded in its backup first), the tables are written
// when they changed, and everything is put on disk; the caller records the
// component in the log only after this.
void commit_component_strings(GameContext& game, const std::string& backup_dir, int component);
// Writes the tables when they changed (to the commit outputs) and puts
// everything written so far on disk.
void commit_tables_and_sync(GameContext& game);
// Writes the tables when they changed, nothing put on disk; true when it
// wrote.
bool commit_tables(GameContext& game);
// Puts the log's last rename on disk (its bytes are on disk before it).
void sync_installation_log();
// Saves the log mid-run and puts it on disk, its rename included (the
// caller has synced what the log records first).
void save_installation_log_and_sync();

// Before a script's components are handled: removes what a killed run left
// (temporary files beside game files, and in the backup directory), rolls
// back every component whose backup holds an uninstallation list but which
// the log does not record, saying so, and evens out tables of different
// lengths.
void recover_interrupted_run(Tp2Run& run, const Tp2File& script);

// Raised when a signal asked the run to stop; components in progress are
// rolled back on the way out.
void stop_if_interrupted();

}  // namespace korvo::install
