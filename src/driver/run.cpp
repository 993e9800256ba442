// The run: start-up, the phase table and the end of every run.

#include "driver/run.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "base/batch.h"
#include "base/staged_writes.h"
#include "base/pattern.h"
#include "base/progress.h"
#include "dialogue/d_parser.h"
#include "dialogue/compiler.h"
#include "dialogue/dlg.h"
#include "dialogue/d_emitter.h"
#include "dialogue/tra.h"
#include "install/engine.h"
#include "install/tp2.h"
#include "base/timings.h"
#include "base/platform.h"
#include "driver/options.h"
#include "resources/biff.h"
#include "resources/key.h"
#include "resources/game.h"
#include "resources/tlk.h"
#include "script/baf_compiler.h"
#include "script/baf_emitter.h"
#include "script/bcs.h"
#include "script/lexing.h"
#include "tools/automate.h"
#include "tools/compare.h"
#include "tools/effects.h"
#include "tools/traify.h"

namespace korvo::driver {

using base::log_and_print;
using base::log_or_print;

// ---------------------------------------------------------------------------
// Source files

SourceText::~SourceText() {
  if (mapped) base::unmap_file(mapped, mapped_size);
}

void read_source_file(const std::string& path, SourceText& text) {
  std::string real = base::resolve_case(path);
  // A file an installer component wrote again waits in memory.
  if (const std::string* staged = base::staged_bytes(real)) {
    text.owned = *staged;
    return;
  }
  int fd = base::open_for_reading(real);
  if (fd < 0) base::fail(base::system_error_text(path));
  try {
    // One read of the size the file has now; a file that grows meanwhile
    // is read on to its end. A large file is mapped whole instead (scripts
    // of megabytes are read faster so), unless it grew meanwhile.
    const base::FileStatus st = base::open_file_status(fd);
    if (st.regular && st.size > 0) {
      const std::size_t size = static_cast<std::size_t>(st.size);
      if (size >= (1u << 20)) {
        if (const char* map = base::map_file(fd, size)) {
          char probe;
          if (base::read_some_at(fd, &probe, 1, size) == 0) {
            text.mapped = map;
            text.mapped_size = size;
            base::close_file(fd);
            return;
          }
          base::unmap_file(map, size);
        }
      }
      text.owned.resize(size);
      base::read_fully(fd, text.owned.data(), text.owned.size(), path);
    }
    char buffer[65536];
    for (;;) {
      long long n = base::read_some(fd, buffer, sizeof buffer);
      if (n < 0) base::fail(base::system_error_text(path));
      if (n == 0) break;
      text.owned.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    base::close_file(fd);
    throw;
  }
  base::close_file(fd);
}

void report_parse_failure(const std::string& path) {
  std::string error = base::current_error_text();
  log_and_print("ERROR: parsing [%s]: %s\n", path.c_str(), error.c_str());
}

// ---------------------------------------------------------------------------
// Setup mode

void run_setup_mode(const std::string& program_base) {
  Options& o = options();
  o.pause_at_exit = true;
  o.tlk_in = "dialog.tlk";
  o.tlk_out = "dialog.tlk";
  o.ftlk_in = "dialogf.tlk";
  o.ftlk_out = "dialogf.tlk";
  base::open_log(program_base + ".DEBUG");
  std::string own = program_base + ".TP2";
  if (base::file_size(own) > 0) {
    o.tp2_files.push_back(own);
  } else {
    auto fields = base::split_by(base::compile_pattern("[-]"), program_base);
    if (fields.size() >= 2 && base::file_size(fields[1] + ".TP2") > 0) o.tp2_files.push_back(fields[1] + ".TP2");
  }
  if (o.tp2_files.empty())
    log_and_print(
        "\n\n** ERROR ** [%s] not found.\nMake sure that you have unpacked the archive correctly and\n"
        "that you are not trying to run this file from inside an archive.",
        own.c_str());
}

// ---------------------------------------------------------------------------
// The phases

namespace {

std::FILE* text_out() { return options().text_output; }

// An output folder that does not exist yet is made (and logged) before the
// first file goes into it, rather than every file failing on its own.
void make_folder_of(const std::string& output_name) {
  base::make_output_directory(base::output_directory_of(output_name));
}

// The summary of a batch job: "12 BAF files compiled in 0.3 s".
std::function<std::string(const base::ProgressFigures&)> summary_of(const char* what) {
  return [what](const base::ProgressFigures& f) {
    return base::format("%llu %s in %.1f s", static_cast<unsigned long long>(f.done), what, f.seconds);
  };
}

void phase_game_context(Run& run) {
  Options& o = options();
  // The D emitter's flags serve DLG to D and the DLG comparison alike.
  dialogue::EmitSettings& settings = dialogue::emit_state().settings;
  settings.emit_comments = o.comments;
  settings.emit_from = o.from_comments;
  settings.emit_text = o.text_comments;
  settings.emit_tra_strrefs = o.trans_ref;

  resources::LoadSettings& s = resources::load_settings();
  s.game_dirs = o.game_dirs;
  s.search_dirs = o.search_dirs;
  s.dialog_tlk = o.tlk_in;
  s.dialogf_tlk = o.ftlk_in;
  if (o.biff_name) s.string_name_offset = *o.biff_name;
  if (o.game_type) {
    s.forced_variant = resources::variant_of_name(*o.game_type);
    if (!s.forced_variant)
      base::failf("unknown game type [%s]: use bg1, bg2, ee, iwd, iwd2 or pst", o.game_type->c_str());
  }
  s.language = o.game_language;
  run.game = o.no_game ? resources::null_game() : resources::load_game();
  s.current = &run.game;
  dialogue::set_next_strref(static_cast<std::int32_t>(run.game.dialog.size()));
}

void phase_tp2_generation(Run& run) {
  const Options& o = options();
  if (!o.automate_dirs.empty()) tools::automate(run.game, o.automate_dirs, o.automate_min, text_out());
}

void phase_forceify(Run& run) {
  const Options& o = options();
  if (!o.forceify || o.d_out.size() != 1) return;
  make_folder_of(o.d_out.front());
  tools::forceify(run.game, *o.forceify, o.d_out.front());
}

void phase_traify(Run&) {
  const Options& o = options();
  if (!o.traify || o.d_out.size() != 1) return;
  make_folder_of(o.d_out.front());
  tools::traify(*o.traify, o.d_out.front(), o.traify_start);
}

void phase_byte_comparison(Run&) {
  const Options& o = options();
  if (o.cmp_from && o.cmp_to) tools::compare_bytes(*o.cmp_from, *o.cmp_to, text_out());
}

void phase_dlg_comparison(Run& run) {
  const Options& o = options();
  if (!o.dcmp_from || !o.dcmp_to) return;
  tools::compare_dlgs(run.game, *o.dcmp_from, *o.dcmp_to, text_out());
}

void phase_tlk_comparison(Run&) {
  const Options& o = options();
  if (o.tlkcmp_from && o.tlkcmp_to) tools::compare_tlks(*o.tlkcmp_from, *o.tlkcmp_to, text_out());
}

void phase_tra_comparison(Run&) {
  const Options& o = options();
  if (o.tcmp_from && o.tcmp_to) tools::compare_tras(*o.tcmp_from, *o.tcmp_to, text_out());
}

void phase_string_display(Run& run) {
  if (options().strings.empty()) return;
  resources::print_strings(run.game.dialog, run.game.dialogf, options().strings, stdout);
}

void phase_string_search(Run& run) {
  if (options().strfind.empty()) return;
  resources::find_strings(run.game.dialog, options().strfind, stdout);
}

void phase_key_listings(Run& run) {
  Options& o = options();
  if (o.list_biffs) resources::list_biffs(run.game.key, text_out());
  if (o.list_files) resources::list_files(run.game.key, text_out());
  if (!o.biffs.empty()) resources::list_biff_contents(run.game.key, text_out(), o.biffs);
}

void phase_resource_search(Run& run) {
  Options& o = options();
  if (!o.biff_types.empty() && !o.biff_strs.empty())
    resources::search_resources(run.game, text_out(), o.biff_types, o.biff_strs);
  else if (!o.biff_types.empty() || !o.biff_strs.empty())
    log_and_print("WARNING: Please specify both --biff-type EXT and --biff-str STRING\n");
}

void phase_resource_extraction(Run& run) {
  if (options().biff_gets.empty()) return;
  base::make_output_directory(options().out_dir);
  base::ProgressJob job("extracting resources");
  resources::extract_resources(run.game, options().biff_gets, options().out_dir, stdout);
  base::finish_progress(job, [](const base::ProgressFigures& f) {
    std::string text = base::format("%llu %s extracted (%s) in %.1f s",
                                    static_cast<unsigned long long>(f.done - f.failed),
                                    f.done - f.failed == 1 ? "resource" : "resources",
                                    base::size_text(f.bytes).c_str(), f.seconds);
    if (f.failed > 0) text += base::format(", %llu failed", static_cast<unsigned long long>(f.failed));
    return text;
  });
}

void phase_string_appending(Run& run) {
  for (const std::string& text : options().strapp) dialogue::resolve_appended_text(run.game, text);
}
// A DLG input on its way to D text.
struct DlgJob {
  std::string base;  // upper case, as given on the command line
  std::string ext;
  std::string source;  // where the resource was found
  // The bytes scanned, to tell them from bytes read again later.
  std::size_t size = 0;
  std::size_t digest = 0;
  std::string name;  // the conversation's name, once it is written
};

// An output name given with --dout: a plain relative name goes into --out,
// anything else (absolute, or starting with ./ or ../) is used as given.
std::string output_name_of(const std::string& name) {
  bool explicit_path = name.empty() || name[0] == '/' || name[0] == '\\' ||
                       name.rfind("./", 0) == 0 || name.rfind(".\\", 0) == 0 || name.rfind("../", 0) == 0 ||
                       name.rfind("..\\", 0) == 0 || (name.size() > 1 && name[1] == ':');
  return explicit_path ? name : options().out_dir + "/" + name;
}

void phase_dlg_to_d(Run& run) {
  Options& o = options();
  if (o.dlg_files.empty()) return;
  // Only reads the game: lookups trust the listings.
  base::TrustedListings trusted;

  // Every conversation is scanned first, so that the "// from:" lists know
  // every state that leads into another; it is read again when its D text
  // is written, so that no more than a few conversations are held at once.
  // Scanned across the cores; each one's references recorded in the order
  // of the command line.
  std::vector<DlgJob> jobs(o.dlg_files.size());
  std::vector<dialogue::FromEntries> from(o.dlg_files.size());
  base::ProgressJob progress("reading DLG files", o.dlg_files.size());
  base::run_batch(
      o.dlg_files.size(),
      [&](std::size_t i) {
        const auto& [base_name, ext] = o.dlg_files[i];
        DlgJob& job = jobs[i];
        job = DlgJob{base_name, ext, {}, 0, 0, {}};
        bool reported = false;
        try {
          try {
            resources::LoadedResource r = resources::load_resource(run.game, true, base_name, ext);
            job.source = r.path;
            job.size = r.bytes.size();
            job.digest = std::hash<std::string_view>{}(r.bytes);
            dialogue::scan_dlg(base::last_component(base_name), r.bytes, from[i]);
          } catch (...) {
            if (base::turn_required()) throw;
            std::string error = base::current_error_text();
            log_and_print("ERROR: problem loading [%s]: %s\n", base_name.c_str(), error.c_str());
            reported = true;
            throw;
          }
        } catch (...) {
          if (!reported && !base::turn_required()) {
            std::string error = base::current_error_text();
            log_and_print("ERROR: problem handling [%s]: %s\n", base_name.c_str(), error.c_str());
          }
          throw;
        }
      },
      [&](std::size_t i) {
        dialogue::record_from_sources(std::move(from[i]));
        // Freed as soon as recorded: a whole game's references held until
        // the end of the scan took more memory than the table they fill.
        from[i] = dialogue::FromEntries{};
        base::progress_step();
      });

  // The output names, taken from --dout in order. Two conversations written
  // to the same file are written one after the other, as on one thread.
  struct Output {
    std::string d_name, tra_name;
    bool repeated = false;
    std::optional<base::OutputFile> d_out, tra_out;
  };
  std::vector<Output> outputs(jobs.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Output& out = outputs[i];
    if (!o.d_out.empty()) {
      out.d_name = output_name_of(o.d_out.front());
      o.d_out.erase(o.d_out.begin());
    } else {
      out.d_name = o.out_dir + "/" + base::last_component(jobs[i].base) + ".D";
    }
    out.tra_name = base::split_ext(out.d_name).first + ".TRA";
    out.repeated = !seen.insert(base::to_upper(out.d_name)).second;
    out.repeated = !seen.insert(base::to_upper(out.tra_name)).second || out.repeated;
  }

  base::progress_stage("writing D files", jobs.size());
  // The folders of the outputs made (or found) so far: most conversations
  // share one, which needs no status check per file.
  std::mutex folders_mutex;
  std::set<std::string> folders_made;
  auto make_folder = [&](const std::string& d_name) {
    std::string folder = base::output_directory_of(d_name);
    {
      std::lock_guard<std::mutex> lock(folders_mutex);
      if (folders_made.count(folder) != 0) return;
    }
    // Made (and logged) in the item's turn when it is missing.
    if (!base::make_output_directory(folder)) return;
    std::lock_guard<std::mutex> lock(folders_mutex);
    folders_made.insert(std::move(folder));
  };
  auto report = [&](std::size_t i) {
    std::string error = base::current_error_text();
    log_and_print("ERROR: problem creating [%s] from [%s]: %s\n", outputs[i].d_name.c_str(), jobs[i].base.c_str(),
                  error.c_str());
  };
  base::run_batch(
      jobs.size(),
      [&](std::size_t i) {
        DlgJob& job = jobs[i];
        Output& out = outputs[i];
        // The numbers of a translation file go on from the conversation
        // before: with --trans each conversation is written in its turn.
        if (o.trans || out.repeated) base::require_turn();
        make_folder(out.d_name);
        try {
          // The bytes scanned, read again: a resource that changed since
          // would not match its "from" lists.
          resources::LoadedResource r = resources::load_resource(run.game, true, job.base, job.ext);
          if (r.bytes.size() != job.size || std::hash<std::string_view>{}(r.bytes) != job.digest)
            base::failf("[%s] changed while it was being read", r.path.c_str());
          dialogue::DialogueFile dlg = dialogue::read_scanned_dlg(base::last_component(job.base), r.bytes);
          r = {};
          job.name = dlg.name;
          out.d_out = base::open_for_writing(out.d_name, false);
          if (o.trans) {
            log_and_print("[%s] created as translation file\n", out.tra_name.c_str());
            out.tra_out = base::open_for_writing(out.tra_name, false);
          }
          // The header lines go before the text, in the same write. (The
          // text of a conversation is about twice its size: room for it is
          // made once.)
          std::string d_text;
          d_text.reserve(512 + 3 * job.size);
          if (o.d_header && o.comments) {
            d_text = base::format("// creator  : %s (version %s)\n", run.program_word.c_str(), base::kVersionString);
            d_text += base::format("// argument : %s.%s\n", job.base.c_str(), job.ext.c_str());
            d_text += base::format("// game     : %s\n", run.game.game_path.c_str());
            d_text += base::format("// source   : %s\n", job.source.c_str());
            d_text += base::format("// dialog   : %s\n", run.game.dialog_path.c_str());
            d_text += base::format("// dialogF  : %s\n\n", run.game.dialogf_path.c_str());
          }
          dialogue::write_dlg_file(run.game, dlg, std::move(d_text), *out.d_out,
                                   out.tra_out ? &*out.tra_out : nullptr);
          // Handed to the system here, on the worker: the turn has only
          // the commit left.
          base::close_output(*out.d_out);
          if (out.tra_out) base::close_output(*out.tra_out);
        } catch (...) {
          if (!base::turn_required()) report(i);
          throw;
        }
      },
      [&](std::size_t i) {
        Output& out = outputs[i];
        try {
          dialogue::commit_dlg_file(jobs[i].name, out.d_name, *out.d_out, out.tra_out ? &*out.tra_out : nullptr);
        } catch (...) {
          report(i);
          throw;
        }
        out.d_out.reset();
        out.tra_out.reset();
        base::progress_step();
      },
      [&](std::size_t i) {
        outputs[i].d_out.reset();
        outputs[i].tra_out.reset();
      });
  base::finish_progress(progress, summary_of("DLG files decompiled"));
}
dialogue::TraEntries parse_tra_file(const std::string& path) {
  return parse_file<dialogue::TraEntries>(path, "parsing .tra files",
                                          [](std::string_view text) { return dialogue::parse_tra_text(text); });
}

std::vector<dialogue::DAction> parse_d_file(const std::string& path) {
  return parse_file<std::vector<dialogue::DAction>>(path, "parsing .d files",
                                                    [](std::string_view text) { return dialogue::parse_d_text(text); });
}

}  // namespace

InstallerOperations installer_operations() {
  InstallerOperations ops;
  ops.parse_tp2_file = [](const std::string& path) { return install::parse_tp2_file(path); };
  ops.load_tra_file = [](const std::string& path) { dialogue::load_tra_file(path, parse_tra_file); };
  ops.load_d_file = [](const std::string& path) { dialogue::load_d_file(path, parse_d_file); };
  ops.process_d_files = [](resources::GameContext& game, const std::string& out_dir) {
    dialogue::process_d_files(game, out_dir);
  };
  return ops;
}

namespace {

// The D files of the command line, parsed across the cores. A worker parses
// a file apart from the run's parse state; in the file's turn it joins that
// state (its chain labels numbered on from the files before, the current
// conversation it leaves taken over), so the actions and messages are those
// of a parse on one thread. A file the calling thread parses (one thread, or
// a file done again in its turn) is loaded as on one thread.
void load_d_files(const std::deque<std::string>& paths, InstallerOperations& ops) {
  if (!dialogue::detached_parse_possible()) {
    for (const std::string& path : paths) {
      ops.load_d_file(path);
      base::progress_step();
    }
    return;
  }
  std::vector<std::optional<dialogue::DetachedDFile>> parsed(paths.size());
  try {
    base::run_batch(
        paths.size(),
        [&](std::size_t i) {
          if (!base::on_batch_worker()) {
            ops.load_d_file(paths[i]);
            return;
          }
          parsed[i] = parse_file<dialogue::DetachedDFile>(
              paths[i], "parsing .d files", [](std::string_view text) { return dialogue::parse_d_text_detached(text); });
          // Packed on the worker, the file's conversations wait compact for the rest of the batch.
          dialogue::pack_detached(*parsed[i]);
        },
        [&](std::size_t i) {
          if (parsed[i]) dialogue::add_detached_d_file(std::move(*parsed[i]));
          parsed[i].reset();
          base::progress_step();
        },
        [&](std::size_t i) { parsed[i].reset(); });
  } catch (...) {
    // As a failed file leaves it on one thread: no actions pending.
    dialogue::reset();
    throw;
  }
}

void phase_tra_and_d_files(Run& run) {
  Options& o = options();
  if (o.tra_files.empty() && o.d_files.empty()) return;
  // `!N` strings in these files change the loaded tables while they are parsed.
  InstallerOperations ops = installer_operations();
  base::ProgressJob progress("reading D files", o.d_files.size());
  dialogue::set_current_game(&run.game);
  try {
    for (const std::string& path : o.tra_files) ops.load_tra_file(path);
    if (o.test_trans) dialogue::list_known_translations(run.game, text_out());
    load_d_files(o.d_files, ops);
  } catch (...) {
    dialogue::set_current_game(nullptr);
    throw;
  }
  dialogue::set_current_game(nullptr);
  if (!o.d_files.empty()) base::make_output_directory(o.out_dir);
  base::progress_relabel("compiling D files");
  ops.process_d_files(run.game, o.out_dir);
  base::finish_progress(progress, summary_of("D files compiled"));
}

[[noreturn]] void writability_failure(const std::string& name) {
  log_and_print(
      "\nERROR: The file [%s] cannot be written to.\nPerhaps it is in use by another process (close "
      "ShadowKeeper, all Infinity\nEngine games and editors, etc.). It may also be naturally read-only: "
      "use\nWindows Explorer and right-click on the file to pull up its properties.\nMake sure that "
      "the \"read-only\" box is NOT checked. Please fix this\nproblem and try again.\n",
      name.c_str());
  options().pause_at_exit = true;
  throw;
}

// A TP2 run writes the strings its components add into the game's own
// tables (both of them, so that they never drift apart), unless the command
// line names other tables.
void default_install_tables(Run& run) {
  Options& o = options();
  if (o.tp2_files.empty() || resources::is_null_game(run.game)) return;
  const bool game_has_female = run.game.dialogf.has_value();
  if (!o.tlk_out) {
    o.tlk_out = run.game.dialog_path;
    if (game_has_female && !o.ftlk_out) o.ftlk_out = run.game.dialogf_path;
  } else if (!o.ftlk_out && game_has_female && base::same_file(*o.tlk_out, run.game.dialog_path)) {
    o.ftlk_out = run.game.dialogf_path;
  }
}

void phase_tlk_writability(Run& run) {
  default_install_tables(run);
  const std::optional<std::string>& name = options().tlk_out;
  if (!name) return;
  std::string real = base::resolve_case(*name);
  const base::FileStatus st = base::file_status(real);
  if (!st.exists || st.size <= 0) return;
  try {
    if (!base::is_writable(real)) base::fail(base::system_error_text(*name));
    log_or_print("[%s] claims to be writeable.\n", name->c_str());
    if (!st.regular) base::fail(*name + " is a not a regular file");
    log_or_print("[%s] claims to be a regular file.\n", name->c_str());
  } catch (const base::Failure&) {
    writability_failure(*name);
  }
}

// One installer per game at a time, held to the end of the run.
std::optional<base::FileLock>& install_lock() {
  static std::optional<base::FileLock> lock;
  return lock;
}

void phase_tp2_files(Run& run) {
  Options& o = options();
  if (o.tp2_files.empty()) return;
  o.pause_at_exit = true;
  // Mods write override/, Korvo.log and their backups relative to the
  // current directory: installing into a game elsewhere would scatter them.
  if (!resources::is_null_game(run.game) && !base::same_file(run.game.game_path, ".")) {
    log_and_print(
        "ERROR: mods are installed from the game directory, but the game is [%s].\n"
        "Change to that directory and run the installer there.\n",
        run.game.game_path.c_str());
    base::fail("the game directory [" + run.game.game_path + "] is not the current directory");
  }
  {
    std::string error;
    long holder = 0;
    base::FileLock lock = base::lock_file(install::kInstallLockName, error, holder);
    if (!error.empty()) {
      if (holder > 0)
        log_and_print("ERROR: another installation (process %ld) is running in this game: let it finish first\n",
                      holder);
      else
        log_and_print("ERROR: cannot lock the game for installing: %s\n", error.c_str());
      base::fail("the game is locked by another installation");
    }
    install_lock() = std::move(lock);
  }
  // Ctrl-C and the like stop the run at its next safe point.
  base::defer_interruptions();
  install::InstallerState& state = install::installer_state();
  state.always_yes = o.yes;
  state.always_uninstall = o.uninstall;
  state.language = o.language;
  state.dialog_out = o.tlk_out;
  state.dialogf_out = o.ftlk_out;
  // The installation log: what earlier runs installed.
  install::load_installation_log([](const std::string& name) {
    return parse_file<std::vector<install::InstallLogLine>>(
        name, "parsing .log files", [](std::string_view text) { return install::parse_install_log(text); });
  });
  InstallerOperations ops = installer_operations();
  // No parse-time game here: `@N` in a script is resolved when it is used,
  // from the tables of the language chosen by then.
  for (const std::string& file : o.tp2_files) {
    if (base::file_size(file) <= 0) continue;
    try {
      install::Tp2File script = ops.parse_tp2_file(file);
      install::run_tp2(run.game, ops, file, script);
    } catch (...) {
      std::string error = base::current_error_text();
      // A run stopped by Ctrl-C or a signal ends at a safe point; saying it
      // failed to parse the script would send the player looking for a fault
      // in the mod.
      if (base::interrupt_requested())
        log_and_print("ERROR: installing [%s] stopped: %s\n", file.c_str(), error.c_str());
      else
        log_and_print("ERROR: problem parsing TP file [%s]: %s\n", file.c_str(), error.c_str());
      throw;
    }
  }
}

void phase_effect_listing(Run& run) {
  const Options& o = options();
  if (!o.effect_files.empty()) tools::list_effects(run.game, o.effect_files, text_out());
}

// Opens a script's output by a plain open; a failure is kept in `failure`
// (to be reported after the script's own parse errors) and gives nothing.
std::optional<base::OutputFile> open_output_later(const std::string& path,
                                                  std::optional<std::string>& failure) {
  try {
    return base::open_plain(path);
  } catch (...) {
    failure = base::current_error_text();
    return std::nullopt;
  }
}

// Runs a script phase's files across the cores: `work(i, out)` does all of
// file i but the commit of its output. The output is written out and closed
// on the worker too; its commit is made in the files' order once every
// message before it is out, exactly as one thread makes them. A failure ends
// the phase at its file, and the outputs of the files after it are dropped.
void script_batch(const std::vector<std::string>& paths,
                  const std::function<void(const std::string&, std::optional<base::OutputFile>&)>& work) {
  std::vector<std::optional<base::OutputFile>> outputs(paths.size());
  base::run_batch(
      paths.size(),
      [&](std::size_t i) {
        try {
          work(paths[i], outputs[i]);
          if (outputs[i]) base::close_output(*outputs[i]);
        } catch (...) {
          std::string error = base::current_error_text();
          log_and_print("ERROR: problem loading [%s]: %s\n", paths[i].c_str(), error.c_str());
          throw;
        }
      },
      [&](std::size_t i) {
        try {
          if (outputs[i]) base::commit(*outputs[i]);
          outputs[i].reset();
          base::progress_step();
        } catch (...) {
          std::string error = base::current_error_text();
          log_and_print("ERROR: problem loading [%s]: %s\n", paths[i].c_str(), error.c_str());
          throw;
        }
      },
      [&](std::size_t i) { outputs[i].reset(); });
}

// The output folder of a script phase: every output goes into the same
// one, made (and logged) before the first file goes into it; once it is
// there, the files after need no status check of it.
struct ScriptOutputFolder {
  std::string path;
  std::atomic<bool> ready{false};
  explicit ScriptOutputFolder(std::string folder) : path(std::move(folder)) {}
  void make_for(const std::string& output_name) {
    const std::string folder = base::output_directory_of(output_name);
    if (folder == path && ready.load(std::memory_order_acquire)) return;
    if (base::make_output_directory(folder) && folder == path) ready.store(true, std::memory_order_release);
  }
};

void phase_baf_to_bcs(Run& run) {
  // `@N` in a script is a strref through the translations of --transin
  // (which may add strings: a batch item does that in its turn).
  script::baf_translations().strref_of = [&run](std::int32_t n) {
    base::require_turn();
    return dialogue::resolve(run.game, dialogue::TraRef{n}).value;
  };
  struct ResetAfter {
    ~ResetAfter() { script::reset_baf_translations(); }
  } reset_after;
  // Only the outputs change the game's folders, and they are noted as they
  // are made: the lookups of the inputs and outputs trust the listings.
  base::TrustedListings trusted;
  ScriptOutputFolder folder(base::output_directory_of(script::bcs_output_path("", options().out_dir)));
  base::ProgressJob progress("compiling BAF files", options().baf_files.size());
  script_batch(options().baf_files, [&folder](const std::string& path, std::optional<base::OutputFile>& out) {
    // Compiled block by block, each block's BCS text written out at once.
    // The output replaces its target only once the whole script has
    // compiled, and a failure to open or write it is reported only after
    // the parse: a parse error comes first.
    std::optional<std::string> write_error;
    const std::string output = script::bcs_output_path(path, options().out_dir);
    folder.make_for(output);
    out = open_output_later(output, write_error);
    auto sink = [&](std::string_view piece) {
      if (write_error) return;
      try {
        base::write_bytes(*out, piece);
      } catch (...) {
        write_error = base::current_error_text();
      }
    };
    parse_file<bool>(path, "parsing .baf files", [&](std::string_view text) {
      script::compile_baf_to_bcs(text, sink);
      return true;
    });
    if (write_error) base::fail(*write_error);
  });
  base::finish_progress(progress, summary_of("BAF files compiled"));
}

void phase_bcs_to_baf(Run& run) {
  // Only reads the game: the name comments' lookups trust the listings.
  base::TrustedListings trusted;
  ScriptOutputFolder folder(base::output_directory_of(script::baf_output_path("", options().out_dir)));
  // Nor do the names the comments look up change meanwhile.
  script::BafCommentCache comments(base::batch_threads(options().bcs_files.size()) + 1);
  base::ProgressJob progress("decompiling BCS files", options().bcs_files.size());
  script_batch(options().bcs_files, [&run, &folder, &comments](const std::string& path,
                                                               std::optional<base::OutputFile>& out) {
    // Each block is emitted as soon as it is read; the emission's messages
    // are held back until the whole text has been read, and come after the
    // reading's, as they would after a reading in one go. A reading error
    // drops them: nothing was emitted as far as anyone can tell.
    SourceText source;
    read_source_file(path, source);
    const std::string_view text = source.view();
    std::optional<std::string> failure;
    const std::string output = script::baf_output_path(path, options().out_dir);
    folder.make_for(output);
    out = open_output_later(output, failure);
    base::push_context(path);
    try {
      base::time("parsing .bcs files", [&] {
        if (out) {
          failure = script::emit_baf_from_bcs(
              run.game, text, [&](std::string_view piece) { base::write_bytes(*out, piece); }, &comments);
        } else {
          script::parse_bcs_blocks(text, [](const script::BcsBlock&) {});
        }
      });
      base::pop_context();
    } catch (...) {
      base::pop_context();
      base::take_held_messages();
      report_parse_failure(path);
      throw;
    }
    std::vector<std::pair<std::FILE*, std::string>> held = base::take_held_messages();
    base::log_or_print("[%s] parsed\n", path.c_str());
    base::write_held_messages(held);
    if (failure) base::fail(*failure);
  });
  base::finish_progress(progress, summary_of("BCS files decompiled"));
}

void phase_append_queued_strings(Run& run) {
  resources::PendingStrings pending = dialogue::take_queued_strings();
  if (pending.empty()) return;
  const bool written = options().tlk_out.has_value();
  resources::append_strings(run.game, pending, written);  // timed there as "add strings to TLK"
  if (!written)
    log_and_print(
        "WARNING: %d new strings were not written to DIALOG.TLK (what refers to them shows no text): "
        "give --tlkout dialog.tlk to write them\n",
        static_cast<int>(pending.size()));
}

void phase_end_backups(Run&) { base::end_backups(); }

void phase_tlk_merge(Run& run) {
  for (const std::string& name : options().tlk_merge) resources::merge_tlk(run.game, name);
}

void phase_write_dialog(Run& run) {
  const std::optional<std::string>& name = options().tlk_out;
  if (!name) return;
  if (run.game.dialog_modified) make_folder_of(*name);
  resources::save_dialog(run.game, *name);
}

void phase_write_dialogf(Run& run) {
  const std::optional<std::string>& name = options().ftlk_out;
  if (!name) return;
  if (run.game.dialogf && run.game.dialogf_modified) make_folder_of(*name);
  resources::save_dialogf(run.game, *name);
}

void phase_completion_messages(Run&) {
  for (const std::string& message : install::installer_state().completion_messages)
    log_and_print("%s", message.c_str());
}

}  // namespace

const std::vector<Phase>& phase_table() {
  static const std::vector<Phase> table = {
      {"game context", phase_game_context},
      {"TP2 generation", phase_tp2_generation},
      {"forced-strref conversion", phase_forceify},
      {"TRA conversion", phase_traify},
      {"byte comparison", phase_byte_comparison},
      {"DLG comparison", phase_dlg_comparison},
      {"TLK comparison", phase_tlk_comparison},
      {"TRA comparison", phase_tra_comparison},
      {"string display", phase_string_display},
      {"string search", phase_string_search},
      {"KEY listings", phase_key_listings},
      {"resource search", phase_resource_search},
      {"resource extraction", phase_resource_extraction},
      {"string appending", phase_string_appending},
      {"DLG to D", phase_dlg_to_d},
      {"TRA and D files", phase_tra_and_d_files},
      {"DIALOG.TLK writability check", phase_tlk_writability},
      {"TP2 files", phase_tp2_files},
      {"effect listing", phase_effect_listing},
      {"BAF to BCS", phase_baf_to_bcs},
      {"BCS to BAF", phase_bcs_to_baf},
      {"appending queued strings", phase_append_queued_strings},
      {"end of backups", phase_end_backups},
      {"TLK merge", phase_tlk_merge},
      {"writing DIALOG.TLK", phase_write_dialog},
      {"writing DIALOGF.TLK", phase_write_dialogf},
      {"completion messages", phase_completion_messages},
  };
  return table;
}

// ---------------------------------------------------------------------------
// Start and end of a run

namespace {

void end_of_run(bool failed, const std::string& error) {
  if (failed) log_and_print("\nERROR: %s\n", error.c_str());
  if (base::log_is_open()) base::print_timings(base::log_state().log, "\n\t\tKorvo Timings\n");
  const Options& o = options();
  const bool interrupted = base::interrupt_requested();
  // Runs that answer every question themselves never wait on the console,
  // and neither does a run asked to stop.
  if (o.pause_at_exit && !o.yes && !o.uninstall && !interrupted) {
    std::fputs("\nPress ENTER to exit.\n", stdout);
    std::fflush(stdout);
    base::read_console_line();
  }
  for (const std::string& command : base::exit_command_state().commands) {
    if (interrupted) break;
    log_or_print("Executing: [%s]\n", command.c_str());
    base::run_command(base::platform_path(command));
  }
  install_lock().reset();
  resources::remove_temporary_files();
  base::close_logs();
}

}  // namespace

int run_program(const std::vector<std::string>& words) {
  reset_options();
  install::reset_installer_state();
  base::set_command_line(words);
  script::reset_script_threading();
  base::reset_batch_settings();
  // KORVO_THREADS caps the threads a large script is read with and those
  // batch work runs on (1: the calling thread alone).
  if (const char* setting = std::getenv("KORVO_THREADS")) {
    if (std::optional<std::int64_t> n = base::parse_integer(setting); n && *n >= 0 && *n <= 256) {
      script::script_threading().threads = static_cast<unsigned>(*n);
      base::batch_settings().threads = static_cast<unsigned>(*n);
    }
  }
  // The run's state lives until the process exits: taking apart tables of
  // tens of thousands of entries just before exiting only costs time. The
  // previous run's state (if the program is ever run twice) is released.
  static Run* kept = nullptr;
  delete kept;
  kept = new Run;
  Run& run = *kept;
  run.words = words;
  run.program_word = words.empty() ? "(?)" : words[0];
  std::string last = words.empty() ? std::string() : base::last_component(words[0]);
  run.program_base = base::split_ext(base::to_upper(last)).first;
  std::string usage = usage_text();
  std::vector<OptionEntry> table = option_table([&run] { run_setup_mode(run.program_base); });

  // --version answers alone: no banner, no setup mode, no game.
  if (asks_for_version(words, table)) {
    std::fputs(version_line().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  bool failed = false;
  std::string error;
  try {
    log_and_print("[%s] Korvo version %s\n", run.program_word.c_str(), base::kVersionString);
    bool setup = run.program_base.find("SETUP") != std::string::npos;
    if (setup) {
      run_setup_mode(run.program_base);
    } else if (words.size() <= 1) {
      return interactive_arguments(table, usage);
    }
    parse_command_line(words, table,
                       [&](const std::string& word) { handle_input_file(word, table, usage); }, usage);
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (...) {
    // A failure inside an option's own work ends the run through the end steps.
    failed = true;
    error = base::current_error_text();
  }
  if (!failed) {
    try {
      for (const Phase& phase : phase_table()) phase.run(run);
    } catch (const ExitRequest& exit) {
      return exit.status;
    } catch (...) {
      failed = true;
      error = base::current_error_text();
    }
  }
  end_of_run(failed, error);
  // 3: the run ended with an error; 4: a component failed and was rolled
  // back, and the run otherwise ended normally.
  if (failed) return 3;
  return install::installer_state().component_failed ? 4 : 0;
}

}  // namespace korvo::driver
