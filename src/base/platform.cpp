// Candidate game directories from the installed games, command lines in the
// platform's form, and the system calls, each in a POSIX and a Windows form.

#include "base/platform.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <fcntl.h>
#include <limits.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
extern char** environ;
#endif

namespace korvo::base {

#ifdef _WIN32
namespace {
// UTF-8 to UTF-16 and back, for the wide-character API.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
}  // namespace
#endif

std::string installed_game_path(const std::string& executable) {
#ifdef _WIN32
  // The default (unnamed) value of the game's App Paths key. A missing key
  // leaves the answer at ".", which makes the candidate the current directory.
  // The value is read through the wide API and kept as UTF-8, like every
  // other path inside Korvo, so that a game installed under a name outside
  // the ANSI code page is found too. The buffer holds 8192 bytes.
  std::wstring subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + wide(executable);
  wchar_t buffer[8192 / sizeof(wchar_t)] = L".";
  LONG size = sizeof buffer;
  if (RegQueryValueW(HKEY_LOCAL_MACHINE, subkey.c_str(), buffer, &size) != ERROR_SUCCESS) return ".";
  buffer[sizeof buffer / sizeof buffer[0] - 1] = L'\0';
  return narrow(buffer, wcslen(buffer));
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

// ===========================================================================
// System services: the Windows forms

#ifdef _WIN32

namespace {

// The last Win32 failure that has no errno equivalent, for last_error_text;
// 0 when errno tells the reason.
thread_local DWORD win32_error = 0;

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// Names this long or longer are refused by the file calls (MAX_PATH is 260
// characters with the terminating NUL; a directory to be created may have no
// more than MAX_PATH - 12, room for an 8.3 name inside it) unless given in
// the "\\?\" form.
constexpr std::size_t kLongPath = MAX_PATH - 12;

// A file name for the wide-character file calls. A name whose full form is
// long gets the "\\?\" prefix ("\\?\UNC\" for a share), which lifts the
// limit to 32767 characters. That form is taken literally: no "/" as a
// separator, no "." or ".." resolved and no current directory, so the name
// is first made absolute and normalised by GetFullPathNameW, whose wide form
// has no such limit. Shorter names are passed as written.
std::wstring wide_path(const std::string& path) {
  std::wstring name = wide(path);
  if (name.empty() || name.rfind(L"\\\\?\\", 0) == 0 || name.rfind(L"\\\\.\\", 0) == 0) return name;
  // A relative name is long when the current directory makes it so.
  DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0 || n <= kLongPath) return name;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return name;
  full.resize(n);
  if (full.size() < kLongPath) return name;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Records a Win32 failure: as errno when there is a POSIX equivalent (so
// that the messages read as they do elsewhere), otherwise for FormatMessage.
void note_win32_error(DWORD code) {
  win32_error = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      win32_error = code;
      errno = EIO;
  }
}

void note_last_win32_error() { note_win32_error(GetLastError()); }

void note_errno() { win32_error = 0; }

std::int64_t file_time_seconds(const FILETIME& t, long& nanoseconds) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  // 100-nanosecond steps since 1601.
  nanoseconds = static_cast<long>(v.QuadPart % 10000000) * 100;
  return static_cast<std::int64_t>(v.QuadPart / 10000000) - 11644473600LL;
}

FileStatus status_of(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  FileStatus st;
  st.exists = true;
  st.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st.regular = !st.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st.size = st.directory ? 0 : static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  st.modified_seconds = file_time_seconds(data.ftLastWriteTime, st.modified_nanoseconds);
  st.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return st;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Opens `path` as a CRT descriptor over a handle that shares reading,
// writing and deletion, so that another Korvo step may replace or remove the
// file while it is open (an archive kept open for the run, say).
int open_shared(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int crt_flags) {
  HANDLE h = CreateFileW(wide_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Opening a directory as a file is refused as "access denied"; say what
    // it is instead, as the POSIX form does.
    DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      win32_error = 0;
      errno = EISDIR;
    } else {
      note_win32_error(code);
    }
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    note_errno();
  }
  return fd;
}

void (*interruption_cleanup)() = nullptr;

// Files this process wrote since the last sync_file_system: an unprivileged
// process cannot flush a whole volume, so the sync flushes each of them.
struct WrittenFiles {
  std::mutex lock;
  std::set<std::wstring> paths;
};
WrittenFiles& written_files() {
  static WrittenFiles files;
  return files;
}
void note_written(const std::wstring& path) {
  WrittenFiles& files = written_files();
  std::lock_guard<std::mutex> hold(files.lock);
  files.paths.insert(path);
}

BOOL WINAPI console_event(DWORD) {
  std::fflush(stdout);
  if (interruption_cleanup != nullptr) interruption_cleanup();
  return FALSE;  // the default handling then ends the process
}

// Command-line quoting by the rules CommandLineToArgvW reads back: quotes
// around a word with blanks or quotes, a backslash doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Starts `command_line` (with `application` when given), waits for it for
// at most `timeout_seconds` (negative: for ever) and gives its exit code.
int start_and_wait(const wchar_t* application, std::wstring command_line, const wchar_t* directory,
                   wchar_t* environment, HANDLE in, HANDLE out, HANDLE err, double timeout_seconds) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  bool redirect = in != nullptr || out != nullptr || err != nullptr;
  if (redirect) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in != nullptr ? in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application, command_line.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
                      CREATE_UNICODE_ENVIRONMENT, environment, directory, &si, &pi)) {
    note_last_win32_error();
    return 127;
  }
  CloseHandle(pi.hThread);
  DWORD wait = timeout_seconds < 0 ? INFINITE : static_cast<DWORD>(timeout_seconds * 1000);
  if (WaitForSingleObject(pi.hProcess, wait) == WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 128 + 9);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 127;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

