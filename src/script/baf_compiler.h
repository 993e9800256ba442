#pragma once
// The BAF script language compiled into the BCS model: the lexer, the grammar
// with its three entry points (whole script, trigger list, action list) and
// the translation of names and typed arguments through the IDS tables.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/game.h"
#include "script/bcs.h"

namespace korvo::script {

// Compiles a whole script inside a parsing context named `file_name`. Every
// name is looked up in the IDS tables of the current game context; lexical,
// syntax and name errors go through the common report and raise.
BcsScript compile_baf(std::string_view text, const std::string& file_name);
// The same inside the parsing context already current: the grammar entry the
// driver's parse_file runs for BAF files.
BcsScript parse_baf_script(std::string_view text);
// The same handing each block to `each` as soon as it is compiled, so that
// no whole script is ever held. Blocks before an error have been handed.
void parse_baf_blocks(std::string_view text, const BcsBlockSink& each);
// A whole script compiled inside the current parsing context straight into
// the BCS text the games read, one block at a time, the text handed to
// `sink` in pieces as it is written.
void compile_baf_to_bcs(std::string_view text, const BcsTextSink& sink);
// A list of triggers and a list of actions, compiled inside the parsing
// context already current (the dialogue grammar pushes a nested one for the
// trigger and action texts of a D file).
// In these lists `@N` is accepted but not looked up (it compiles as 0): the
// dialogue grammar only checks its texts, which are kept as written.
std::vector<BcsTrigger> compile_baf_triggers(std::string_view text);
std::vector<BcsAction> compile_baf_actions(std::string_view text);
// The same checks keeping nothing: the messages and errors of the two
// above, made cheaper for the many short texts of a dialogue file (the
// thread's checker keeps its tables and its room from one text to the next).
void check_baf_triggers(std::string_view text);
void check_baf_actions(std::string_view text);

// How a whole script's `@N` (where a strref is expected) becomes a strref:
// the holder of the translation tables sets `strref_of`; without it every
// `@N` is "No translation provided for @N".
struct BafTranslations {
  std::function<std::int32_t(std::int32_t)> strref_of;
};
BafTranslations& baf_translations();
void reset_baf_translations();

// The names whose first two strings form one variable: a script stores the
// area (the second string, six characters) followed by the name (the first).
bool joins_global(std::string_view name);
// How a function of a given game stores the variables it names, each a name
// and an area in its text: `pairs` of them (0, 1 or 2), taken in order from
// its string parameters, become one string each, the area (six characters)
// followed by the name, or "AREA:NAME" when `colon` (Icewind Dale's bit
// functions; an empty area leaves the name alone). Other strings are stored
// as written. Every game joins the eight names above; the Enhanced Editions,
// Icewind Dale and Planescape: Torment join more, a second variable only
// where the function takes four strings or more. `string_params` is the
// number of string parameters of the function's IDS entry.
struct VariableJoin {
  int pairs = 0;
  bool colon = false;
  bool operator==(const VariableJoin&) const = default;
};
VariableJoin variable_join(std::string_view name, resources::GameVariant variant, int string_params);

// The output path of a compiled file: `out_dir`/<name>.bcs, name being the
// last path component of `path` without its extension, case as given.
std::string bcs_output_path(const std::string& path, const std::string& out_dir);

}  // namespace korvo::script
