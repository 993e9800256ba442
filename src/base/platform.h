#pragma once
// Platform services: where the installed games live (the candidate game
// directories), how command lines are put into the platform's form and run,
// and every other call into the operating system (files, directories,
// temporary files, interruptions, processor time, programs). This is the one
// unit with a POSIX and a Windows form; nothing else includes a system header.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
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

// The calling thread's own object of type T, made on first use. Where the
// C++ runtime runs the destructors of per-thread objects after the thread's
// storage is gone (mingw-w64's threads on Windows: a worker thread crashed
// at its end), the object is made on the heap and outlives its thread (a
// few bytes per worker thread, given back when the process ends).
template <typename T>
T& per_thread() {
#ifdef _WIN32
  static thread_local T* object = nullptr;
  if (object == nullptr) object = new T();
  return *object;
#else
  static thread_local T object;
  return object;
#endif
}

// ---------------------------------------------------------------------------
// System services. Every call into the operating system goes through these
// functions, which have a POSIX and a Windows form. Paths are UTF-8 text on
// every platform; the Windows forms hand them to the wide-character API.
// A function that fails leaves its reason for last_error_text().

// The reason for the last failed system call, in the words of the system's
// error list ("No such file or directory").
std::string last_error_text();

// Whether file names of one spelling in different case name the same file.
#ifdef _WIN32
inline constexpr bool kFileNamesIgnoreCase = true;
#else
inline constexpr bool kFileNamesIgnoreCase = false;
#endif

struct FileStatus {
  bool exists = false;
  bool missing = false;  // failed because the path or a directory on it does not exist
  bool regular = false;
  bool directory = false;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  long modified_nanoseconds = 0;
  unsigned permissions = 0;  // the POSIX mode bits 07777; on Windows 0666, or 0444 when read-only
  // The file's identity on its file system (device and inode); both 0 where
  // the status does not tell it (Windows).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The status of `path` following links; of `path` itself (a link is not
// followed); of an open file.
FileStatus file_status(const std::string& path);
FileStatus link_status(const std::string& path);
FileStatus open_file_status(int fd);

// Opens an existing file for reading, in binary mode and not inherited by
// child processes: a descriptor, or -1.
int open_for_reading(const std::string& path);
// Creates `path`, which must not exist, for writing with `permissions`
// (less the umask): a descriptor, or -1; `name_taken` tells whether it
// failed because the name exists.
int create_new_file(const std::string& path, unsigned permissions, bool& name_taken);
// Gives a file just created by create_new_file exactly `permissions`, where
// the umask withheld some of them.
void keep_permissions(int fd, unsigned permissions);
// Reads up to `size` bytes (at the current position, or at `offset`) or
// writes them: the count (0 at the end of the file), or -1. Interrupted
// calls are repeated.
long long read_some(int fd, char* buffer, std::size_t size);
long long read_some_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);
long long write_some(int fd, const char* buffer, std::size_t size);
// Positioned write, as read_some_at reads (the descriptor's offset is not used).
long long write_some_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset);
bool close_file(int fd);
// A stream over an open descriptor, or null.
std::FILE* stream_of(int fd, const char* mode);
// fopen with a UTF-8 name; always binary on Windows, so that the bytes
// written are the same on every platform.
std::FILE* open_stream(const std::string& path, const char* mode);
// A stream that appends to `path`, creating it with permissions 0777.
std::FILE* open_append_stream(const std::string& path);
// Hands the written bytes of [start, start + length) to the disk without
// waiting (Linux only; elsewhere nothing).
void start_writeback(std::FILE* stream, std::uint64_t start, std::uint64_t length);

bool remove_file(const std::string& path);
// Replaces `to` by `from` in one step (whether or not `to` exists).
bool replace_file(const std::string& from, const std::string& to);
bool create_directory(const std::string& path);
// Adds the owner's write permission to an existing file of `permissions`.
bool add_owner_write(const std::string& path, unsigned permissions);
bool is_writable(const std::string& path);
// Every name in the directory `path`, "." and ".." included, in the order
// the system lists them; false when the directory cannot be read.
bool directory_names(const std::string& path, std::vector<std::string>& names);

// Maps `size` bytes of an open file for reading: the bytes, or null when the
// file is not mapped (always on Windows, where a mapped file cannot be
// replaced; the callers then read it).
// With `populate` every page is read in at once (for a file read whole);
// without, pages come in as they are first touched, so a large table of
// which a run reads a few entries costs memory only for those.
const char* map_file(int fd, std::size_t size, bool populate = true);
void unmap_file(const char* data, std::size_t size);

