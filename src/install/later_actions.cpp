// Running the actions of the later TP2 language, its functions and
// includes, and preparing the early actions of a later script.

#include "install/later_actions.h"

#include <algorithm>
#include <filesystem>

#include "base/pattern.h"
#include "base/backup.h"
#include "base/binary_fields.h"
#include "base/staged_writes.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "base/platform.h"
#include "base/text.h"
#include "dialogue/tra.h"
#include "install/action.h"
#include "install/engine.h"
#include "install/later_patches.h"
#include "install/later_grammar.h"
#include "install/patch.h"
#include "install/variables.h"
#include "script/baf_compiler.h"
#include "script/bcs.h"
#include "script/ids.h"

namespace korvo::install {

using dialogue::overloaded;

// Runs script actions against one process-wide state that holds the function tables, inline files,
// open includes, call depth and temporary copies. Early actions pass through prepare_action, which
// fills in variables and turns inline or BAF sources into files on disk; later ones pass through
// run_later_action, which re-enters run_action for nested lists. A LaterScriptScope should
// surround a script's run, because it registers the inline files and built-in variables that both
// paths look up. Functions save the shared variable table and restore it after their body, while
// macros and includes work directly in it.
LaterState& later_state() {
  static LaterState state;
  return state;
}

void reset_later_state() {
  LaterState& s = later_state();
  // The directory has to go before the state is cleared, since its path is kept only there. A
  // failed removal is ignored; the next temporary_copy then finds that name taken and tries the
  // next number.
  if (!s.temp_directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(s.temp_directory, ignored);
  }
  // This also nulls run, script and buffer and zeroes call_depth, so it must not happen while a
  // scope, call or include is open: a CallLevel ending afterwards would take the depth from 0 to
  // -1.
  s = LaterState{};
}

namespace {

// The temporary copies live as long as the process: removed at exit too.
struct TempCleanup {
  ~TempCleanup() {
    if (!later_state().temp_directory.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(later_state().temp_directory, ignored);
    }
  }
};

// A private copy of `bytes` under the file name of `name`, so that the
// units that read files by name (the D loader, EXTEND, COPY) read it.
std::string temporary_copy(const std::string& name, const std::string& bytes) {
  // Statics are destroyed in reverse order of construction, and this one's destructor reads
  // later_state(), so the state has to exist first. readable_source sees to that: is_inline or
  // load_script_file touches the state before any copy is made.
  static TempCleanup cleanup;
  LaterState& s = later_state();
  if (s.temp_directory.empty()) {
    // A directory of this process's own: its name is new, or creating it fails.
    const std::string root = base::temporary_directory() + "/korvo-tp2-" + std::to_string(base::process_id());
    // A leftover directory with the same process number only costs an attempt: if "-0" is taken,
    // "-1" is tried, up to "-99".
    for (int attempt = 0; attempt < 100 && s.temp_directory.empty(); ++attempt) {
      std::string candidate = root + "-" + std::to_string(attempt);
      if (base::create_directory(candidate)) s.temp_directory = candidate;
    }
    if (s.temp_directory.empty()) base::fail("cannot make a temporary directory");
  }
  // Each copy gets a numbered directory of its own, so two sources with the same file name do not
  // overwrite each other, and the file keeps the name that later steps derive output names from.
  // The third copy of "a/foo.d" ends up as ".../3/foo.d".
  std::string directory = s.temp_directory + "/" + std::to_string(++s.temp_count);
  if (!base::create_directory(directory)) base::failf("cannot make the temporary directory [%s]", directory.c_str());
  std::string path = directory + "/" + base::last_component(name);
  base::OutputFile out = base::open_plain(path);
  base::write_bytes(out, bytes);
  base::commit(out);
  return path;
}

// The keys of inline_files are upper case, so every lookup has to convert the name first; "Foo.D"
// and "foo.d" are the same inline file.
bool is_inline(const std::string& path) { return later_state().inline_files.count(base::to_upper(path)) > 0; }

// Only text written in the script itself is substituted, in both its male and female form; the
// other kinds of DialogueString are returned as they are.
DialogueString substituted(const DialogueString& text) {
  if (const auto* s = std::get_if<dialogue::LocalString>(&text)) {
    dialogue::LocalString copy = *s;
    copy.male_text = substitute(copy.male_text);
    copy.female_text = substitute(copy.female_text);
    return copy;
  }
  return text;
}

std::string display(Tp2Run& run, const DialogueString& text) { return dialogue::display(run.game, substituted(text)); }

// A source a later action reads: substituted, given as a file when it is
// an inline one or its variables are to be substituted in its text.
std::string readable_source(const std::string& written, bool evaluate) {
  // The path is substituted before the inline lookup, so a variable may name an inline file. With
  // `evaluate` even a file on disk is copied, which leaves the mod's own file unchanged while the
  // reader sees the substituted text.
  std::string path = substitute(written);
  if (!evaluate && !is_inline(path)) return path;
  std::string bytes = load_script_file(path);
  if (evaluate) bytes = substitute(bytes);
  return temporary_copy(path, bytes);
}

bool is_baf(const std::string& path) { return base::to_upper(base::split_ext(path).second) == "BAF"; }

// A BAF source compiled to BCS text, with `tra_files` (paths with "%s" for
// the language's folder) as the translations of its @N references.
std::string compiled_baf(Tp2Run& run, const std::string& path, const std::vector<std::string>& tra_files) {
  // The installer's %NAME% variables take their values before the text is
  // read, as in the D files a COMPILE reads; unknown names stay as written.
  std::string bytes = substitute(load_script_file(path));
  // The source is loaded above before anything is pushed, so a failed load leaves the translations
  // alone. From here on, every way out has to pop them and restore the previous game, or this
  // script's @N texts would leak into the next one compiled.
  dialogue::push_translations();
  resources::GameContext* previous = dialogue::tra_state().current_game;
  dialogue::set_current_game(&run.game);
  try {
    for (const std::string& tra : tra_files) {
      std::string file = substitute(tra);
      if (run.chosen_language) {
        // Replaces each "%s" and then steps past the inserted folder, so the search never looks
        // inside it again. With the folder "english", "tra/%s/a.tra" becomes "tra/english/a.tra".
        // With no language chosen, the path keeps its "%s".
        for (std::size_t at = file.find("%s"); at != std::string::npos; at = file.find("%s", at)) {
          file.replace(at, 2, run.chosen_language->directory);
          at += run.chosen_language->directory.size();
        }
      }
      run.operations.load_tra_file(file);
    }
    script::BcsScript compiled = script::compile_baf(bytes, path);
    dialogue::set_current_game(previous);
    dialogue::pop_translations();
    return script::bcs_text(compiled);
  } catch (...) {
    dialogue::set_current_game(previous);
    dialogue::pop_translations();
    throw;
  }
}

// Rebuilds the condition tree from the leaves up, with variables filled in in paths, resource
// names and patterns. The script's own tree stays as written, so the same condition can be
// substituted again later with other values.
Predicate substituted(const Predicate& p) {
  return std::visit(
      overloaded{
          [](const And& a) -> Predicate { return And{substituted(a.left.get()), substituted(a.right.get())}; },
          [](const Or& a) -> Predicate { return Or{substituted(a.left.get()), substituted(a.right.get())}; },
          [](const Not& a) -> Predicate { return Not{substituted(a.operand.get())}; },
          [](const FileExists& a) -> Predicate { return FileExists{substitute(a.path)}; },
          [](const FileExistsInGame& a) -> Predicate { return FileExistsInGame{substitute(a.resource)}; },
          [](const FileSize& a) -> Predicate { return FileSize{substitute(a.path), a.size}; },
          [](const FileContains& a) -> Predicate { return FileContains{substitute(a.path), substitute(a.pattern)}; },
      },
      p);
}

std::vector<std::string> substituted(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) out.push_back(substitute(s));
  return out;
}

// The value of a variable for arithmetic: unset counts as 0.
std::int64_t current_number(const std::string& name) {
  // Text that is set but is not an integer is an error, unlike an unset variable, so a mistyped
  // value does not silently count as 0.
  std::optional<std::string> value = tp2_variable(name);
  if (!value) return 0;
  std::optional<std::int64_t> n = base::parse_integer(*value);
  if (!n) base::failf("not a number: [%s] (the variable %s)", value->c_str(), name.c_str());
  return *n;
}

// The caller keeps the counter, one per loop run, so nested loops are counted separately. Round
// 1,000,000 still runs; the one after it fails before its body starts.
void bound_rounds(std::int64_t& rounds, const char* loop) {
  if (++rounds > kMaxLoopRounds)
    base::failf("%s ran more than %lld rounds: stopped", loop, static_cast<long long>(kMaxLoopRounds));
}

struct CallLevel {
  CallLevel() {
    // A constructor that throws gets no destructor call, so the count has to be taken back here.
    // Level 100 is still allowed and level 101 fails, leaving the depth at 100 for the levels that
    // are still unwinding.
    if (++later_state().call_depth > kMaxCallDepth) {
      --later_state().call_depth;
      base::failf("functions, macros and includes nested more than %d deep", kMaxCallDepth);
    }
  }
  ~CallLevel() { --later_state().call_depth; }
  CallLevel(const CallLevel&) = delete;
  CallLevel& operator=(const CallLevel&) = delete;
};

}  // namespace

