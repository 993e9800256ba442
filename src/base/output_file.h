#pragma once
// Output files that replace their target only when committed: the bytes go to
// a temporary file beside the target, renamed over it at the end, so that an
// interrupted run leaves either the old file or the new one.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text.h"

namespace korvo::base {

// An output file that replaces its target only when committed: the bytes go
// to a temporary file beside the target, renamed over it by commit(). If the
// program fails before, the old file stays as it was.
struct OutputFile {
  std::string path;       // the target, as resolved
  std::string temp_path;  // empty once committed or discarded
  std::FILE* stream = nullptr;  // made for the second small write, if any
  int fd = -1;  // the open file (under `stream` once there is one); -1 once closed
  int mode = 0666;
  // Replacing a regular file: the file system writes the replacement to
  // disk at the rename anyway, so its writing-out is started as it grows.
  bool replacing = false;
  // A new file written under its own name (`temp_path` is `path`): there
  // was no old file to keep, so there is nothing to rename; discarding it
  // removes it.
  bool in_place = false;
  std::uint64_t written = 0;
  std::uint64_t started = 0;  // bytes whose writing-out has been started
  // Put on disk before the rename (backup copies: an uninstallation list
  // may only name a copy that survives a power cut).
  bool durable = false;
  // Its bytes written out and its stream closed by close_output(), on the
  // thread that wrote them: commit() has only the replacement left to make.
  bool closed = false;

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // discards an uncommitted file
};


// Opens the replacement of `name`: no backup, no permission change (the
// plain opens of the driver, and backup copies themselves).
OutputFile open_plain(const std::string& name);
// Opens the replacement of `name`, already resolved to `real`; with
// `make_writable` an existing read-only file gets owner write first.
// A file that does not exist yet (`known_absent`: the listings say so) is
// written in place instead, created exclusively, unless `in_place_allowed`
// is false (a file an installer component creates must never be seen half
// written, even after a kill: it goes through a temporary file too).
OutputFile open_replacement(const std::string& name, const std::string& real, bool make_writable,
                            bool known_absent = false, bool in_place_allowed = true);
void write_bytes(OutputFile& out, std::string_view bytes);
void write_format(OutputFile& out, const char* fmt, ...) KORVO_PRINTF(2, 3);
void commit(OutputFile& out);
void discard(OutputFile& out);
// Writes out what is buffered and closes the stream (made durable first if
// asked), so that the thread that wrote the bytes also pays for handing them
// to the system; the file stays uncommitted. Raises, the file removed, when
// the bytes could not be written.
void close_output(OutputFile& out);

// True for the name of a replacement being written (NAME.korvo-PID-N); its
// process id in `pid`.
bool is_temporary_name(const std::string& name, long& pid);
// Removes the replacements that runs which no longer exist left in
// `directory` (a killed run cannot remove its own); how many were removed.
int remove_stale_temporary_files(const std::string& directory);

}  // namespace korvo::base
