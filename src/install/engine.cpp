// The installer engine: the language and component questions, installing a
// component inside its backup (rolled back when it fails) and the
// installation log kept in "Korvo.log".
#include "install/engine.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

#include "base/staged_writes.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/timings.h"
#include "dialogue/compiler.h"
#include "dialogue/tra.h"
#include "install/action.h"
#include "install/later_actions.h"
#include "install/variables.h"
#include "install/string_backup.h"
#include "install/uninstall.h"
#include "resources/biff.h"

namespace korvo::install {

using base::log_and_print;
using base::log_or_print;

// ---------------------------------------------------------------------------
// State and the installation log

InstallerState& installer_state() {
  static InstallerState state;
  return state;
}

void reset_installer_state() { installer_state() = InstallerState{}; }

const char* log_state_name(LogState state) {
  switch (state) {
    case LogState::Installed:
      return "Installed";
    case LogState::Temporarily_Uninstalled:
      return "Temporarily_Uninstalled";
    case LogState::Permanently_Uninstalled:
      return "Permanently_Uninstalled";
  }
  return "Installed";
}

void load_installation_log(const std::vector<InstallLogLine>& lines) {
  std::vector<LogEntry>& log = installer_state().installation_log;
  log.clear();
  for (const InstallLogLine& line : lines) {
    // The numbers of a hand-edited log may be anything; one that no script
    // could have written names no component and is left out.
    constexpr std::int64_t kMin = std::numeric_limits<int>::min();
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    if (line.language < kMin || line.language > kMax || line.component < kMin ||
        line.component > kMax) {
      log_or_print("WARNING: ignoring log entry [%s] #%lld #%lld: number out of range\n",
                   line.tp2_file.c_str(), static_cast<long long>(line.language),
                   static_cast<long long>(line.component));
      continue;
    }
    log.push_back(LogEntry{line.tp2_file, static_cast<int>(line.language),
                           static_cast<int>(line.component), LogState::Installed});
  }
}

void load_installation_log(
    const std::function<std::vector<InstallLogLine>(const std::string&)>& parse) {
  const std::string name = installer_state().log_file_name;
  try {
    load_installation_log(parse(name));
  } catch (...) {
    std::string error = base::current_error_text();
    log_or_print("ERROR: parsing log [%s]: %s\n", name.c_str(), error.c_str());
    installer_state().installation_log.clear();
  }
}

bool same_tp2_file(const std::string& a, const std::string& b) {
  return a == b || base::to_upper(base::normal_path(a)) == base::to_upper(base::normal_path(b));
}

std::string installation_log_text() { return installation_log_text(installer_state().installation_log, true); }

// The script's name as the log writes it: between tildes, as always; a name
// that holds a tilde (as Windows short names do: SETUP-~1.TP2) between
// double quotes or percent signs instead, which the log's reader takes too.
// Empty when no delimiter can hold the name.
std::string quoted_log_name(const std::string& tp2_file) {
  for (char delimiter : {'~', '"', '%'}) {
    if (tp2_file.find(delimiter) == std::string::npos) return delimiter + tp2_file + delimiter;
  }
  return {};
}

std::string installation_log_text(const std::vector<LogEntry>& entries, bool final) {
  std::string text =
      "// Log of Currently Installed Korvo Mods\r\n"
      "// The top of the file is the 'oldest' mod\r\n"
      "// ~TP2_File~ #language_number #component_number\r\n";
  for (const LogEntry& e : entries) {
    switch (e.state) {
      case LogState::Installed:
        text += base::format("%s #%d #%d\r\n", quoted_log_name(e.tp2_file).c_str(), e.language, e.component);
        break;
      case LogState::Permanently_Uninstalled:
        text += base::format("// Recently Uninstalled: %s #%d #%d\r\n", quoted_log_name(e.tp2_file).c_str(),
                             e.language, e.component);
        break;
      case LogState::Temporarily_Uninstalled:
        if (!final) break;
        log_and_print("Internal Error: saving a log with temporarily uninstalled module [%s] %d %d\n",
                      e.tp2_file.c_str(), e.language, e.component);
        break;
    }
  }
  return text;
}

void save_installation_log(bool final) { write_installation_log(installer_state().installation_log, final); }

namespace {

// The log's records: its installed components, without its comments.
std::string log_records(const std::vector<LogEntry>& entries) {
  std::string records;
  for (const LogEntry& e : entries)
    if (e.state == LogState::Installed)
      records += base::format("%s #%d #%d\n", quoted_log_name(e.tp2_file).c_str(), e.language, e.component);
  return records;
}

}  // namespace

void write_installation_log(const std::vector<LogEntry>& entries, bool final) {
  std::string text = installation_log_text(entries, final);
  // Written beside the old log and renamed over it, so an interrupted run
  // keeps a whole log. Not through the backed-up writer: the log belongs to
  // no component, and recording it in one would make undoing that component
  // restore or delete the record of everything installed.
  base::OutputFile out = base::open_plain(installer_state().log_file_name);
  out.durable = true;
  base::write_bytes(out, text);
  base::commit(out);
}

bool is_installed(const std::string& tp2_file, int component) {
  for (const LogEntry& e : installer_state().installation_log)
    if (e.component == component && e.state != LogState::Permanently_Uninstalled &&
        same_tp2_file(e.tp2_file, tp2_file))
      return true;
  return false;
}

bool is_temporarily_uninstalled(const std::string& tp2_file, int component) {
  for (const LogEntry& e : installer_state().installation_log)
    if (e.component == component && e.state == LogState::Temporarily_Uninstalled &&
        same_tp2_file(e.tp2_file, tp2_file))
      return true;
  return false;
}

void print_installation_log() {
  for (const LogEntry& e : installer_state().installation_log)
    log_or_print("%s %d %d %s\n", e.tp2_file.c_str(), e.language, e.component,
                 log_state_name(e.state));
}

// ---------------------------------------------------------------------------
// Console answers

namespace {

// One typed line, or nothing once the console has no more input (the base
// reader gives an empty line then, which a prompt would ask again forever).
std::optional<std::string> read_answer() {
  stop_if_interrupted();
  std::string line = base::read_console_line();
  // A signal while waiting ends the wait: the run stops here.
  stop_if_interrupted();
  if (line.empty() && std::feof(stdin)) return std::nullopt;
  return line;
}

std::string read_required_answer() {
  std::optional<std::string> line = read_answer();
  if (!line) base::fail("end of console input while waiting for an answer");
  return *line;
}

enum class ComponentDecision { Install, Remove, Skip, Ask };

// The number of the component at `index` in the log (its position unless
// the script says DESIGNATED); the parser keeps it within an int.
int log_number(const Tp2File& script, int index) { return static_cast<int>(component_number(script, index)); }

// The display name of a component, for prompts and messages.
std::string component_name(GameContext& game, const Tp2File& script, int component) {
  return dialogue::display(game, script.components[static_cast<std::size_t>(component)].name);
}

// The language an earlier run installed this script's components with.
std::optional<int> recorded_language(const std::string& tp2_file, std::size_t languages) {
  for (const LogEntry& e : installer_state().installation_log)
    if (e.state != LogState::Permanently_Uninstalled && same_tp2_file(e.tp2_file, tp2_file) && e.language >= 0 &&
        static_cast<std::size_t>(e.language) < languages)
      return e.language;
  return std::nullopt;
}

// --language: a number, or a display name compared without regard to case.
std::optional<int> language_by_option(const std::vector<Tp2Language>& languages, const std::string& text) {
  if (std::optional<std::int64_t> n = base::parse_integer(text))
    return *n >= 0 && *n < static_cast<std::int64_t>(languages.size()) ? std::optional<int>(static_cast<int>(*n))
                                                                        : std::nullopt;
  for (std::size_t i = 0; i < languages.size(); ++i)
    if (base::to_upper(languages[i].name) == base::to_upper(text)) return static_cast<int>(i);
  return std::nullopt;
}

std::string language_list(const std::vector<Tp2Language>& languages) {
  std::string list;
  for (std::size_t i = 0; i < languages.size(); ++i)
    list += base::format("%2d [%s]\n", static_cast<int>(i), languages[i].name.c_str());
  return list;
}

void choose_language(Tp2Run& run, const Tp2File& script) {
  const std::vector<Tp2Language>& languages = script.languages;
  if (languages.empty()) return;
  auto choose = [&](int n) {
    run.chosen_language = languages[static_cast<std::size_t>(n)];
    run.language_number = n;
  };
  if (languages.size() == 1) {
    choose(0);
    return;
  }
  // A mod already installed keeps the language it was installed with, so
  // re-installing and uninstalling show and use the same strings.
  if (std::optional<int> recorded = recorded_language(run.tp2_file, languages.size())) {
    choose(*recorded);
    return;
  }
  const InstallerState& state = installer_state();
  if (state.language) {
    if (std::optional<int> n = language_by_option(languages, *state.language)) {
      choose(*n);
      return;
    }
    base::log_and_print("ERROR: [%s] has no language [%s]; its languages are:\n%s", run.tp2_file.c_str(),
                        state.language->c_str(), language_list(languages).c_str());
    base::failf("no language [%s] in %s", state.language->c_str(), run.tp2_file.c_str());
  }
  if (state.always_yes) {
    // Nobody is there to answer: the language must come from the command line.
    base::log_and_print("ERROR: [%s] has several languages; give one with --language N (number or name):\n%s",
                        run.tp2_file.c_str(), language_list(languages).c_str());
    base::failf("%s needs --language to be installed without questions", run.tp2_file.c_str());
  }
  if (state.always_uninstall) {
    // Nothing of the mod is installed, so nothing will be removed; its names
    // are shown in the first language.
    choose(0);
    return;
  }
  for (;;) {
    log_and_print("\nChoose your language:\n");
    for (std::size_t i = 0; i < languages.size(); ++i)
      log_and_print("%2d [%s]\n", static_cast<int>(i), languages[i].name.c_str());
    std::optional<std::int64_t> n = base::parse_integer(read_required_answer());
    if (n && *n >= 0 && *n < static_cast<std::int64_t>(languages.size())) {
      choose(static_cast<int>(*n));
      return;
    }
  }
}

// The two questions that decide for all components at once.
void ask_global_questions(const std::vector<bool>& installed,
                          std::vector<ComponentDecision>& decisions) {
  const std::size_t n = decisions.size();
  log_and_print(
      "\nThis mod has %d distinct optional components.\nTo save time, you can choose what to do "
      "with them at a high level rather\nthan being asked about each one.\n",
      static_cast<int>(n));
  auto set_where = [&](bool was_installed, ComponentDecision decision) {
    for (std::size_t i = 0; i < n; ++i)
      if (installed[i] == was_installed) decisions[i] = decision;
  };
  bool some_new = false;
  bool some_installed = false;
  for (bool b : installed) (b ? some_installed : some_new) = true;
  if (some_new) {
    for (;;) {
      log_and_print("\nWhat should be done with all components that are NOT YET installed?\n");
      log_and_print("[I]nstall them, [S]kip them, [A]sk about each one? ");
      std::string answer = base::to_upper(read_required_answer());
      if (answer == "I" || answer == "R") {
        set_where(false, ComponentDecision::Install);
      } else if (answer == "S") {
        set_where(false, ComponentDecision::Skip);
      } else if (answer != "A") {
        continue;
      }
      break;
    }
  }
  if (some_installed) {
    for (;;) {
      log_and_print("\nWhat should be done with all components that are ALREADY installed?\n");
      log_and_print("[R]e-install them, [U]ninstall them, [S]kip them, [A]sk about each one? ");
      std::string answer = base::to_upper(read_required_answer());
      if (answer == "R" || answer == "I") {
        set_where(true, ComponentDecision::Install);
      } else if (answer == "U") {
        set_where(true, ComponentDecision::Remove);
      } else if (answer == "S") {
        set_where(true, ComponentDecision::Skip);
      } else if (answer != "A") {
        continue;
      }
      break;
    }
  }
}

// One component's turn in the component loop.
struct ComponentTurn {
  Tp2Run& run;
  const Tp2File& script;
  std::vector<ComponentDecision>& decisions;
  int index;
  std::string name;
  bool installed;
  bool finished = false;