void run_assign(const Assign& a) {
  std::string name = variable_name(a.name);
  // The right-hand side is evaluated before the variable's current value is read. An operator
  // other than the four below stores this value directly, so plain assignment works on a variable
  // that holds text, while "+=" on it fails in current_number.
  std::int64_t value = evaluate_number(a.value);
  if (a.op == "+=") value = current_number(name) + value;
  else if (a.op == "-=") value = current_number(name) - value;
  else if (a.op == "*=") value = current_number(name) * value;
  else if (a.op == "/=") {
    if (value == 0) base::fail("division by zero in an expression");
    // Integer division drops the fraction toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
    value = current_number(name) / value;
  }
  set_named(a.name, std::to_string(value));
}

void run_sprint(Tp2Run& run, const Sprint& s) {
  // A translated text takes precedence over the plain one and goes through display, which needs
  // the run's game; the plain text only has its variables filled in.
  std::string value = s.translated.empty() ? substitute(s.text) : display(run, s.translated.front());
  set_named(s.name, value);
}

std::string load_script_file(const std::string& path) {
  // Inline files are looked up first, so one with the same name hides a file on disk.
  const auto& files = later_state().inline_files;
  auto found = files.find(base::to_upper(path));
  if (found != files.end()) return found->second;
  return base::load_file(path);
}

