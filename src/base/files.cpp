// Loading files, file status, directory listings and the name cache.

#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/messages.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/timings.h"

namespace korvo::base {

namespace {

bool path_exists(const std::string& path) {
  return file_status(path).exists;
}

// Directory listings keyed by directory, by upper-cased entry name, refreshed
// when the directory's modification time changes. Our own writes add their
// names to the listing instead of dropping it, so extracting thousands of
// files into one directory never rescans it.
struct DirCache {
  struct Entry {
    std::int64_t mtime_seconds = 0;
    long mtime_nanoseconds = 0;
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
  const FileStatus st = file_status(key);
  if (!st.directory) return nullptr;
  auto& entry = dir_cache().dirs[key];
  if (!entry.read || entry.mtime_seconds != st.modified_seconds || entry.mtime_nanoseconds != st.modified_nanoseconds) {
    entry.names.clear();
    std::vector<std::string> names;
    directory_names(key, names);
    for (const std::string& n : names) entry.names.emplace(to_upper(n), n);
    entry.mtime_seconds = st.modified_seconds;
    entry.mtime_nanoseconds = st.modified_nanoseconds;
    entry.read = true;
    ++dir_cache().scans;
  }
  return &entry;
}


}  // namespace

// Records that `path` now exists (we just created it), keeping the cached
// listing of its directory current.
void note_created(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto it = dir_cache().dirs.find(dir);
  if (it == dir_cache().dirs.end() || !it->second.read) return;
  const FileStatus st = file_status(dir);
  if (!st.exists) {
    dir_cache().dirs.erase(it);
    return;
  }
  it->second.names.emplace(to_upper(name), name);
  it->second.mtime_seconds = st.modified_seconds;
  it->second.mtime_nanoseconds = st.modified_nanoseconds;
}

void invalidate_dir_cache() { dir_cache().dirs.clear(); }

std::size_t directory_scans() { return dir_cache().scans; }

std::string resolve_case(const std::string& path) {
  std::string normal = replace_all(path, '\\', "/");
  if (normal.empty() || path_exists(normal)) return normal;
  // Such file systems find the name in whatever case it is written.
  if (kFileNamesIgnoreCase) return normal;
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
    long long n = read_some(fd, buffer + got, size - got);
    if (n < 0) fail(system_error_text(name));
    if (n == 0) failf("read %zu of %zu bytes from [%s]", got, size, name.c_str());
    got += static_cast<std::size_t>(n);
  }
}

void read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size, const std::string& name) {
  std::size_t got = 0;
  while (got < size) {
    long long n = read_some_at(fd, buffer + got, size - got, offset + got);
    if (n < 0) fail(system_error_text(name));
    if (n == 0) failf("read %zu of %zu bytes from [%s]", got, size, name.c_str());
    got += static_cast<std::size_t>(n);
  }
}

std::string load_file(const std::string& name) {
  return time("loading files", [&]() -> std::string {
    try {
      std::string path = resolve_case(name);
      const FileStatus st = file_status(path);
      if (!st.exists) fail(system_error_text(name));
      std::int64_t size = st.size;
      if (st.directory) failf("%s: Is a directory", name.c_str());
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
      int fd = open_for_reading(path);
      if (fd < 0) fail(system_error_text(name));
      std::string data(static_cast<std::size_t>(size), '\0');
      try {
        read_fully(fd, data.data(), data.size(), name);
      } catch (...) {
        close_file(fd);
        throw;
      }
      close_file(fd);
      log_only("[%s] loaded, %lld bytes\n", name.c_str(), static_cast<long long>(size));
      return data;
    } catch (...) {
      log_and_print("ERROR: error loading [%s]\n", name.c_str());
      throw;
    }
  });
}

std::int64_t file_size(const std::string& name) {
  const FileStatus st = file_status(resolve_case(name));
  return st.regular ? st.size : 0;
}

bool is_directory(const std::string& name) {
  return file_status(resolve_case(name)).directory;
}

bool is_regular_file(const std::string& name) {
  return file_status(resolve_case(name)).regular;
}

std::vector<std::string> read_directory(const std::string& name) {
  std::vector<std::string> names;
  if (!directory_names(resolve_case(name), names)) fail(system_error_text(name));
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
  if (!create_directory(path)) return false;
  note_created(path);
  return true;
}

}  // namespace korvo::base
