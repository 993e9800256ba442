#pragma once
// The command line: the option values of a run, the option table with its
// help texts, the usage pages, the parser and its errors, the sorting of input
// files by extension, and the prompt for arguments when none were given.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/messages.h"

namespace korvo::driver {

// Everything the command line sets for one run, with its defaults. Lists
// marked "in order" hold the command-line order; lists marked "newest first"
// hold the last occurrence first, the order in which the run handles them.
struct Options {
  // General input
  std::vector<std::string> game_dirs;    // candidates, tried in order; --game goes in front
  bool no_game = false;                  // --nogame
  std::optional<std::string> game_type;  // --game-type: the variant, whatever the directory holds
  std::optional<std::string> game_language;  // --game-language: an Enhanced Edition's lang/<code>
  std::vector<std::string> search_dirs;  // --search, in order
  std::optional<std::string> tlk_in;     // DIALOG.TLK to load (--tlkin, a TLK input file)
  std::optional<std::string> ftlk_in;    // DIALOGF.TLK to load
  std::vector<std::string> tlk_merge;    // --tlkmerge, in order
  bool yes = false;                      // answer every installer question Yes
  bool uninstall = false;                // answer every installer question Uninstall
  std::optional<std::string> language;  // --language: a TP2 language by number or name

  // General output
  std::string out_dir = ".";
  std::optional<std::string> tlk_out;   // DIALOG.TLK to write
  std::optional<std::string> ftlk_out;  // DIALOGF.TLK to write

  // D files. The emitter flags are copied into the emitter's settings by the run.
  bool test_trans = false;
  bool d_header = true;       // cleared by --noheader
  bool from_comments = true;  // cleared by --nofrom
  bool comments = true;       // cleared by --nocom (which also drops the header)
  bool text_comments = false;  // --text
  std::vector<std::string> d_out;  // --dout, in order (taken first-given first)
  std::optional<std::string> traify;
  std::int32_t traify_start = 0;  // --traify#
  std::optional<std::string> forceify;
  bool trans_ref = false;  // --transref
  bool trans = false;      // --trans: a TRA file beside each D file

  // String tables
  std::vector<std::int32_t> strings;  // --string, newest first
  std::vector<std::string> strfind;   // newest first
  std::vector<std::string> strapp;    // newest first

  // Archives
  bool list_biffs = false;
  bool list_files = false;
  std::vector<std::string> biffs;       // upper case, newest first
  std::vector<std::string> biff_types;  // newest first
  std::vector<std::string> biff_strs;   // newest first
  std::optional<std::int32_t> biff_name;
  std::vector<std::string> biff_gets;  // newest first

  // TP2 generation and effect listing
  std::vector<std::string> automate_dirs;  // newest first
  std::int32_t automate_min = 62169;       // first strref of a new string (Shadows of Amn)
  std::vector<std::string> effect_files;   // --list-eff and EFF/ITM/SPL inputs, in order

  // Comparisons
  std::optional<std::string> cmp_from, cmp_to;
  std::optional<std::string> dcmp_from, dcmp_to;
  std::optional<std::string> tcmp_from, tcmp_to;
  std::optional<std::string> tlkcmp_from, tlkcmp_to;

  // Input files by extension
  std::vector<std::string> baf_files;  // in order
  std::vector<std::string> bcs_files;  // in order
  std::deque<std::string> d_files;     // newest first (a whole game's on one line)
  // (upper base, ext), newest first (a deque: a whole game's conversations
  // may be named, each added at the front).
  std::deque<std::pair<std::string, std::string>> dlg_files;
  std::vector<std::string> tp2_files;  // in order
  std::vector<std::string> tra_files;  // --transin and TRA inputs, in order

