// The installer's action interpreter: 2DA tables, scripts, dialogue, kits,
// music, strings, conditions and the commands queued for the end of the run.

#include "install/action.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/staged_writes.h"
#include "base/pattern.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "base/platform.h"
#include "dialogue/tra.h"
#include "install/engine.h"
#include "install/later_actions.h"
#include "install/patch.h"
#include "install/string_backup.h"
#include "install/uninstall.h"
#include "script/baf_compiler.h"
#include "resources/key.h"
#include "resources/game.h"
#include "resources/tlk.h"

namespace korvo::install {

using dialogue::overloaded;

namespace {

// ---------------------------------------------------------------------------
// Text tables

// The pieces of `text` between runs of the separator bytes; a separator at
// either end gives no empty piece.
std::vector<std::string_view> split_runs(std::string_view text, std::string_view separators) {
  // The pieces are views into `text`, not copies, so the text has to outlive the result. With the
  // separators space and tab, "a  b " gives "a" and "b".
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(separators, at);
    // Nothing but separators is left, so trailing ones add no empty piece; an empty text or one
    // made up of separators gives an empty list.
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    at = end;
  }
  return pieces;
}

// A run of CR and LF bytes counts as one break, so blank lines vanish: "A\r\n\r\nB\r\n" is two
// lines. The column actions compare their entry counts with this number, and column_count() takes
// its sixth line from it.
std::vector<std::string_view> table_lines(std::string_view table) { return split_runs(table, "\r\n"); }
std::vector<std::string_view> line_words(std::string_view line) { return split_runs(line, " \t"); }

// Table and script names become part of the path "override/NAME". A name
// that holds a directory part or ".." would let a script (or a crafted KEY
// entry, for the pattern forms) write outside the override directory, which
// these actions never mean to do; such a name fails the action before
// anything is written.
void check_override_name(const std::string& name) {
  // Returning here is the passing case. The empty name and "." are ruled out separately, since
  // neither names a file inside the directory.
  if (!name.empty() && name != "." && resources::is_safe_resource_name(name)) return;
  base::log_and_print(
      "ERROR: [%s] cannot be written to override: the name may not be empty or hold \"/\", \"\\\", \":\" or \"..\"\n",
      name.c_str());
  base::failf("unsafe file name [%s]", name.c_str());
}

// A table read through the game: the override copy when there is one, else
// the KEY. A missing table tolerated by missing_ok reads as empty.
std::string read_table(resources::GameContext& game, const std::string& name) {
  // The name is turned to upper case and then cut into base and extension for the lookup, so
  // "kitlist.2da" is looked up as KITLIST with 2DA. Writing, by contrast, uses the name as the
  // script spelled it.
  auto [base_name, ext] = base::split_ext(base::to_upper(name));
  return resources::load_resource(game, true, base_name, ext).bytes;
}

// Within a component a table written again waits in memory until its end.
void write_override(const std::string& name, std::string_view bytes) {
  base::time("saving files", [&] { base::write_staged("override/" + name, bytes); });
}

// An empty `part` is found in any text, at position 0, so an "if contains" with empty text passes
// and an "unless contains" with it does not.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a constraint of a table action found, for its debug-log message.
enum class ConstraintNote { MayContain, NotContain, DoesContain, MayNotContain };

// True when every constraint passes; the first that does not ends the check.
bool table_constraints_pass(const std::vector<CopyConstraint>& constraints, std::string_view bytes,
                            const std::function<void(ConstraintNote, const std::string&)>& note) {
  // Constraints are tried in the order given, and a list without any passes. The two text kinds
  // report through `note` before their verdict is used, so the log shows the reason for a refusal;
  // the size kind reports nothing.
  for (const CopyConstraint& constraint : constraints) {
    const bool pass = std::visit(
        overloaded{
            [&](const IfContains& c) {
              const bool found = contains(bytes, c.text);
              note(found ? ConstraintNote::MayContain : ConstraintNote::NotContain, c.text);
              return found;
            },
            [&](const UnlessContains& c) {
              const bool found = contains(bytes, c.text);
              note(found ? ConstraintNote::DoesContain : ConstraintNote::MayNotContain, c.text);
              return !found;
            },
            [&](const IfSizeIs& c) { return static_cast<std::int64_t>(bytes.size()) == c.size; },
        },
        constraint);
    if (!pass) return false;
  }
  return true;
}

// Adds one block of text after the last line of a table. The steps go from name check to read to
// constraints to write, so a refused name or a failed constraint leaves the table as it was.
void run_append(Tp2Run& run, const Append& action) {
  base::log_and_print("Appending game text ...\n");
  check_override_name(action.file);
  const std::string table = read_table(run.game, action.file);
  // These pointers are borrowed from `action`, which outlives the lambda that uses them. The
  // messages show at most the first ten bytes of the text.
  const char* text = action.text.c_str();
  const char* file = action.file.c_str();
  const bool pass = table_constraints_pass(action.constraints, table, [&](ConstraintNote note, const std::string& t) {
    switch (note) {
      case ConstraintNote::MayContain:
        base::log_only("May append [%.10s...] to [%s] because it DOES contain [%s]\n", text, file, t.c_str());
        break;
      case ConstraintNote::NotContain:
        base::log_only("Not appending [%.10s...] to [%s] because it does NOT contain [%s]\n", text, file, t.c_str());
        break;
      case ConstraintNote::DoesContain:
        base::log_only("Not appending [%.10s...] to [%s] because it DOES contains [%s]\n", text, file, t.c_str());
        break;
      case ConstraintNote::MayNotContain:
        base::log_only("May append [%.10s...] to [%s] because it does NOT contain [%s]\n", text, file, t.c_str());
        break;
    }
  });
  // A constraint that does not hold is a normal outcome, not an error: the action ends quietly and
  // the run goes on.
  if (!pass) return;
  // Every run of line breaks, the table's last one included, becomes one CR LF.
  std::string out;
  out.reserve(table.size() + action.text.size() + 8);
  // Adding a break before the loop makes sure the last line is closed even when the table lacks a
  // final newline; if it has one, the two merge into a single run. "A\n\nB" comes out as
  // "A\r\nB\r\n", and an empty table as a lone CR LF before the new text.
  const std::string with_end = table + "\r\n";
  for (std::size_t i = 0; i < with_end.size();) {
    if (with_end[i] == '\r' || with_end[i] == '\n') {
      while (i < with_end.size() && (with_end[i] == '\r' || with_end[i] == '\n')) ++i;
      out += "\r\n";
    } else {
      out += with_end[i++];
    }
  }
  out += action.text;
  out += "\r\n";
  write_override(action.file, out);
  base::log_or_print("Appended text to [%s]\n", action.file.c_str());
}

// Adds one word at the end of each non-blank line of a table. The entries pair up with the lines
// by position, the header lines included.
void run_append_col(Tp2Run& run, const AppendCol& action) {
  base::log_and_print("Appending game text column-wise ...\n");
  check_override_name(action.file);
  const std::string table = read_table(run.game, action.file);
  // An empty table ends the action without failing, before the constraints are looked at.
  // run_append() differs here: it goes on and writes its text after an empty table.
  if (table.empty()) {
    base::log_or_print("[%s]: empty or does not exist\n", action.file.c_str());
    return;
  }
  const char* file = action.file.c_str();
  const bool pass = table_constraints_pass(action.constraints, table, [&](ConstraintNote note, const std::string& t) {
    switch (note) {
      case ConstraintNote::MayContain:
        base::log_only("May append cols to [%s] because it DOES contain [%s]\n", file, t.c_str());
        break;
      case ConstraintNote::NotContain:
        base::log_only("Not appending cols to [%s] because it does NOT contain [%s]\n", file, t.c_str());
        break;
      case ConstraintNote::DoesContain:
        base::log_only("Not appending cols to [%s] because it DOES contains [%s]\n", file, t.c_str());
        break;
      case ConstraintNote::MayNotContain:
        base::log_only("May append cols to [%s] because it does NOT contain [%s]\n", file, t.c_str());
        break;
    }
  });
  if (!pass) return;
  const std::vector<std::string_view> lines = table_lines(table);
  // The counts have to agree exactly, as entries are matched by position and a shift would put
  // values on the wrong rows. A table with 3 heading lines and 10 rows needs 13 entries; 12 fail
  // the action before anything is written.
  if (lines.size() != action.entries.size()) {
    base::log_and_print(
        "Cannot append column-wise because there are %d lines in %s but I was only given %d things to append\n",
        static_cast<int>(lines.size()), action.file.c_str(), static_cast<int>(action.entries.size()));
    base::fail("cannot append column-wise to " + action.file);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line keeps its own spacing and gets one space and the entry. An empty entry therefore
    // adds a space but no word, which is how run_add_kit() passes over heading lines.
    out += lines[i];
    out += ' ';
    out += action.entries[i];
    out += "\r\n";
  }
  write_override(action.file, out);
  base::log_or_print("Appended text to [%s] column-wise\n", action.file.c_str());
}

// Replaces one word on each line of a table, counting words from zero. Unlike run_append_col() it
// takes the lines apart and lays them out again, so the original spacing is lost even on lines
// whose words stay the same.
void run_set_col(Tp2Run& run, const SetCol& action) {
  base::log_and_print("Setting game text column-wise ...\n");
  check_override_name(action.file);
  const std::string table = read_table(run.game, action.file);
  // run_add_kit() counts on this quiet return: a game without 25STWEAP.2DA reads as an empty table
  // while that name is tolerated, and the kit is still added.
  if (table.empty()) {
    base::log_or_print("[%s]: empty or does not exist\n", action.file.c_str());
    return;
  }
  const std::vector<std::string_view> lines = table_lines(table);
  if (lines.size() != action.values.size()) {
    base::log_and_print(
        "Cannot set column-wise because there are %d lines in %s but I was only given %d things to append\n",
        static_cast<int>(lines.size()), action.file.c_str(), static_cast<int>(action.values.size()));
    base::fail("cannot set column-wise to " + action.file);
  }
  // Fills a word shorter than 20 bytes with spaces up to 20; a longer one is kept whole. An empty
  // value becomes 20 spaces, which line_words() later reads as no word at all.
  auto cell = [](std::string_view text) {
    std::string padded(text);
    if (padded.size() < 20) padded.append(20 - padded.size(), ' ');
    return padded;
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With column 2, "A B C" has its C replaced, while "A B" gets the value as a third word. With
    // column 9, "A B" gets it as the third word too, since no filler words are put in. A negative
    // column matches nothing, so the lines are merely laid out again.
    const std::vector<std::string_view> words = line_words(lines[i]);
    for (std::size_t w = 0; w < words.size(); ++w)
      out += cell(static_cast<std::int64_t>(w) == action.column ? std::string_view(action.values[i]) : words[w]);
    // A line too short for the column gets the value after its words.
    if (action.column >= 0 && static_cast<std::uint64_t>(action.column) >= words.size()) out += cell(action.values[i]);
    out += "\r\n";
  }
  write_override(action.file, out);
  base::log_or_print("Set text in [%s] column-wise\n", action.file.c_str());
}

// ---------------------------------------------------------------------------
// Dialogue

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  // The search resumes after the match in the source text, so a replacement that itself contains
  // `from` is not replaced again. `from` may not be empty: the position would not advance and the
  // loop would not end.
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// "%s" in a translation path stands for the chosen language's directory.
std::string language_path(const Tp2Run& run, const std::string& path) {
  // Without a chosen language the path is used as written, with any "%s" still in it.
  if (!run.chosen_language) return path;
  return replace_text(path, "%s", run.chosen_language->directory);
}

// `ext` has to be given in upper case and without the dot, because just the path's side of the
// comparison is converted. Cutting down to the last component first keeps a dot in a directory
// name from being taken for the start of the extension.
bool has_extension(const std::string& path, const char* ext) {
  return base::to_upper(base::split_ext(base::last_component(path)).second) == ext;
}

// A BAF source compiled to BCS bytes, its errors reported like the command
// line's.
std::string compile_baf_file(const std::string& path) {
  // The file is loaded before the context is pushed, so a failed load leaves no context to take
  // off. After the push, both the normal way and the catch block pop it once.
  const std::string text = base::load_file(path);
  std::string bcs;
  base::push_context(path);
  try {
    base::time("parsing .baf files",
               [&] { script::compile_baf_to_bcs(text, [&](std::string_view piece) { bcs.append(piece); }); });
    base::pop_context();
  } catch (...) {
    base::pop_context();
    // The message is printed here and the exception then goes on, so the caller sees the same
    // failure and the bytes compiled so far are dropped.
    base::log_and_print("ERROR: parsing [%s]: %s\n", path.c_str(), base::current_error_text().c_str());
    throw;
  }
  base::log_or_print("[%s] parsed\n", path.c_str());
  return bcs;
}

// COMPILE of a script source: override/NAME.BCS.
void compile_baf_to_override(const std::string& path) {
  // The target name comes from the last path component alone: "scripts/foo.baf" is written as
  // FOO.BCS, whatever directory the source is in.
  const std::string name = base::to_upper(base::split_ext(base::last_component(base::normal_path(path))).first) + ".BCS";
  check_override_name(name);
  // The source is compiled in full before the write is asked for, so a script that does not parse
  // leaves the previous override copy alone.
  write_override(name, compile_baf_file(path));
  base::log_or_print("Compiled [%s] to [override/%s]\n", path.c_str(), name.c_str());
}

// Sorts the given files by extension: BAF sources are compiled on the spot, and the rest are
// treated as dialogue files. These are read one by one under a temporary copy of the translations
// and then processed together.
void run_compile(Tp2Run& run, const Tp2File& script, const Compile& action) {
  std::vector<std::string> d_files;
  for (const std::string& file : action.d_files) {
    if (has_extension(file, "BAF")) compile_baf_to_override(file);
    else d_files.push_back(file);
  }
  // All the files were BAF sources, so no dialogue work is left. A list that was empty from the
  // start does not stop here and goes on with a count of zero.
  if (d_files.empty() && !action.d_files.empty()) return;
  const int count = static_cast<int>(d_files.size());
  base::log_and_print("Compiling %d dialogue(s) ...\n", count);
  // The D files of a translated mod find the strings of the language's own
  // TRA files as well as those of USING and AUTO_TRA, which win.
  dialogue::push_copy_of_translations();
  // From this point the pushed translations have to come off again on both ways out, or strings
  // loaded for these dialogues would remain visible to later actions.
  try {
    for (const std::string& tra : action.tra_files) run.operations.load_tra_file(language_path(run, tra));
    for (const std::string& d_file : d_files) {
      // The stem links a dialogue to its own translation file: for "dlg/foo.d", an AUTO_TRA path
      // of "tra/%s" and the language directory "english", the file loaded is
      // "tra/english/foo.TRA".
      const std::string stem = base::split_ext(base::last_component(d_file)).first;
      for (const Tp2Flag& flag : script.flags)
        if (const auto* auto_tra = std::get_if<AutoTra>(&flag))
          run.operations.load_tra_file(language_path(run, auto_tra->path) + "/" + stem + ".TRA");
      // Translation references in the D text are resolved while it is read.
      // The installer's %NAME% variables take their values before it is read.
      resources::GameContext* previous = dialogue::tra_state().current_game;
      // The current game and the substitution hook are shared state outside `run`, set just for
      // the reading of one D file. Both are put back on success and on failure alike: the game to
      // its previous value, the hook to null.
      dialogue::set_current_game(&run.game);
      dialogue::d_parse_state().substitute = substitute_variables;
      try {
        run.operations.load_d_file(d_file);
      } catch (...) {
        dialogue::d_parse_state().substitute = nullptr;
        dialogue::set_current_game(previous);
        throw;
      }
      dialogue::d_parse_state().substitute = nullptr;
      dialogue::set_current_game(previous);
    }
    base::log_and_print("Processing %d dialogue(s) ... (please be patient)\n", count);
    // Processing waits until the last D file has been read, so it works on the whole set in one
    // call. It still runs under the pushed translations, which come off afterwards.
    run.operations.process_d_files(run.game, "override");
  } catch (...) {
    dialogue::pop_translations();
    throw;
  }
  dialogue::pop_translations();
}

// ---------------------------------------------------------------------------
// Scripts

template <typename Extend>
void run_extend(Tp2Run& run, const Extend& action, bool at_top) {
  // Puts a block of script before or after the existing script of one or more targets. The
  // targets, the new block and its patches are settled first, so a bad name, a source that does
  // not compile or a failing patch stops the action before the first target is written.
  base::log_and_print("Extending game scripts ...\n");
  std::vector<std::string> targets;
  if (action.use_regexp) {
    const base::Pattern pattern =
        base::compile_pattern(action.script, {.ignore_case = true, .anchored = true});
    for (const std::string& name : resources::all_resource_names(run.game.key)) {
      // The pattern ignores case and is anchored, and it is tried against the resource names known
      // to the game's KEY.
      if (!base::search(pattern, name)) continue;
      if (!resources::is_safe_resource_name(name)) {
        base::log_and_print(
            "WARNING: not extending [%s]: a resource name from the KEY may not hold \"/\", \"\\\", \":\" or \"..\"\n",
            name.c_str());
        continue;
      }
      targets.push_back(name);
    }
    std::reverse(targets.begin(), targets.end());
  }
  // The list is empty for a plain name and also for a pattern that matched nothing. In both cases
  // the script's own text is taken as the single target and has to pass the name check below.
  if (targets.empty()) targets.push_back(action.script);
  for (const std::string& target : targets) check_override_name(target);

  // The new block comes from a compiled script, or from a source compiled
  // first; anything else would put text that is no script into one.
  std::string bytes;
  if (has_extension(action.file, "BAF")) {
    bytes = compile_baf_file(action.file);
  } else if (has_extension(action.file, "BCS")) {
    bytes = base::load_file(action.file);
  } else {
    base::log_and_print("ERROR: [%s] is neither a script source (.baf) nor a compiled script (.bcs)\n",
                        action.file.c_str());
    base::failf("cannot extend [%s] with [%s]", action.script.c_str(), action.file.c_str());
  }
  // Patches apply to the new block, not to the target scripts, and each works on the result of the
  // one before, so their order matters.
  for (const Patch& patch : action.patches) {
    try {
      bytes = apply_patch(run.game, std::move(bytes), patch);
    } catch (const base::Failure&) {
      base::log_and_print("ERROR: [%s] -> [%s] Patching Failed (EXTEND_TOP/BOTTOM)\n", action.file.c_str(),
                          action.script.c_str());
      throw;
    }
  }
  // The body is taken out once and reused for all the targets; the loop below puts a fresh pair of
  // SC lines around the old and new blocks together.
  const std::string block = script_body(bytes);

  for (const std::string& target : targets) {
    // A target with no existing body gets just the new block, without a blank line in place of the
    // old one. With both present and `at_top` set the result is "SC", new block, old block, "SC",
    // each on lines of its own.
    const std::string old_block = script_body(read_table(run.game, target));
    std::string out = "SC\n";
    if (at_top) {
      out += block + "\n";
      if (!old_block.empty()) out += old_block + "\n";
    } else {
      if (!old_block.empty()) out += old_block + "\n";
      out += block + "\n";
    }
    out += "SC\n";
    write_override(target, out);
    base::log_or_print("Extended script [%s] with [%s]\n", target.c_str(), action.file.c_str());
  }
}

// ---------------------------------------------------------------------------
// Files, messages and commands

void run_require_file(Tp2Run& run, const RequireFile& action) {
  base::log_and_print("Checking for required files ...\n");
  const std::int64_t size = base::file_size(action.path);
  // A size of zero counts as absent, so an empty file does not meet the requirement.
  // run_forbid_file() uses the same test, and an empty file is therefore no obstacle there.
  if (size > 0) {
    base::log_or_print("[%s] %lld bytes", action.path.c_str(), static_cast<long long>(size));
    return;
  }
  base::log_and_print("[%s] not found\n", action.path.c_str());
  base::log_and_print("\n%s\n", dialogue::display(run.game, action.message).c_str());
  // The script's message has already been shown to the user, so the failure itself carries just
  // the path.
  base::fail(action.path);
}

void run_forbid_file(Tp2Run& run, const ForbidFile& action) {
  base::log_and_print("Checking for forbidden files ...\n");
  const std::int64_t size = base::file_size(action.path);
  if (size > 0) {
    base::log_and_print("[%s] found: %lld bytes\n", action.path.c_str(), static_cast<long long>(size));
    base::log_and_print("\n%s\n", dialogue::display(run.game, action.message).c_str());
    base::fail(action.path);
  }
  base::log_or_print("[%s] not found (as desired)\n", action.path.c_str());
}

// ---------------------------------------------------------------------------
// Strings

// The new text of STRING_SET: translations are followed until literal text.
resources::LocalString string_set_text(const DialogueString& text) {
  // Each round ends with literal text, with a failure, or with one step further along the chain.
  // The lookups use the topmost translation table of the stack.
  DialogueString current = text;
  // A chain of translations longer than the table must lead back to itself.
  const std::size_t limit = dialogue::tra_state().stack.back().size() + 1;
  for (std::size_t step = 0;; ++step) {
    // The test is inside the loop, so a string number is refused both when the action gives it
    // directly and when a translation leads to it.
    if (std::holds_alternative<dialogue::StrRef>(current)) base::fail("SET_STRING does not allow #strrefs");
    if (const auto* literal = std::get_if<resources::LocalString>(&current)) return *literal;
    const std::int32_t number = std::get<dialogue::TraRef>(current).number;
    const auto& table = dialogue::tra_state().stack.back();
    auto found = table.find(number);
    if (found == table.end()) {
      base::log_and_print("ERROR: No translation provided for @%d\n", number);
      base::failf("No translation provided for @%d", number);
    }
    // For a table of two entries where @1 leads to @2 and @2 back to @1, the limit is 3: steps 0,
    // 1 and 2 follow the chain, and step 3 fails. A chain without a loop has reached its literal
    // text by then.
    if (step >= limit)
      base::failf("the translation of @%d refers back to itself", std::get<dialogue::TraRef>(text).number);
    current = found->second;
  }
}

void run_string_set(Tp2Run& run, const StringSet& action) {
  resources::GameContext& game = run.game;
  std::vector<std::int64_t> strrefs;
  // A target that reads as an integer is taken as a string number; any other target is the old
  // text to look for, and all strings with exactly that text are changed.
  if (std::optional<std::int64_t> number = base::parse_integer(action.target)) {
    strrefs.push_back(*number);
  } else {
    for (std::int32_t candidate : resources::index_candidates(game.dialog_index, action.target)) {
      const auto at = static_cast<std::size_t>(candidate);
      // The index gives candidates, not proven matches, so the text itself is compared. The bounds
      // are tested first because text_at() is to be called with a valid position.
      if (candidate < 0 || at >= game.dialog.size() || game.dialog.text_at(at) != action.target) continue;
      strrefs.push_back(candidate);
    }
    // Sorting brings equal numbers together, which std::unique needs to drop repeats: 7, 3, 7
    // becomes 7, 7, 3 and then 7, 3. Without this a string could be backed up and changed twice.
    std::sort(strrefs.begin(), strrefs.end(), std::greater<>());
    strrefs.erase(std::unique(strrefs.begin(), strrefs.end()), strrefs.end());
  }
  if (strrefs.empty()) {
    base::log_and_print("ERROR: Cannot find string [%s]\n", action.target.c_str());
    base::fail("ERROR: STRING_SET");
  }
  for (std::int64_t strref : strrefs) {
    base::log_and_print("Changing string #%lld\n", static_cast<long long>(strref));
    // The new text is worked out before the backup note and the change, so a missing translation
    // fails while this string is still untouched.
    const resources::LocalString text = string_set_text(action.text);
    const auto [male, female] = resources::make_tlk_entries(text);
    // A number beyond 32 bits is no entry of any table.
    if (strref < 0 || strref > std::numeric_limits<std::int32_t>::max()) base::fail("SET_STRING out of range");
    // The old text goes into the component's backup, so that a rollback or
    // an uninstallation puts it back.
    note_string_change(game, static_cast<std::int32_t>(strref));
    resources::set_string(game, static_cast<std::int32_t>(strref), male, female);
  }
}

// ---------------------------------------------------------------------------
// Kits and music

// Puts the previous tolerated-miss list back when it goes out of scope.
struct MissingOkGuard {
  // The list is copied when the guard is created, so the guard has to exist before the setting is
  // changed. The destructor also runs when an exception passes through, which keeps the tolerance
  // from leaking into later actions.
  std::vector<std::string> saved = resources::load_settings().missing_ok;
  ~MissingOkGuard() { resources::load_settings().missing_ok = std::move(saved); }
};

// Adds a kit by turning its definition into ordinary table and copy actions and running them in
// order. The numbers that tie the tables together, which are the kit's row and its weapon column,
// are computed from the tables as they stand before these actions.
void run_add_kit(Tp2Run& run, const Tp2File& script, const KitDefinition& kit) {
  const std::string& name = kit.name;
  base::log_and_print("Adding %s Kit ...\n", name.c_str());
  // The order of the two halves matters: evaluate() stops at a false left side, so the file is not
  // loaded for the search when it does not exist. The kit name is used as a pattern there and
  // matched without regard to case.
  const Predicate present =
      And{Predicate{FileExists{"override/kitlist.2da"}}, Predicate{FileContains{"override/kitlist.2da", name}}};
  if (evaluate(run, script, present)) {
    base::log_and_print("\n\nERROR: Kit [%s] already present! Skipping!\n\n", name.c_str());
    // A kit already present is skipped rather than failed, and the variable named after the kit is
    // not set on this way out.
    return;
  }

  // Everything the rows need is worked out before the first table changes.
  const std::string kit_file_name = base::to_upper(base::last_component(kit.kit_file));
  check_override_name(kit_file_name);
  const std::string kit_stem = base::split_ext(kit_file_name).first;
  const std::int32_t lower = dialogue::resolve(run.game, kit.lower).value;
  const std::int32_t mixed = dialogue::resolve(run.game, kit.mixed).value;
  const std::int32_t help = dialogue::resolve(run.game, kit.help).value;
  const std::int64_t row = next_row(run.game, "KITLIST.2DA");
  // This has to be read before the AppendCol below widens the table. If the sixth line has 5
  // words, the result is 4, and the word added to that line lands at index 5 counted from zero,
  // which is the `columns + 1` given to SetCol later.
  const std::int64_t columns = column_count(run.game, "WEAPPROF.2DA");
  std::vector<std::pair<std::string, std::int64_t>> extra_tables;
  for (std::string_view word : line_words(kit.kit_tables)) {
    const std::string table = std::string(word) + ".2DA";
    check_override_name(table);
    extra_tables.emplace_back(table, next_row(run.game, table));
  }

  std::vector<Tp2Action> actions;
  actions.emplace_back(Append{"CLASWEAP.2DA", kit.clasweap_row, {}});
  // AppendCol needs an entry for each non-blank line, so the first two lines get empty ones; the
  // kit's values start on the third line.
  std::vector<std::string> weapprof{"", ""};
  for (std::string_view word : line_words(kit.weapprof_values)) weapprof.emplace_back(word);
  actions.emplace_back(AppendCol{"WEAPPROF.2DA", std::move(weapprof), {}});
  actions.emplace_back(Append{"ABCLASRQ.2DA", kit.abclasrq_row, {}});
  actions.emplace_back(Append{"ABDCDSRQ.2DA", kit.abdcdsrq_row, {}});
  actions.emplace_back(Append{"ABDCSCRQ.2DA", kit.abdcscrq_row, {}});
  actions.emplace_back(Append{"ALIGNMNT.2DA", kit.alignmnt_row, {}});
  Copy copy;
  copy.files = {{kit.kit_file, "override/" + kit_file_name}};
  actions.emplace_back(std::move(copy));
  // With row 42, name MYKIT, strings 100, 101 and 102, the file mykit.2da and 45 columns, the row
  // reads "42  MYKIT 100 101 102 MYKIT 45" followed by the tail from the definition.
  actions.emplace_back(Append{"KITLIST.2DA",
                              base::format("%lld  %s %d %d %d %s %lld %s", static_cast<long long>(row),
                                           name.c_str(), lower, mixed, help, kit_stem.c_str(),
                                           static_cast<long long>(columns), kit.kitlist_tail.c_str()),
                              {}});
  actions.emplace_back(Append{"LUABBR.2DA", base::format("%s     %s", name.c_str(), kit.luabbr_value.c_str()), {}});
  // The first two lines get blank values, the third gets the kit's name, and the kit's values
  // follow from the fourth line on. Together they have to match the table's line count, or
  // run_set_col() fails.
  std::vector<std::string> stweap{"", "", name};
  stweap.insert(stweap.end(), kit.stweap_values.begin(), kit.stweap_values.end());
  actions.emplace_back(SetCol{"25STWEAP.2DA", std::move(stweap), columns + 1});
  actions.emplace_back(Append{"ABCLSMOD.2DA", kit.abclsmod_row, {}});
  actions.emplace_back(Append{"DUALCLAS.2DA", kit.dualclas_row, {}});
  // Each row pairs the table's own next number with the kit's row: if that table is due for row 8
  // and the kit has row 42, the line is "8  42".
  for (const auto& [table, table_row] : extra_tables)
    actions.emplace_back(Append{table,
                                base::format("%lld  %lld", static_cast<long long>(table_row),
                                             static_cast<long long>(row)),
                                {}});

  {
    // The two tables some games lack are tolerated while the rows go in.
    MissingOkGuard guard;
    // This list takes the place of the current one instead of adding to it, so the script's own
    // tolerated names have to be joined in again.
    std::vector<std::string> tolerated{"LUABBR.2DA", "25STWEAP.2DA"};
    tolerated.insert(tolerated.end(), script.allow_missing.begin(), script.allow_missing.end());
    resources::load_settings().missing_ok = std::move(tolerated);
    // The actions go through run_action(), so in a script of the later language their names and
    // texts are prepared like those of actions written in the script itself.
    for (const Tp2Action& action : actions) run_action(run, script, action);
  }
  // Set once all the rows are in. The variable carries the kit's name and holds its row number,
  // here still the value computed before the tables changed.
  set_variable(name, std::to_string(row));
  base::log_and_print("Added %s Kit\n", name.c_str());
}

void run_add_music(Tp2Run& run, const Tp2File& script, const AddMusic& music) {
  base::log_and_print("Adding %s Music ...\n", music.name.c_str());
  // The number is taken before the append, as afterwards the table would already count the new
  // song. The same value goes into the row and into the variable set at the end.
  const std::int64_t row = next_row(run.game, "SONGLIST.2DA");
  const std::string file_name = base::last_component(music.file);
  // The name check comes before the first action, since the file name is used both in the table
  // row and in the path below "music/".
  check_override_name(file_name);
  run_action(run, script,
             Append{"SONGLIST.2DA",
                    base::format("%lld %s %s", static_cast<long long>(row), music.name.c_str(), file_name.c_str()),
                    {}});
  Copy copy;
  copy.files = {{music.file, "music/" + file_name}};
  run_action(run, script, copy);
  set_variable(music.name, std::to_string(row));
  base::log_and_print("Added %s Music\n", music.name.c_str());
}

void run_uninstall(Tp2Run& run, const Uninstall& action) {
  const char* file = action.tp2_file.c_str();
  // A component number beyond int is no component of any script.
  const bool fits = action.component >= 0 && action.component <= std::numeric_limits<int>::max();
  // The range test comes first, so the cast to int is reached with a number that fits. A component
  // that is not installed is the wanted state already and no failure.
  if (!fits || !is_installed(action.tp2_file, static_cast<int>(action.component))) {
    base::log_or_print("%s component #%lld not present, good.\n", file, static_cast<long long>(action.component));
    return;
  }
  if (!uninstall_component(run.operations.parse_tp2_file, action.tp2_file, action.component, false))
    base::failf("unable to uninstall %s component #%lld", file, static_cast<long long>(action.component));
}

}  // namespace

