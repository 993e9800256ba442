// Candidate game directories from the installed games, and command lines in
// the platform's form, run through the command processor.

#include "base/platform.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace korvo::base {

std::string installed_game_path(const std::string& executable) {
#ifdef _WIN32
  // The default (unnamed) value of the game's App Paths key. A missing key
  // leaves the answer at ".", which makes the candidate the current directory.
  std::string subkey = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + executable;
  char buffer[8192] = ".";
  LONG size = sizeof buffer;
  if (RegQueryValueA(HKEY_LOCAL_MACHINE, subkey.c_str(), buffer, &size) != ERROR_SUCCESS)
    return ".";
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
#else
  (void)executable;
  return ".";
#endif
}

std::string directory_part(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\:");
  if (cut == std::string_view::npos) return ".";
  if (cut == 0) return "\\";
  // Keep a drive prefix whole: "C:" and "C:\\" are directories of their own.
  if (path[cut] == ':' || path[cut - 1] == ':') ++cut;
  return std::string(path.substr(0, cut));
}

std::vector<std::string> default_game_dirs() {
  std::vector<std::string> dirs{"."};
  for (const char* executable : kGameExecutables)
    dirs.push_back(directory_part(installed_game_path(executable)));
  dirs.push_back(directory_part(kDefaultInstallPath));
  return dirs;
}

std::string viewer() {
  const char* setting = std::getenv("KORVO_VIEWER");
  if (setting != nullptr && *setting != '\0') return setting;
#ifdef _WIN32
  return "notepad";
#else
  return "less";
#endif
}

std::string view_command(std::string_view command) {
  if (!starts_with_ignoring_case(command, "VIEW")) return std::string(command);
  return viewer() + std::string(command.substr(4));
}

std::string windows_command_path(std::string_view command) {
  return replace_all(command, '/', "\\");
}

std::string platform_path(std::string_view command) {
#ifdef _WIN32
  return windows_command_path(command);
#else
  return std::string(command);
#endif
}

int run_command(const std::string& command) {
  std::fflush(nullptr);
#ifdef _WIN32
  return std::system(command.c_str());
#else
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
#endif
}

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

}  // namespace korvo::base
