#pragma once
// Runs the built program as a user would: in a directory of the test's
// choosing, with arguments, standard input and environment, capturing its
// status and both output streams.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvo::e2e {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string argv0 = "korvo";  // the program name the run sees
  std::string program;          // another program to run in its place (a tracer, a shell)
  std::string input;            // standard input (then end of input)
  std::map<std::string, std::string> env;  // added to, or overriding, a small clean environment
  double timeout_seconds = 60;
};

RunResult run_korvo(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// The same in a terminal: standard input, output and error are one
// pseudo-terminal, which `options.input` is typed into before the program
// starts. Everything the program wrote comes back in `out` (with the
// terminal's "\r\n" line ends); `err` stays empty.
// POSIX only: a Windows console is no pseudo-terminal.
#ifndef _WIN32
RunResult run_korvo_in_terminal(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                const RunOptions& options = {});
#endif

// A fresh directory removed at the end of the test.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// The names in a directory as they are on disk (where names ignore case,
// the only way to see which spelling a file has).
std::set<std::string> names_in(const std::filesystem::path& dir);

void write_text(const std::filesystem::path& file, const std::string& bytes);
std::string read_text(const std::filesystem::path& file);
// The lines of a text without their line breaks, for line-by-line comparisons.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace korvo::e2e
