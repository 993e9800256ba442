// Directory entries in the system's order, and the regular-file test.
#include "tools/dir_entries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/util.h"

namespace korvo::tools {

std::vector<std::string> directory_entries(const std::string& directory) {
  DIR* d = ::opendir(base::resolve_case(directory).c_str());
  if (d == nullptr) base::fail(base::system_error_text(directory));
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      error = errno;
      break;
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (error != 0) base::failf("%s: %s", directory.c_str(), std::strerror(error));
  return names;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  // If stat fails, the short circuit keeps the unfilled st from being read.
  return ::stat(base::resolve_case(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace korvo::tools