  // Where listings and generated text go: standard output unless --textout
  // or --textapp named a file. A file is owned here and closed by reset_options.
  std::FILE* text_output = stdout;
  bool pause_at_exit = false;
};

Options& options();
// Back to the defaults (game_dirs := default_game_dirs()); closes a text
// output file.
void reset_options();

// Opens `name` as the text output, truncating it (--textout) or appending to
// it (--textapp, created with permissions 0777 as the umask allows). A
// previous text output file is closed. Raises a Failure when it cannot be opened.
void open_text_output(const std::string& name, bool append);

// ---------------------------------------------------------------------------
// The option table

enum class OptionKind { kSetFlag, kClearFlag, kAction, kText, kInteger };

// What an entry does: flag entries point at the boolean they set or clear;
// the others run an operation (with the argument word, or its number).
struct OptionHandler {
  bool* flag = nullptr;
  std::function<void()> action;
  std::function<void(const std::string&)> text;
  std::function<void(std::int32_t)> integer;
};

struct OptionEntry {
  std::string word;  // matched exactly; empty for a section separator
  OptionKind kind;
  std::string help;  // "X\t..." for entries that take an argument
  OptionHandler handler;
};

OptionEntry set_flag(std::string word, bool& flag, std::string help);
OptionEntry clear_flag(std::string word, bool& flag, std::string help);
OptionEntry action(std::string word, std::function<void()> run, std::string help);
OptionEntry text_option(std::string word, std::function<void(const std::string&)> run,
                        std::string help);
OptionEntry integer_option(std::string word, std::function<void(std::int32_t)> run,
                           std::string help);

// The 53 entries of the usage pages, in their order, acting on options().
// `run_setup_mode` is what --autotp runs.
std::vector<OptionEntry> option_table(std::function<void()> run_setup_mode);

// The head of the usage pages, with the version string and release name.
std::string usage_text();

// ---------------------------------------------------------------------------
// Usage pages and parsing

// Asks the parse to end the program with `status` (the driver exits with it).
struct ExitRequest {
  int status;
};

// What an option's operation may throw to refuse its argument: reported as
// "<program>: <message>.", then the usage pages and status 2.
struct OptionError {
  std::string message;
};

using LineReader = std::function<std::string()>;

// True for the terminals that keep what scrolled off the screen, so that
// long text needs no pauses: the xterm, screen, tmux, rxvt and Linux console
// families and every "*-256color" terminal.
bool terminal_scrolls(std::string_view term);

// Whether usage pages written on `out` pause after every page: only when the
// console is read from a terminal, standard output and `out` are terminals,
// and the terminal (TERM) does not scroll by itself. Pages going into a pipe
// or a file never wait for Enter.
bool usage_pages_pause(std::FILE* out);

// The usage pages on `out`. With pauses (`pause`, or usage_pages_pause(out)
// when not given), a pause after every page (10 entries, then 11) waits for
// a line from `read_line`.
void print_usage(const std::vector<OptionEntry>& table, const std::string& usage_text,
                 std::FILE* out = stderr, const LineReader& read_line = base::read_console_line,
                 std::optional<bool> pause = std::nullopt);

// The one line --version and -V print: the program's name and version.
std::string version_line();

// True when the command line asks for the version: "--version" or "-V" as an
// option word (not as the argument of an option that takes one). The run
// answers it before anything else, without its banner.
bool asks_for_version(const std::vector<std::string>& words, const std::vector<OptionEntry>& table);

using InputFileHandler = std::function<void(const std::string&)>;

// Walks `words` (the whole command line, the program word first), running
// options as they are met and giving every other word to `input_file`.
// Option errors print their message and the usage pages on `out` and throw
// ExitRequest{2}; -h, -help and --help print the pages on `help_out` and
// throw ExitRequest{0}.
void parse_command_line(const std::vector<std::string>& words,
                        const std::vector<OptionEntry>& table, const InputFileHandler& input_file,
                        const std::string& usage_text, std::FILE* out = stderr,
                        std::FILE* help_out = stdout);

// Sorts an input file into the list of its extension. An unknown (or
// missing) extension prints "Unknown argument", the usage pages on `out` and
// throws ExitRequest{1}.
void handle_input_file(const std::string& word, const std::vector<OptionEntry>& table,
                       const std::string& usage_text, std::FILE* out = stderr);

// The path of the running program ("/proc/self/exe" resolved); raises a
// Failure when it cannot be found.
std::string own_executable_path();

// Quotes `word` for /bin/sh so that it stays one word, whatever it holds.
std::string shell_quote(const std::string& word);

// For a start without arguments: the usage pages, the prompt "Enter
// arguments: ", and a fresh run of this program with the typed line as its
// arguments (parsed by the shell). Gives the exit status to end with: 1 for
// an empty line, otherwise the status of the fresh run.
int interactive_arguments(const std::vector<OptionEntry>& table, const std::string& usage_text,
                          const LineReader& read_line = base::read_console_line,
                          std::FILE* out = stderr);

}  // namespace korvo::driver
