// Loading files, file status, directory listings and the name cache.

#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/batch.h"
#include "base/messages.h"
#include "base/staged_writes.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/timings.h"

namespace korvo::base {

namespace {

bool path_exists(const std::string& path) {
  return file_status(path).exists;
}

// Directory listings keyed by the directory's identity on disk (device and
// inode; where the system does not tell them, its canonical name), so that
// "override", "./override", "override/", an absolute spelling or one through
// a link share one listing whichever of them a lookup or a write uses.
// Entries are kept by upper-cased name and as on disk, and a listing is read
// again when the directory's modification time changes. Our own writes and
// removals update the listing instead of dropping it, so that writing
// thousands of files into one directory never reads it again; the listing
// then takes the directory's new time only when its time just before the
// change was the cached one (else another program changed it as well, and
// the listing is read again). Batch workers share the cache: it is guarded
// by one lock, and each directory's changes are made one at a time.
struct DirCache {
  // The names on disk that share one upper-case form: the one a lookup
  // ignoring case gives, and any others (only where case matters, and rare).
  struct Spellings {
    std::string shown;
    std::unique_ptr<std::vector<std::string>> more;
    bool has(const std::string& name) const {
      return shown == name || (more && std::find(more->begin(), more->end(), name) != more->end());
    }
  };
  struct Entry {
    std::int64_t mtime_seconds = 0;
    long mtime_nanoseconds = 0;
    bool read = false;
    // Upper case -> the names on disk with it: one map serves the lookups
    // by exact spelling and ignoring case, since a directory of tens of
    // thousands of files (an extraction, an override folder) keeps every
    // name in memory for the whole run.
    std::unordered_map<std::string, Spellings> names;
    // Our own changes under way (a file being created, renamed or removed
    // by another thread): the directory's time changes before they are
    // noted, and is no reason to read the listing again meanwhile.
    int changing = 0;
    // The time was checked just before the change under way (which may
    // then take the directory's time after it).
    bool checked_before = false;
    // Held from the check before a change until the change is noted.
    std::shared_ptr<std::recursive_mutex> serial = std::make_shared<std::recursive_mutex>();
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> dirs;
  // The key of each directory as spelled by the lookups so far, so that
  // marking a change under way needs no status check.
  std::unordered_map<std::string, std::string> spelled;
  // While the listings are trusted: directories whose spelling had to be
  // walked to (one component after another, with a status check of each
  // name as given) -> their names as on disk, so that the next file in the
  // same directory needs no walk.
  std::unordered_map<std::string, std::string> walked;
  std::size_t scans = 0;  // directory reads so far
  std::size_t checks = 0;  // directory status checks of lookups so far
  int trusted = 0;         // TrustedListings alive
};

DirCache& dir_cache() {
  static DirCache cache;
  return cache;
}

std::string directory_key(const std::string& dir, const FileStatus& st) {
  if (st.device == 0 && st.inode == 0) return canonical_directory(dir);
  return std::to_string(st.device) + ":" + std::to_string(st.inode);
}

// Records the name `name` on disk in a listing.
void add_spelling(DirCache::Entry& entry, std::string name) {
  auto [it, added] = entry.names.try_emplace(to_upper(name));
  DirCache::Spellings& spellings = it->second;
  if (added) {
    spellings.shown = std::move(name);
  } else if (!spellings.has(name)) {
    if (!spellings.more) spellings.more = std::make_unique<std::vector<std::string>>();
    spellings.more->push_back(std::move(name));
  }
}

// The listing of directory `dir` (status `st`), read again when it changed.
// Called with the cache locked.
DirCache::Entry* current_listing(DirCache& c, const std::string& dir, const FileStatus& st) {
  std::string key = directory_key(dir, st);
  if (c.spelled.size() < 4096) c.spelled[dir] = key;
  DirCache::Entry& entry = c.dirs[key];
  const bool changed = entry.mtime_seconds != st.modified_seconds || entry.mtime_nanoseconds != st.modified_nanoseconds;
  if (!entry.read || (changed && entry.changing == 0)) {
    entry.names.clear();
    std::vector<std::string> names;
    directory_names(dir, names);
    entry.names.reserve(names.size());
    for (std::string& n : names) add_spelling(entry, std::move(n));
    entry.mtime_seconds = st.modified_seconds;
    entry.mtime_nanoseconds = st.modified_nanoseconds;
    entry.read = true;
    ++c.scans;
  }
  return &entry;
}

// What the listing of `dir` says about the entry `leaf`.
struct Lookup {
  bool listed = false;  // `dir` is a readable directory
  bool exists = false;  // an entry of that name, in any case
  std::string name;     // its name as on disk
};

Lookup look_up(const std::string& dir, const std::string& leaf) {
  Lookup result;
  const std::string where = dir.empty() ? std::string(".") : dir;
  // The directory's status is taken under the lock: one taken before it
  // could predate a change another thread has noted since, and its older
  // time would make the listing be read again for nothing.
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  DirCache::Entry* listing = nullptr;
  if (c.trusted > 0) {
    if (auto spelled = c.spelled.find(where); spelled != c.spelled.end())
      if (auto it = c.dirs.find(spelled->second); it != c.dirs.end() && it->second.read) listing = &it->second;
  }
  if (listing == nullptr) {
    ++c.checks;
    const FileStatus st = file_status(where);
    if (!st.directory) return result;
    listing = current_listing(c, where, st);
  }
  result.listed = true;
  auto it = listing->names.find(to_upper(leaf));
  if (it != listing->names.end()) {
    result.exists = true;
    result.name = it->second.has(leaf) ? leaf : it->second.shown;
  }
  return result;
}

// The directory part and the last component of a path with "/" separators.
std::pair<std::string, std::string> split_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The listing of directory `dir` as spelled, when a lookup has read it (the
// cache locked by the caller).
DirCache::Entry* spelled_directory(DirCache& c, const std::string& dir) {
  auto spelled = c.spelled.find(dir);
  if (spelled == c.spelled.end()) return nullptr;
  auto it = c.dirs.find(spelled->second);
  return it == c.dirs.end() ? nullptr : &it->second;
}

// Applies `change` to the listing of the directory of `path`, if it is
// cached. The listing takes the directory's new modification time only
// when the change was bracketed by a DirectoryChange whose check found the
// listing current; while the listings are trusted no time is taken at all
// (the old one stays, so the first lookup after reads the listing again).
template <typename Change>
void update_listing(const std::string& path, Change change) {
  auto [dir, name] = split_path(replace_all(path, '\\', "/"));
  // Under the lock, as in look_up: the time taken is that of this change
  // and of every change noted before it.
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.trusted > 0) {
    if (DirCache::Entry* entry = spelled_directory(c, dir); entry != nullptr && entry->read) {
      change(*entry, name);
      return;
    }
  }
  const FileStatus st = file_status(dir);
  if (!st.directory) return;
  auto it = c.dirs.find(directory_key(dir, st));
  if (it == c.dirs.end() || !it->second.read) return;
  change(it->second, name);
  if (!it->second.checked_before) return;
  it->second.mtime_seconds = st.modified_seconds;
  it->second.mtime_nanoseconds = st.modified_nanoseconds;
}

// Whether a resolved name is known to exist.
enum class Presence { unknown, present, absent };

// The directory `dir` as on disk when a walk found it while the listings
// are trusted; else nothing.
std::optional<std::string> walked_directory(const std::string& dir) {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.trusted == 0) return std::nullopt;
  auto it = c.walked.find(dir);
  if (it == c.walked.end()) return std::nullopt;
  return it->second;
}

void note_walked(const std::string& dir, const std::string& on_disk) {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.trusted > 0 && c.walked.size() < 4096) c.walked.emplace(dir, on_disk);
}

std::string resolve_path(const std::string& path, Presence& presence) {
  presence = Presence::unknown;
  std::string normal = replace_all(path, '\\', "/");
  if (normal.empty()) return normal;
  // Where the file system ignores case every spelling exists, so the names
  // as on disk come from the listings of each directory on the way: the
  // program then names files (in messages, logs, backup lists and the keys
  // of waiting writes) as it does where case matters.
  // The common case elsewhere: the directory exists as spelled and only the
  // last component may differ in case (or not exist yet). Its listing
  // answers without a status check of the file itself.
  auto [parent, leaf] = split_path(normal);
  const bool plain_leaf = !leaf.empty() && leaf != "." && leaf != "..";
  if (!kFileNamesIgnoreCase && plain_leaf) {
    if (std::optional<std::string> on_disk = walked_directory(parent)) {
      normal = *on_disk == "/" ? "/" + leaf : *on_disk + "/" + leaf;
      parent = std::move(*on_disk);
    }
    Lookup found = look_up(parent, leaf);
    if (found.listed) {
      if (!found.exists) {
        presence = Presence::absent;
        return normal;
      }
      presence = Presence::present;
      if (found.name == leaf) return normal;
      return normal.substr(0, normal.size() - leaf.size()) + found.name;
    }
  }
  if (!kFileNamesIgnoreCase && path_exists(normal)) return normal;
  std::string prefix;
  size_t pos = 0;
  if (normal[0] == '/') {
    prefix = "/";
    pos = 1;
  }
  if (kFileNamesIgnoreCase) {
    // A drive ("C:/") or a share ("//server/share/") is kept as written.
    if (normal.size() >= 2 && normal[1] == ':') {
      pos = normal.size() >= 3 && normal[2] == '/' ? 3 : 2;
    } else if (normal.rfind("//", 0) == 0) {
      std::size_t server = normal.find('/', 2);
      std::size_t share = server == std::string::npos ? server : normal.find('/', server + 1);
      pos = share == std::string::npos ? normal.size() : share + 1;
    }
    prefix = normal.substr(0, pos);
    if (pos >= normal.size()) return normal;
  }
  while (pos <= normal.size()) {
    size_t slash = normal.find('/', pos);
    if (slash == std::string::npos) slash = normal.size();
    std::string component = normal.substr(pos, slash - pos);
    std::string rest = slash < normal.size() ? normal.substr(slash) : std::string();
    // Every directory on the way exists: the next file there needs no walk.
    if (!kFileNamesIgnoreCase && plain_leaf && slash >= normal.size() && !prefix.empty())
      note_walked(parent, prefix.size() > 1 && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix);
    if (component.empty() || component == "." || component == "..") {
      prefix += component;
    } else {
      std::string candidate = prefix + component;
      if (kFileNamesIgnoreCase || !path_exists(candidate)) {
        std::string dir = prefix;
        // (A drive's root keeps its "/": "C:" alone is the drive's current directory.)
        if (dir.size() > 1 && dir.back() == '/' && !(dir.size() == 3 && dir[1] == ':')) dir.pop_back();
        Lookup found = look_up(dir.empty() ? "." : dir, component);
        if (!found.exists) return prefix + component + rest;  // keeps the spelling given
        candidate = prefix + found.name;
      }
      prefix = candidate;
    }
    if (slash >= normal.size()) break;
    prefix += '/';
    pos = slash + 1;
  }
  return prefix;
}

}  // namespace

