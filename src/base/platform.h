#pragma once
// Platform services: where the installed games live (the candidate game
// directories) and how command lines are put into the platform's form and run.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::base {

// The four game executables whose install locations are looked up, in the
// order their directories are tried.
inline constexpr const char* kGameExecutables[] = {"BG2Main.Exe", "BGMain.Exe", "IDMain.Exe",
                                                   "Torment.Exe"};

// The fixed last candidate: the usual install path of Baldur's Gate II.
inline constexpr const char* kDefaultInstallPath = "C:\\Program Files\\Black Isle\\BGII - SoA\\";

// The path the registry records for `executable` under
// HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\App Paths;
// "." when there is none. Off Windows there is no registry, so always ".".
std::string installed_game_path(const std::string& executable);

// The directory part of `path`: the text before its last "/", "\\" or ":".
// A drive prefix survives (the cut moves past a colon, or past a separator
// that follows one: "C:\\x" gives "C:\\", "C:x" gives "C:"); a path without
// separator gives "."; a separator only at position 0 gives "\\".
std::string directory_part(std::string_view path);

// ".", the directory part of each installed game's path, then the directory
// part of kDefaultInstallPath.
std::vector<std::string> default_game_dirs();

// The program that shows text files for commands beginning with VIEW: the
// environment variable KORVO_VIEWER when set and not empty, otherwise
// "notepad" on Windows and "less" elsewhere.
std::string viewer();

// A command beginning with VIEW (any case) with that word replaced by the
// viewer; any other command unchanged.
std::string view_command(std::string_view command);

// The Windows form of a command line: every "/" becomes "\\".
std::string windows_command_path(std::string_view command);

// A command line in this platform's form: windows_command_path on Windows,
// unchanged elsewhere (POSIX paths keep their "/").
std::string platform_path(std::string_view command);

// Runs `command` through the system's command processor (/bin/sh off
// Windows), waits for it and gives its exit status: the exit code, 128 plus
// the signal number for a command killed by a signal, 127 when the command
// processor itself could not be started. Pending output is flushed first so
// that it appears before the command's own.
int run_command(const std::string& command);

// True when `stream` is connected to a terminal (a console window on Windows).
bool is_terminal(std::FILE* stream);

}  // namespace korvo::base
