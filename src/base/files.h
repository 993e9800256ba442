#pragma once
// Services every unit uses: failures, the three message writers and the log,
// the parsing-context stack with the one parse-error report, whole-file
// loading, small file routines, writing game files with backups, the
// end-of-run command queue and little-endian fields.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"

#define KORVO_PRINTF(a, b) __attribute__((format(printf, a, b)))

namespace korvo::base {

inline constexpr const char* kVersionString = KORVO_VERSION_STRING;
inline constexpr const char* kReleaseName = KORVO_RELEASE_NAME;

// ---------------------------------------------------------------------------
// Failures

// A failure carries the text that messages show as its "error text".
// `parse_error` marks the failure raised by the parse-error report.
struct Failure {
  std::string text;
  bool parse_error = false;
};

[[noreturn]] void fail(std::string text);
[[noreturn]] void failf(const char* fmt, ...) KORVO_PRINTF(1, 2);
// The error text of the exception being handled (call inside a catch block):
// a Failure's text, a standard exception's what(), or "unknown error".
std::string current_error_text();
// The text of the last system error for `name` ("name: No such file or directory").
std::string system_error_text(const std::string& name);

// ---------------------------------------------------------------------------
// Messages and the log

struct LogState {
  std::FILE* log = nullptr;
  std::string log_name;
  // Every log opened in the run; a new log replaces the current one without
  // closing it, so all are closed together at the end.
  std::vector<std::FILE*> opened;
  std::vector<std::string> command_line;  // for the log header
  // While holding, messages are kept (with where they go) instead of being
  // written, to be written later in their order or dropped.
  bool holding = false;
  std::vector<std::pair<std::FILE*, std::string>> held;
};
LogState& log_state();
void reset_log_state();  // closes every log

void set_command_line(std::vector<std::string> words);
void open_log(const std::string& name);
bool log_is_open();
void close_logs();

void log_and_print(const char* fmt, ...) KORVO_PRINTF(1, 2);
void log_or_print(const char* fmt, ...) KORVO_PRINTF(1, 2);
void log_only(const char* fmt, ...) KORVO_PRINTF(1, 2);
// Holding messages back (see LogState::holding).
void hold_messages(bool on);
// The messages held so far, no longer held.
std::vector<std::pair<std::FILE*, std::string>> take_held_messages();
// Writes messages taken from the held list, in their order.
void write_held_messages(const std::vector<std::pair<std::FILE*, std::string>>& messages);
// Unformatted forms, for text that may contain '%'.
void log_and_print_text(std::string_view text);
void log_or_print_text(std::string_view text);
void log_only_text(std::string_view text);

// Reads one line from the console, without its line break. End of input
// counts as an empty line, so nothing waits forever.
std::string read_console_line();

// ---------------------------------------------------------------------------
// Parsing contexts

struct ParseContext {
  int line = 1;
  int column = 0;
  int last_length = 0;
  std::string description;
  std::string current_token;  // the text shown after "Near Text: "
  bool nested = false;
};

struct ParseState {
  std::vector<ParseContext> stack;  // top is back()
};
ParseState& parse_state();
void reset_parse_state();

void push_context(std::string description);
void push_nested_context(std::string description);
void pop_context();
ParseContext& current_context();
// Pops the context it pushed when it goes out of scope.
struct ContextGuard {
  explicit ContextGuard(std::string description, bool nested = false);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
};

void note_newline();
void note_tab();
void note_token(std::string_view token);
void note_token_with_newlines(std::string_view token);
// Prints the common report for the current context and raises the
// parse-error failure.
[[noreturn]] void report_error(const char* kind, std::string_view message);
[[noreturn]] void lexer_error(std::string_view message);
[[noreturn]] void parse_error(std::string_view message);
std::int64_t int_of_token(std::string_view text);
std::string strip_delimiters(std::string_view text);

// ---------------------------------------------------------------------------
// Files

inline constexpr std::int64_t kMaxFileSize = 16777211;

// Finds an existing file whatever the case of each path component when the
// exact name does not exist (game directories on case-sensitive systems often
// differ in case from the names in CHITIN.KEY). Backslashes are treated as
// separators. Components that do not exist keep the spelling given.
std::string resolve_case(const std::string& path);
// How many directory listings resolve_case has read so far (the listings are
// cached and kept current by this program's own writes).
std::size_t directory_scans();

std::string load_file(const std::string& name);
// The read loop of load_file, for open handles: reads exactly `size` bytes.
void read_fully(int fd, char* buffer, std::size_t size, const std::string& name);
// Positioned read of exactly `size` bytes at `offset`.
void read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size, const std::string& name);
std::int64_t file_size(const std::string& name);
bool is_directory(const std::string& name);
// True when `name` is a regular file (following links).
bool is_regular_file(const std::string& name);
// Every entry of a directory ("." and ".." included) in the order the system
// gives them; raises when the directory cannot be read.
std::vector<std::string> read_directory(const std::string& name);
// The entries without "." and "..", in reverse order of reading; empty when
// the directory cannot be read.
std::vector<std::string> list_directory(const std::string& name);
std::pair<std::string, std::string> split_ext(std::string_view name);
// The last path component ("/", "\\" or ":" separate).
std::string last_component(std::string_view path);
// Creates a directory readable and writable as the umask allows; false on failure.
bool make_directory(const std::string& path);

