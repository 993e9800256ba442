// Writing a file through a temporary file and a rename.

#include "base/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/platform.h"
#include "base/staged_writes.h"

namespace korvo::base {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path(std::move(other.path)),
      temp_path(std::move(other.temp_path)),
      stream(other.stream),
      fd(other.fd),
      mode(other.mode),
      replacing(other.replacing),
      in_place(other.in_place),
      written(other.written),
      started(other.started),
      durable(other.durable),
      closed(other.closed) {
  other.stream = nullptr;
  other.fd = -1;
  other.temp_path.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard(*this);
    path = std::move(other.path);
    temp_path = std::move(other.temp_path);
    stream = other.stream;
    fd = other.fd;
    mode = other.mode;
    replacing = other.replacing;
    in_place = other.in_place;
    written = other.written;
    started = other.started;
    durable = other.durable;
    closed = other.closed;
    other.stream = nullptr;
    other.fd = -1;
    other.temp_path.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(*this); }

void discard(OutputFile& out) {
  if (out.stream != nullptr) {
    std::fclose(out.stream);
    out.stream = nullptr;
    out.fd = -1;
  } else if (out.fd >= 0) {
    close_file(out.fd);
    out.fd = -1;
  }
  if (!out.temp_path.empty()) {
    // The replacement, or a new file written in place, is gone again.
    remove_noted(out.temp_path);
    out.temp_path.clear();
  }
}

namespace {

// Opens the replacement of `real` (already resolved): a new file beside it,
// created exclusively, with the target's permissions (plus owner write) or,
// for a new file, 0666 less the umask.
OutputFile open_resolved(const std::string& name, const std::string& real, const FileStatus* existing) {
  OutputFile out;
  out.path = real;
  out.mode = existing != nullptr ? static_cast<int>(existing->permissions | 0200) : 0666;
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  DirectoryChange change(real);
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = format("%s.korvo-%ld-%u", real.c_str(), static_cast<long>(process_id()), counter++);
    bool name_taken = false;
    fd = create_new_file(temp, static_cast<unsigned>(out.mode), name_taken);
    if (fd < 0 && !name_taken) break;
  }
  if (fd < 0) fail(system_error_text(name));
  // Noted like any other file of ours, so that the directory's listing
  // stays current through the replacement.
  note_created(temp);
  // Creating applied the umask; an existing file keeps its own permissions.
  if (existing != nullptr) keep_permissions(fd, static_cast<unsigned>(out.mode));
  out.temp_path = temp;
  out.replacing = existing != nullptr && existing->regular;
  out.fd = fd;
  return out;
}

// A file that did not exist holds nothing a failed write could lose: it is
// written in place, created exclusively (so that a file made meanwhile by
// someone else is never overwritten) and removed again if the write fails.
// Nothing when the file exists after all.
std::optional<OutputFile> open_new(const std::string& name, const std::string& real) {
  bool name_taken = false;
  int fd;
  {
    DirectoryChange change(real);
    fd = create_new_file(real, 0666, name_taken);
    if (fd >= 0) note_created(real);
  }
  if (fd < 0) {
    if (name_taken) return std::nullopt;
    fail(system_error_text(name));
  }
  OutputFile out;
  out.path = real;
  out.temp_path = real;
  out.in_place = true;
  out.fd = fd;
  return out;
}

}  // namespace

OutputFile open_plain(const std::string& name) {
  bool absent = false;
  std::string real = resolve_case(name, absent);
  return open_replacement(name, real, false, absent);
}

OutputFile open_replacement(const std::string& name, const std::string& real, bool make_writable,
                            bool known_absent, bool in_place_allowed) {
  // A write of its own replaces whatever an installer component kept in
  // memory for this file.
  forget_staged(real);
  if (known_absent && in_place_allowed) {
    if (std::optional<OutputFile> fresh = open_new(name, real)) return std::move(*fresh);
  }
  // A file the listings show absent, not to be written in place, needs no
  // status check of its own.
  FileStatus st = known_absent && !in_place_allowed ? FileStatus{} : file_status(real);
  if (!st.exists && in_place_allowed) {
    if (std::optional<OutputFile> fresh = open_new(name, real)) return std::move(*fresh);
    st = file_status(real);
  }
  if (make_writable && st.exists && st.regular && st.size > 0 && (st.permissions & 0200) == 0) {
    if (!add_owner_write(real, st.permissions))
      log_or_print("WARNING: chmod %s : %s\n", printable(name).c_str(), last_error_text().c_str());
  }
  return open_resolved(name, real, st.exists ? &st : nullptr);
}

