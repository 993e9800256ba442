// The message writers and the log.

#include "base/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/failure.h"
#include "base/progress.h"
#include "base/platform.h"

namespace korvo::base {

namespace {
struct ThreadMessages {
  bool holding = false;
  Messages held;
  Messages* capture = nullptr;
};
ThreadMessages& thread_messages() { return per_thread<ThreadMessages>(); }
}  // namespace

LogState& log_state() {
  static LogState state;
  return state;
}

void close_logs() {
  LogState& s = log_state();
  for (std::FILE* f : s.opened) std::fclose(f);
  s.opened.clear();
  s.log = nullptr;
}

void reset_log_state() {
  close_logs();
  thread_messages() = ThreadMessages{};
  log_state() = LogState{};
}

void set_command_line(std::vector<std::string> words) { log_state().command_line = std::move(words); }

void buffer_console() {
  if (is_terminal(stdout)) return;
  // Before anything is written; the buffer lives as long as the stream.
  static char buffer[1 << 16];
  if (std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) != 0) return;
  guard_buffered_output();
  log_state().console_buffered = true;
}

void flush_console() { std::fflush(stdout); }

bool log_is_open() { return log_state().log != nullptr; }

void open_log(const std::string& name) {
  std::FILE* f = open_stream(name, "w");
  if (f == nullptr) {
    std::printf("WARNING: unable to open log file [%s]: %s", name.c_str(), last_error_text().c_str());
    std::fflush(stdout);
    return;
  }
  LogState& s = log_state();
  s.log = f;
  s.opened.push_back(f);
  s.log_name = name;
  log_only("Korvo v %s Log\n\n", kVersionString);
  for (const std::string& word : s.command_line) log_only(" %s", word.c_str());
  log_only("\n");
}

void capture_messages(Messages* into) { thread_messages().capture = into; }

void write_message(std::FILE* f, std::string_view text) {
  if (f == nullptr) return;
  ThreadMessages& t = thread_messages();
  if (t.holding) {
    t.held.emplace_back(f, std::string(text));
    return;
  }
  if (t.capture != nullptr) {
    t.capture->emplace_back(f, std::string(text));
    return;
  }
  // A progress line on the same screen goes first, so the text starts at
  // the left edge; the job draws it again below.
  if (f == stdout || f == stderr) wipe_progress_line(f);
  // Both streams often go to one file or pipe: what standard output holds
  // goes first.
  if (f == stderr) std::fflush(stdout);
  // Names in messages come from files (archives, scripts, logs): a control
  // character in one reaches the screen, or a log someone reads there, only
  // as "\xNN".
  const std::string shown = printable_message(text);
  std::fwrite(shown.data(), 1, shown.size(), f);
  if (f != stdout || !log_state().console_buffered) std::fflush(f);
}


void hold_messages(bool on) { thread_messages().holding = on; }

std::vector<std::pair<std::FILE*, std::string>> take_held_messages() {
  std::vector<std::pair<std::FILE*, std::string>> held;
  held.swap(thread_messages().held);
  return held;
}

void write_held_messages(const std::vector<std::pair<std::FILE*, std::string>>& messages) {
  for (const auto& [f, text] : messages) write_message(f, text);
}

void log_and_print_text(std::string_view text) {
  write_message(stdout, text);
  write_message(log_state().log, text);
}

void log_or_print_text(std::string_view text) {
  if (log_state().log != nullptr) write_message(log_state().log, text);
  else write_message(stdout, text);
}

void log_only_text(std::string_view text) { write_message(log_state().log, text); }

void log_and_print(const char* fmt, ...) {
  KORVO_FORMAT_ARGS(fmt, text);
  log_and_print_text(text);
}

void log_or_print(const char* fmt, ...) {
  KORVO_FORMAT_ARGS(fmt, text);
  log_or_print_text(text);
}

void log_only(const char* fmt, ...) {
  if (log_state().log == nullptr) return;
  KORVO_FORMAT_ARGS(fmt, text);
  log_only_text(text);
}

std::string read_console_line() {
  // The question is on the screen before the answer is waited for.
  flush_console();
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvo::base