HANDLE inheritable_file(const std::string& path, bool for_writing) {
  if (path.empty()) return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(wide_path(path).c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

std::string last_error_text() {
  if (win32_error == 0) return std::strerror(errno);
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, win32_error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(text, n) : format("Windows error %lu", static_cast<unsigned long>(win32_error));
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

FileStatus file_status(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    note_win32_error(code);
    FileStatus st;
    st.missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
    return st;
  }
  return status_of(data);
}

FileStatus link_status(const std::string& path) {
  // A reparse point (a symbolic link or a junction) is reported as neither
  // a regular file nor a directory, the way a link is elsewhere.
  FileStatus st = file_status(path);
  DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
  if (st.exists && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    st.regular = false;
    st.directory = false;
  }
  return st;
}

FileStatus open_file_status(int fd) {
  BY_HANDLE_FILE_INFORMATION info;
  FileStatus st;
  if (!GetFileInformationByHandle(handle_of(fd), &info)) {
    note_last_win32_error();
    return st;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = info.dwFileAttributes;
  data.ftLastWriteTime = info.ftLastWriteTime;
  data.nFileSizeHigh = info.nFileSizeHigh;
  data.nFileSizeLow = info.nFileSizeLow;
  return status_of(data);
}

int open_for_reading(const std::string& path) {
  return open_shared(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDONLY);
}

int create_new_file(const std::string& path, unsigned permissions, bool& name_taken) {
  DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  int fd = open_shared(path, GENERIC_WRITE, CREATE_NEW, attributes, _O_WRONLY);
  name_taken = fd < 0 && errno == EEXIST;
  if (fd >= 0) note_written(wide_path(path));
  return fd;
}

void keep_permissions(int, unsigned) {}

long long read_some(int fd, char* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return 0;
    note_last_win32_error();
    return -1;
  }
  return got;
}

// An OVERLAPPED offset reads or writes at that position without a seek
// shared with other users of the descriptor, as pread and pwrite do.
namespace {
OVERLAPPED overlapped_at(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}
}  // namespace

long long read_some_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at = overlapped_at(offset);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    note_last_win32_error();
    return -1;
  }
  return got;
}

long long write_some_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at = overlapped_at(offset);
  DWORD put = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(handle_of(fd), buffer, want, &put, &at)) {
    note_last_win32_error();
    return -1;
  }
  return put;
}