// An output file that replaces its target only when committed: the bytes go
// to a temporary file beside the target, renamed over it by commit(). If the
// program fails before, the old file stays as it was.
struct OutputFile {
  std::string path;       // the target, as resolved
  std::string temp_path;  // empty once committed or discarded
  std::FILE* stream = nullptr;
  int mode = 0666;
  // Replacing a regular file: the file system writes the replacement to
  // disk at the rename anyway, so its writing-out is started as it grows.
  bool replacing = false;
  std::uint64_t written = 0;
  std::uint64_t started = 0;  // bytes whose writing-out has been started

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // discards an uncommitted file
};

// Backs the old file up, makes it writable, opens the replacement.
OutputFile open_for_writing(const std::string& name, bool binary);
// The same without backup or permission change (the plain opens of the driver).
OutputFile open_plain(const std::string& name);
void write_bytes(OutputFile& out, std::string_view bytes);
void write_format(OutputFile& out, const char* fmt, ...) KORVO_PRINTF(2, 3);
void commit(OutputFile& out);
void discard(OutputFile& out);
// open_for_writing, write, commit.
void write_file(const std::string& name, std::string_view bytes, bool binary);

// ---------------------------------------------------------------------------
// Backups and the uninstallation list

struct BackupState {
  std::optional<std::string> directory;
  std::FILE* uninstall_list = nullptr;
  std::unordered_set<std::string> handled;
  // Copy names used in this backup period, upper case, to keep files that
  // share their last path component from sharing one copy.
  std::unordered_map<std::string, std::string> copy_owner;
};
BackupState& backup_state();
void reset_backup_state();

// The backup directory of one component: `directory`/N. An empty directory
// (a script's "BACKUP ~~") stands for the current one, so that nothing is
// ever made at the root of the file system.
std::string component_backup_directory(const std::string& directory, int component);
void set_backup(const std::string& directory, int component);
void set_backup_directory(const std::string& directory);  // --backup X
void end_backups();
void backup_if_needed(const std::string& name);
// Where the backup copy of `path` lives in `backup_dir`: the last path
// component, unless the copy was renamed to avoid a collision (recorded in
// the directory's "COPIES" file).
std::string backup_copy_path(const std::string& backup_dir, const std::string& path);

// ---------------------------------------------------------------------------
// Commands run at the end of the run (newest first)

struct ExitCommandState {
  std::vector<std::string> commands;  // newest first
};
ExitCommandState& exit_command_state();
void reset_exit_command_state();
// Queues a command unless it is already queued.
void queue_exit_command(const std::string& command);
// A command that begins with VIEW shows a text file: VIEW is replaced by the
// text viewer (KORVO_VIEWER, else "notepad" on Windows and "less" elsewhere).
std::string text_viewer();
std::string view_command(std::string_view command);

// ---------------------------------------------------------------------------
// Little-endian fields. Readers check bounds and raise a Failure when the
// field is not wholly inside the data.

std::uint8_t read_u8(std::string_view data, std::size_t offset);
std::uint16_t read_u16(std::string_view data, std::size_t offset);
std::int32_t read_i32(std::string_view data, std::size_t offset);
std::uint32_t read_u32_full(std::string_view data, std::size_t offset);
std::string write_u16(std::uint16_t value);
std::string write_i32(std::int32_t value);
std::string write_u32_full(std::uint32_t value);
void append_u16(std::string& out, std::uint16_t value);
void append_i32(std::string& out, std::int32_t value);
void append_u32(std::string& out, std::uint32_t value);
std::string pad_name(std::string_view text, std::size_t n);
std::string fixed_string(std::string_view data, std::size_t offset, std::size_t n);
// Unchecked little-endian fields, for tables whose whole range was checked
// against the data first (the hot loops of the archive and string readers).
inline std::uint16_t u16_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t u32_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
// True when [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool in_bounds(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Resets every piece of process-wide state of this unit and the timings.
void reset_base_state();

}  // namespace korvo::base