void note_created(const std::string& path) {
  update_listing(path, [](DirCache::Entry& entry, const std::string& name) { add_spelling(entry, name); });
}

void note_removed(const std::string& path) {
  update_listing(path, [](DirCache::Entry& entry, const std::string& name) {
    auto it = entry.names.find(to_upper(name));
    if (it == entry.names.end()) return;
    DirCache::Spellings& spellings = it->second;
    if (spellings.shown == name) {
      // Another name on disk may differ from the removed one only in case.
      if (!spellings.more || spellings.more->empty()) {
        entry.names.erase(it);
        return;
      }
      spellings.shown = std::move(spellings.more->front());
      spellings.more->erase(spellings.more->begin());
    } else if (spellings.more) {
      std::erase(*spellings.more, name);
    }
  });
}

bool remove_noted(const std::string& path) {
  DirectoryChange change(path);
  if (!remove_file(path)) return false;
  note_removed(path);
  return true;
}

DirectoryChange::DirectoryChange(const std::string& path)
    : directory(split_path(replace_all(path, '\\', "/")).first) {
  DirCache& c = dir_cache();
  std::shared_ptr<std::recursive_mutex> serial;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Trusted listings take no times, so our changes need no order then.
    if (c.trusted > 0) return;
    DirCache::Entry* entry = spelled_directory(c, directory);
    if (entry == nullptr) return;
    serial = entry->serial;
  }
  // One change of a directory at a time: the time checked below is then
  // the one our own last change left, unless another program came between.
  serial->lock();
  held = std::move(serial);
  std::lock_guard<std::mutex> lock(c.mutex);
  DirCache::Entry* entry = spelled_directory(c, directory);
  if (entry == nullptr || entry->serial != held) return;  // forgotten meanwhile
  ++entry->changing;
  entry->checked_before = false;
  if (c.trusted > 0 || !entry->read) return;
  ++c.checks;
  const FileStatus st = file_status(directory);
  if (st.modified_seconds != entry->mtime_seconds || st.modified_nanoseconds != entry->mtime_nanoseconds) {
    // Changed by someone else since it was read: read again at the next
    // lookup (which our change under way does not hold back).
    entry->read = false;
    entry->names.clear();
    return;
  }
  entry->checked_before = true;
}