long long write_some(int fd, const char* buffer, std::size_t size) {
  DWORD put = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(handle_of(fd), buffer, want, &put, nullptr)) {
    note_last_win32_error();
    return -1;
  }
  return put;
}

bool close_file(int fd) {
  if (_close(fd) == 0) return true;
  note_errno();
  return false;
}

std::FILE* stream_of(int fd, const char* mode) {
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) note_errno();
  return f;
}

std::FILE* open_stream(const std::string& path, const char* mode) {
  std::wstring m = wide(mode);
  if (m.find(L'b') == std::wstring::npos) m += L'b';
  std::FILE* f = _wfopen(wide_path(path).c_str(), m.c_str());
  if (f == nullptr) note_errno();
  return f;
}

std::FILE* open_append_stream(const std::string& path) {
  int fd = open_shared(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_WRONLY | _O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* f = stream_of(fd, "ab");
  if (f == nullptr) _close(fd);
  return f;
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

bool remove_file(const std::string& path) {
  if (DeleteFileW(wide_path(path).c_str())) return true;
  note_last_win32_error();
  return false;
}

// Stopping a run at a chosen replacement, for the tests of interrupted
// installs (Windows has no tracer that stops a program at its k-th system
// call): KORVO_STOP_AT_REPLACE=N ends the process at once, with no clean-up
// at all, as a kill does (status 137), instead of making its N-th
// replacement; "N:interrupt" raises an interruption there, as Ctrl-C does,
// and goes on. Unset, replacements are only counted.
struct ReplaceStop {
  long at = 0;
  bool interrupt = false;
  std::atomic<long> count{0};
};
ReplaceStop& replace_stop() {
  static ReplaceStop* stop = [] {
    auto* s = new ReplaceStop;
    if (const char* value = std::getenv("KORVO_STOP_AT_REPLACE")) {
      char* end = nullptr;
      s->at = std::strtol(value, &end, 10);
      s->interrupt = end != nullptr && std::strcmp(end, ":interrupt") == 0;
    }
    return s;
  }();
  return *stop;
}

bool replace_file(const std::string& from, const std::string& to) {
  ReplaceStop& stop = replace_stop();
  if (stop.at > 0 && ++stop.count == stop.at) {
    if (!stop.interrupt) TerminateProcess(GetCurrentProcess(), 137);
    std::raise(SIGINT);
  }
  // rename() refuses an existing target on Windows. A scanner or indexer may
  // hold the target for a moment: a refused replacement is tried again.
  std::wstring source = wide_path(from), target = wide_path(to);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      note_written(target);
      return true;
    }
    DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 10) {
      note_win32_error(code);
      return false;
    }
    Sleep(50);
  }
}

bool create_directory(const std::string& path) {
  if (CreateDirectoryW(wide_path(path).c_str(), nullptr)) return true;
  note_last_win32_error();
  return false;
}

bool add_owner_write(const std::string& path, unsigned) {
  std::wstring name = wide_path(path);
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(name.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    note_last_win32_error();
    return false;
  }
  return true;
}

bool is_writable(const std::string& path) {
  if (_waccess(wide_path(path).c_str(), 2) == 0) return true;
  note_errno();
  return false;
}

bool directory_names(const std::string& path, std::vector<std::string>& names) {
  std::wstring pattern = wide_path(path.empty() ? std::string(".") : path);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    note_last_win32_error();
    return false;
  }
  do names.push_back(narrow(found.cFileName, wcslen(found.cFileName)));
  while (FindNextFileW(h, &found));
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) {
    note_win32_error(code);
    return false;
  }
  return true;
}

const char* map_file(int, std::size_t, bool) { return nullptr; }

void unmap_file(const char*, std::size_t) {}

