#pragma once
// Shared set-up of the fuzz targets: the readers print a line per file they
// parse, which would drown libFuzzer's own output, so standard output goes
// to /dev/null; and a scratch file for the readers that work on paths.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvo::fuzz {

inline void silence_stdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A file of this process in the temporary directory, rewritten per input
// and removed when the fuzzer exits.
inline const std::string& scratch_path(const char* suffix) {
  static const std::string path = [&] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/korvo-fuzz-" + std::to_string(::getpid()) +
           suffix;
  }();
  static const bool cleanup = [] {
    std::atexit([] { ::unlink(path.c_str()); });
    return true;
  }();
  (void)cleanup;
  return path;
}

inline void write_scratch(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace korvo::fuzz