// The canonical form of an existing directory with every link resolved, or
// "" when it cannot be had.
std::string canonical_directory(const std::string& path);
// Whether the canonical path `path` is `root` or lies inside it (on Windows
// without regard to case and with either separator).
bool is_within(const std::string& root, const std::string& path);

#ifdef _WIN32
// The name (UTF-8) the wide-character file calls are given for `path`: as
// written, or, where its full name reaches the calls' length limit, the full
// name with backslashes between its parts and "." and ".." resolved, after
// the "\\?\" prefix ("\\?\UNC\" for a share) that lifts the limit.
std::string file_call_name(const std::string& path);
#endif

// The directory for temporary files: TMPDIR when set, otherwise /tmp, or on
// Windows the one GetTempPath names.
std::string temporary_directory();
// Creates a new file named `prefix`, a unique part and `suffix` in `dir`,
// open for reading and writing: a descriptor (and its name in `path`), or
// -1. On Windows the file goes when its last descriptor is closed, so that
// even a killed process leaves none behind.
int create_temporary_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                          std::string& path);

// Calls `cleanup` when the process is interrupted (Ctrl-C, Ctrl-Break, the
// terminal or console closed, a termination request), then ends the process
// as the interruption would have. Interruptions whose handling the program
// changed itself are left alone. `cleanup` may only call
// remove_file_at_interrupt and must not allocate.
void on_interruption(void (*cleanup)());
void remove_file_at_interrupt(const char* path);
// For a standard output kept in its buffer between messages: a crash or an
// interruption (where the program left its handling as it was) writes out
// what the buffer holds before the process ends as it would have.
void guard_buffered_output();

int process_id();
// The processors this process may run on (its affinity mask where the
// system has one: a run pinned to two cores counts two).
unsigned usable_processors();
// For batch work whose threads each handle blocks of some hundred kB (whole
// resources): blocks of 128 KiB and more are handed back to the system as
// they are freed, instead of each thread's heap keeping the largest it has
// seen (a whole-game extraction on 13 threads: 53 MiB -> 34 MiB). Nothing
// where the allocator has no such setting.
void return_large_blocks();
// Processor time the process has spent in user mode, in seconds.
double user_processor_seconds();
// The path of the running program, or "" (see last_error_text()).
std::string executable_path();
// The program's arguments as UTF-8 (on Windows from the wide command line,
// whatever the code page).
std::vector<std::string> program_arguments(int argc, char** argv);
// Puts the standard streams in binary mode and the console in UTF-8
// (Windows; nothing elsewhere).
void prepare_console();

// `word` quoted for the command processor: in single quotes for sh, in
// double quotes (with '"' doubled) for cmd.exe.
std::string quote_for_command_processor(const std::string& word);

// A program run directly (no command processor): `arguments` starts with
// the name the program sees as its own; the streams come from and go to the
// named files; `environment` replaces the environment when not empty (on
// Windows it is added to the current one). The status as run_command gives
// it; a program still running after `timeout_seconds` is killed.
struct ProgramRun {
  std::string program;
  std::vector<std::string> arguments;
  std::string directory;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input_file, output_file, error_file;
  double timeout_seconds = 60;
};
int run_program(const ProgramRun& run);

// ---------------------------------------------------------------------------
// Installing safely: durability, one installer per game, interruptions and
// the leftovers of a killed run.

// Puts everything written so far on the file system holding `path` on disk
// (a power cut after this loses nothing written before). Without a way to
// sync one file system, every file system is synced.
void sync_file_system(const std::string& path);
// Puts the entries of the directory `path` on disk (a file just renamed
// into it keeps its new name after a power cut); false on failure. Nothing
// on Windows, where a replacement is written through as it is made.
bool sync_directory(const std::string& path);
// Flushes a stream and puts its bytes on disk; false on failure.
bool flush_to_disk(std::FILE* stream);

// True when both paths name one existing file or directory (links and
// other spellings followed).
bool same_file(const std::string& a, const std::string& b);

// Whether a process with this id exists.
bool process_alive(long pid);

// An exclusive lock on the file `path` (created when missing) held while the
// handle lives; the system drops it when the process dies, however it dies,
// so a lock left by a dead process never blocks. Empty `error` on success;
// otherwise the reason, and `holder` is the process id written in the file
// by the run that holds it (0 when unknown).
struct FileLock {
  int fd = -1;
  std::string path;
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock and removes the file
};
FileLock lock_file(const std::string& path, std::string& error, long& holder);

// SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed terminal) no longer end
// the process at once: they are noted, and the program stops at its next
// safe point (interrupt_requested). A second signal ends it as usual.
void defer_interruptions();
bool interrupt_requested();
// Notes an interruption as a signal would (for tests).
void request_interrupt();
void clear_interrupt();

}  // namespace korvo::base