std::string canonical_directory(const std::string& path) {
  HANDLE h = CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::wstring full;
  if (h != INVALID_HANDLE_VALUE) {
    wchar_t buffer[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n > 0 && n < 32768) full.assign(buffer, n);
  }
  if (full.empty()) {
    wchar_t buffer[32768];
    DWORD n = GetFullPathNameW(wide(path).c_str(), 32768, buffer, nullptr);
    if (n == 0 || n >= 32768) {
      note_last_win32_error();
      return "";
    }
    full.assign(buffer, n);
  }
  // The long-path prefix is not part of the name.
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) full = L"\\\\" + full.substr(8);
  else if (full.rfind(L"\\\\?\\", 0) == 0) full = full.substr(4);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return narrow(full);
}

bool is_within(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  std::wstring r = wide(root), p = wide(path);
  for (auto* s : {&r, &p}) {
    for (wchar_t& c : *s)
      if (c == L'/') c = L'\\';
    while (s->size() > 3 && s->back() == L'\\') s->pop_back();
  }
  auto same = [](const wchar_t* a, std::size_t an, const wchar_t* b, std::size_t bn) {
    return CompareStringOrdinal(a, static_cast<int>(an), b, static_cast<int>(bn), TRUE) == CSTR_EQUAL;
  };
  if (same(r.data(), r.size(), p.data(), p.size())) return true;
  if (p.size() <= r.size() || !same(r.data(), r.size(), p.data(), r.size())) return false;
  return r.back() == L'\\' || p[r.size()] == L'\\';
}

std::string file_call_name(const std::string& path) { return narrow(wide_path(path)); }

std::string temporary_directory() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  std::string dir = n > 0 && n <= MAX_PATH + 1 ? narrow(buffer, n) : std::string(".");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

int create_temporary_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                          std::string& path) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long v = seed + 7919ULL * ++counter;
    std::string unique;
    for (int i = 0; i < 6; ++i, v /= 62) unique += kLetters[v % 62];
    std::string candidate = dir + "\\" + prefix + unique + suffix;
    int fd = open_shared(candidate, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, _O_RDWR);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void on_interruption(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  SetConsoleCtrlHandler(console_event, TRUE);
}

namespace {
extern "C" void on_crash(int signal_number) {
  std::fflush(stdout);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}
}  // namespace

void guard_buffered_output() {
  for (int signal_number : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(signal_number, on_crash);
  SetConsoleCtrlHandler(console_event, TRUE);
}

void remove_file_at_interrupt(const char* path) {
  // Console events are handled on a thread of their own, where converting
  // the name is allowed.
  DeleteFileW(wide_path(path).c_str());
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

void return_large_blocks() {}

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

double user_processor_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  ULARGE_INTEGER v;
  v.LowPart = user.dwLowDateTime;
  v.HighPart = user.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 1e7;
}

std::string executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      note_last_win32_error();
      return "";
    }
    if (n < buffer.size()) return narrow(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(words[i], wcslen(words[i])));
  LocalFree(words);
  return out;
}

void prepare_console() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

std::string quote_for_command_processor(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"') quoted += "\"\"";
    else quoted += c;
  }
  quoted += "\"";
  return quoted;
}

int run_command(const std::string& command) {
  std::fflush(nullptr);
  // cmd.exe /S /C "..." takes everything between the first and the last
  // quote as the command, whatever quotes the command holds itself.
  const wchar_t* comspec = _wgetenv(L"ComSpec");
  std::wstring shell = comspec != nullptr && *comspec != L'\0' ? comspec : L"cmd.exe";
  std::wstring line = L"cmd.exe /S /C \"" + wide(command) + L"\"";
  int status = start_and_wait(shell.c_str(), line, nullptr, nullptr, nullptr, nullptr, nullptr, -1);
  return status;
}

bool is_terminal(std::FILE* stream) { return stream != nullptr && _isatty(_fileno(stream)) != 0; }

