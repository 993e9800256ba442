// Writing a file through a temporary file and a rename.

#include "base/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"

namespace korvo::base {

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

}  // namespace

OutputFile open_plain(const std::string& name) {
  std::string real = resolve_case(name);
  struct stat st;
  bool exists = ::stat(real.c_str(), &st) == 0;
  return open_resolved(name, real, exists ? &st : nullptr);
}

OutputFile open_replacement(const std::string& name, const std::string& real, bool make_writable) {
  struct stat st;
  bool exists = ::stat(real.c_str(), &st) == 0;
  if (make_writable && exists && S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & S_IWUSR) == 0) {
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


}  // namespace korvo::base