// ---------------------------------------------------------------------------
// Table functions

std::int64_t next_row(resources::GameContext& game, const std::string& table) {
  try {
    const std::string bytes = read_table(game, table);
    // The scan goes backwards to find the last numbered row. `i` stops at 1 so that `bytes[i - 1]`
    // exists, and a table shorter than two bytes skips the loop. A number at the very start of the
    // table is not considered, since a row has to follow a line break.
    for (std::size_t i = bytes.size(); i-- > 1;) {
      const char c = bytes[i];
      const char before = bytes[i - 1];
      // The digit has to stand directly after a line break; indented rows and numbers inside a
      // line are passed over. For a table ending in "\r\n41 FOO\r\n" the word is "41" and the
      // result 42.
      if (c < '0' || c > '9' || (before != '\r' && before != '\n')) continue;
      const std::size_t end = bytes.find_first_of(" \t\r\n", i);
      const std::string word = bytes.substr(i, end == std::string::npos ? std::string::npos : end - i);
      std::optional<std::int64_t> number = base::parse_integer(word);
      // The search does not fall back to an earlier row when the last candidate is no integer; it
      // ends in the failure below. The largest 64-bit value is refused as well, because adding one
      // would overflow.
      if (!number || *number == std::numeric_limits<std::int64_t>::max()) break;
      return *number + 1;
    }
    // Thrown inside the try block on purpose of the flow: the catch below prints the same message
    // for a table that cannot be read and for one without a usable row.
    base::fail("no numbered row");
  } catch (const base::Failure&) {
    base::log_and_print("ERROR: cannot find line numbers in %s\n", table.c_str());
    throw;
  }
}