std::string tp2_match_name(const std::string& tp2_file) {
  // Backslashes become slashes first so that the folder is cut off for paths written either way.
  // "MyMod\Setup-MyMod.TP2" gives "mymod.tp2": the extension stays, so both sides of a comparison
  // have to come through here.
  std::string name = base::to_lower(base::last_component(base::replace_all(tp2_file, '\\', "/")));
  if (name.rfind("setup-", 0) == 0) name = name.substr(6);
  return name;
}

bool mod_is_installed(const std::string& tp2_file, std::int64_t component) {
  const std::string wanted = tp2_match_name(tp2_file);
  for (const LogEntry& entry : installer_state().installation_log) {
    // Any state other than Permanently_Uninstalled counts as installed. Both names are normalised,
    // so an entry recorded with a folder matches a name written without one.
    if (entry.component == component && entry.state != LogState::Permanently_Uninstalled &&
        tp2_match_name(entry.tp2_file) == wanted)
      return true;
  }
  return false;
}

void run_change_case(const ChangeCase& change) {
  const std::string name = variable_name(change.name);
  // When the variable is not set, the text of the name itself is converted: lower-casing an unset
  // FOO stores "foo" in FOO.
  const std::string value = tp2_variable(name).value_or(name);
  set_named(change.name, change.upper ? base::to_upper(value) : base::to_lower(value));
}

void for_each_matching_file(const std::string& directory, const std::string& pattern,
                            const std::function<void()>& body) {
  std::string dir = substitute(directory);
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  const base::Pattern matcher = base::compile_pattern(substitute(pattern), {.ignore_case = true});
  // Files are read through the path with its case resolved, but the variables below are built from
  // `dir` as the script gave it, so scripts see their own spelling.
  const std::string resolved = base::resolve_case(dir);
  if (!base::is_directory(resolved)) {
    base::log_or_print("BASH_FOR: no directory [%s]\n", dir.c_str());
    return;
  }
  // The names are gathered in full before the first round, so files that the body adds to the
  // directory are not visited by this loop.
  std::vector<std::string> names;
  for (const std::string& name : base::list_directory(resolved))
    if (base::is_regular_file(resolved + "/" + name) && base::contains_match(matcher, name)) names.push_back(name);
  // Sorting ignores case, and names that differ only in case fall back to an exact comparison. The
  // order is therefore the same whatever order the directory listing has.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = base::to_upper(a);
    const std::string ub = base::to_upper(b);
    return ua != ub ? ua < ub : a < b;
  });
  for (const std::string& name : names) {
    const auto [res, ext] = base::split_ext(name);
    // The variables are set again at the start of each round, so changes the body makes to them do
    // not carry into the next. After the loop they keep the values of the last file; with no match
    // they are not touched.
    set_tp2_variable("BASH_FOR_DIRECTORY", dir);
    set_tp2_variable("BASH_FOR_FILESPEC", dir + "/" + name);
    set_tp2_variable("BASH_FOR_FILE", name);
    set_tp2_variable("BASH_FOR_RES", res);
    set_tp2_variable("BASH_FOR_EXT", ext);
    set_tp2_variable("BASH_FOR_SIZE", std::to_string(base::file_size(resolved + "/" + name)));
    body();
  }
}