int run_program(const ProgramRun& run) {
  // What this program wrote comes before what the started one writes.
  std::fflush(nullptr);
  std::wstring line;
  for (std::size_t i = 0; i < run.arguments.size(); ++i) {
    if (i > 0) line += L' ';
    append_argument(line, wide(run.arguments[i]));
  }
  // The environment block: the current one with the given entries put over it.
  std::wstring block;
  if (!run.environment.empty()) {
    std::map<std::wstring, std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
      for (wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        std::size_t eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos) entries[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
      FreeEnvironmentStringsW(env);
    }
    for (const auto& [key, value] : run.environment) {
      if (value.empty()) entries.erase(wide(key));
      else entries[wide(key)] = wide(value);
    }
    for (const auto& [key, value] : entries) block += key + L"=" + value + L'\0';
    block += L'\0';
  }
  HANDLE in = inheritable_file(run.input_file, false);
  HANDLE out = inheritable_file(run.output_file, true);
  HANDLE err = inheritable_file(run.error_file, true);
  std::wstring program = wide(run.program), directory = wide(run.directory);
  int status = start_and_wait(program.c_str(), line, directory.empty() ? nullptr : directory.c_str(),
                              block.empty() ? nullptr : block.data(), in, out, err, run.timeout_seconds);
  for (HANDLE h : {in, out, err})
    if (h != nullptr) CloseHandle(h);
  return status;
}

#else

// ===========================================================================
// System services: the POSIX forms

namespace {

FileStatus status_of(const struct stat& s) {
  FileStatus st;
  st.exists = true;
  st.regular = S_ISREG(s.st_mode);
  st.directory = S_ISDIR(s.st_mode);
  st.size = static_cast<std::int64_t>(s.st_size);
  st.modified_seconds = static_cast<std::int64_t>(s.st_mtim.tv_sec);
  st.modified_nanoseconds = static_cast<long>(s.st_mtim.tv_nsec);
  st.permissions = static_cast<unsigned>(s.st_mode & 07777);
  st.device = static_cast<std::uint64_t>(s.st_dev);
  st.inode = static_cast<std::uint64_t>(s.st_ino);
  return st;
}

FileStatus failed_status() {
  FileStatus st;
  st.missing = errno == ENOENT || errno == ENOTDIR;
  return st;
}

mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

void (*interruption_cleanup)() = nullptr;

// Writes out what standard output holds, from a signal handler: skipped
// when another thread is writing to it (waiting for it could hang the
// process instead of ending it).
void flush_output_at_signal() {
  if (::ftrylockfile(stdout) != 0) return;
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// A crash: the output is written out, then the signal, whose handling
// SA_RESETHAND has put back, is raised again and ends the process as it
// would have.
extern "C" void on_crash(int signal_number) {
  flush_output_at_signal();
  ::raise(signal_number);
}

extern "C" void on_signal(int signal_number) {
  flush_output_at_signal();
  if (interruption_cleanup != nullptr) interruption_cleanup();
  // The handler was installed with SA_RESETHAND: the signal, delivered again
  // once the handler returns, ends the process as it would have.
  ::raise(signal_number);
}

}  // namespace

std::string last_error_text() { return std::strerror(errno); }

FileStatus file_status(const std::string& path) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return failed_status();
  return status_of(s);
}

FileStatus link_status(const std::string& path) {
  struct stat s;
  if (::lstat(path.c_str(), &s) != 0) return failed_status();
  return status_of(s);
}

FileStatus open_file_status(int fd) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return failed_status();
  return status_of(s);
}

int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int create_new_file(const std::string& path, unsigned permissions, bool& name_taken) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions));
  name_taken = fd < 0 && errno == EEXIST;
  return fd;
}

void keep_permissions(int fd, unsigned permissions) {
  if ((static_cast<mode_t>(permissions) & process_umask()) != 0) ::fchmod(fd, static_cast<mode_t>(permissions));
}