std::int64_t column_count(resources::GameContext& game, const std::string& table) {
  try {
    const std::string bytes = read_table(game, table);
    const std::vector<std::string_view> lines = table_lines(bytes);
    // Blank lines are not counted, so this is the sixth line that holds something, at index 5.
    if (lines.size() < 6) base::fail("no sixth line");
    const std::vector<std::string_view> words = line_words(lines[5]);
    if (words.empty()) base::fail("no words on the sixth line");
    // The first word is the line's label and is left out: "LABEL 1 2 3" counts as 3. The test
    // above guarantees at least one word, so the result is zero or more.
    return static_cast<std::int64_t>(words.size()) - 1;
  } catch (const base::Failure&) {
    base::log_and_print("ERROR: cannot find col numbers in %s\n", table.c_str());
    throw;
  }
}

// ---------------------------------------------------------------------------
// Conditions

bool evaluate(Tp2Run& run, const Tp2File& script, const Predicate& predicate) {
  // Works through the condition tree by calling itself for And, Or and Not. And and Or stop as
  // soon as the left side decides, so a right side that loads a file may not run at all.
  return std::visit(
      overloaded{
          [&](const And& p) { return evaluate(run, script, p.left.get()) && evaluate(run, script, p.right.get()); },
          [&](const Or& p) { return evaluate(run, script, p.left.get()) || evaluate(run, script, p.right.get()); },
          [&](const Not& p) { return !evaluate(run, script, p.operand.get()); },
          [&](const FileExists& p) { return base::file_size(p.path) > 0; },
          [&](const FileExistsInGame& p) {
            auto [name, ext] = base::split_ext(p.resource);
            try {
              // Presence is found out by loading the resource and dropping the result. A
              // base::Failure means absent; other exceptions pass through to the caller.
              resources::load_resource(run.game, true, name, ext);
              return true;
            } catch (const base::Failure&) {
              return false;
            }
          },
          [&](const FileSize& p) { return base::file_size(p.path) == p.size; },
          [&](const FileContains& p) {
            const std::string bytes = base::load_file(p.path);
            return base::contains_match(base::compile_pattern(p.pattern, {.ignore_case = true, .game_text = true}), bytes);
          },
      },
      predicate);
}

