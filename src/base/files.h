#pragma once
// Files: whole-file loading with its limits, file status and directory
// listings, and finding names whatever their case on case-sensitive systems
// (through a cache of directory listings kept current by our own writes).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace korvo::base {

inline constexpr std::int64_t kMaxFileSize = 16777211;

// Finds an existing file whatever the case of each path component when the
// exact name does not exist (game directories on case-sensitive systems often
// differ in case from the names in CHITIN.KEY). Backslashes are treated as
// separators. Components that do not exist keep the spelling given.
std::string resolve_case(const std::string& path);
// The same, setting `absent` when the listing of the file's directory shows
// that no such file exists.
std::string resolve_case(const std::string& path, bool& absent);
// resolve_case, or nothing when the listing of the file's directory shows
// that no such file exists (no status check is made for it then).
std::optional<std::string> resolve_existing(const std::string& path);
// How many directory listings resolve_case has read so far (the listings are
// cached and kept current by this program's own writes).
std::size_t directory_scans();

std::string load_file(const std::string& name);
// The read loop of load_file, for open handles: reads exactly `size` bytes.
void read_fully(int fd, char* buffer, std::size_t size, const std::string& name);
// Positioned read of exactly `size` bytes at `offset`.
void read_at(int fd, std::uint64_t offset, char* buffer, std::size_t size, const std::string& name);
std::int64_t file_size(const std::string& name);
bool is_directory(const std::string& name);
// True when `name` is a regular file (following links).
bool is_regular_file(const std::string& name);
// Every entry of a directory ("." and ".." included) in the order the system
// gives them; raises when the directory cannot be read.
std::vector<std::string> read_directory(const std::string& name);
// The entries without "." and "..", in reverse order of reading; empty when
// the directory cannot be read.
std::vector<std::string> list_directory(const std::string& name);
std::pair<std::string, std::string> split_ext(std::string_view name);
// The last path component ("/", "\\" or ":" separate).
std::string last_component(std::string_view path);
// Creates a directory readable and writable as the umask allows; false on failure.
bool make_directory(const std::string& path);
// Makes the directory `path` (and any missing parent) when it does not exist
// yet, whatever the case of the parts that do, and says so in the log:
// "[path] created as output directory". Gives false when it cannot be made
// (the writes into it then fail with their own errors).
bool make_output_directory(const std::string& path);
// The directory part of an output file name: the text before its last "/"
// or "\\"; empty for a name without one (the current directory).
std::string output_directory_of(std::string_view name);
// Creates a directory and every missing parent ("\\" separates like "/"
// off Windows too, as mod authors write paths for Windows); true when the
// directory exists afterwards.
bool make_directories(const std::string& path);
// A relative path in one spelling: "\\" becomes "/", repeated separators
// and "." parts go, and "dir/.." pairs cancel ("./a//b/../c" is "a/c"). A
// ".." that climbs above the start stays.
std::string normal_path(std::string_view path);
// Records that `path` now exists (this program just created it), keeping the
// cached listing of its directory current. Outside a DirectoryChange the
// listing takes the change but not the directory's new time (nothing tells
// whether another program changed it too), so it is read again next time.
void note_created(const std::string& path);
// Records that this program just removed `path`.
void note_removed(const std::string& path);
// Removes the file `path` inside a DirectoryChange and notes it; false when
// it could not be removed (the system's error stays the last one).
bool remove_noted(const std::string& path);
// Around a change this program makes in the directory of `path` (creating,
// renaming or removing a file there, then noting it): the changes of one
// directory are made one at a time, and the cached listing is kept only if
// the directory's time before the change is the one the listing was read
// or last kept at. A directory another program changed in between is read
// again, so its change is seen. Other threads' lookups meanwhile keep the
// listing instead of reading it again.
struct DirectoryChange {
  explicit DirectoryChange(const std::string& path);
  ~DirectoryChange();
  DirectoryChange(const DirectoryChange&) = delete;
  DirectoryChange& operator=(const DirectoryChange&) = delete;
  std::string directory;                  // as spelled in `path`
  std::shared_ptr<std::recursive_mutex> held;  // the directory's change lock; null with no listing
};
// Forgets every cached directory listing.
void invalidate_dir_cache();

// While one of these lives, a directory whose listing has been read is
// taken as it is, without checking its time again: for batch jobs that only
// read the game (decompiling many scripts or conversations looks up several
// names per file) or write into an output folder. Changes this program makes
// are noted as always, without status checks; a change made by another
// program meanwhile is seen once the scope ends (a directory changed under
// trust is read again at its next lookup after it).
struct TrustedListings {
  TrustedListings();
  ~TrustedListings();
  TrustedListings(const TrustedListings&) = delete;
  TrustedListings& operator=(const TrustedListings&) = delete;
};
// Status checks of directories made to validate their listings so far (for
// the tests).
std::size_t directory_checks();

}  // namespace korvo::base
