// Running the built program for end-to-end tests.

#include "e2e/runner.h"

#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/platform.h"
#include "test_support.h"

namespace korvo::e2e {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() { path = test_support::make_unique_directory("korvo-e2e"); }

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  fs::remove_all(path, ec);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // Subdirectories are listed by name too but not entered; the set gives a sorted result whatever
  // order the file system returns.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void write_text(const fs::path& file, const std::string& bytes) {
  // A bare file name has no parent, and there is then no directory to create.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes can be read back at
  // once. Binary mode keeps "\r\n" as given.
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // Steps over the line break, so a final one adds no empty line: "a\n\nb\n" gives "a", "", "b".
    // A "\r" stays on its line.
    at = end + 1;
  }
  return lines;
}


namespace {

// The environment of a run: a small clean one on POSIX; on Windows the
// program needs the system's own variables, so the given ones are put over
// the current ones (where an empty value removes a variable).
std::map<std::string, std::string> environment_of(const RunOptions& options) {
  std::map<std::string, std::string> env = {{"TERM", "xterm"}};
#ifndef _WIN32
  env["PATH"] = "/usr/bin:/bin";
  if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
#endif
  for (const auto& [k, v] : options.env) {
#ifndef _WIN32
    // An empty TERM means a run without the variable; other empty values are passed on as set but
    // empty.
    if (v.empty() && k == "TERM") {
      env.erase(k);
      continue;
    }
#endif
    env[k] = v;
  }
  return env;
}

}  // namespace

RunResult run_korvo(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options) {
  // The stream files lie in a directory of their own, so they don't show up among the files in
  // cwd; they must be read before this goes out of scope.
  ScratchDir io;
  fs::path in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  write_text(in_path, options.input);

  const std::map<std::string, std::string> env = environment_of(options);
  base::ProgramRun run;
  // Made absolute here, against the test's own current directory, because the run gets cwd as its
  // directory.
  run.program = options.program.empty() ? fs::absolute(fs::path(KORVO_BINARY)).string() : options.program;
  run.arguments.push_back(options.argv0);
  run.arguments.insert(run.arguments.end(), args.begin(), args.end());
  run.directory = cwd.string();
  run.environment.assign(env.begin(), env.end());
  run.input_file = in_path.string();
  run.output_file = out_path.string();
  run.error_file = err_path.string();
  run.timeout_seconds = options.timeout_seconds;

  RunResult result;
  result.status = base::run_program(run);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

#ifndef _WIN32
RunResult run_korvo_in_terminal(const fs::path& cwd, const std::vector<std::string>& args,
                                const RunOptions& options) {
  std::vector<std::string> argv_strings{options.argv0}, env_strings;
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  for (const auto& [k, v] : environment_of(options)) env_strings.push_back(k + "=" + v);
  // These point into the strings above, which must not change or grow from here on.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output copied from the test process. 126 marks a
    // directory that can't be entered, 127 a program that can't be started.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(KORVO_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  // Typed ahead: the terminal keeps the lines until the program reads them.
  if (!options.input.empty() &&
      ::write(master, options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size()))
    throw std::runtime_error("typing into the terminal failed");
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    // The short wait brings the loop back to the deadline check even when the program is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program closed its end (EIO)
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  // A signal is reported as a shell does: exit code 3 gives 3, and SIGKILL (9), also sent at the
  // deadline, gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  return result;
}
#endif

}  // namespace korvo::e2e