  // The number the log and the backup know the component by.
  int number() const { return log_number(script, index); }

  void uninstall_or_fail() {
    // The run's own script, when its file is unchanged, is the one parsed
    // already: the same text parses to the same script (and is reported
    // parsed, as a second parse would report it).
    const ScriptSource scripts = [this](const std::string& file) -> std::shared_ptr<const Tp2File> {
      if (!run.script_text.empty() && same_tp2_file(file, run.tp2_file) && base::load_file(file) == run.script_text) {
        log_or_print("[%s] parsed\n", file.c_str());
        return std::shared_ptr<const Tp2File>(std::shared_ptr<const Tp2File>(), &script);
      }
      return std::make_shared<const Tp2File>(run.operations.parse_tp2_file(file));
    };
    if (!uninstall_component(scripts, run.tp2_file, number(), run.interactive)) base::fail("uninstallation error");
  }

  void install() {
    if (installed) {
      log_and_print("\nRemoving old installation of [%s] first ...\n", name.c_str());
      try {
        uninstall_or_fail();
        log_and_print("\nSUCCESSFULLY REMOVED OLD [%s]\n\n", name.c_str());
      } catch (...) {
        // Installing over what is still there would back the modded files
        // up as if they were the originals.
        std::string error = base::current_error_text();
        log_and_print("ERROR: unable to uninstall: %s\n", error.c_str());
        base::failf("the old installation of [%s] could not be removed: %s", name.c_str(), error.c_str());
      }
    }
    install_component(run, script, index);
    installer_state().installation_log.push_back(
        LogEntry{run.tp2_file, run.language_number, number(), LogState::Installed});
    save_installation_log(false);
    finished = true;
  }