namespace {

// The empty V1 file of an item or a spell: its names and descriptions no
// string (-1), its extended headers and effects (none) right after the
// header. Both share the header's layout of fields that matter here.
std::string empty_item_or_spell(const std::string& signature) {
  // The signature has to be exactly four characters ("ITM " or "SPL "), so that with the version
  // it fills the first 8 bytes and the fixed offsets below hold.
  std::string bytes = signature + "V1  ";
  bytes.resize(0x72, '\0');
  for (std::size_t at : {0x08, 0x0c, 0x50, 0x54}) bytes.replace(at, 4, base::write_i32(-1));
  // Both offsets point to 0x72 (114), which is also the length of the file: the tables would begin
  // right where the header ends. The counts stay 0 from the resize.
  bytes.replace(0x64, 4, base::write_i32(0x72));
  bytes.replace(0x6a, 4, base::write_i32(0x72));
  return bytes;
}

void run_create(Tp2Run& run, const Create& create) {
  const std::string type = substitute(create.type);
  const std::string resref = substitute(create.resref);
  const std::string upper = base::to_upper(type);
  if (upper != "ITM" && upper != "SPL") base::failf("CREATE: cannot make a [%s] file (ITM and SPL only)", type.c_str());
  // The name becomes a file in override: a plain resource name only.
  if (resref.empty() || resref.size() > 8 || resref.find_first_of(std::string("/\\:.\0", 5)) != std::string::npos)
    base::failf("CREATE: [%s] is not a resource name (1 to 8 characters, no path)", resref.c_str());
  const std::string version = base::to_upper(substitute(create.version));
  const resources::GameVariant variant = run.game.variant;
  // This matters only when the script gives no version: V1 is then assumed, except for games whose
  // layout differs. A script that writes V1 explicitly gets it on those games too.
  const bool other_layout = variant == resources::GameVariant::iwd2 ||
                            (upper == "ITM" && variant == resources::GameVariant::pst);
  if (!version.empty() && version != "V1")
    base::failf("CREATE: cannot make version [%s] of a %s file (V1 only)", version.c_str(), upper.c_str());
  if (version.empty() && other_layout)
    base::failf("CREATE: this game's %s files are not of version V1, which is the only one made", upper.c_str());
  // The name keeps the case the script used for the resource and its type; only the checks and the
  // signature use the upper-case form.
  const std::string output = "override/" + resref + "." + type;
  std::string bytes = empty_item_or_spell(upper + " ");
  // Its patches see the new file as both source and destination.
  set_copy_variables(output, output, bytes.size());
  {
    // Each patch receives the bytes the one before it returned, so their order matters. The
    // PatchTarget lives only for this block, so it is gone before the file is written.
    PatchTarget patching(resref + "." + type);
    for (const Patch& patch : create.patches) bytes = apply_patch(run.game, std::move(bytes), patch);
  }
  // The file is written once, after all patches have run; if one of them fails, nothing has been
  // staged for it.
  base::write_staged(output, bytes);
  base::log_or_print("Created [%s]\n", output.c_str());
}

}  // namespace

std::int64_t ids_of_symbol(resources::GameContext& game, const std::string& ids, const std::string& symbol) {
  // An extension in `ids` is dropped, so "SPELL" and "spell.ids" load the same table. If several
  // entries share the name, the first one listed gives the value.
  const std::string name = base::to_upper(base::split_ext(ids).first);
  const std::string bytes = resources::load_resource(game, true, name, "IDS").bytes;
  const script::IdsTable table = script::parse_ids(bytes, name + ".IDS");
  const std::string wanted = base::to_upper(symbol);
  for (const script::IdsEntry& entry : table.entries)
    if (base::to_upper(entry.name) == wanted) return entry.value;
  return -1;
}