long long read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long long read_some_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long long write_some_at(int fd, const char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long long write_some(int fd, const char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool close_file(int fd) { return ::close(fd) == 0; }

std::FILE* stream_of(int fd, const char* mode) { return ::fdopen(fd, mode); }

std::FILE* open_stream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* open_append_stream(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0777);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

void start_writeback(std::FILE* stream, std::uint64_t start, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(::fileno(stream), static_cast<off64_t>(start), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)stream, (void)start, (void)length;
#endif
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool replace_file(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool create_directory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool add_owner_write(const std::string& path, unsigned permissions) {
  return ::chmod(path.c_str(), static_cast<mode_t>(permissions | S_IWUSR)) == 0;
}

bool is_writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool directory_names(const std::string& path, std::vector<std::string>& names) {
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (d == nullptr) return false;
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
  errno = error;
  return error == 0;
}

const char* map_file(int fd, std::size_t size, bool populate) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  return map == MAP_FAILED ? nullptr : static_cast<const char*>(map);
}

void unmap_file(const char* data, std::size_t size) {
  if (data != nullptr) ::munmap(const_cast<char*>(data), size);
}

std::string canonical_directory(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return "";
  return buffer;
}

bool is_within(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

int create_temporary_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                          std::string& path) {
  std::string pattern = dir + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  path = pattern;
  return fd;
}

void on_interruption(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    // Leave alone any disposition the program chose itself (other than
    // the guard of buffered output, which is this handler already).
    if ((current.sa_handler != SIG_DFL && current.sa_handler != on_signal) || (current.sa_flags & SA_SIGINFO))
      continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void remove_file_at_interrupt(const char* path) { ::unlink(path); }

void guard_buffered_output() {
  auto install = [](int signal_number, void (*handler)(int), int flags) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, nullptr);
  };
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    install(signal_number, on_crash, SA_RESETHAND | SA_NODEFER);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) install(signal_number, on_signal, SA_RESETHAND);
}

int process_id() { return static_cast<int>(::getpid()); }

void return_large_blocks() {
#ifdef __GLIBC__
  // The threshold fixed at its starting value: otherwise freeing a large
  // block raises it, and the blocks after it stay in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

double user_processor_seconds() {
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

std::string executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    // The path filled the buffer and may have been cut short: try a bigger one.
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void prepare_console() {}

std::string quote_for_command_processor(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return quoted;
}

int run_command(const std::string& command) {
  std::fflush(nullptr);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

bool is_terminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) != 0; }

int run_program(const ProgramRun& run) {
  // What this program wrote comes before what the started one writes.
  std::fflush(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!run.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.directory.c_str());
  const std::pair<int, const std::string*> streams[] = {
      {0, &run.input_file}, {1, &run.output_file}, {2, &run.error_file}};
  for (const auto& [fd, name] : streams) {
    if (name->empty()) continue;
    int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, fd, name->c_str(), flags, 0644);
  }
  std::vector<std::string> words = run.arguments, entries;
  for (const auto& [key, value] : run.environment) entries.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, run.program.c_str(), &actions, nullptr, argv.data(),
                            run.environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return 127;
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.timeout_seconds);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return 127;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

#endif


// ---------------------------------------------------------------------------
// Installing safely

void sync_file_system(const std::string& path) {
#ifdef _WIN32
  std::set<std::wstring> paths;
  {
    WrittenFiles& files = written_files();
    std::lock_guard<std::mutex> hold(files.lock);
    paths.swap(files.paths);
  }
  // The whole volume at once where the process may (an administrator's);
  // otherwise each file written since the last sync.
  wchar_t volume[MAX_PATH + 1] = {};
  if (GetVolumePathNameW(wide(path).c_str(), volume, MAX_PATH + 1)) {
    std::wstring device(volume);
    while (!device.empty() && (device.back() == L'\\' || device.back() == L'/')) device.pop_back();
    if (device.size() == 2 && device[1] == L':') {
      HANDLE h = CreateFileW((L"\\\\.\\" + device).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        const bool flushed = FlushFileBuffers(h) != 0;
        CloseHandle(h);
        if (flushed) return;
      }
    }
  }
  for (const std::wstring& name : paths) {
    // A file removed since, or made read-only (no handle for writing), is
    // passed over.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    FlushFileBuffers(h);
    CloseHandle(h);
  }
#else
#ifdef __linux__
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const int status = ::syncfs(fd);
    ::close(fd);
    if (status == 0) return;
  }
#endif
  ::sync();
  (void)path;
#endif
}

bool sync_directory(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
#endif
}

bool flush_to_disk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return ::fsync(::fileno(stream)) == 0;
#endif
}