  void answer(const std::string& text) {
    if (text == "N") {
      log_and_print("\nSkipping [%s]\n", name.c_str());
      finished = true;
    } else if (text == "Q") {
      for (ComponentDecision& d : decisions) d = ComponentDecision::Skip;
      finished = true;
    } else if (text == "U") {
      log_and_print("\nRemoving [%s]\n", name.c_str());
      uninstall_or_fail();
      log_and_print("\n\nSUCCESSFULLY REMOVED [%s]\n\n", name.c_str());
      finished = true;
    } else if (text == "Y" || text == "R") {
      install();
    }
  }

  // Reports a failure of this component; the run goes on.
  void handle_error() {
    // A stop asked by a signal is no error of this component: it leaves the run.
    if (base::interrupt_requested()) throw;
    installer_state().component_failed = true;
    std::string error = base::current_error_text();
    log_and_print("ERROR: %s\n", error.c_str());
    clear_pending_dialogues();
    const std::string log_name = base::log_is_open() ? base::log_state().log_name : std::string();
    log_and_print("PLEASE email the file %s to %s\n", log_name.c_str(), script.author.c_str());
    if (installer_state().always_yes) {
      log_and_print("Automatically Skipping [%s] because of error.\n", name.c_str());
      finished = true;
    }
    load_language(run);
  }