std::int64_t id_of_label(const std::string& tp2_file, const std::string& label) {
  const std::string wanted = tp2_match_name(tp2_file);
  const std::string upper_label = base::to_upper(label);
  // Components are searched in script order and the first with the label wins. What comes back is
  // its component_number, not its index in the list, as the two can differ.
  auto find = [&](const Tp2File& script) -> std::optional<std::int64_t> {
    for (std::size_t i = 0; i < script.components.size(); ++i)
      for (const std::string& l : script.components[i].labels)
        if (base::to_upper(l) == upper_label) return component_number(script, static_cast<int>(i));
    return std::nullopt;
  };
  const LaterState& s = later_state();
  std::optional<std::int64_t> found;
  // The running script is searched in memory, so its labels work before it has any entry in the
  // installation log.
  if (s.run && s.script && tp2_match_name(s.run->tp2_file) == wanted) {
    found = find(*s.script);
  } else {
    // The loop does not stop at the first match, so the most recently listed entry decides the
    // path. Without a match, the path stays as the caller wrote it.
    std::string path = tp2_file;
    for (const LogEntry& entry : installer_state().installation_log)
      if (tp2_match_name(entry.tp2_file) == wanted) path = entry.tp2_file;
    if (!s.run) base::fail("no script is running");
    // A file that is not there leaves `found` empty, which ends in the same error as a label that
    // no component has.
    if (base::is_regular_file(path)) found = find(s.run->operations.parse_tp2_file(path));
  }
  if (!found) base::failf("ID_OF_LABEL: no component of [%s] has the label [%s]", tp2_file.c_str(), label.c_str());
  return *found;
}

LaterScriptScope::LaterScriptScope(Tp2Run& run, const Tp2File& script)
    : saved_run(later_state().run), saved_script(later_state().script) {
  // The old run and script were saved above, so scopes can nest. Inline files and variables set
  // here are not undone when the scope ends; a later script with an inline file of the same name
  // replaces the text.
  LaterState& s = later_state();
  s.run = &run;
  s.script = &script;
  for (const auto& [name, text] : script.inline_files) s.inline_files[base::to_upper(name)] = text;
  std::string folder = base::replace_all(run.tp2_file, '\\', "/");
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  // The folder of a mod's script "mymod/setup-mymod.tp2" or "setup-mymod.tp2"
  // (which holds its files in "mymod/") is "mymod".
  if (folder == ".") {
    // Without a folder in the path, the name supplies it: "setup-mymod.tp2" becomes "mymod.tp2"
    // and then "mymod". A path such as "mods/mymod/setup.tp2" does not come here and keeps
    // "mods/mymod".
    std::string base_name = tp2_match_name(run.tp2_file);
    folder = base::split_ext(base_name).first;
  }
  // The built-in variables have to be set before the README loop below, whose paths are
  // substituted and may use them.
  set_tp2_variable("MOD_FOLDER", folder);
  set_tp2_variable("TP2_FILE_NAME", base::last_component(run.tp2_file));
  set_tp2_variable("LANGUAGE", run.chosen_language ? run.chosen_language->directory : std::string());
  // README names the mod's documentation: the first that exists goes in the log.
  for (const std::string& written : script.readme) {
    const std::string path = substitute(written);
    if (base::is_regular_file(path)) {
      base::log_only("README [%s]\n", path.c_str());
      break;
    }
  }
}

LaterScriptScope::~LaterScriptScope() {
  later_state().run = saved_run;
  later_state().script = saved_script;
}

