#pragma once
// Messages and the log: the three message writers (log and console, log or
// console, log only), the log file and its header, messages held back to be
// written later, and reading a line from the console.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace korvo::base {

inline constexpr const char* kVersionString = KORVO_VERSION_STRING;
inline constexpr const char* kReleaseName = KORVO_RELEASE_NAME;


struct LogState {
  std::FILE* log = nullptr;
  std::string log_name;
  // Every log opened in the run; a new log replaces the current one without
  // closing it, so all are closed together at the end.
  std::vector<std::FILE*> opened;
  std::vector<std::string> command_line;  // for the log header
  // Standard output is kept in its buffer between messages (set by
  // buffer_console) and written out only where the order of what the user
  // sees needs it: before text on standard error, before reading the
  // console or starting a program, at a crash and at exit. Off, every
  // message is written out at once.
  bool console_buffered = false;
};

// Messages with where they go, in their order.
using Messages = std::vector<std::pair<std::FILE*, std::string>>;
LogState& log_state();
void reset_log_state();  // closes every log

void set_command_line(std::vector<std::string> words);
// The program's start: standard output that is not a terminal (a file, a
// pipe) is given a large buffer and kept in it between messages, so that a
// batch of thousands of items costs a few writes rather than one per
// message; on a terminal every message still appears as it is written.
void buffer_console();
// Writes out what standard output holds (before anything that must come
// after it: text on standard error, a prompt, a program started).
void flush_console();
void open_log(const std::string& name);
bool log_is_open();
void close_logs();

void log_and_print(const char* fmt, ...) KORVO_PRINTF(1, 2);
void log_or_print(const char* fmt, ...) KORVO_PRINTF(1, 2);
void log_only(const char* fmt, ...) KORVO_PRINTF(1, 2);
// Holding messages back: while holding, the calling thread's messages are
// kept (with where they go) instead of being written, to be written later
// in their order or dropped. Each thread holds its own.
void hold_messages(bool on);
// The messages held so far, no longer held.
std::vector<std::pair<std::FILE*, std::string>> take_held_messages();
// Writes messages taken from the held list, in their order.
void write_held_messages(const std::vector<std::pair<std::FILE*, std::string>>& messages);
// Keeps every message the calling thread writes in `into` instead (nullptr:
// write them again), for batch workers (base/batch.h), whose messages are
// written in the items' order. Held messages are held first.
void capture_messages(Messages* into);
// Writes `text` to `f` (the console or a log) and flushes it, or keeps it
// while messages are held or captured. Control characters other than line
// breaks and tabs are written as "\xNN" (base::printable_message).
void write_message(std::FILE* f, std::string_view text);
// Unformatted forms, for text that may contain '%'.
void log_and_print_text(std::string_view text);
void log_or_print_text(std::string_view text);
void log_only_text(std::string_view text);

// Reads one line from the console, without its line break. End of input
// counts as an empty line, so nothing waits forever.
std::string read_console_line();

}  // namespace korvo::base
