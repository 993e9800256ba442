// The foundations: failures, message writers and the log, parsing contexts,
// file helpers, atomic output files, backups, the exit-command queue and
// little-endian fields.

#include "base/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/stats.h"

namespace korvo::base {

// ---------------------------------------------------------------------------
// Failures

void fail(std::string text) { throw Failure{std::move(text), false}; }

void failf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Failure{std::move(text), false};
}

std::string current_error_text() {
  try {
    throw;
  } catch (const Failure& f) {
    return f.text;
  } catch (const std::bad_alloc&) {
    return "Out_of_memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string system_error_text(const std::string& name) {
  return name + ": " + std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Messages and the log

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
  log_state() = LogState{};
}

void set_command_line(std::vector<std::string> words) { log_state().command_line = std::move(words); }

bool log_is_open() { return log_state().log != nullptr; }

void open_log(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) {
    std::printf("WARNING: unable to open log file [%s]: %s", name.c_str(), std::strerror(errno));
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

namespace {

void write_to(std::FILE* f, std::string_view text) {
  if (f == nullptr) return;
  if (LogState& s = log_state(); s.holding) {
    s.held.emplace_back(f, std::string(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void hold_messages(bool on) { log_state().holding = on; }

std::vector<std::pair<std::FILE*, std::string>> take_held_messages() {
  std::vector<std::pair<std::FILE*, std::string>> held;
  held.swap(log_state().held);
  return held;
}

void write_held_messages(const std::vector<std::pair<std::FILE*, std::string>>& messages) {
  for (const auto& [f, text] : messages) write_to(f, text);
}

void log_and_print_text(std::string_view text) {
  write_to(stdout, text);
  write_to(log_state().log, text);
}

void log_or_print_text(std::string_view text) {
  if (log_state().log != nullptr) write_to(log_state().log, text);
  else write_to(stdout, text);
}

void log_only_text(std::string_view text) { write_to(log_state().log, text); }

#define KORVO_FORMAT_ARGS(fmt, out) \
  va_list args;                     \
  va_start(args, fmt);              \
  std::string out = vformat(fmt, args); \
  va_end(args)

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
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---------------------------------------------------------------------------
// Parsing contexts

ParseState& parse_state() {
  static ParseState state;
  return state;
}

void reset_parse_state() { parse_state() = ParseState{}; }

void push_context(std::string description) {
  ParseContext c;
  c.description = std::move(description);
  parse_state().stack.push_back(std::move(c));
}

void push_nested_context(std::string description) {
  ParseContext c;
  c.description = std::move(description);
  c.nested = true;
  auto& stack = parse_state().stack;
  if (!stack.empty()) {
    // The embedded text starts where the enclosing token began.
    const ParseContext& outer = stack.back();
    c.line = outer.line;
    c.column = outer.column - outer.last_length;
  }
  c.last_length = 0;
  stack.push_back(std::move(c));
}

void pop_context() {
  auto& stack = parse_state().stack;
  if (!stack.empty()) stack.pop_back();
}

ParseContext& current_context() {
  auto& stack = parse_state().stack;
  if (stack.empty()) {
    log_and_print("ERROR: no current parsing context");
    fail("no current parsing context");
  }
  return stack.back();
}

ContextGuard::ContextGuard(std::string description, bool nested) {
  if (nested) push_nested_context(std::move(description));
  else push_context(std::move(description));
}

ContextGuard::~ContextGuard() { pop_context(); }

void note_newline() {
  ParseContext& c = current_context();
  c.line += 1;
  c.column = 1;
  c.last_length = 0;
}

void note_tab() {
  ParseContext& c = current_context();
  c.column = c.column - c.column % 8 + 8;
}

void note_token(std::string_view token) {
  ParseContext& c = current_context();
  c.current_token.assign(token);
  c.last_length = static_cast<int>(token.size());
  c.column += c.last_length;
}

void note_token_with_newlines(std::string_view token) {
  ParseContext& c = current_context();
  c.current_token.assign(token);
  for (char ch : token) {
    if (ch == '\n') {
      c.line += 1;
      c.column = 1;
      c.last_length = 0;
    } else {
      c.column += 1;
      c.last_length += 1;
    }
  }
}

void report_error(const char* kind, std::string_view message) {
  ParseContext& c = current_context();
  std::string text = format("\n[%s] %s %s at line %d column %d-%d\nNear Text: %s\n\t%.*s\n",
                            c.description.c_str(), kind, c.nested ? "WARNING" : "ERROR", c.line,
                            c.column - c.last_length, c.column - 1, c.current_token.c_str(),
                            static_cast<int>(message.size()), message.data());
  write_to(stdout, text);
  throw Failure{"Parse error", true};
}

void lexer_error(std::string_view message) { report_error("LEXER", message); }
void parse_error(std::string_view message) { report_error("PARSE", message); }

std::int64_t int_of_token(std::string_view text) {
  auto value = parse_integer(text);
  if (!value) parse_error("Not An Integer");
  return *value;
}

std::string strip_delimiters(std::string_view text) {
  if (text.size() < 2) return std::string();
  return std::string(text.substr(1, text.size() - 2));
}

// ---------------------------------------------------------------------------
// Files

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Directory listings keyed by directory, by upper-cased entry name, refreshed
// when the directory's modification time changes. Our own writes add their
// names to the listing instead of dropping it, so extracting thousands of
// files into one directory never rescans it.
struct DirCache {
  struct Entry {
    struct timespec mtime {};
    bool read = false;
    std::unordered_map<std::string, std::string> names;  // upper case -> as on disk
  };
  std::unordered_map<std::string, Entry> dirs;
  std::size_t scans = 0;  // directory reads so far
};

DirCache& dir_cache() {
  static DirCache cache;
  return cache;
}

std::string dir_key(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

const DirCache::Entry* cached_listing(const std::string& dir) {
  std::string key = dir_key(dir);
  struct stat st;
  if (::stat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto& entry = dir_cache().dirs[key];
  if (!entry.read || entry.mtime.tv_sec != st.st_mtim.tv_sec || entry.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    entry.names.clear();
    if (DIR* d = ::opendir(key.c_str())) {
      while (struct dirent* e = ::readdir(d)) entry.names.emplace(to_upper(e->d_name), e->d_name);
      ::closedir(d);
    }
    entry.mtime = st.st_mtim;
    entry.read = true;
    ++dir_cache().scans;
  }
  return &entry;
}

// Records that `path` now exists (we just created it), keeping the cached
// listing of its directory current.
void note_created(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto it = dir_cache().dirs.find(dir);
  if (it == dir_cache().dirs.end() || !it->second.read) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    dir_cache().dirs.erase(it);
    return;
  }
  it->second.names.emplace(to_upper(name), name);
  it->second.mtime = st.st_mtim;
}

void invalidate_dir_cache() { dir_cache().dirs.clear(); }

}  // namespace

std::size_t directory_scans() { return dir_cache().scans; }

std::string resolve_case(const std::string& path) {
  std::string normal = replace_all(path, '\\', "/");
  if (normal.empty() || path_exists(normal)) return normal;
  // The common case: the directory exists as spelled and only the last
  // component may differ in case (or not exist yet).
  std::size_t last_slash = normal.rfind('/');
  std::string leaf = last_slash == std::string::npos ? normal : normal.substr(last_slash + 1);
  if (!leaf.empty() && leaf != "." && leaf != "..") {
    std::string parent = last_slash == std::string::npos ? std::string(".")
                         : last_slash == 0              ? std::string("/")
                                                        : normal.substr(0, last_slash);
    if (const DirCache::Entry* listing = cached_listing(parent)) {
      auto it = listing->names.find(to_upper(leaf));
      if (it == listing->names.end()) return normal;
      return last_slash == std::string::npos ? it->second : normal.substr(0, last_slash + 1) + it->second;
    }
  }
  std::string prefix;
  size_t pos = 0;
  if (normal[0] == '/') {
    prefix = "/";
    pos = 1;
  }
  while (pos <= normal.size()) {
    size_t slash = normal.find('/', pos);
    if (slash == std::string::npos) slash = normal.size();
    std::string component = normal.substr(pos, slash - pos);
    std::string rest = slash < normal.size() ? normal.substr(slash) : std::string();
    if (component.empty() || component == "." || component == "..") {
      prefix += component;
    } else {
      std::string candidate = prefix + component;
      if (!path_exists(candidate)) {
        // The prefix ends with the separator; the listing is keyed by the
        // directory's own name, as note_created() finds it.
        std::string dir = prefix;
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        const DirCache::Entry* listing = cached_listing(dir.empty() ? "." : dir);
        const std::string* found = nullptr;
        if (listing != nullptr) {
          auto it = listing->names.find(to_upper(component));
          if (it != listing->names.end()) found = &it->second;
        }
        if (found == nullptr) return prefix + component + rest;  // keeps the spelling given
        candidate = prefix + *found;
      }
      prefix = candidate;
    }
    if (slash >= normal.size()) break;
    prefix += '/';
    pos = slash + 1;
  }
  return prefix;
}

void read_fully(int fd, char* buffer, std::size_t size, const std::string& name) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(system_error_text(name));
    if (n == 0) failf("read %zu of %zu bytes from [%s]", got, size, name.c_str());
    got += static_cast<std::size_t>(n);
  }
}

void read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size, const std::string& name) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(system_error_text(name));
    if (n == 0) failf("read %zu of %zu bytes from [%s]", got, size, name.c_str());
    got += static_cast<std::size_t>(n);
  }
}

std::string load_file(const std::string& name) {
  return time("loading files", [&]() -> std::string {
    try {
      std::string path = resolve_case(name);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) fail(system_error_text(name));
      std::int64_t size = static_cast<std::int64_t>(st.st_size);
      if (S_ISDIR(st.st_mode)) failf("%s: Is a directory", name.c_str());
      if (size == 0) {
        log_and_print("WARNING: [%s] is a 0 byte file\n", name.c_str());
        return std::string();
      }
      if (size < 0) {
        log_and_print("ERROR: [%s] has reported size %lld\n", name.c_str(), static_cast<long long>(size));
        fail("error loading " + name);
      }
      if (size > kMaxFileSize) {
        log_and_print("ERROR: [%s] has size %lld: TOO BIG FOR KORVO (max %lld)\n", name.c_str(),
                      static_cast<long long>(size), static_cast<long long>(kMaxFileSize));
        fail("error loading " + name);
      }
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail(system_error_text(name));
      std::string data(static_cast<std::size_t>(size), '\0');
      try {
        read_fully(fd, data.data(), data.size(), name);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      log_only("[%s] loaded, %lld bytes\n", name.c_str(), static_cast<long long>(size));
      return data;
    } catch (...) {
      log_and_print("ERROR: error loading [%s]\n", name.c_str());
      throw;
    }
  });
}

std::int64_t file_size(const std::string& name) {
  struct stat st;
  if (::stat(resolve_case(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

bool is_directory(const std::string& name) {
  struct stat st;
  return ::stat(resolve_case(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& name) {
  struct stat st;
  return ::stat(resolve_case(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> read_directory(const std::string& name) {
  DIR* d = ::opendir(resolve_case(name).c_str());
  if (d == nullptr) fail(system_error_text(name));
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      error = errno;
      break;
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (error != 0) failf("%s: %s", name.c_str(), std::strerror(error));
  return names;
}

std::vector<std::string> list_directory(const std::string& name) {
  std::vector<std::string> names;
  try {
    for (std::string& n : read_directory(name))
      if (n != "." && n != "..") names.push_back(std::move(n));
  } catch (const Failure&) {
    return {};
  }
  std::reverse(names.begin(), names.end());
  return names;
}

namespace {
bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }
}  // namespace

std::pair<std::string, std::string> split_ext(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (is_separator(name[i])) break;
    if (name[i] == '.') return {std::string(name.substr(0, i)), std::string(name.substr(i + 1))};
  }
  return {std::string(name), std::string()};
}

std::string last_component(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;)
    if (is_separator(path[i])) return std::string(path.substr(i + 1));
  return std::string(path);
}

bool make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return false;
  note_created(path);
  return true;
}

// ---------------------------------------------------------------------------
// Output files

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path(std::move(other.path)),
      temp_path(std::move(other.temp_path)),
      stream(other.stream),
      mode(other.mode),
      replacing(other.replacing),
      written(other.written),
      started(other.started) {
  other.stream = nullptr;
  other.temp_path.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard(*this);
    path = std::move(other.path);
    temp_path = std::move(other.temp_path);
    stream = other.stream;
    mode = other.mode;
    replacing = other.replacing;
    written = other.written;
    started = other.started;
    other.stream = nullptr;
    other.temp_path.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(*this); }

void discard(OutputFile& out) {
  if (out.stream != nullptr) {
    std::fclose(out.stream);
    out.stream = nullptr;
  }
  if (!out.temp_path.empty()) {
    ::unlink(out.temp_path.c_str());
    out.temp_path.clear();
  }
}

namespace {

mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// Opens the replacement of `real` (already resolved): a new file beside it,
// created exclusively, with the target's permissions (plus owner write) or,
// for a new file, 0666 less the umask.
OutputFile open_resolved(const std::string& name, const std::string& real, const struct stat* existing) {
  OutputFile out;
  out.path = real;
  out.mode = existing != nullptr ? static_cast<int>(existing->st_mode & 07777) | S_IWUSR : 0666;
  static unsigned counter = 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = format("%s.korvo-%ld-%u", real.c_str(), static_cast<long>(::getpid()), counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(out.mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(system_error_text(name));
  // open() applied the umask; an existing file keeps its own permissions.
  if (existing != nullptr && (static_cast<mode_t>(out.mode) & process_umask()) != 0)
    ::fchmod(fd, static_cast<mode_t>(out.mode));
  out.temp_path = temp;
  out.replacing = existing != nullptr && S_ISREG(existing->st_mode);
  out.stream = ::fdopen(fd, "wb");
  if (out.stream == nullptr) {
    std::string text = system_error_text(name);
    ::close(fd);
    ::unlink(temp.c_str());
    out.temp_path.clear();
    fail(text);
  }
  return out;
}

void backup_resolved(const std::string& name, const std::string& real);

}  // namespace

OutputFile open_plain(const std::string& name) {
  std::string real = resolve_case(name);
  struct stat st;
  bool exists = ::stat(real.c_str(), &st) == 0;
  return open_resolved(name, real, exists ? &st : nullptr);
}

OutputFile open_for_writing(const std::string& name, bool /*binary*/) {
  std::string real = resolve_case(name);
  backup_resolved(name, real);
  struct stat st;
  bool exists = ::stat(real.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & S_IWUSR) == 0) {
    if (::chmod(real.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
      log_or_print("WARNING: chmod %s : %s\n", name.c_str(), std::strerror(errno));
  }
  return open_resolved(name, real, exists ? &st : nullptr);
}

void write_bytes(OutputFile& out, std::string_view bytes) {
  if (out.stream == nullptr) fail("write to a closed file " + out.path);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.stream) != bytes.size())
    fail(system_error_text(out.path));
  out.written += bytes.size();
#ifdef __linux__
  // Large replacements are handed to the disk in steps of 4 MiB while the
  // rest is still being produced, instead of all at once at the rename.
  constexpr std::uint64_t kStep = 4u << 20;
  if (out.replacing && out.written - out.started >= kStep && std::fflush(out.stream) == 0) {
    ::sync_file_range(::fileno(out.stream), static_cast<off64_t>(out.started),
                      static_cast<off64_t>(out.written - out.started), SYNC_FILE_RANGE_WRITE);
    out.started = out.written;
  }
#endif
}

void write_format(OutputFile& out, const char* fmt, ...) {
  KORVO_FORMAT_ARGS(fmt, text);
  write_bytes(out, text);
}

void commit(OutputFile& out) {
  if (out.stream == nullptr) fail("commit of a closed file " + out.path);
  bool ok = std::fflush(out.stream) == 0 && !std::ferror(out.stream);
  ok = (std::fclose(out.stream) == 0) && ok;
  out.stream = nullptr;
  if (!ok || ::rename(out.temp_path.c_str(), out.path.c_str()) != 0) {
    std::string text = system_error_text(out.path);
    ::unlink(out.temp_path.c_str());
    out.temp_path.clear();
    fail(text);
  }
  out.temp_path.clear();
  note_created(out.path);
}

void write_file(const std::string& name, std::string_view bytes, bool binary) {
  OutputFile out = open_for_writing(name, binary);
  write_bytes(out, bytes);
  commit(out);
}

// ---------------------------------------------------------------------------
// Backups

BackupState& backup_state() {
  static BackupState state;
  return state;
}

void reset_backup_state() {
  BackupState& s = backup_state();
  if (s.uninstall_list != nullptr) std::fclose(s.uninstall_list);
  s = BackupState{};
}

namespace {

std::string handled_key(const std::string& name) { return to_upper(replace_all(name, '/', "\\")); }

void start_period(std::optional<std::string> directory) {
  BackupState& s = backup_state();
  if (s.uninstall_list != nullptr) {
    std::fclose(s.uninstall_list);
    s.uninstall_list = nullptr;
  }
  s.directory = std::move(directory);
  s.handled.clear();
  s.copy_owner.clear();
}

constexpr const char* kCopiesFile = "COPIES";

}  // namespace

std::string component_backup_directory(const std::string& directory, int component) {
  return (directory.empty() ? std::string(".") : directory) + "/" + std::to_string(component);
}

void set_backup(const std::string& directory, int component) {
  std::string dir = component_backup_directory(directory, component);
  if (!directory.empty()) make_directory(directory);  // usually present already
  make_directory(dir);
  start_period(dir);
  ::unlink((dir + "/" + kCopiesFile).c_str());
  std::string list = dir + "/UNINSTALL." + std::to_string(component);
  std::FILE* f = std::fopen(list.c_str(), "wb");
  if (f == nullptr) {
    log_and_print("WARNING: unable to open [%s]: %s\nWill be unable to UNINSTALL later.\n", list.c_str(),
                  std::strerror(errno));
    return;
  }
  backup_state().uninstall_list = f;
}

void set_backup_directory(const std::string& directory) { start_period(directory); }

void end_backups() { start_period(std::nullopt); }

void backup_if_needed(const std::string& name) { backup_resolved(name, resolve_case(name)); }

namespace {

void backup_resolved(const std::string& name, const std::string& real) {
  BackupState& s = backup_state();
  std::string key = handled_key(name);
  if (!s.handled.insert(key).second) return;
  if (s.uninstall_list != nullptr) {
    std::fputs(name.c_str(), s.uninstall_list);
    std::fputc('\n', s.uninstall_list);
    std::fflush(s.uninstall_list);
  }
  if (!s.directory) return;
  // The copy is named by the last path component; a second file with the
  // same last component gets a numbered name, recorded in COPIES so that
  // undoing restores each file from its own copy.
  std::string copy_name = last_component(name);
  std::string owner_key = to_upper(copy_name);
  for (int n = 2; s.copy_owner.count(owner_key) != 0 && s.copy_owner[owner_key] != key; ++n) {
    copy_name = last_component(name) + "." + std::to_string(n);
    owner_key = to_upper(copy_name);
  }
  bool renamed = copy_name != last_component(name);
  s.copy_owner[owner_key] = key;
  if (renamed) {
    std::string copies = *s.directory + "/" + kCopiesFile;
    if (std::FILE* f = std::fopen(copies.c_str(), "ab")) {
      std::fprintf(f, "%s\t%s\n", copy_name.c_str(), name.c_str());
      std::fclose(f);
    }
  }
  struct stat st;
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::string copy = *s.directory + "/" + copy_name;
    std::string bytes = load_file(name);
    OutputFile out = open_plain(copy);
    write_bytes(out, bytes);
    commit(out);
    log_or_print("[%s] backed up to [%s]\n", name.c_str(), copy.c_str());
  }
}

}  // namespace

std::string backup_copy_path(const std::string& backup_dir, const std::string& path) {
  std::string copies = backup_dir + "/" + kCopiesFile;
  if (file_size(copies) > 0) {
    std::string key = handled_key(path);
    std::string text = load_file(copies);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      std::size_t tab = line.find('\t');
      if (tab != std::string_view::npos && handled_key(std::string(line.substr(tab + 1))) == key)
        return backup_dir + "/" + std::string(line.substr(0, tab));
      start = end + 1;
    }
  }
  return backup_dir + "/" + last_component(path);
}

// ---------------------------------------------------------------------------
// Exit commands

ExitCommandState& exit_command_state() {
  static ExitCommandState state;
  return state;
}

void reset_exit_command_state() { exit_command_state() = ExitCommandState{}; }

std::string text_viewer() {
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
  return text_viewer() + std::string(command.substr(4));
}

void queue_exit_command(const std::string& command) {
  auto& list = exit_command_state().commands;
  if (std::find(list.begin(), list.end(), command) != list.end()) return;
  list.insert(list.begin(), command);
}

// ---------------------------------------------------------------------------
// Little-endian fields

namespace {

void check_field(std::string_view data, std::size_t offset, std::size_t length) {
  if (!in_bounds(data.size(), offset, length))
    failf("a %zu-byte field at offset %zu lies outside the %zu bytes of data", length, offset, data.size());
}

std::uint8_t byte_at(std::string_view data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

}  // namespace

std::uint8_t read_u8(std::string_view data, std::size_t offset) {
  check_field(data, offset, 1);
  return byte_at(data, offset);
}

std::uint16_t read_u16(std::string_view data, std::size_t offset) {
  check_field(data, offset, 2);
  return static_cast<std::uint16_t>(byte_at(data, offset) | (byte_at(data, offset + 1) << 8));
}

std::uint32_t read_u32_full(std::string_view data, std::size_t offset) {
  check_field(data, offset, 4);
  return static_cast<std::uint32_t>(byte_at(data, offset)) | (static_cast<std::uint32_t>(byte_at(data, offset + 1)) << 8) |
         (static_cast<std::uint32_t>(byte_at(data, offset + 2)) << 16) |
         (static_cast<std::uint32_t>(byte_at(data, offset + 3)) << 24);
}

std::int32_t read_i32(std::string_view data, std::size_t offset) {
  return static_cast<std::int32_t>(read_u32_full(data, offset));
}

void append_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_i32(std::string& out, std::int32_t value) { append_u32(out, static_cast<std::uint32_t>(value)); }

std::string write_u16(std::uint16_t value) {
  std::string out;
  append_u16(out, value);
  return out;
}

std::string write_i32(std::int32_t value) {
  std::string out;
  append_i32(out, value);
  return out;
}

std::string write_u32_full(std::uint32_t value) {
  std::string out;
  append_u32(out, value);
  return out;
}

std::string pad_name(std::string_view text, std::size_t n) {
  std::string out(text.substr(0, std::min(text.size(), n)));
  out.resize(n, '\0');
  return out;
}

std::string fixed_string(std::string_view data, std::size_t offset, std::size_t n) {
  check_field(data, offset, n);
  std::string_view field = data.substr(offset, n);
  std::size_t nul = field.find('\0');
  if (nul != std::string_view::npos) field = field.substr(0, nul);
  return std::string(field);
}

void reset_base_state() {
  reset_log_state();
  reset_parse_state();
  reset_backup_state();
  reset_exit_command_state();
  reset_timing_state();
  invalidate_dir_cache();
}

}  // namespace korvo::base