namespace {

// Sets run and script for the actions below and puts the old ones back.
struct RunScope {
  // Unlike LaterScriptScope, this registers no inline files and sets no variables, so it can be
  // opened for every single action without overwriting what the script has changed since.
  RunScope(Tp2Run& run, const Tp2File& script) : saved_run(later_state().run), saved_script(later_state().script) {
    later_state().run = &run;
    later_state().script = &script;
  }
  ~RunScope() {
    later_state().run = saved_run;
    later_state().script = saved_script;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  Tp2Run* saved_run;
  const Tp2File* saved_script;
};

void run_list(Tp2Run& run, const Tp2File& script, const std::vector<Tp2Action>& actions) {
  for (const Tp2Action& a : actions) run_action(run, script, a);
}

void run_include(Tp2Run& run, const Tp2File& script, const std::vector<std::string>& files) {
  for (const std::string& written : files) {
    std::string path = substitute(written);
    auto& includes = later_state().includes;
    // Only files still open are refused, whatever their case, so a script may include the same
    // file twice in a row but not from within itself, directly or through others.
    for (const std::string& open : includes) {
      if (base::to_upper(open) == base::to_upper(path)) base::failf("[%s] includes itself", path.c_str());
    }
    CallLevel level;
    std::string text = load_script_file(path);
    std::vector<std::pair<std::string, std::string>> inline_files;
    std::vector<Tp2Action> actions;
    {
      // The path is given as context only while parsing; it is gone again before the actions run.
      base::ContextGuard context(path);
      actions = parse_later_actions(text, script.later_style, inline_files);
    }
    // The included file's inline files are registered before its actions run, so those actions can
    // use them. They stay registered after the include ends.
    for (const auto& [name, body] : inline_files) later_state().inline_files[base::to_upper(name)] = body;
    includes.push_back(path);
    try {
      run_list(run, script, actions);
    } catch (...) {
      // The entry has to go on failure as well, or a later include of this file would be reported
      // as including itself.
      includes.pop_back();
      throw;
    }
    includes.pop_back();
  }
}

}  // namespace

// Runs a function or macro: a function on its own copy of the variables,
// with its parameters set (defaults for those not given) and only its RET
// values handed back; a macro in the caller's variables.
void call_function(Tp2Run& run, const Tp2File& script, const LaunchFunction& call, std::string* bytes) {
  LaterState& s = later_state();
  auto& table = call.patch ? s.patch_functions : s.action_functions;
  std::string name = substitute(call.name);
  auto found = table.find(name);
  if (found == table.end())
    base::failf("%s [%s] is not defined", call.patch ? "patch function" : "action function", name.c_str());
  // Holding a shared pointer keeps the definition alive if the body defines a function of the same
  // name, which replaces the table entry while this one is still running.
  std::shared_ptr<const DefineFunction> def = found->second;
  if (def->macro != call.macro)
    base::failf("[%s] is a %s, not a %s", name.c_str(), def->macro ? "macro" : "function",
                call.macro ? "macro" : "function");
  CallLevel level;
  auto run_body = [&] {
    if (call.patch) {
      if (!bytes) base::failf("patch function [%s] launched outside a patch", name.c_str());
      // The patches work on the caller's text in place, so a patch function's changes to it remain
      // even though its variables are discarded.
      for (const Patch& p : def->patches) *bytes = apply_patch(run.game, std::move(*bytes), p);
    } else {
      run_list(run, script, def->actions);
    }
  };
  // A macro returns here, so the parameters, defaults and RET values below apply to functions
  // only.
  if (def->macro) {
    run_body();
    return;
  }
  // The arguments are worked out in the caller's variables first.
  std::vector<std::pair<std::string, std::string>> arguments;
  for (const auto& [param, expr] : def->int_vars) {
    bool given = false;
    // The name is compared after substitution, because the caller may build it from variables. A
    // default is evaluated only when no argument is given, so one that would fail does no harm if
    // the caller supplies the value.
    for (const auto& [arg, value] : call.int_vars) given = given || substitute(arg) == param;
    if (!given) arguments.emplace_back(param, std::to_string(evaluate_number(expr)));
  }
  for (const auto& [arg, expr] : call.int_vars) arguments.emplace_back(substitute(arg), std::to_string(evaluate_number(expr)));
  for (const auto& [param, text] : def->str_vars) {
    bool given = false;
    for (const auto& [arg, value] : call.str_vars) given = given || substitute(arg) == param;
    if (!given) arguments.emplace_back(param, substitute(text));
  }
  // Arguments are applied in this order: integers first, then strings, so a string overrides an
  // integer of the same name. Names the function does not declare are set as well.
  for (const auto& [arg, text] : call.str_vars) arguments.emplace_back(substitute(arg), substitute(text));

  // The body starts with all of the caller's variables visible, and its changes are thrown away
  // afterwards. If x is 1 and the body sets x to 5 with RET y = x, the caller ends with y = 5 and
  // x still 1.
  Tp2Variables saved = tp2_variables();
  std::vector<std::pair<std::string, std::optional<std::string>>> results;
  try {
    for (const auto& [param, value] : arguments) set_tp2_variable(param, value);
    run_body();
    // Results have to be read before the caller's table is put back. Both names are substituted
    // here too, so variables in them take the values the function left.
    for (const auto& [mine, theirs] : call.rets) results.emplace_back(substitute(mine), tp2_variable(substitute(theirs)));
  } catch (...) {
    tp2_variables() = std::move(saved);
    throw;
  }
  tp2_variables() = std::move(saved);
  // A RET variable that the function never set arrives as an empty string, replacing any value the
  // caller had under that name.
  for (const auto& [mine, value] : results) set_tp2_variable(mine, value.value_or(std::string()));
}

bool is_later_action(const Tp2Action& action) {
  // The test relies on the order of the alternatives in Tp2Action: Assign has to be the first
  // later one, with all early ones before it. An alternative added on the wrong side would be
  // classified wrongly.
  static const std::size_t first_later = Tp2Action(std::in_place_type<Assign>).index();
  return action.index() >= first_later;
}

// Returns a new action and leaves the script's own as written, so an action in a loop or function
// is substituted afresh with the values of each pass. An ActionIf has only its condition filled
// in; its branches are handed on unchanged.
Tp2Action prepare_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action) {
  return std::visit(
      overloaded{
          [&](const Copy& a) -> Tp2Action {
            Copy c = a;
            for (auto& [source, target] : c.files) {
              // With get_existing the source is only substituted, so an inline file of that name
              // is not consulted; otherwise an inline source is written to disk for COPY to read.
              source = c.get_existing ? substitute(source) : readable_source(source, false);
              target = substitute(target);
            }
            return c;
          },
          [&](const Compile& a) -> Tp2Action {
            Compile c;
            c.tra_files = substituted(a.tra_files);
            for (const std::string& written : a.d_files) {
              // Either the action's own flag or the script-wide auto_eval_strings is enough to
              // have the source's text substituted.
              std::string path = readable_source(written, a.evaluate || script.auto_eval_strings);
              if (!is_baf(path)) {
                c.d_files.push_back(path);
                continue;
              }
              // BAF sources become override/NAME.BCS here; the D files go on.
              std::string bcs = compiled_baf(run, path, a.tra_files);
              std::string output = script::bcs_output_path(base::last_component(substitute(written)), "override");
              base::write_file(output, bcs, true);
              base::log_or_print("Compiled [%s] to [%s]\n", substitute(written).c_str(), output.c_str());
            }
            // When all sources were BAF and no translations are listed, nothing is left to
            // compile. A LoadTra without files stands in for it, and running that does nothing.
            if (c.d_files.empty() && c.tra_files.empty() && !a.d_files.empty()) return LoadTra{};
            return c;
          },
          [&](const Mkdir& a) -> Tp2Action { return Mkdir{substituted(a.directories)}; },
          [&](const RequireFile& a) -> Tp2Action { return RequireFile{substitute(a.path), substituted(a.message)}; },
          [&](const ForbidFile& a) -> Tp2Action { return ForbidFile{substitute(a.path), substituted(a.message)}; },
          [&](const Append& a) -> Tp2Action {
            Append c = a;
            c.file = substitute(a.file);
            c.text = substitute(a.text);
            return c;
          },
          [&](const AppendCol& a) -> Tp2Action {
            AppendCol c = a;
            c.file = substitute(a.file);
            c.entries = substituted(a.entries);
            return c;
          },
          [&](const ExtendTop& a) -> Tp2Action {
            ExtendTop c = a;
            c.script = substitute(a.script);
            c.file = readable_source(a.file, a.evaluate || script.auto_eval_strings);
            // The compiled text gets a temporary file with the extension .bcs, so "x.baf" is
            // handed on as "x.bcs". compiled_baf takes the translation paths unsubstituted because
            // it substitutes them itself.
            if (is_baf(c.file))
              c.file = temporary_copy(base::split_ext(base::last_component(c.file)).first + ".bcs",
                                      compiled_baf(run, c.file, a.tra_files));
            return c;
          },
          [&](const ExtendBottom& a) -> Tp2Action {
            ExtendBottom c = a;
            c.script = substitute(a.script);
            c.file = readable_source(a.file, a.evaluate || script.auto_eval_strings);
            if (is_baf(c.file))
              c.file = temporary_copy(base::split_ext(base::last_component(c.file)).first + ".bcs",
                                      compiled_baf(run, c.file, a.tra_files));
            return c;
          },
          [&](const AtExit& a) -> Tp2Action { return AtExit{substitute(a.command)}; },
          [&](const AtInteractiveExit& a) -> Tp2Action { return AtInteractiveExit{substitute(a.command)}; },
          [&](const AtUninstall& a) -> Tp2Action { return AtUninstall{substitute(a.command)}; },
          [&](const AtInteractiveUninstall& a) -> Tp2Action { return AtInteractiveUninstall{substitute(a.command)}; },
          [&](const AddMusic& a) -> Tp2Action { return AddMusic{substitute(a.name), readable_source(a.file, false)}; },
          [&](const StringSet& a) -> Tp2Action { return StringSet{substitute(a.target), substituted(a.text)}; },
          [&](const Fail& a) -> Tp2Action { return Fail{substituted(a.message)}; },
          [&](const Print& a) -> Tp2Action { return Print{substituted(a.message)}; },
          [&](const ActionIf& a) -> Tp2Action { return ActionIf{substituted(a.condition), a.then_actions, a.else_actions}; },
          [&](const Uninstall& a) -> Tp2Action { return Uninstall{substitute(a.tp2_file), a.component}; },
          [&](const auto& a) -> Tp2Action { return a; },
      },
      action);
}

