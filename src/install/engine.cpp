// The installer engine: the language and component questions, installing a
// component inside its backup (rolled back when it fails) and the
// installation log kept in "Korvo.log".
#include "install/engine.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "base/staged_writes.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/failure.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "dialogue/compiler.h"
#include "dialogue/tra.h"
#include "install/action.h"
#include "install/later_actions.h"
#include "install/variables.h"
#include "install/uninstall.h"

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

std::string installation_log_text() {
  std::string text =
      "// Log of Currently Installed Korvo Mods\r\n"
      "// The top of the file is the 'oldest' mod\r\n"
      "// ~TP2_File~ #language_number #component_number\r\n";
  for (const LogEntry& e : installer_state().installation_log) {
    switch (e.state) {
      case LogState::Installed:
        text += base::format("~%s~ #%d #%d\r\n", e.tp2_file.c_str(), e.language, e.component);
        break;
      case LogState::Permanently_Uninstalled:
        text += base::format("// Recently Uninstalled: ~%s~ #%d #%d\r\n", e.tp2_file.c_str(),
                             e.language, e.component);
        break;
      case LogState::Temporarily_Uninstalled:
        log_and_print("Internal Error: saving a log with temporarily uninstalled module [%s] %d %d\n",
                      e.tp2_file.c_str(), e.language, e.component);
        break;
    }
  }
  return text;
}

void save_installation_log() {
  std::string text = installation_log_text();
  // Written beside the old log and renamed over it, so an interrupted run
  // keeps a whole log. Not through the backed-up writer: the log belongs to
  // no component, and recording it in one would make undoing that component
  // restore or delete the record of everything installed.
  base::OutputFile out = base::open_plain(installer_state().log_file_name);
  base::write_bytes(out, text);
  base::commit(out);
}

bool is_installed(const std::string& tp2_file, int component) {
  for (const LogEntry& e : installer_state().installation_log)
    if (e.tp2_file == tp2_file && e.component == component &&
        e.state != LogState::Permanently_Uninstalled)
      return true;
  return false;
}

bool is_temporarily_uninstalled(const std::string& tp2_file, int component) {
  for (const LogEntry& e : installer_state().installation_log)
    if (e.tp2_file == tp2_file && e.component == component &&
        e.state == LogState::Temporarily_Uninstalled)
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
  std::string line = base::read_console_line();
  if (line.empty() && std::feof(stdin)) return std::nullopt;
  return line;
}

std::string read_required_answer() {
  std::optional<std::string> line = read_answer();
  if (!line) base::fail("end of console input while waiting for an answer");
  return *line;
}

enum class ComponentDecision { Install, Remove, Skip, Ask };

// The display name of a component, for prompts and messages.
std::string component_name(GameContext& game, const Tp2File& script, int component) {
  return dialogue::display(game, script.components[static_cast<std::size_t>(component)].name);
}

