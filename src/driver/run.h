#pragma once
// One run of the program: the start (banner, setup mode, interactive
// arguments, the command line), the 27 phases in their fixed order, and the
// steps that end every run.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timings.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "install/engine.h"
#include "resources/game.h"

namespace korvo::driver {

// What the phases share during a run.
struct Run {
  std::vector<std::string> words;  // the whole command line, program word first
  std::string program_word;        // the first word as given
  std::string program_base;        // its last path component, upper case, without extension
  resources::GameContext game;
};

// A phase of the pipeline: its name (for reading the code and the tests) and
// what it does. Phases run in table order and each does something only when
// the options or input files asked for it.
struct Phase {
  const char* name;
  void (*run)(Run& run);
};
const std::vector<Phase>& phase_table();

// Runs the program on a command line and gives the exit status.
int run_program(const std::vector<std::string>& words);

// Reads a source file, parses it with `grammar_entry` inside a parsing
// context named after the file, timed under `label`. On a failure prints
// "ERROR: parsing [path]: text" and raises it again.
template <typename T>
T parse_file(const std::string& path, const char* label, const std::function<T(std::string_view)>& grammar_entry);

// A source file's text: large regular files are mapped rather than copied.
struct SourceText {
  std::string owned;
  const char* mapped = nullptr;
  std::size_t mapped_size = 0;

  SourceText() = default;
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;
  ~SourceText();
  std::string_view view() const {
    return mapped ? std::string_view(mapped, mapped_size) : std::string_view(owned);
  }
};
// Reads a source file as text for parsing (no messages; a failure names the file).
void read_source_file(const std::string& path, SourceText& text);
void report_parse_failure(const std::string& path);

template <typename T>
T parse_file(const std::string& path, const char* label, const std::function<T(std::string_view)>& grammar_entry) {
  SourceText text;
  read_source_file(path, text);
  base::push_context(path);
  try {
    T result = base::time(label, [&]() -> T { return grammar_entry(text.view()); });
    base::pop_context();
    base::log_or_print("[%s] parsed\n", path.c_str());
    return result;
  } catch (...) {
    base::pop_context();
    report_parse_failure(path);
    throw;
  }
}

// The four file operations the installer is handed, so that TP2 scripts can
// read further TP2, TRA and D files the same way the command line does.
using InstallerOperations = install::Tp2Operations;
InstallerOperations installer_operations();

// Setup mode: the pause, the string tables in the current directory, the
// program's own log, and its TP2 file queued.
void run_setup_mode(const std::string& program_base);

}  // namespace korvo::driver