namespace {
// Writes at least this large bypass the stream's buffer.
constexpr std::size_t kDirectWrite = 4096;

// The buffered stream over the file, made when first needed: a file written
// in one piece (most game files) never has one, which spares the system
// calls of setting a stream up.
std::FILE* stream_for(OutputFile& out) {
  if (out.stream == nullptr) {
    out.stream = stream_of(out.fd, "wb");
    if (out.stream == nullptr) fail(system_error_text(out.path));
  }
  return out.stream;
}
}  // namespace

void write_bytes(OutputFile& out, std::string_view bytes) {
  if (out.fd < 0) fail("write to a closed file " + out.path);
  // The first bytes, or many at once, go straight to the file; later small
  // pieces gather in the stream's buffer.
  if (bytes.size() >= kDirectWrite || (out.stream == nullptr && out.written == 0)) {
    // What the stream holds goes first; then the bytes in one call, not cut
    // at the stream's buffer size.
    if (out.stream != nullptr && std::fflush(out.stream) != 0) fail(system_error_text(out.path));
    for (std::string_view rest = bytes; !rest.empty();) {
      const long long n = write_some(out.fd, rest.data(), rest.size());
      if (n <= 0) fail(system_error_text(out.path));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } else if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream_for(out)) != bytes.size()) {
    fail(system_error_text(out.path));
  }
  out.written += bytes.size();
  // Large replacements are handed to the disk in steps of 4 MiB while the
  // rest is still being produced, instead of all at once at the rename.
  constexpr std::uint64_t kStep = 4u << 20;
  if (out.replacing && out.written - out.started >= kStep && std::fflush(stream_for(out)) == 0) {
    start_writeback(out.stream, out.started, out.written - out.started);
    out.started = out.written;
  }
}

void write_format(OutputFile& out, const char* fmt, ...) {
  KORVO_FORMAT_ARGS(fmt, text);
  write_bytes(out, text);
}

namespace {
// Flushes and closes the stream; false when a byte could not be written.
bool close_stream(OutputFile& out) {
  if (out.stream == nullptr && !out.durable) {
    const bool ok = close_file(out.fd);
    out.fd = -1;
    return ok;
  }
  if (out.stream == nullptr) out.stream = stream_of(out.fd, "wb");
  if (out.stream == nullptr) {
    close_file(out.fd);
    out.fd = -1;
    return false;
  }
  bool ok = std::fflush(out.stream) == 0 && !std::ferror(out.stream);
  if (ok && out.durable) ok = flush_to_disk(out.stream);
  ok = (std::fclose(out.stream) == 0) && ok;
  out.stream = nullptr;
  out.fd = -1;
  return ok;
}
}  // namespace

void close_output(OutputFile& out) {
  if (out.fd < 0) fail("close of a closed file " + out.path);
  if (close_stream(out)) {
    out.closed = true;
    return;
  }
  std::string text = system_error_text(out.path);
  remove_noted(out.temp_path);
  out.temp_path.clear();
  fail(text);
}

void commit(OutputFile& out) {
  bool ok = true;
  if (!std::exchange(out.closed, false)) {
    if (out.fd < 0) fail("commit of a closed file " + out.path);
    ok = close_stream(out);
  }
  // A file written in place is there already (and noted when created).
  if (ok && out.in_place) {
    out.temp_path.clear();
    return;
  }
  DirectoryChange change(out.path);
  if (!ok || (!out.in_place && !replace_file(out.temp_path, out.path))) {
    std::string text = system_error_text(out.path);
    remove_file(out.temp_path);
    note_removed(out.temp_path);
    out.temp_path.clear();
    fail(text);
  }
  note_removed(out.temp_path);
  out.temp_path.clear();
  note_created(out.path);
}

bool is_temporary_name(const std::string& name, long& pid) {
  const std::size_t at = name.rfind(".korvo-");
  if (at == std::string::npos || at == 0) return false;
  const std::string rest = name.substr(at + 7);
  const std::size_t dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
  pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
  return true;
}

int remove_stale_temporary_files(const std::string& directory) {
  int removed = 0;
  for (const std::string& name : list_directory(directory)) {
    long pid = 0;
    if (!is_temporary_name(name, pid) || pid == process_id() || process_alive(pid)) continue;
    const std::string path = directory + "/" + name;
    if (!link_status(path).regular) continue;
    if (remove_file(path)) {
      log_or_print("[%s] removed: left by an interrupted run\n", printable(path).c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace korvo::base