  void run_turn() {
    switch (decisions[static_cast<std::size_t>(index)]) {
      case ComponentDecision::Install:
      case ComponentDecision::Remove: {
        const bool install_it = decisions[static_cast<std::size_t>(index)] == ComponentDecision::Install;
        try {
          answer(install_it ? "Y" : "U");
        } catch (...) {
          handle_error();
        }
        return;
      }
      case ComponentDecision::Skip:
        return;
      case ComponentDecision::Ask:
        break;
    }
    while (!finished) {
      if (installed)
        log_and_print("\nInstall Component [%s]\n[R]e-Install, [N]o Change or [U]ninstall or [Q]uit? ",
                      name.c_str());
      else
        log_and_print("\nInstall Component [%s]\n[Y]es or [N]o or [Q]uit? ", name.c_str());
      std::optional<std::string> line = read_answer();
      if (!line) {
        // Nobody is left to answer: the rest of the script is skipped as
        // with "Q", and what was done so far is still recorded.
        log_and_print("\nEnd of input: skipping [%s] and the components after it\n", name.c_str());
        for (ComponentDecision& d : decisions) d = ComponentDecision::Skip;
        return;
      }
      try {
        answer(base::to_upper(*line));
      } catch (...) {
        handle_error();
      }
      clear_pending_dialogues();
    }
  }
};

// The later language's component clauses. False when the component is not
// offered (a requirement fails, or it is deprecated and not installed); a
// deprecated component that is installed is removed, and one installed by
// default is installed without asking.
bool offered(Tp2Run& run, const Tp2File& script, int index, bool installed,
             std::vector<ComponentDecision>& decisions) {
  const Tp2Component& c = script.components[static_cast<std::size_t>(index)];
  const std::string name = component_name(run.game, script, index);
  auto refuse = [&](const DialogueString& message) {
    log_and_print("\nSkipping [%s]: %s\n", name.c_str(), dialogue::display(run.game, message).c_str());
    return false;
  };
  if (!c.deprecated.empty()) {
    log_and_print("\n[%s] is deprecated: %s\n", name.c_str(), dialogue::display(run.game, c.deprecated.front()).c_str());
    if (!installed) return false;
    decisions[static_cast<std::size_t>(index)] = ComponentDecision::Remove;
    return true;
  }
  // The requirements are for installing: a component that is to be removed
  // goes even when what it needed has gone first.
  if (decisions[static_cast<std::size_t>(index)] == ComponentDecision::Remove) return true;
  try {
    for (const RequirePredicate& r : c.require_predicates)
      if (!evaluate_condition(r.condition)) return refuse(r.message);
  } catch (...) {
    const std::string error = base::current_error_text();
    log_and_print("\nSkipping [%s]: its REQUIRE_PREDICATE failed: %s\n", name.c_str(), error.c_str());
    return false;
  }
  for (const ComponentCondition& r : c.require_components)
    if (!mod_is_installed(r.tp2_file, r.component)) return refuse(r.message);
  for (const ComponentCondition& f : c.forbid_components)
    if (mod_is_installed(f.tp2_file, f.component)) return refuse(f.message);
  if (c.install_by_default && !installed && decisions[static_cast<std::size_t>(index)] == ComponentDecision::Ask)
    decisions[static_cast<std::size_t>(index)] = ComponentDecision::Install;
  return true;
}

// The components that share the SUBCOMPONENT title of `first` and are
// offered: one choice. With a decision made for all (--yes, the global
// questions) the first whose predicate holds is taken; else the user picks
// one of them or none. Installing one removes the others of the group that
// are installed. Every member is marked in `handled`.
void run_subcomponent_group(Tp2Run& run, const Tp2File& script, int first, std::vector<ComponentDecision>& decisions,
                            std::vector<bool>& handled) {
  const Tp2Component& head = script.components[static_cast<std::size_t>(first)];
  const std::string title = dialogue::display(run.game, head.subcomponent.front().title);
  std::vector<int> members;
  for (std::size_t j = static_cast<std::size_t>(first); j < script.components.size(); ++j) {
    const Tp2Component& c = script.components[j];
    if (handled[j] || c.subcomponent.empty() || dialogue::display(run.game, c.subcomponent.front().title) != title)
      continue;
    handled[j] = true;
    const int index = static_cast<int>(j);
    if (!offered(run, script, index, is_installed(run.tp2_file, log_number(script, index)), decisions)) continue;
    bool eligible = true;
    try {
      for (const Expr& e : c.subcomponent.front().predicate) eligible = eligible && evaluate_condition(e);
    } catch (...) {
      eligible = false;
    }
    // The predicate is for installing: an installed member that is to be
    // removed goes whatever it says now.
    if (decisions[j] == ComponentDecision::Remove) eligible = true;
    if (eligible) members.push_back(index);
  }
  if (members.empty()) return;
  const ComponentDecision decided = decisions[static_cast<std::size_t>(members.front())];
  if (decided == ComponentDecision::Skip) return;
  int chosen = -1;
  if (decided == ComponentDecision::Install) {
    chosen = members.front();
  } else if (decided == ComponentDecision::Remove) {
    for (int m : members) {
      ComponentTurn turn{run, script, decisions, m, component_name(run.game, script, m),
                         is_installed(run.tp2_file, log_number(script, m))};
      if (turn.installed) turn.run_turn();
    }
    return;
  } else {
    for (;;) {
      log_and_print("\nInstall Component [%s]\n", title.c_str());
      for (std::size_t k = 0; k < members.size(); ++k)
        log_and_print("%d] %s%s\n", static_cast<int>(k + 1), component_name(run.game, script, members[k]).c_str(),
                      is_installed(run.tp2_file, log_number(script, members[k])) ? " (installed)" : "");
      log_and_print("[N]o, [Q]uit or choose one: ");
      std::optional<std::string> line = read_answer();
      if (!line) {
        log_and_print("\nEnd of input: skipping [%s] and the components after it\n", title.c_str());
        for (ComponentDecision& d : decisions) d = ComponentDecision::Skip;
        return;
      }
      const std::string answer = base::to_upper(*line);
      if (answer == "N") return;
      if (answer == "Q") {
        for (ComponentDecision& d : decisions) d = ComponentDecision::Skip;
        return;
      }
      std::optional<std::int64_t> n = base::parse_integer(answer);
      if (n && *n >= 1 && *n <= static_cast<std::int64_t>(members.size())) {
        chosen = members[static_cast<std::size_t>(*n - 1)];
        break;
      }
    }
  }
  for (int m : members) {
    if (m == chosen || !is_installed(run.tp2_file, log_number(script, m))) continue;
    decisions[static_cast<std::size_t>(m)] = ComponentDecision::Remove;
    ComponentTurn other{run, script, decisions, m, component_name(run.game, script, m), true};
    other.run_turn();
  }
  decisions[static_cast<std::size_t>(chosen)] = ComponentDecision::Install;
  ComponentTurn turn{run, script, decisions, chosen, component_name(run.game, script, chosen),
                     is_installed(run.tp2_file, log_number(script, chosen))};
  turn.run_turn();
}

// Resets the tolerated missing resources and the reading of archives on
// demand when a script's run ends, however it ends.
struct MissingOkGuard {
  ~MissingOkGuard() {
    resources::load_settings().missing_ok.clear();
    resources::load_settings().archives_on_demand = false;
  }
};

// The end of a run: nothing is asked any more, components uninstalled on
// the way are put back, and the log is written.
void finish_run(Tp2Run& run) {
  run.interactive = false;
  reinstall_temporarily_uninstalled(run);
  save_installation_log();
  // An uninstall has put its log on disk already; the final log only drops
  // the comments of the components it removed, which a power cut may keep.
  InstallerState& state = installer_state();
  if (state.synced_log_records == log_records(state.installation_log)) return;
  // Every component was put on disk when it was committed or undone, so the
  // log's new name is all that is left: the whole file system is not synced
  // for it. (What may still be in flight is the removal of backup records,
  // which the next commit's sync takes along; found again after a power
  // cut, they only make the next run undo what is undone already.)
  sync_installation_log();
  state.synced_log_records = log_records(state.installation_log);
}

}  // namespace

// ---------------------------------------------------------------------------
// Running a script

void clear_pending_dialogues() { dialogue::reset(); }

void stop_if_interrupted() {
  if (base::interrupt_requested()) base::fail("interrupted: the run was asked to stop");
}

bool commit_tables(GameContext& game) {
  const InstallerState& state = installer_state();
  return resources::commit_tables(game, state.dialog_out, state.dialogf_out);
}

void commit_tables_and_sync(GameContext& game) {
  commit_tables(game);
  base::sync_file_system(".");
}

void sync_installation_log() {
  // The log's bytes went to disk before its rename; the rename goes now.
  std::string directory = base::output_directory_of(installer_state().log_file_name);
  if (directory.empty()) directory = ".";
  if (!base::sync_directory(directory)) base::sync_file_system(".");
}

void save_installation_log_and_sync() {
  save_installation_log(false);
  sync_installation_log();
  InstallerState& state = installer_state();
  state.synced_log_records = log_records(state.installation_log);
}

void commit_component_strings(GameContext& game, const std::string& backup_dir, int component) {
  resources::PendingStrings pending = dialogue::take_queued_strings();
  StringsRecord record;
  record.changes = std::move(string_backup_state().changes);
  reset_string_backup_state();
  if (!pending.empty() || !record.changes.empty()) {
    // What the tables will look like is recorded before they change, so a
    // stop at any point leaves the component's backup able to undo it.
    record.male_before = static_cast<std::int64_t>(game.dialog.size());
    record.male_after = record.male_before + static_cast<std::int64_t>(pending.size());
    if (game.dialogf) {
      record.female_before = static_cast<std::int64_t>(game.dialogf->size());
      record.female_after =
          pending.empty() ? record.female_before : std::max(record.female_before, record.male_after);
    }
    save_strings_record(strings_record_path(backup_dir, component), record);
    if (!pending.empty())
      resources::append_strings(game, pending, installer_state().dialog_out.has_value());
  }
  commit_tables_and_sync(game);
}

namespace {

bool is_number(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 9;
}

}  // namespace

void recover_interrupted_run(Tp2Run& run, const Tp2File& script) {
  const std::string backup = script.backup.empty() ? std::string(".") : base::normal_path(script.backup);
  base::remove_stale_temporary_files(".");
  base::remove_stale_temporary_files("override");
  resources::remove_stale_inflated_archives();
  std::vector<int> unrecorded;
  if (base::is_directory(backup)) {
    base::remove_stale_temporary_files(backup);
    for (const std::string& entry : base::list_directory(backup)) {
      if (!is_number(entry)) continue;
      const std::string dir = backup + "/" + entry;
      base::remove_stale_temporary_files(dir);
      const int component = std::stoi(entry);
      if (is_installed(run.tp2_file, component)) continue;
      if (base::is_regular_file(dir + "/UNINSTALL." + entry)) unrecorded.push_back(component);
      else if (base::is_directory(dir)) remove_unlisted_backup(dir);
    }
  }
  std::sort(unrecorded.begin(), unrecorded.end(), std::greater<>());
  for (int component : unrecorded) {
    log_and_print("\nRolling back [%s] component %d: an earlier run stopped before it was recorded as installed\n",
                  run.tp2_file.c_str(), component);
    undo_component(script, run.tp2_file, component, false);
  }
  if (resources::even_out_tables(run.game)) {
    log_and_print("WARNING: DIALOGF.TLK was shorter than DIALOG.TLK (an interrupted run); its missing entries "
                  "are taken from DIALOG.TLK\n");
  }
  // Each rolled-back component was put on disk by its undo; the tables are
  // synced here only when they were written.
  if (commit_tables(run.game)) base::sync_file_system(".");
}

void load_language(Tp2Run& run) {
  if (!run.chosen_language) return;
  const Tp2Language& language = *run.chosen_language;
  log_and_print("Using Language [%s]\n", language.name.c_str());
  log_or_print("[%s] has %d top-level TRA files\n", language.name.c_str(),
               static_cast<int>(language.tra_files.size()));
  for (const std::string& path : language.tra_files) run.operations.load_tra_file(path);
}

namespace {

// A component's timed operations (several for each file it copies: its
// strings looked up, the file saved) read a wall clock instead of asking
// the system for the processor time twice each; the component's processor
// time is shared out among them by their times when it ends.
struct ComponentTimings {
  base::TimingTally tally;
  base::TimingTally* outer = base::current_tally();
  double cpu_start = base::processor_seconds();
  std::uint64_t wall_start = base::wall_nanoseconds();