void choose_language(Tp2Run& run, const Tp2File& script) {
  const std::vector<Tp2Language>& languages = script.languages;
  if (languages.empty()) return;
  if (languages.size() == 1) {
    run.chosen_language = languages[0];
    run.language_number = 0;
    return;
  }
  for (;;) {
    log_and_print("\nChoose your language:\n");
    for (std::size_t i = 0; i < languages.size(); ++i)
      log_and_print("%2d [%s]\n", static_cast<int>(i), languages[i].name.c_str());
    std::optional<std::int64_t> n = base::parse_integer(read_required_answer());
    if (n && *n >= 0 && *n < static_cast<std::int64_t>(languages.size())) {
      run.chosen_language = languages[static_cast<std::size_t>(*n)];
      run.language_number = static_cast<int>(*n);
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

  void uninstall_or_fail() {
    if (!uninstall_component(run.operations.parse_tp2_file, run.tp2_file, index, run.interactive))
      base::fail("uninstallation error");
  }

  void install() {
    if (installed) {
      log_and_print("\nRemoving old installation of [%s] first ...\n", name.c_str());
      try {
        uninstall_or_fail();
        log_and_print("\nSUCCESSFULLY REMOVED OLD [%s]\n\n", name.c_str());
      } catch (...) {
        std::string error = base::current_error_text();
        log_and_print("WARNING: unable to uninstall: %s\n", error.c_str());
      }
    }
    install_component(run, script, index);
    installer_state().installation_log.push_back(
        LogEntry{run.tp2_file, run.language_number, index, LogState::Installed});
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
    if (!offered(run, script, index, is_installed(run.tp2_file, index), decisions)) continue;
    bool eligible = true;
    try {
      for (const Expr& e : c.subcomponent.front().predicate) eligible = eligible && evaluate_condition(e);
    } catch (...) {
      eligible = false;
    }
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
      ComponentTurn turn{run, script, decisions, m, component_name(run.game, script, m), is_installed(run.tp2_file, m)};
      if (turn.installed) turn.run_turn();
    }
    return;
  } else {
    for (;;) {
      log_and_print("\nInstall Component [%s]\n", title.c_str());
      for (std::size_t k = 0; k < members.size(); ++k)
        log_and_print("%d] %s%s\n", static_cast<int>(k + 1), component_name(run.game, script, members[k]).c_str(),
                      is_installed(run.tp2_file, members[k]) ? " (installed)" : "");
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
    if (m == chosen || !is_installed(run.tp2_file, m)) continue;
    decisions[static_cast<std::size_t>(m)] = ComponentDecision::Remove;
    ComponentTurn other{run, script, decisions, m, component_name(run.game, script, m), true};
    other.run_turn();
  }
  decisions[static_cast<std::size_t>(chosen)] = ComponentDecision::Install;
  ComponentTurn turn{run, script, decisions, chosen, component_name(run.game, script, chosen),
                     is_installed(run.tp2_file, chosen)};
  turn.run_turn();
}

// Resets the tolerated missing resources when a script's run ends, however
// it ends.
struct MissingOkGuard {
  ~MissingOkGuard() { resources::load_settings().missing_ok.clear(); }
};

// The end of a run: nothing is asked any more, components uninstalled on
// the way are put back, and the log is written.
void finish_run(Tp2Run& run) {
  run.interactive = false;
  reinstall_temporarily_uninstalled(run);
  save_installation_log();
}

}  // namespace

// ---------------------------------------------------------------------------
// Running a script

void clear_pending_dialogues() { dialogue::reset(); }

void load_language(Tp2Run& run) {
  if (!run.chosen_language) return;
  const Tp2Language& language = *run.chosen_language;
  log_and_print("Using Language [%s]\n", language.name.c_str());
  log_or_print("[%s] has %d top-level TRA files\n", language.name.c_str(),
               static_cast<int>(language.tra_files.size()));
  for (const std::string& path : language.tra_files) run.operations.load_tra_file(path);
}

void install_component(Tp2Run& run, const Tp2File& script, int component) {
  if (component < 0 || static_cast<std::size_t>(component) >= script.components.size())
    base::failf("%s has no component #%d", run.tp2_file.c_str(), component);
  const std::string name = component_name(run.game, script, component);
  base::set_backup(script.backup, component);
  if (script.version.empty()) log_and_print("\nInstalling [%s]\n", name.c_str());
  else log_and_print("\nInstalling [%s] [%s]\n", name.c_str(), script.version.front().c_str());
  // Strings the component queues for the string tables are dropped again if
  // it fails: the files that would have referred to them are rolled back.
  const std::size_t queued_before = dialogue::queued_count();
  // The files the component writes are counted on the progress line.
  base::ProgressJob progress("installing [" + name + "]");
  // Files the component writes again wait in memory until its actions are
  // done, and are written before the component counts as installed.
  base::begin_staging();
  try {
    if (script.later_grammar) {
      set_tp2_variable("COMPONENT_NUMBER", std::to_string(component_number(script, component)));
      // ALWAYS runs before each component's own actions, inside its backup.
      for (const Tp2Action& action : script.always) run_action(run, script, action);
    }
    for (const Tp2Action& action : script.components[static_cast<std::size_t>(component)].actions)
      run_action(run, script, action);
    base::flush_staged();
  } catch (...) {
    base::drop_staged();
    log_and_print("\nERROR Installing [%s], rolling back to previous state\n", name.c_str());
    clear_pending_dialogues();
    dialogue::drop_queued_after(queued_before);
    base::BackupState& backup = base::backup_state();
    if (backup.uninstall_list != nullptr) {
      std::fclose(backup.uninstall_list);
      backup.uninstall_list = nullptr;
    }
    undo_component(script, run.tp2_file, component, false);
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
  MissingOkGuard missing_ok_guard;
  resources::load_settings().missing_ok = script.allow_missing;
  Tp2Run run{game, operations, tp2_file, true, std::nullopt, 0};

  choose_language(run, script);
  load_language(run);
  // A script of the later language sees its folder, file and language as
  // variables, and its inline files, while it runs.
  std::optional<LaterScriptScope> later;
  if (script.later_grammar) later.emplace(run, script);

  const InstallerState& state = installer_state();
  const std::size_t count = script.components.size();
  std::vector<bool> installed(count);
  for (std::size_t i = 0; i < count; ++i) installed[i] = is_installed(tp2_file, static_cast<int>(i));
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
        if (!offered(run, script, index, is_installed(tp2_file, index), decisions)) continue;
      }
      ComponentTurn turn{run, script, decisions, index, component_name(game, script, index),
                         is_installed(tp2_file, index)};
      print_installation_log();
      clear_pending_dialogues();
      turn.run_turn();
    }
  } catch (...) {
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
