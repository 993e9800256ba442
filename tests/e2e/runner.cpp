// Running the built program for end-to-end tests.

#include "e2e/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvo::e2e {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "korvo-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void write_text(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& file) {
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
    at = end + 1;
  }
  return lines;
}

namespace {

// The words and environment of a run, as execve takes them.
struct ExecArguments {
  std::vector<std::string> argv_strings, env_strings;
  std::vector<char*> argv, envp;
};

void make_exec_arguments(const std::vector<std::string>& args, const RunOptions& options, ExecArguments& e) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
  if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  for (const auto& [k, v] : options.env) {
    if (v.empty() && k == "TERM") env.erase(k);
    else env[k] = v;
  }
  for (const auto& [k, v] : env) e.env_strings.push_back(k + "=" + v);

  e.argv_strings = {options.argv0};
  e.argv_strings.insert(e.argv_strings.end(), args.begin(), args.end());
  for (auto& s : e.argv_strings) e.argv.push_back(s.data());
  e.argv.push_back(nullptr);
  for (auto& s : e.env_strings) e.envp.push_back(s.data());
  e.envp.push_back(nullptr);
}

int status_of(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

}  // namespace

RunResult run_korvo(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options) {
  ScratchDir io;
  fs::path in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  write_text(in_path, options.input);
  ExecArguments e;
  make_exec_arguments(args, options, e);
  std::vector<char*>& argv = e.argv;
  std::vector<char*>& envp = e.envp;

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(KORVO_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  for (;;) {
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  RunResult result;
  result.status = status_of(wstatus);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

RunResult run_korvo_in_terminal(const fs::path& cwd, const std::vector<std::string>& args,
                                const RunOptions& options) {
  ExecArguments e;
  make_exec_arguments(args, options, e);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(KORVO_BINARY, e.argv.data(), e.envp.data());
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
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program closed its end (EIO)
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  result.status = status_of(wstatus);
  return result;
}

}  // namespace korvo::e2e