// ---------------------------------------------------------------------------
// Actions

namespace {

// Sends an action to its handler by type. The handlers named here win over the generic one at the
// end, which passes the remaining types to run_later_action(). A new action type without a handler
// of its own still compiles and ends up there.
void run_prepared_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action) {
  std::visit(
      overloaded{
          [&](const Copy& a) { run_copy(run.game, script, a); },
          [&](const Compile& a) { run_compile(run, script, a); },
          [&](const Mkdir& a) {
            base::log_and_print("Creating %d directories\n", static_cast<int>(a.directories.size()));
            for (const std::string& directory : a.directories) base::make_directories(directory);
          },
          [&](const RequireFile& a) { run_require_file(run, a); },
          [&](const ForbidFile& a) { run_forbid_file(run, a); },
          [&](const Append& a) { run_append(run, a); },
          [&](const AppendCol& a) { run_append_col(run, a); },
          [&](const SetCol& a) { run_set_col(run, a); },
          [&](const ExtendTop& a) { run_extend(run, a, true); },
          [&](const ExtendBottom& a) { run_extend(run, a, false); },
          [&](const AtExit& a) { base::queue_exit_command(base::view_command(a.command)); },
          [&](const AtInteractiveExit& a) {
            // In a run that is not interactive the command is dropped without a message.
            if (run.interactive) base::queue_exit_command(base::view_command(a.command));
          },
          // Run when the component is undone, not now.
          [&](const AtUninstall&) {},
          [&](const AtInteractiveUninstall&) {},
          [&](const AddKit& a) { run_add_kit(run, script, a.kit); },
          [&](const AddMusic& a) { run_add_music(run, script, a); },
          [&](const StringSet& a) { run_string_set(run, a); },
          [&](const Fail& a) {
            const std::string text = dialogue::display(run.game, a.message);
            base::log_and_print("FAILURE:\n%s\n", text.c_str());
            // The text is printed first and also becomes the failure's own text, for whoever
            // reports it further up.
            base::fail(text);
          },
          [&](const Print& a) { base::log_and_print("\n%s\n", dialogue::display(run.game, a.message).c_str()); },
          [&](const ActionIf& a) {
            const bool value = evaluate(run, script, a.condition);
            base::log_or_print("IF evaluates to %s\n", value ? "true" : "false");
            // The actions of the chosen branch go back through run_action(), in order, so nested
            // conditions and actions of both languages behave as they do at the top level. A
            // failing inner action ends the branch.
            for (const Tp2Action& inner : value ? a.then_actions : a.else_actions) run_action(run, script, inner);
          },
          [&](const Uninstall& a) { run_uninstall(run, a); },
          [&](const auto&) { run_later_action(run, script, action); },
      },
      action);
}

}  // namespace

// The entry point for running one action, also used for the actions inside an IF and for those
// built by run_add_kit() and run_add_music().
void run_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action) {
  // In a script of the later language the early actions take variables in
  // their file names and texts: they run as prepared.
  if (script.later_grammar && !is_later_action(action)) {
    // The prepared action is used for this one call and `action` itself stays unchanged, so
    // running it again would prepare it afresh with the variables of that moment.
    run_prepared_action(run, script, prepare_action(run, script, action));
    return;
  }
  run_prepared_action(run, script, action);
}

}  // namespace korvo::install