  ComponentTimings() { base::use_tally(&tally); }
  ~ComponentTimings() {
    base::use_tally(outer);
    tally.busy = base::wall_nanoseconds() - wall_start;
    base::merge_tallies({&tally}, base::processor_seconds() - cpu_start);
  }
  ComponentTimings(const ComponentTimings&) = delete;
  ComponentTimings& operator=(const ComponentTimings&) = delete;
};

}  // namespace

void install_component(Tp2Run& run, const Tp2File& script, int component) {
  if (component < 0 || static_cast<std::size_t>(component) >= script.components.size())
    base::failf("%s has no component #%d", run.tp2_file.c_str(), component);
  const std::string name = component_name(run.game, script, component);
  const int number = log_number(script, component);
  base::set_backup(script.backup, number);
  reset_string_backup_state();
  if (script.version.empty()) log_and_print("\nInstalling [%s]\n", name.c_str());
  else log_and_print("\nInstalling [%s] [%s]\n", name.c_str(), script.version.front().c_str());
  // Strings the component queues for the string tables are dropped again if
  // it fails: the files that would have referred to them are rolled back.
  const std::size_t queued_before = dialogue::queued_count();
  // The files the component writes are counted on the progress line.
  base::ProgressJob progress("installing [" + base::printable(name) + "]");
  ComponentTimings timings;
  // Files the component writes again wait in memory until its actions are
  // done, and are written before the component counts as installed.
  base::begin_staging();
  try {
    if (script.later_grammar) {
      set_tp2_variable("COMPONENT_NUMBER", std::to_string(number));
      // ALWAYS runs before each component's own actions, inside its backup.
      for (const Tp2Action& action : script.always) run_action(run, script, action);
    }
    for (const Tp2Action& action : script.components[static_cast<std::size_t>(component)].actions) {
      stop_if_interrupted();
      run_action(run, script, action);
    }
    stop_if_interrupted();
    base::flush_staged();
    commit_component_strings(run.game, component_backup_directory(script, number), number);
  } catch (...) {
    base::drop_staged();
    log_and_print("\nERROR Installing [%s], rolling back to previous state\n", name.c_str());
    clear_pending_dialogues();
    dialogue::drop_queued_after(queued_before);
    restore_noted_strings(run.game);
    base::BackupState& backup = base::backup_state();
    if (backup.uninstall_list != nullptr) {
      std::fclose(backup.uninstall_list);
      backup.uninstall_list = nullptr;
    }
    undo_component(script, run.tp2_file, number, false);
    throw;
  }
  base::finish_progress(progress, [](const base::ProgressFigures& f) {
    return base::format("%llu files installed (%s) in %.1f s", static_cast<unsigned long long>(f.done),
                        base::size_text(f.bytes).c_str(), f.seconds);
  });
  log_and_print("\n\n");
  std::vector<std::string>& messages = installer_state().completion_messages;
  messages.insert(messages.begin(), base::format("\nSUCCESSFULLY INSTALLED [%s]\n", name.c_str()));
}

void run_tp2(GameContext& game, const Tp2Operations& operations, const std::string& tp2_file,
             const Tp2File& script) {
  // Korvo.log keeps the script's name as it is, to find the script again
  // later: a name with control characters could only be kept raw there (or
  // changed, and then not found), so such a script is not installed.
  if (base::printable(tp2_file) != tp2_file) {
    log_and_print("ERROR: [%s]: a script whose name holds control characters cannot be recorded in %s; "
                  "rename it first\n",
                  base::printable(tp2_file).c_str(), installer_state().log_file_name.c_str());
    base::fail("the script's name holds control characters");
  }
  if (quoted_log_name(tp2_file).empty()) {
    log_and_print("ERROR: [%s]: a script whose name holds ~, \" and %% cannot be recorded in %s; rename it first\n",
                  base::printable(tp2_file).c_str(), installer_state().log_file_name.c_str());
    base::fail("the script's name holds every delimiter of the installation log");
  }
  MissingOkGuard missing_ok_guard;
  resources::load_settings().missing_ok = script.allow_missing;
  // A component reads a few resources of each archive it touches: a
  // compressed archive is not inflated whole for them.
  resources::load_settings().archives_on_demand = true;
  Tp2Run run{game, operations, tp2_file, true, std::nullopt, 0};
  try {
    run.script_text = base::load_file(tp2_file);
  } catch (...) {
    run.script_text.clear();  // parsed again when needed
  }
  recover_interrupted_run(run, script);

  choose_language(run, script);
  load_language(run);
  // A script of the later language sees its folder, file and language as
  // variables, and its inline files, while it runs.
  std::optional<LaterScriptScope> later;
  if (script.later_grammar) later.emplace(run, script);

  const InstallerState& state = installer_state();
  const std::size_t count = script.components.size();
  std::vector<bool> installed(count);
  for (std::size_t i = 0; i < count; ++i) installed[i] = is_installed(tp2_file, log_number(script, static_cast<int>(i)));
  std::vector<ComponentDecision> decisions(count, ComponentDecision::Ask);
  if (state.always_yes) {
    decisions.assign(count, ComponentDecision::Install);
  } else if (state.always_uninstall) {
    for (std::size_t i = 0; i < count; ++i)
      decisions[i] = installed[i] ? ComponentDecision::Remove : ComponentDecision::Skip;
  } else if (count > 4) {
    ask_global_questions(installed, decisions);
  }

  try {
    std::vector<bool> handled(count);
    for (std::size_t i = 0; i < count; ++i) {
      const int index = static_cast<int>(i);
      if (script.later_grammar) {
        if (handled[i]) continue;
        if (!script.components[i].subcomponent.empty()) {
          print_installation_log();
          clear_pending_dialogues();
          run_subcomponent_group(run, script, index, decisions, handled);
          continue;
        }
        if (!offered(run, script, index, is_installed(tp2_file, log_number(script, index)), decisions)) continue;
      }
      ComponentTurn turn{run, script, decisions, index, component_name(game, script, index),
                         is_installed(tp2_file, log_number(script, index))};
      stop_if_interrupted();
      print_installation_log();
      clear_pending_dialogues();
      turn.run_turn();
    }
  } catch (...) {
    if (base::interrupt_requested()) {
      // Stopped by a signal: what is on disk is already consistent (the log
      // records exactly what is installed); nothing more is installed.
      try {
        save_installation_log(false);
      } catch (...) {
      }
      throw;
    }
    // Something outside a component's own error handling failed (a name
    // that cannot be shown, a language that no longer loads). Components
    // installed or uninstalled so far are still put right and recorded
    // before the failure goes on to the driver.
    try {
      finish_run(run);
    } catch (...) {
    }
    throw;
  }
  finish_run(run);
}

}  // namespace korvo::install
