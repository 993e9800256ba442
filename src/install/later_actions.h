#pragma once
// Running the later TP2 language: its actions (variables, loops, arrays,
// includes, functions), the evaluation of expressions, and the preparation
// of the early actions of a later script (variables substituted in file
// names, inline files and BAF sources made readable). Its patches are in
// later_patches.h.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "install/tp2.h"
#include "resources/game.h"

namespace korvo::install {

struct Tp2Run;

// Loops stop with an error after this many rounds.
inline constexpr std::int64_t kMaxLoopRounds = 1'000'000;
// Functions, macros and includes calling each other nest at most this deep.
inline constexpr int kMaxCallDepth = 100;

struct LaterState {
  Tp2Run* run = nullptr;
  const Tp2File* script = nullptr;
  std::map<std::string, std::shared_ptr<const DefineFunction>> action_functions;
  std::map<std::string, std::shared_ptr<const DefineFunction>> patch_functions;
  std::vector<std::string> includes;  // the files being included now, outermost first
  int call_depth = 0;
  // Inline files by upper-case name, and their copies on disk.
  std::map<std::string, std::string> inline_files;
  std::string temp_directory;  // made on first need, removed by reset
  int temp_count = 0;
  // The text the patches work on now (null outside patching).
  std::string* buffer = nullptr;
};
LaterState& later_state();
// Forgets the functions, inline files and temporary copies (removing them).
void reset_later_state();

// Makes `run` and `script` the ones later actions and patches see until the
// scope ends; registers the script's inline files and sets the built-in
// variables MOD_FOLDER, TP2_FILE_NAME and LANGUAGE.
struct LaterScriptScope {
  LaterScriptScope(Tp2Run& run, const Tp2File& script);
  ~LaterScriptScope();
  LaterScriptScope(const LaterScriptScope&) = delete;
  LaterScriptScope& operator=(const LaterScriptScope&) = delete;
  Tp2Run* saved_run;
  const Tp2File* saved_script;
};

// Actions of the later language (the alternatives that run_action does not
// run itself).
bool is_later_action(const Tp2Action& action);
void run_later_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action);

// An early action inside a later script, as it runs: variables substituted
// in its file names and texts, inline files and EVALUATE_BUFFER sources
// given as files, BAF sources of EXTEND compiled. COMPILE of .baf files
// compiles them here and leaves only the D files.
Tp2Action prepare_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action);

// SET / OUTER_SET, SPRINT / OUTER_SPRINT.
void run_assign(const Assign& assign);
void run_sprint(Tp2Run& run, const Sprint& sprint);
// LAF, LPF, LAM, LPM; `bytes` is the text being patched (patch functions).
void call_function(Tp2Run& run, const Tp2File& script, const LaunchFunction& call, std::string* bytes);

// TO_LOWER / TO_UPPER and their action forms.
void run_change_case(const ChangeCase& change);
// The files of `directory` whose names match `pattern` (both substituted;
// case ignored), in name order: for each, the BASH_FOR_ variables are set
// and `body` runs. A directory that does not exist has no files.
void for_each_matching_file(const std::string& directory, const std::string& pattern,
                            const std::function<void()>& body);

// A file the script names: an inline file of that name, else the file.
std::string load_script_file(const std::string& path);

// The name another mod's TP2 is matched by: without folder and leading
// "SETUP-", lower case.
std::string tp2_match_name(const std::string& tp2_file);
// True when component `component` of that mod is installed (not removed
// for good) according to the installation log.
bool mod_is_installed(const std::string& tp2_file, std::int64_t component);
// The number of the component of that mod whose LABEL is `label` (case
// ignored). The running script answers for itself; another mod's script is
// read from the file its installation was recorded under, else from the
// path as written. Fails when no component has the label.
std::int64_t id_of_label(const std::string& tp2_file, const std::string& label);
// IDS_OF_SYMBOL: the value of `symbol` (case ignored) in the game's IDS file
// `ids` (named without its extension); -1 when the file does not list it.
std::int64_t ids_of_symbol(resources::GameContext& game, const std::string& ids, const std::string& symbol);

}  // namespace korvo::install
