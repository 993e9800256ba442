#pragma once
// BIFF archives: opening plain BIFF V1 archives in place, inflating BIFC V1.0
// archives into a temporary file, and extracting one file or tileset by its
// position in the archive's tables.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::resources {

struct BiffFileEntry {
  std::uint32_t locator = 0;  // read, not used for addressing
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint16_t type = 0;
};

struct BiffTilesetEntry {
  std::uint32_t locator = 0;
  std::uint32_t offset = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t tile_size = 0;
  std::uint16_t type = 0;
};

// A read-only descriptor, closed when the last archive copy sharing it goes.
struct ArchiveHandle {
  int fd = -1;
  explicit ArchiveHandle(int descriptor) : fd(descriptor) {}
  ~ArchiveHandle();
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;
};

// One chunk of a BIFC V1.0 archive read on demand: where its inflated bytes
// start in the archive, where its compressed stream lies in the file, and
// the two sizes its header declares.
struct BifcChunk {
  std::uint64_t inflated_start = 0;
  std::uint64_t stream_offset = 0;
  std::uint32_t compressed = 0;
  std::uint32_t declared = 0;
};

struct BiffArchive {
  std::string name;       // the path given to load_biff, used in messages
  std::string data_path;  // the file read: the archive itself, or the inflated temporary file
  std::shared_ptr<const ArchiveHandle> handle;  // open for the run
  std::uint64_t size = 0;                       // size of the file read (inflated, for chunks)
  // Set for a compressed archive read on demand: `handle` is the archive
  // itself and every read inflates the chunks it lies in.
  std::shared_ptr<const std::vector<BifcChunk>> chunks;
  std::vector<BiffFileEntry> files;
  std::vector<BiffTilesetEntry> tilesets;
};

// Opens an archive (the path's case is resolved against the disk first, so
// a KEY's "data\AREA000A.bif" finds data/area000a.bif). Reads only the
// tables. Failures print "ERROR: BIFF [path] cannot be loaded: ..." and
// propagate. A BIFC V1.0 archive is inflated whole into a temporary file,
// unless `on_demand`: then only its chunk headers are read (and checked)
// here, and each extraction inflates just the chunks its bytes lie in, for
// jobs that read a few resources of many archives (an install). The
// one-stream "BIF V1.0" form is always inflated whole.
BiffArchive load_biff(const std::string& path, bool on_demand = false);

// The bytes of file entry / tileset entry `index` (tile data only, no TIS
// header). Failures print the "unable to extract" report and propagate.
std::string extract_file(const BiffArchive& archive, int index);
std::string extract_tileset(const BiffArchive& archive, int index);

// Inflates the chunks of a BIFC V1.0 image, passing the inflated bytes to
// `sink` in order (in pieces of any size). `name` is used in messages. Fails
// with the chunk report and "BIFC decompression error" when a chunk inflates
// to a size other than the one it declares, with "uncompress" for a corrupt
// stream, and with a message naming the file for a chunk that runs past the
// end. load_biff uses it to write the temporary file.
void inflate_bifc(const std::string& name, std::string_view image,
                  const std::function<void(std::string_view)>& sink);

// Temporary files of inflated archives, removed at exit. The driver calls
// remove_temporary_files() at the end of every run; an std::atexit handler
// does the same as a safety net.
struct TempFileState {
  std::vector<std::string> paths;  // in creation order
  bool stale_removed = false;      // remove_stale_inflated_archives has run
};
TempFileState& temp_file_state();
// Removes every registered file (printing "[path] removing temp file") and
// empties the list; safe to call more than once.
void remove_temporary_files();
void reset_temp_file_state();  // the same, and the stale files looked for again, for tests

// The temporary file of an inflated archive is named "Korvo_PID_XXXXXX.BIFF"
// (the process id of the run that made it), so that a later run can tell
// the files of a run that no longer exists.
std::string inflated_archive_prefix(long pid);
bool is_inflated_archive_name(const std::string& name, long& pid);
// Removes from the temporary directory the inflated archives of runs that
// no longer exist (a killed run cannot remove its own), saying so for each;
// how many. The first inflation of a run does this, and so does an install.
int remove_stale_inflated_archives();
// Before batch work that may inflate archives on its workers: when there is
// nothing to remove, the first inflation need not look (nor wait for its
// turn to); otherwise that is left to it.
void settle_stale_inflated_archives();

}  // namespace korvo::resources