DirectoryChange::~DirectoryChange() {
  if (!held) return;
  {
    DirCache& c = dir_cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    DirCache::Entry* entry = spelled_directory(c, directory);
    if (entry != nullptr && entry->serial == held && entry->changing > 0) {
      --entry->changing;
      entry->checked_before = false;
    }
  }
  held->unlock();
}

void invalidate_dir_cache() {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.dirs.clear();
  c.spelled.clear();
  c.walked.clear();
}

TrustedListings::TrustedListings() {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.trusted;
}

TrustedListings::~TrustedListings() {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.trusted == 0) c.walked.clear();
}

std::size_t directory_checks() {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.checks;
}

std::size_t directory_scans() {
  DirCache& c = dir_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.scans;
}

std::string resolve_case(const std::string& path) {
  Presence presence;
  return resolve_path(path, presence);
}

std::string resolve_case(const std::string& path, bool& absent) {
  Presence presence;
  std::string real = resolve_path(path, presence);
  absent = presence == Presence::absent;
  return real;
}

std::optional<std::string> resolve_existing(const std::string& path) {
  bool absent = false;
  std::string real = resolve_case(path, absent);
  if (absent) return std::nullopt;
  return real;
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
      // A file an installer component wrote again waits in memory.
      const std::string* staged = staged_bytes(path);
      const FileStatus st = staged != nullptr ? FileStatus{} : file_status(path);
      if (staged == nullptr && !st.exists) fail(system_error_text(name));
      std::int64_t size = staged != nullptr ? static_cast<std::int64_t>(staged->size()) : st.size;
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
      if (staged != nullptr) {
        log_only("[%s] loaded, %lld bytes\n", name.c_str(), static_cast<long long>(size));
        return *staged;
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

// The status checks below ask the listings first: a name the listing of its
// directory does not hold is answered without a status check of its own.
std::int64_t file_size(const std::string& name) {
  std::optional<std::string> real = resolve_existing(name);
  if (!real) return 0;
  if (const std::string* staged = staged_bytes(*real)) return static_cast<std::int64_t>(staged->size());
  const FileStatus st = file_status(*real);
  return st.regular ? st.size : 0;
}

bool is_directory(const std::string& name) {
  std::optional<std::string> real = resolve_existing(name);
  return real && file_status(*real).directory;
}

bool is_regular_file(const std::string& name) {
  std::optional<std::string> real = resolve_existing(name);
  return real && file_status(*real).regular;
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

bool make_output_directory(const std::string& path) {
  if (path.empty() || is_directory(path)) return true;
  require_turn();  // made and logged in a batch item's turn
  // Parent first: every missing part of the path is made in turn.
  for (std::size_t at = path.find_first_of("/\\", 1); at != std::string::npos;
       at = path.find_first_of("/\\", at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && part.back() != ':' && !is_directory(part) && !make_directory(resolve_case(part)))
      return false;
  }
  if (!make_directory(resolve_case(path)) && !is_directory(path)) return false;
  log_only("[%s] created as output directory\n", path.c_str());
  return true;
}

std::string output_directory_of(std::string_view name) {
  const std::size_t at = name.find_last_of("/\\");
  if (at == std::string_view::npos) return std::string();
  // "/x" lives in the root, which is there already.
  return at == 0 ? std::string(name.substr(0, 1)) : std::string(name.substr(0, at));
}

bool make_directory(const std::string& path) {
  DirectoryChange change(path);
  if (!create_directory(path)) return false;
  note_created(path);
  return true;
}

std::string normal_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  const bool absolute = !text.empty() && text[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool make_directories(const std::string& path) {
  const std::string normal = normal_path(path);
  std::size_t at = normal[0] == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = normal.find('/', at);
    const std::string prefix = normal.substr(0, slash);
    if (!is_directory(prefix)) make_directory(resolve_case(prefix));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return is_directory(normal);
}

}  // namespace korvo::base
