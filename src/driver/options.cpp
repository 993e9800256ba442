// The option table and its parser, the usage pages, input files sorted by
// extension, and the prompt for arguments when the program gets none.

#include "driver/options.h"


#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/backup.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/text.h"
#include "base/platform.h"

namespace korvo::driver {

namespace {

// Leaves stdout open and makes it the output again, so a second call does nothing.
void close_text_output(Options& o) {
  if (o.text_output != nullptr && o.text_output != stdout) std::fclose(o.text_output);
  o.text_output = stdout;
}

// Puts the value given last in front. For the game directories this means that the last --game is
// the first in the list.
template <typename T>
void push_front(std::vector<T>& list, T value) {
  list.insert(list.begin(), std::move(value));
}

}  // namespace

// The one options object of the run, made on the first call. Handlers in the option table keep
// pointers and references to its members, so it has to stay at the same address.
Options& options() {
  static Options state = [] {
    Options o;
    o.game_dirs = base::default_game_dirs();
    return o;
  }();
  return state;
}

// The stream is closed first because the assignment overwrites the pointer to it. Assigning to the
// existing object, and not replacing it, keeps the handlers of a table built earlier pointing at
// live members.
void reset_options() {
  Options& o = options();
  close_text_output(o);
  o = Options{};
  o.game_dirs = base::default_game_dirs();
}

// Opens the new file before giving up the old one. A later --textout or --textapp therefore
// replaces the output of an earlier one, whose file is closed at that point.
void open_text_output(const std::string& name, bool append) {
  std::FILE* file = nullptr;
  if (append) file = base::open_append_stream(name);
  else file = base::open_stream(name, "w");
  // What follows relies on this call not returning, as a null stream would otherwise become the
  // text output.
  if (file == nullptr) base::fail(base::system_error_text(name));
  Options& o = options();
  close_text_output(o);
  o.text_output = file;
}

// ---------------------------------------------------------------------------
// The option table

OptionEntry set_flag(std::string word, bool& flag, std::string help) {
  // Stores the address of the flag, not its value, so the flag must outlive the table. Like the
  // other makers below, it fills just the handler member that belongs to its kind, and the parser
  // picks the member by that kind.
  OptionHandler handler;
  handler.flag = &flag;
  return {std::move(word), OptionKind::kSetFlag, std::move(help), std::move(handler)};
}

// Stored exactly like a set flag; the kind alone makes the parser write false. It serves settings
// that an option turns off, such as the .D comments.
OptionEntry clear_flag(std::string word, bool& flag, std::string help) {
  OptionHandler handler;
  handler.flag = &flag;
  return {std::move(word), OptionKind::kClearFlag, std::move(help), std::move(handler)};
}

// The function runs as soon as the parser reaches the word, before later words are looked at.
OptionEntry action(std::string word, std::function<void()> run, std::string help) {
  OptionHandler handler;
  handler.action = std::move(run);
  return {std::move(word), OptionKind::kAction, std::move(help), std::move(handler)};
}

// The function receives the next word of the command line unchanged. It can refuse it by throwing
// OptionError, which the parser turns into a message and the usage pages.
OptionEntry text_option(std::string word, std::function<void(const std::string&)> run,
                        std::string help) {
  OptionHandler handler;
  handler.text = std::move(run);
  return {std::move(word), OptionKind::kText, std::move(help), std::move(handler)};
}

// The function gets a number that the parser has already converted and checked against the 32-bit
// range.
OptionEntry integer_option(std::string word, std::function<void(std::int32_t)> run,
                           std::string help) {
  OptionHandler handler;
  handler.integer = std::move(run);
  return {std::move(word), OptionKind::kInteger, std::move(help), std::move(handler)};
}

// The table drives three things: the parser finds options by word, print_usage lists the entries
// in order, and the manual page and completion script are made from it. Building it changes no
// option; the handlers write to options() when the parser calls them.
std::vector<OptionEntry> option_table(std::function<void()> run_setup_mode) {
  Options& o = options();
  // Operations that store their argument.
  auto keep = [](std::optional<std::string>& slot) {
    // The reference is to a member of the static options, so it is still valid after keep has
    // returned. A repeated option replaces the earlier value.
    return [&slot](const std::string& x) { slot = x; };
  };
  auto append = [](std::vector<std::string>& list) {
    // Keeps the order of the command line.
    return [&list](const std::string& x) { list.push_back(x); };
  };
  auto prepend = [](std::vector<std::string>& list) {
    // Reverses the order of the command line: --strfind a --strfind b leaves {b, a}.
    return [&list](const std::string& x) { push_front(list, x); };
  };
  // An entry with no option word, there for its heading. The parser cannot match it, because an
  // empty word on the command line goes to the input file handler before any lookup.
  auto separator = [](std::string heading) { return action("", [] {}, std::move(heading)); };

  // The order here is the order of the usage pages. A section's heading hangs on the end of the
  // help text before it, so --uninstall carries "General Output Options:". An option added after
  // such an entry falls into the next section; to extend a section at its end, move the heading to
  // the new last entry.
  return {
      // General input
      text_option("--game", [&o](const std::string& x) { push_front(o.game_dirs, x); },
                  "X\tset main game directory to X"),
      set_flag("--nogame", o.no_game, "\tdo not load any default game files"),
      text_option("--game-type", keep(o.game_type),
                  "X\ttreat the game as X: bg1, bg2, ee, iwd, iwd2 or pst"),
      text_option("--game-language", keep(o.game_language),
                  "X\tread an Enhanced Edition's strings from lang/X"),
      text_option("--search", append(o.search_dirs), "X\tlook in X for input files (cumulative)"),
      text_option("--tlkin", keep(o.tlk_in), "X\tuse X as DIALOG.TLK"),
      text_option("--ftlkin", keep(o.ftlk_in), "X\tuse X as DIALOGF.TLK"),
      text_option("--tlkmerge", append(o.tlk_merge), "X\tmerge X into loaded DIALOG.TLK"),
      action("--autotp", std::move(run_setup_mode),
             "\tuse DIALOG[F].TLK, read all TP files and make a log"),
      set_flag("--yes", o.yes, "\tanswer all TP2 questions with 'Yes'"),
      text_option("--language", keep(o.language),
                  "X\tinstall TP2 mods in language X (number or name) when nobody is asked"),
      set_flag("--uninstall", o.uninstall,
               "\tanswer all TP2 questions with 'Uninstall'\n\nGeneral Output Options:\n"),
      // General output
      text_option("--out", [&o](const std::string& x) { o.out_dir = x; },
                  "X\temit all output files in directory X"),
      text_option("--backup", [](const std::string& x) { base::set_backup_directory(x); },
                  "X\tbackup files to directory X before overwriting"),
      text_option("--tlkout", keep(o.tlk_out), "X\temit X as new DIALOG.TLK"),
      text_option("--ftlkout", keep(o.ftlk_out), "X\temit X as new DIALOGF.TLK\n\nD Options:\n"),
      // D files
      text_option("--transin", append(o.tra_files), "X\tuse translation file X (cumulative)"),
      set_flag("--testtrans", o.test_trans, "\ttest all translations files"),
      clear_flag("--noheader", o.d_header, "\tdo not emit .D header comments"),
      clear_flag("--nofrom", o.from_comments, "\tdo not emit .D \"// from:\" comments"),
      clear_flag("--nocom", o.comments, "\tdo not emit ANY .D comments"),
      set_flag("--text", o.text_comments, "\temit string text with refs in comments"),
      text_option("--dout", append(o.d_out), "X\tname of output .D file to emit (cumulative)"),
      text_option("--traify", keep(o.traify), "X\tconvert .D file X to use TRAs (use with --dout)"),
      integer_option("--traify#", [&o](std::int32_t x) { o.traify_start = x; },
                     "X\tstart --traify .TRA file at @X"),
      text_option("--forceify", keep(o.forceify),
                  "X\tconvert .D file X to use forced strrefs (use with --dout)"),
      set_flag("--transref", o.trans_ref, "\temit string reference numbers in TRA files"),
      set_flag("--trans", o.trans, "\temit coupled .D and .TRA files\n\nTLK String Options:\n"),
      // String tables
      integer_option("--string", [&o](std::int32_t x) { push_front(o.strings, x); },
                     "X\tdisplay string reference #X (cumulative)"),
      text_option("--strfind", prepend(o.strfind),
                  "X\tdisplay strings that contain X (cumulative, regexp allowed)"),
      text_option("--strapp", prepend(o.strapp),
                  "X\tappend string X to DIALOG.TLK (cumulative)\n\nBIFF Options:\n"),
      // Archives
      text_option("--textout", [](const std::string& x) { open_text_output(x, false); },
                  "X\tput text output in file X"),
      text_option("--textapp", [](const std::string& x) { open_text_output(x, true); },
                  "X\tappend text output to end of file X"),
      set_flag("--list-biffs", o.list_biffs, "\tenumerate all BIFF files in CHITIN.KEY"),
      set_flag("--list-files", o.list_files, "\tenumerate all resource files in CHITIN.KEY"),
      text_option("--biff", [&o](const std::string& x) { push_front(o.biffs, base::to_upper(x)); },
                  "X\tenumerate contents of BIFF file X (cumulative)"),
      text_option("--biff-type", prepend(o.biff_types),
                  "X\texamine all BIFF resources of extension X ... (cumulative)"),
      text_option("--biff-str", prepend(o.biff_strs),
                  "X\t... and list those containing X (cumulative, regexp allowed)"),
      integer_option("--biff-name", [&o](std::int32_t x) { o.biff_name = x; },
                     "X\tassume matching items have a strref name at offset X"),
      text_option("--biff-get", prepend(o.biff_gets),
                  "X\textract resource X from game BIFFs (cumulative, regexp allowed)"),
      separator("\nARE/ITM/SPL/CRE Options:\n"),
      // TP2 generation and effect listing
      text_option("--automate", prepend(o.automate_dirs),
                  "X\tautomatically make a TP2 file for ARE/ITM/SPL/CRE files in X"),
      integer_option("--automate-min", [&o](std::int32_t x) { o.automate_min = x; },
                     "X\tminimum strref # for --automate (default is SoA)"),
      text_option("--list-eff", append(o.effect_files), "X\tlist effects in resource X"),
      separator("\nComparison Options:\n"),
      // Comparisons
      text_option("--cmp-from", keep(o.cmp_from), "X\temit WRITE_BYTEs to turn this file ..."),
      text_option("--cmp-to", keep(o.cmp_to), "X\t... into this one"),
      text_option("--dcmp-from", keep(o.dcmp_from), "X\temit REPLACEs to turn this DLG file ..."),
      text_option("--dcmp-to", keep(o.dcmp_to), "X\t... into this one"),
      text_option("--tcmp-from", keep(o.tcmp_from),
                  "X\tcompare this TRA file (or directory of TRA files)..."),
      text_option("--tcmp-to", keep(o.tcmp_to), "X\t... with this one (or this directory)"),
      text_option("--tlkcmp-from", keep(o.tlkcmp_from),
                  "X\temit STRING_SETs to convert this TLK file ..."),
      text_option("--tlkcmp-to", keep(o.tlkcmp_to), "X\t... into this one"),
      separator("\nLog Options:\n"),
      // Log
      text_option("--log", [](const std::string& x) { base::open_log(x); },
                  "X\tlog output and details to X"),
      action("--autolog", [] { base::open_log("KSETUP.DEBUG"); },
             "\tlog output and details to KSETUP.DEBUG\n\nHelp Options:\n"),
  };
}

// The last line has to remain the heading of the first section: print_usage writes the table right
// below it, and man_page reads the heading from there.
std::string usage_text() {
  return base::format(
      "\t\tKorvo (verison %s: \"%s\")\n\nusage: Korvo [options] BAF,BCS,D,DLG,TRA,TP,TP2-files\n\n"
      "General Input Options:\n",
      base::kVersionString, base::kReleaseName);
}

// ---------------------------------------------------------------------------
// Usage pages and parsing

bool terminal_scrolls(std::string_view term) {
  // The character after the name decides: "screen.linux" belongs to the screen family, while
  // "xterms" is not in the xterm family.
  auto family = [&](std::string_view name) {
    // The name itself, or the name with a variant after "-" or "."
    // (xterm-kitty, screen.xterm-256color, rxvt-unicode).
    return term == name || (term.size() > name.size() && term.substr(0, name.size()) == name &&
                            (term[name.size()] == '-' || term[name.size()] == '.'));
  };
  constexpr std::string_view k256 = "-256color";
  // The length is compared first, since the subtraction would wrap around for a shorter name. The
  // suffix is enough by itself, so "putty-256color" counts although its family is not listed.
  if (term.size() >= k256.size() && term.substr(term.size() - k256.size()) == k256) return true;
  for (std::string_view name : {"xterm", "screen", "tmux", "rxvt", "linux"})
    if (family(name)) return true;
  // An unknown or empty name counts as a terminal that does not scroll, so the usage pages will
  // pause there.
  return false;
}

// Pausing needs someone to read the page and press Enter, so input and output must both be
// terminals. When the help is piped into another program, it is written without waiting.
bool usage_pages_pause(std::FILE* out) {
  if (!base::is_terminal(stdin) || !base::is_terminal(stdout) || !base::is_terminal(out)) return false;
  const char* term = std::getenv("TERM");
  // getenv returns null when TERM is unset, and a string_view must not be made from that.
  return !terminal_scrolls(term == nullptr ? "" : term);
}

// A value given for pause overrides the terminal check. read_line is called just at the pauses, so
// it is not used when pausing is off.
void print_usage(const std::vector<OptionEntry>& table, const std::string& usage_text,
                 std::FILE* out, const LineReader& read_line, std::optional<bool> pause) {
  const bool pausing = pause.value_or(usage_pages_pause(out));
  std::fprintf(out, "%s\n", usage_text.c_str());
  int on_page = 0;
  bool has_short_help = false;
  bool has_long_help = false;
  for (const OptionEntry& entry : table) {
    ++on_page;
    // The counter goes up before the test, so the first pause comes after ten entries. The 11th is
    // then printed after the reset without being counted, which makes the next page 11 entries
    // long, from the 11th to the 21st. Entries that hold just a heading count too.
    if (on_page > 10 && pausing) {
      std::fputs("\n\t\tPress Enter For More Options\n", out);
      // Flushes all output streams, so that the page and its prompt are visible before the program
      // waits for Enter.
      std::fflush(nullptr);
      read_line();
      on_page = 0;
    }
    std::fprintf(out, "  %s %s\n", entry.word.c_str(), entry.help.c_str());
    if (entry.word == "-help") has_short_help = true;
    if (entry.word == "--help") has_long_help = true;
  }
  // The parser answers these words without a table entry, so they are listed here unless the table
  // brings its own. With the table above they come below "Help Options:", the end of its last
  // entry.
  if (!has_short_help) std::fputs("  -help\t\tdisplay this list of options\n", out);
  if (!has_long_help) std::fputs("  --help\tdisplay this list of options\n", out);
  std::fflush(out);
}

std::string version_line() { return base::format("Korvo %s\n", base::kVersionString); }

// Looks through the words without running any handler. parse_command_line does not know the
// version words and would reject them as unknown options, so this has to be asked before parsing.
bool asks_for_version(const std::vector<std::string>& words, const std::vector<OptionEntry>& table) {
  for (std::size_t current = 1; current < words.size(); ++current) {
    const std::string& word = words[current];
    if (word == "--version" || word == "-V") return true;
    for (const OptionEntry& entry : table)
      if (!word.empty() && entry.word == word) {
        // The argument of an option is never an option word itself.
        if (entry.kind == OptionKind::kText || entry.kind == OptionKind::kInteger) ++current;
        break;
      }
  }
  return false;
}

namespace {

// Because this does not return, the code after each call can count on the check before it: the
// entry was found, the argument exists, the number is in range. The status 2 marks a wrong option.
[[noreturn]] void option_failure(const std::string& message, const std::vector<OptionEntry>& table,
                                 const std::string& usage_text, std::FILE* out) {
  std::fputs(message.c_str(), out);
  print_usage(table, usage_text, out);
  throw ExitRequest{2};
}

}  // namespace

// Works from left to right and runs each handler at once. When a later word fails, the effects of
// the earlier ones, such as an opened log, have already happened.
void parse_command_line(const std::vector<std::string>& words,
                        const std::vector<OptionEntry>& table, const InputFileHandler& input_file,
                        const std::string& usage_text, std::FILE* out, std::FILE* help_out) {
  // The program name is used in messages alone; the words to parse start at index 1.
  const std::string program = words.empty() ? "(?)" : words[0];
  for (std::size_t current = 1; current < words.size(); ++current) {
    const std::string& word = words[current];
    // A lone "-" is looked up as an option and not passed on as an input file.
    if (word.empty() || word[0] != '-') {
      input_file(word);
      continue;
    }
    // The first entry with the word wins, so a duplicate further down the table would not be
    // reached.
    const OptionEntry* entry = nullptr;
    for (const OptionEntry& candidate : table)
      if (candidate.word == word) {
        entry = &candidate;
        break;
      }
    if (entry == nullptr) {
      // Checked after the table, so a table entry with one of these words takes precedence.
      if (word == "-h" || word == "-help" || word == "--help") {
        // Asked for, the pages are the output of the run: on standard
        // output, where a pager or grep can take them.
        print_usage(table, usage_text, help_out);
        throw ExitRequest{0};
      }
      option_failure(base::format("%s: unknown option `%s'.\n", program.c_str(), word.c_str()),
                     table, usage_text, out);
    }
    // Covers the handlers of all kinds, so a refusal from any of them is reported in the same way
    // as a wrong option.
    try {
      switch (entry->kind) {
        case OptionKind::kSetFlag:
          *entry->handler.flag = true;
          break;
        case OptionKind::kClearFlag:
          *entry->handler.flag = false;
          break;
        case OptionKind::kAction:
          entry->handler.action();
          break;
        case OptionKind::kText:
        // Both kinds share the check for a missing argument and the step to the next word, and
        // part after that.
        case OptionKind::kInteger: {
          // The argument is the next word, whatever it looks like.
          if (current + 1 >= words.size())
            option_failure(
                base::format("%s: option `%s' needs an argument.\n", program.c_str(), word.c_str()),
                table, usage_text, out);
          // Moving current here keeps the loop from reading the argument again as an option or
          // file. In "--out --yes" the output directory becomes "--yes", and the yes flag is not
          // set.
          const std::string& argument = words[++current];
          if (entry->kind == OptionKind::kText) {
            entry->handler.text(argument);
            break;
          }
          // The value is held in 64 bits so that the range can be checked before it is narrowed.
          // 2147483648 is refused here, whereas a plain cast would turn 4294967297 into 1.
          std::optional<std::int64_t> value = base::parse_integer(argument);
          if (!value || *value < INT32_MIN || *value > INT32_MAX)
            option_failure(base::format("%s: wrong argument `%s'; option `%s' expects %s.\n",
                                        program.c_str(), argument.c_str(), word.c_str(),
                                        "an integer"),
                           table, usage_text, out);
          entry->handler.integer(static_cast<std::int32_t>(*value));
          break;
        }
      }
    } catch (const OptionError& refused) {
      // The handler supplies the bare reason; the program name in front and the full stop are
      // added here.
      option_failure(base::format("%s: %s.\n", program.c_str(), refused.message.c_str()), table,
                     usage_text, out);
    }
  }
}

// Compares an upper-case copy of the word, so script.baf and SCRIPT.BAF are treated alike. The
// file is just recorded in the options here; no work on it starts yet. Branches that store the
// word itself keep it as typed, which matters where file names are case-sensitive.
void handle_input_file(const std::string& word, const std::vector<OptionEntry>& table,
                       const std::string& usage_text, std::FILE* out) {
  Options& o = options();
  auto [base_name, ext] = base::split_ext(base::to_upper(word));
  if (ext == "BAF") {
    o.baf_files.push_back(word);
  } else if (ext == "BCS" || ext == "BS") {
    o.bcs_files.push_back(word);
  } else if (ext == "D") {
    // Added in front, unlike the other kinds kept as typed words: a.d b.d is stored as b.d, a.d.
    o.d_files.push_front(word);
  } else if (ext == "DLG") {
    // Stored as upper-case name and extension instead of the typed word, and also added in front.
    o.dlg_files.emplace_front(base_name, ext);
  } else if (ext == "EFF" || ext == "ITM" || ext == "SPL") {
    // The same list that --list-eff appends to, in the order of the command line.
    o.effect_files.push_back(word);
  } else if (ext == "TLK") {
    // Shares its slot with --tlkin, so whichever comes later on the command line is used.
    o.tlk_in = word;
  } else if (ext == "TP" || ext == "TP2") {
    o.tp2_files.push_back(word);
  } else if (ext == "TRA") {
    // Shares its list with --transin, so both forms can be mixed and keep their order.
    o.tra_files.push_back(word);
  } else {
    // Ends the run at once with status 1, which tells an unknown kind of file apart from a wrong
    // option with status 2.
    base::log_and_print("Unknown argument: [%s]\n\n", word.c_str());
    print_usage(table, usage_text, out);
    throw ExitRequest{1};
  }
}

// ---------------------------------------------------------------------------
// Arguments typed at the prompt

std::string own_executable_path() {
  // An empty path is how a failed lookup shows itself; the error text then names the link that
  // holds the program's path on Linux.
  std::string path = base::executable_path();
  if (path.empty()) base::fail(base::system_error_text("/proc/self/exe"));
  return path;
}

std::string shell_quote(const std::string& word) { return base::quote_for_command_processor(word); }

// Shows the options, reads one line and starts this same program again through the shell with that
// line as its arguments. The result is 1 for an empty line and otherwise what run_command returns.
int interactive_arguments(const std::vector<OptionEntry>& table, const std::string& usage_text,
                          const LineReader& read_line, std::FILE* out) {
  print_usage(table, usage_text, out, read_line);
  // Writes out all pending output, so that the option list is on the screen before the prompt.
  std::fflush(nullptr);
  base::log_and_print("\nEnter arguments: ");
  std::string line = read_line();
  // Stopping here also keeps the new process from being started without arguments, where it would
  // just ask again. The program's own path is quoted below because it may contain spaces.
  if (line.empty()) return 1;
  // The typed line is left to the shell on purpose: quoting and spaces in it
  // work as they would on a command line of its own.
  return base::run_command(shell_quote(own_executable_path()) + " " + line);
}

}  // namespace korvo::driver