void run_later_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action) {
  // Puts the previous run and script back even when the action throws, which keeps nested actions
  // from changing what the outer one sees.
  RunScope scope(run, script);
  std::visit(
      overloaded{
          [&](const Assign& a) { run_assign(a); },
          [&](const Sprint& a) { run_sprint(run, a); },
          [&](const PrintText& a) {
            const std::string text = display(run, a.message);
            if (a.warn) base::log_and_print("\nWARNING: %s\n", text.c_str());
            else base::log_and_print("\n%s\n", text.c_str());
          },
          [&](const DefineArray& a) {
            std::string name = substitute(a.name);
            for (const auto& [key, value] : a.entries) set_named(VarName{name, {key}, true}, substitute(value));
          },
          [&](const Include& a) { run_include(run, script, a.files); },
          [&](const LoadTra& a) {
            for (const std::string& file : a.files) run.operations.load_tra_file(substitute(file));
          },
          [&](const LaunchFunction& a) { call_function(run, script, a, later_state().buffer); },
          [&](const ActionIfExpr& a) {
            // The condition is evaluated once and kept, so the logged result is the one that
            // selects the branch, and the branch's actions cannot alter the choice.
            const bool value = evaluate_condition(a.condition);
            base::log_or_print("IF evaluates to %s\n", value ? "true" : "false");
            run_list(run, script, value ? a.then_actions : a.else_actions);
          },
          [&](const ActionWhile& a) {
            std::int64_t rounds = 0;
            while (evaluate_condition(a.condition)) {
              bound_rounds(rounds, "OUTER_WHILE");
              run_list(run, script, a.body);
            }
          },
          [&](const ActionFor& a) {
            std::int64_t rounds = 0;
            run_list(run, script, a.init);
            while (evaluate_condition(a.condition)) {
              bound_rounds(rounds, "OUTER_FOR");
              run_list(run, script, a.body);
              // The step runs after each body and before the condition is checked again. The init
              // actions above run once, even when the condition is false from the start.
              run_list(run, script, a.step);
            }
          },
          [&](const ActionForEach& a) {
            for (const std::string& item : a.items) {
              // Each item is substituted when its turn comes, so a variable changed by the body
              // affects the items still to come.
              set_named(a.name, substitute(item));
              run_list(run, script, a.body);
            }
          },
          [&](const ActionPhpEach& a) {
            std::string array = substitute(a.array);
            // The keys as they are when the loop starts.
            std::vector<std::string> keys = tp2_variables().array_keys[array];
            for (const std::string& key : keys) {
              set_named(a.key, key);
              // An element is an ordinary variable named array, underscore, key: key 3 of "arr" is
              // "arr_3". It is read at its turn, so changes made by earlier rounds show, and one
              // that is no longer set gives an empty string.
              set_named(a.value, tp2_variable(array + "_" + key).value_or(std::string()));
              run_list(run, script, a.body);
            }
          },
          [&](const DefineFunction& a) {
            // Action and patch functions have separate tables, so one name can exist in both.
            // Functions and macros share a table, however, and a later definition replaces an
            // earlier one of either kind.
            auto& table = a.patch ? later_state().patch_functions : later_state().action_functions;
            table[a.name] = std::make_shared<const DefineFunction>(a);
          },
          [&](const ChangeCase& a) { run_change_case(a); },
          [&](const Create& a) { run_create(run, a); },
          [&](const ClearArray& a) { clear_array(substitute(a.name)); },
          [&](const ActionBashFor& a) {
            for_each_matching_file(a.directory, a.pattern, [&] { run_list(run, script, a.body); });
          },
          [&](const auto&) { base::fail("not an action of the later language"); },
      },
      action);
}

}  // namespace korvo::install