bool same_file(const std::string& a, const std::string& b) {
#ifdef _WIN32
  char full_a[MAX_PATH];
  char full_b[MAX_PATH];
  if (GetFullPathNameA(a.c_str(), MAX_PATH, full_a, nullptr) == 0 ||
      GetFullPathNameA(b.c_str(), MAX_PATH, full_b, nullptr) == 0)
    return false;
  return _stricmp(full_a, full_b) == 0;
#else
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#endif
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

FileLock::FileLock(FileLock&& other) noexcept : fd(other.fd), path(std::move(other.path)) { other.fd = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock old(std::move(*this));
    fd = other.fd;
    path = std::move(other.path);
    other.fd = -1;
  }
  return *this;
}

#ifdef _WIN32
namespace {
// The byte locked on Windows, far past the process id the file holds: a
// locked range cannot be read by another process there.
constexpr DWORD kLockOffsetHigh = 1;

bool delete_pending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}
}  // namespace
#endif

FileLock::~FileLock() {
  if (fd < 0) return;
#ifdef _WIN32
  // Marked for removal while still held (it goes with the handle), so a run
  // that opens the name afterwards waits for a new file and never locks
  // this one.
  HANDLE h = handle_of(fd);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
  _close(fd);
#else
  // Removed while still held, so a run that opens the name afterwards makes
  // a new file and never locks this one.
  ::unlink(path.c_str());
  ::close(fd);
#endif
}

FileLock lock_file(const std::string& path, std::string& error, long& holder) {
  FileLock lock;
  error.clear();
  holder = 0;
#ifdef _WIN32
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = open_shared(path, GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_RDWR);
    if (fd < 0) {
      // A lock file being removed by the run that held it cannot be opened
      // until that run has closed it: a moment later it is gone.
      if (errno == EACCES && attempt + 1 < 20) {
        Sleep(25);
        continue;
      }
      error = path + ": " + last_error_text();
      return lock;
    }
    HANDLE h = handle_of(fd);
    // The system drops the lock when the process ends, however it ends.
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD code = GetLastError();
      char text[32] = {};
      DWORD got = 0;
      OVERLAPPED start{};
      if (ReadFile(h, text, sizeof text - 1, &got, &start) && got > 0) holder = std::strtol(text, nullptr, 10);
      _close(fd);
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        error = "held by another run";
      } else {
        note_win32_error(code);
        error = path + ": " + last_error_text();
      }
      return lock;
    }
    // The holder before us may have marked the file for removal between our
    // open and our lock: then nobody else can open it, so retry.
    if (delete_pending(h)) {
      UnlockFileEx(h, 0, 1, 0, &at);
      _close(fd);
      Sleep(25);
      continue;
    }
    std::string pid = std::to_string(process_id()) + "\n";
    DWORD put = 0;
    OVERLAPPED start{};
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h))
      WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &put, &start);
    lock.fd = fd;
    lock.path = path;
    return lock;
  }
  error = path + ": keeps being replaced";
  return lock;
#else
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = path + ": " + std::strerror(errno);
      return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      char text[32] = {};
      ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (n > 0) holder = std::strtol(text, nullptr, 10);
      ::close(fd);
      error = code == EWOULDBLOCK ? std::string("held by another run") : path + ": " + std::strerror(code);
      return lock;
    }
    // The holder before us may have removed the file between our open and
    // our lock: then the lock is on a file nobody else can find, so retry.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(process_id()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    lock.fd = fd;
    lock.path = path;
    return lock;
  }
  error = path + ": keeps being replaced";
  return lock;
#endif
}

namespace {

volatile std::sig_atomic_t interrupted = 0;

#ifndef _WIN32
extern "C" void note_interrupt(int) { interrupted = 1; }
#endif

}  // namespace

void defer_interruptions() {
#ifdef _WIN32
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
#else
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a console read waiting for an answer returns at once.
    // SA_RESETHAND: a second signal ends the process as it would have.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
#endif
}

bool interrupt_requested() { return interrupted != 0; }
void request_interrupt() { interrupted = 1; }
void clear_interrupt() { interrupted = 0; }

}  // namespace korvo::base
