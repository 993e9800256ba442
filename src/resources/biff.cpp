// BIFF archives: table parsing for BIFF V1, chunked inflation of BIFC V1.0
// into a temporary file, positioned extraction, and the removal of the
// temporary files at exit.

#include "resources/biff.h"

#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "base/batch.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/messages.h"

namespace korvo::resources {

namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kFileEntrySize = 16;
constexpr std::size_t kTilesetEntrySize = 20;
constexpr std::uint64_t kBifcFirstChunk = 12;
// Inflated bytes are gathered into pieces of this size before they reach the
// sink, so the temporary file is written in few large writes.
constexpr std::size_t kOutputPiece = 1 << 20;
// The compressed file is read in windows of at least this size.
constexpr std::size_t kInputWindow = 1 << 20;

// A source of compressed bytes: returns the `length` bytes at `offset`,
// valid until the next call. The caller has checked the range.
using ChunkSource = std::function<std::string_view(std::uint64_t offset, std::size_t length)>;

// Reads up to `size` bytes from the start of the file; fewer at its end.
std::size_t read_prefix(int fd, char* buffer, std::size_t size, const std::string& name) {
  std::size_t got = 0;
  while (got < size) {
    long long n = base::read_some_at(fd, buffer + got, size - got, got);
    if (n < 0) base::fail(base::system_error_text(name));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The size of the open archive `fd`, which must not be a directory; a
// failure closes it.
std::uint64_t archive_size(int fd, const std::string& name) {
  const base::FileStatus st = base::open_file_status(fd);
  if (!st.exists) {
    std::string error = base::system_error_text(name);
    base::close_file(fd);
    base::fail(error);
  }
  if (st.directory) {
    base::close_file(fd);
    base::failf("%s: Is a directory", name.c_str());
  }
  return static_cast<std::uint64_t>(st.size);
}

int open_read_only(const std::string& path, const std::string& name, std::uint64_t& size) {
  int fd = base::open_for_reading(path);
  if (fd < 0) base::fail(base::system_error_text(name));
  size = archive_size(fd, name);
  return fd;
}

std::string read_range(const BiffArchive& archive, std::uint64_t offset, std::uint64_t length);

// Builds the two entry tables from the 20-byte header. Only the tables are
// read; the resource data stays on disk.
void parse_tables(BiffArchive& archive, std::string_view header) {
  base::time("unmarshal BIFF", [&] {
    const std::string& name = archive.name;
    if (header.size() < kHeaderSize)
      base::failf("read %zu of %zu bytes from [%s]", header.size(), kHeaderSize, name.c_str());
    const std::uint32_t file_count = base::read_u32_full(header, 8);
    const std::uint32_t tileset_count = base::read_u32_full(header, 12);
    const std::uint32_t table = base::read_u32_full(header, 16);
    const std::uint64_t table_size = std::uint64_t{kFileEntrySize} * file_count +
                                     std::uint64_t{kTilesetEntrySize} * tileset_count;
    // The tables must lie inside the file before anything is sized by the
    // counts; the message is the one a short read of them would give.
    if (!base::in_bounds(archive.size, table, table_size)) {
      const std::uint64_t available = archive.size > table ? archive.size - table : 0;
      base::failf("read %llu of %llu bytes from [%s]", static_cast<unsigned long long>(available),
                  static_cast<unsigned long long>(table_size), name.c_str());
    }
    const std::string tables = read_range(archive, table, table_size);

    archive.files.clear();
    archive.files.reserve(file_count);
    for (std::uint32_t i = 0; i < file_count; ++i) {
      const std::size_t at = kFileEntrySize * i;
      BiffFileEntry entry;
      entry.locator = base::read_u32_full(tables, at);
      entry.offset = base::read_u32_full(tables, at + 4);
      entry.size = base::read_u32_full(tables, at + 8);
      entry.type = base::read_u16(tables, at + 12);
      archive.files.push_back(entry);
    }
    archive.tilesets.clear();
    archive.tilesets.reserve(tileset_count);
    const std::size_t tileset_table = kFileEntrySize * file_count;
    for (std::uint32_t i = 0; i < tileset_count; ++i) {
      const std::size_t at = tileset_table + kTilesetEntrySize * i;
      BiffTilesetEntry entry;
      entry.locator = base::read_u32_full(tables, at);
      entry.offset = base::read_u32_full(tables, at + 4);
      entry.tile_count = base::read_u32_full(tables, at + 8);
      entry.tile_size = base::read_u32_full(tables, at + 12);
      entry.type = base::read_u16(tables, at + 16);
      archive.tilesets.push_back(entry);
    }
    base::log_or_print("[%s] %llu bytes, %u file entries, %u tileset entries\n", name.c_str(),
                       static_cast<unsigned long long>(archive.size), file_count, tileset_count);
  });
}

[[noreturn]] void fail_zlib(int code) {
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  base::fail("uncompress");
}

// A zlib inflation stream, ended whatever way its user leaves.
struct Inflater {
  z_stream stream{};
  Inflater() {
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Inflates every chunk of a BIFC archive of `size` bytes. Each chunk is
// inflated with its output bounded by its declared size: the bytes past it
// are only counted, for the report, never stored.
// A "BIF V1.0" archive is one such chunk: after the signature, a file name
// (its length, NUL included, then the name) and the chunk's two lengths and
// stream, inflating to the whole BIFF archive.
// `first` and `end` bound the chunk headers taken (0: from the first chunk
// to the end of the file), and `piece_limit` the pieces passed to `sink`.
void inflate_chunks(const std::string& name, std::uint64_t size, const ChunkSource& source,
                    const std::function<void(std::string_view)>& sink, bool single_stream = false,
                    std::uint64_t first = 0, std::uint64_t end = 0, std::size_t piece_limit = kOutputPiece) {
  Inflater inflater;
  z_stream& stream = inflater.stream;

  // Small archives need no piece of the full size (and no zero-filling).
  const std::size_t piece_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(piece_limit, std::max<std::uint64_t>(size * 4, 4096)));
  std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(piece_size);
  std::size_t used = 0;
  auto flush = [&] {
    if (used > 0) sink(std::string_view(piece.get(), used));
    used = 0;
  };
  char scratch[16384];

  std::uint64_t at = first != 0 ? first : kBifcFirstChunk;
  std::uint64_t end_of_chunks = end != 0 ? end : size;
  if (single_stream) {
    if (size < 12)
      base::failf("BIF [%s]: the header is cut short (%llu of 12 bytes)", name.c_str(),
                  static_cast<unsigned long long>(size));
    const std::uint32_t name_length = base::read_u32_full(source(8, 4), 0);
    if (name_length > size - 12)
      base::failf("BIF [%s]: the file name of %u bytes runs past the end of the file", name.c_str(),
                  name_length);
    at = 12 + std::uint64_t{name_length};
    // The one chunk is all there is, and it must be there.
    end_of_chunks = at + 1;
  }
  while (at < end_of_chunks) {
    if (size - at < 8)
      base::failf("BIFC [%s]: the chunk header at offset %llu is cut short (%llu of 8 bytes)",
                  name.c_str(), static_cast<unsigned long long>(at),
                  static_cast<unsigned long long>(size - at));
    std::string_view header = source(at, 8);
    const std::uint32_t declared = base::read_u32_full(header, 0);
    const std::uint32_t compressed = base::read_u32_full(header, 4);
    at += 8;
    if (compressed > size - at)
      base::failf("BIFC [%s]: the chunk at offset %llu claims %u bytes of compressed data, but "
                  "only %llu remain",
                  name.c_str(), static_cast<unsigned long long>(at), compressed,
                  static_cast<unsigned long long>(size - at));
    std::string_view input = source(at, compressed);

    if (inflateReset(&stream) != Z_OK) fail_zlib(Z_STREAM_ERROR);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::uint64_t produced = 0;
    int status = Z_OK;
    while (produced < declared) {
      if (used == piece_size) flush();
      const std::size_t room =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece_size - used, declared - produced));
      stream.next_out = reinterpret_cast<Bytef*>(piece.get() + used);
      stream.avail_out = static_cast<uInt>(room);
      status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t got = room - stream.avail_out;
      used += got;
      produced += got;
      if (status == Z_STREAM_END) break;
      if (status != Z_OK) fail_zlib(status == Z_BUF_ERROR ? Z_DATA_ERROR : status);
    }
    // The declared size is reached but the stream may go on: count the rest.
    while (status != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(scratch);
      stream.avail_out = sizeof scratch;
      status = inflate(&stream, Z_NO_FLUSH);
      produced += sizeof scratch - stream.avail_out;
      if (status != Z_OK && status != Z_STREAM_END)
        fail_zlib(status == Z_BUF_ERROR ? Z_DATA_ERROR : status);
    }
    if (produced != declared) {
      base::log_and_print(
          "ERROR: [%s] chunk at offset %llu was supposed to have %u bytes of compressed data that "
          "expanded to %u, but in reality they expanded to %llu",
          name.c_str(), static_cast<unsigned long long>(at), compressed, declared,
          static_cast<unsigned long long>(produced));
      base::fail("BIFC decompression error");
    }
    at += compressed;
  }
  flush();
}

void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    long long n = base::write_some(fd, bytes.data(), bytes.size());
    if (n <= 0) base::fail(base::system_error_text(name));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Guards the list of temporary files, the interruption table and the
// handlers' installation: batch workers inflate archives at once.
std::mutex& temp_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

void remove_at_exit() { remove_temporary_files(); }

// An interrupted run (Ctrl-C, a terminal closed, a kill) does not reach the
// exit handlers, yet each temporary file holds a whole inflated archive. The
// interruption handler removes them from this plain table, which it can read
// without allocating or locking.
constexpr int kSignalSlots = 1024;
char* signal_slots[kSignalSlots];
volatile std::sig_atomic_t signal_slot_count = 0;

void remove_on_interruption() {
  for (int i = 0; i < signal_slot_count; ++i)
    if (char* path = signal_slots[i]) base::remove_file_at_interrupt(path);
}

void add_signal_slot(const std::string& path) {
  std::lock_guard<std::mutex> lock(temp_file_mutex());
  if (signal_slot_count >= kSignalSlots) return;
  signal_slots[signal_slot_count] = ::strdup(path.c_str());
  signal_slot_count = signal_slot_count + 1;
}

// Clears the slot of `path`, or every slot when `path` is null.
void clear_signal_slots(const std::string* path) {
  for (int i = 0; i < signal_slot_count; ++i) {
    char* slot = signal_slots[i];
    if (!slot || (path && *path != slot)) continue;
    signal_slots[i] = nullptr;
    std::free(slot);
  }
  if (!path) signal_slot_count = 0;
}

void install_cleanup_handlers() {
  std::lock_guard<std::mutex> lock(temp_file_mutex());
  static bool installed = false;
  if (installed) return;
  // Construct the states the exit handler uses before registering it, so
  // they are destroyed only after it has run.
  base::log_state();
  temp_file_state();
  std::atexit(remove_at_exit);
  base::on_interruption(remove_on_interruption);
  installed = true;
}

void forget_temporary_file(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(temp_file_mutex());
    auto& paths = temp_file_state().paths;
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    clear_signal_slots(&path);
  }
  base::remove_file(path);
}

std::vector<BifcChunk> read_chunk_table(const std::string& name, int fd, std::uint64_t size);

// The threads a compressed archive is inflated on: the batch setting (1:
// one thread), at most four (each holds its own buffers, and an extraction's
// other workers go on meanwhile).
unsigned inflation_threads() {
  const unsigned setting = base::batch_settings().threads;
  return std::min(4u, setting != 0 ? setting : base::usable_processors());
}

// Inflates the chunks of the BIFC archive open as `fd` (`size` bytes) into
// `out` across a few threads, each taking a run of chunks and writing its
// bytes where they belong. The messages and the failure are those of the
// first failing run of chunks, which are those one thread inflating from
// the start gives (it stops at the same chunk). False, with nothing
// written, when the chunk table cannot be read: the caller then inflates on
// one thread, reporting as it always has.
bool inflate_across_threads(const std::string& path, int fd, std::uint64_t size, int out, const std::string& temp) {
  const unsigned threads = inflation_threads();
  if (threads <= 1) return false;
  std::vector<BifcChunk> chunks;
  try {
    chunks = read_chunk_table(path, fd, size);
  } catch (const base::Failure&) {
    return false;
  }
  if (chunks.size() < 2 * std::size_t{threads}) return false;
  // Runs of chunks of about the same compressed size.
  struct Run {
    std::size_t from = 0, to = 0;  // chunk positions
    base::Messages messages;
    std::exception_ptr error;
  };
  std::vector<Run> runs(threads);
  const std::uint64_t share = (size + threads - 1) / threads;
  std::size_t next = 0;
  for (unsigned k = 0; k < threads; ++k) {
    runs[k].from = next;
    while (next < chunks.size() && (k + 1 == threads || chunks[next].stream_offset < share * (k + 1))) ++next;
    runs[k].to = next;
  }
  constexpr std::size_t kRunBuffer = 128 * 1024;
  auto inflate_run = [&](Run& run) {
    base::hold_messages(true);
    try {
      if (run.from < run.to) {
        std::string window;
        std::uint64_t window_start = 0;
        ChunkSource source = [&](std::uint64_t offset, std::size_t length) -> std::string_view {
          if (offset < window_start || offset + length > window_start + window.size()) {
            const std::uint64_t want = std::max<std::uint64_t>(length, kRunBuffer);
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, size - offset)));
            base::read_at(fd, offset, window.data(), window.size(), path);
            window_start = offset;
          }
          return std::string_view(window).substr(static_cast<std::size_t>(offset - window_start), length);
        };
        std::uint64_t written = chunks[run.from].inflated_start;
        auto sink = [&](std::string_view bytes) {
          while (!bytes.empty()) {
            long long n = base::write_some_at(out, bytes.data(), bytes.size(), written);
            if (n <= 0) base::fail(base::system_error_text(temp));
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written += static_cast<std::uint64_t>(n);
          }
        };
        const std::uint64_t first = chunks[run.from].stream_offset - 8;
        const std::uint64_t end = run.to < chunks.size() ? chunks[run.to].stream_offset - 8 : size;
        inflate_chunks(path, size, source, sink, false, first, end, kRunBuffer);
      }
    } catch (...) {
      run.error = std::current_exception();
    }
    run.messages = base::take_held_messages();
    base::hold_messages(false);
  };
  // Each run on a thread of its own, whose held messages are its alone.
  std::vector<std::thread> pool;
  for (Run& run : runs) pool.emplace_back(inflate_run, std::ref(run));
  for (std::thread& t : pool) t.join();
  for (Run& run : runs) {
    base::write_held_messages(run.messages);
    if (run.error) std::rethrow_exception(run.error);
  }
  return true;
}

// Inflates the compressed archive `path` (opened as `fd`, `size` bytes)
// into a new temporary file and returns its name, with the file left open
// in `out` for reading the inflated archive. A failed inflation removes the
// file at once.
std::string inflate_to_temporary(const std::string& path, int fd, std::uint64_t size, int& out,
                                 bool single_stream) {
  const std::string directory = base::temporary_directory();
  // What killed runs left there goes first, once per run (in the turn of
  // the batch item that inflates first, as its messages belong there).
  bool stale_removed;
  {
    std::lock_guard<std::mutex> lock(temp_file_mutex());
    stale_removed = temp_file_state().stale_removed;
  }
  if (!stale_removed) {
    base::require_turn();
    remove_stale_inflated_archives();
  }
  std::string temp;
  const std::string prefix = inflated_archive_prefix(base::process_id());
  out = base::create_temporary_file(directory, prefix, ".BIFF", temp);
  if (out < 0) base::fail(base::system_error_text(directory + "/" + prefix + "XXXXXX.BIFF"));
  // A signal during inflation removes the partial file too.
  install_cleanup_handlers();
  add_signal_slot(temp);
  try {
    base::log_or_print("[%s] creating temp file\n", temp.c_str());
    base::log_only("[%s] Decompressing compressed BIFF\n", path.c_str());
    base::time("uncompress BIFC", [&] {
      if (!single_stream && inflate_across_threads(path, fd, size, out, temp)) return;
      std::string window;
      std::uint64_t window_start = 0;
      ChunkSource source = [&](std::uint64_t offset, std::size_t length) -> std::string_view {
        if (offset < window_start || offset + length > window_start + window.size()) {
          const std::uint64_t want = std::max<std::uint64_t>(length, kInputWindow);
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - offset));
          window.resize(take);
          base::read_at(fd, offset, window.data(), take, path);
          window_start = offset;
        }
        return std::string_view(window).substr(static_cast<std::size_t>(offset - window_start), length);
      };
      inflate_chunks(path, size, source, [&](std::string_view bytes) { write_all(out, bytes, temp); },
                     single_stream);
    });
    base::log_only("[%s] Decompression BIFC complete\n", path.c_str());
  } catch (...) {
    base::close_file(out);
    out = -1;
    forget_temporary_file(temp);
    throw;
  }
  // Only a complete inflation is kept until exit.
  std::lock_guard<std::mutex> lock(temp_file_mutex());
  temp_file_state().paths.push_back(temp);
  return temp;
}

// The chunk table of the BIFC V1.0 archive open as `fd` (`size` bytes): each
// chunk header is read and checked as inflating the whole archive checks it,
// with the same messages, but no stream is inflated.
std::vector<BifcChunk> read_chunk_table(const std::string& name, int fd, std::uint64_t size) {
  std::vector<BifcChunk> chunks;
  std::string window;
  std::uint64_t window_start = 0;
  std::uint64_t inflated = 0;
  std::uint64_t at = kBifcFirstChunk;
  while (at < size) {
    if (size - at < 8)
      base::failf("BIFC [%s]: the chunk header at offset %llu is cut short (%llu of 8 bytes)", name.c_str(),
                  static_cast<unsigned long long>(at), static_cast<unsigned long long>(size - at));
    if (at < window_start || at + 8 > window_start + window.size()) {
      window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputWindow, size - at)));
      base::read_at(fd, at, window.data(), window.size(), name);
      window_start = at;
    }
    const std::string_view header = std::string_view(window).substr(static_cast<std::size_t>(at - window_start), 8);
    BifcChunk chunk;
    chunk.declared = base::read_u32_full(header, 0);
    chunk.compressed = base::read_u32_full(header, 4);
    at += 8;
    if (chunk.compressed > size - at)
      base::failf("BIFC [%s]: the chunk at offset %llu claims %u bytes of compressed data, but "
                  "only %llu remain",
                  name.c_str(), static_cast<unsigned long long>(at), chunk.compressed,
                  static_cast<unsigned long long>(size - at));
    chunk.stream_offset = at;
    chunk.inflated_start = inflated;
    inflated += chunk.declared;
    chunks.push_back(chunk);
    at += chunk.compressed;
  }
  return chunks;
}

// Inflates one chunk of an archive read on demand and appends the part of
// its bytes from `from` to `to` (offsets inside the chunk) to `out`. The
// whole stream is inflated, in small pieces, so that a chunk that inflates
// to another size than it declares fails as it does when the archive is
// inflated whole; nothing past `to` is kept.
void inflate_chunk_part(const BiffArchive& archive, const BifcChunk& chunk, std::uint64_t from, std::uint64_t to,
                        std::string& out) {
  std::string input(chunk.compressed, '\0');
  base::read_at(archive.handle->fd, chunk.stream_offset, input.data(), input.size(), archive.name);
  Inflater inflater;
  z_stream& stream = inflater.stream;
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  char piece[16384];
  std::uint64_t produced = 0;
  int status = Z_OK;
  // Past the declared size the bytes are only counted, for the report.
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) fail_zlib(status == Z_BUF_ERROR ? Z_DATA_ERROR : status);
    const std::uint64_t got = sizeof piece - stream.avail_out;
    const std::uint64_t start = std::max(from, produced), stop = std::min(to, produced + got);
    if (start < stop) out.append(piece + (start - produced), static_cast<std::size_t>(stop - start));
    produced += got;
  }
  if (produced != chunk.declared) {
    base::log_and_print(
        "ERROR: [%s] chunk at offset %llu was supposed to have %u bytes of compressed data that "
        "expanded to %u, but in reality they expanded to %llu",
        archive.name.c_str(), static_cast<unsigned long long>(chunk.stream_offset), chunk.compressed,
        chunk.declared, static_cast<unsigned long long>(produced));
    base::fail("BIFC decompression error");
  }
}

// The `length` bytes at `offset` of an archive read on demand (the range
// is inside the archive).
std::string read_chunks(const BiffArchive& archive, std::uint64_t offset, std::uint64_t length) {
  const std::vector<BifcChunk>& chunks = *archive.chunks;
  std::string data;
  // Grown by the bytes really inflated, not by what the headers claim.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kOutputPiece)));
  auto it = std::upper_bound(chunks.begin(), chunks.end(), offset,
                             [](std::uint64_t at, const BifcChunk& c) { return at < c.inflated_start; });
  if (it != chunks.begin()) --it;
  const std::uint64_t end = offset + length;
  base::time("uncompress BIFC", [&] {
    for (; it != chunks.end() && data.size() < length; ++it) {
      if (it->declared == 0) continue;
      const std::uint64_t start = it->inflated_start, stop = start + it->declared;
      if (stop <= offset) continue;
      inflate_chunk_part(archive, *it, std::max(offset, start) - start, std::min(end, stop) - start, data);
    }
  });
  return data;
}

BiffArchive open_archive(const std::string& path, bool on_demand) {
  BiffArchive archive;
  archive.name = path;
  archive.data_path = base::resolve_case(path);
  archive.handle = std::make_shared<ArchiveHandle>(open_read_only(archive.data_path, path, archive.size));

  char header[kHeaderSize];
  std::size_t got = read_prefix(archive.handle->fd, header, sizeof header, path);
  if (got < 8) base::fail("not a valid BIFF file (wrong sig)");
  const std::string_view signature(header, 8);
  if (signature == "BIFFV1  ") {
    parse_tables(archive, std::string_view(header, got));
    return archive;
  }
  // Two compressed forms: chunks (BIFC), or one stream after a file name.
  const bool single_stream = signature == "BIF V1.0";
  if (signature != "BIFCV1.0" && !single_stream)
    base::fail("BIFF file signature unsupported: " + std::string(signature));

  const std::uint64_t compressed_size = archive.size;
  if (on_demand && !single_stream) {
    base::log_only("[%s] Reading compressed BIFF chunks on demand\n", path.c_str());
    auto chunks = std::make_shared<std::vector<BifcChunk>>(read_chunk_table(path, archive.handle->fd, compressed_size));
    archive.size = chunks->empty() ? 0 : chunks->back().inflated_start + chunks->back().declared;
    archive.chunks = std::move(chunks);
    // A chunk that declares no bytes holds none of the archive's, so no read
    // would ever inflate it: it is checked now, as inflating the whole
    // archive checks it.
    std::string none;
    for (const BifcChunk& chunk : *archive.chunks)
      if (chunk.declared == 0) inflate_chunk_part(archive, chunk, 0, 0, none);
    // The inflated header's signature is not checked again.
    const std::string start = read_range(archive, 0, std::min<std::uint64_t>(kHeaderSize, archive.size));
    parse_tables(archive, start);
    return archive;
  }
  int inflated = -1;
  std::string temp = inflate_to_temporary(path, archive.handle->fd, compressed_size, inflated, single_stream);
  archive.handle.reset();
  archive.data_path = temp;
  try {
    // The archive is read through the descriptor it was written with (on
    // Windows the temporary file lasts only as long as that descriptor).
    archive.size = archive_size(inflated, path);
    archive.handle = std::make_shared<ArchiveHandle>(inflated);
    // The inflated header's signature is not checked again.
    got = read_prefix(archive.handle->fd, header, sizeof header, path);
    parse_tables(archive, std::string_view(header, got));
  } catch (...) {
    // An archive that cannot be used needs no temporary file until exit.
    archive.handle.reset();
    forget_temporary_file(temp);
    throw;
  }
  return archive;
}

std::string read_range(const BiffArchive& archive, std::uint64_t offset, std::uint64_t length) {
  if (!archive.handle) base::failf("[%s] is not open", archive.name.c_str());
  if (!base::in_bounds(archive.size, offset, length)) {
    const std::uint64_t available = archive.size > offset ? archive.size - offset : 0;
    base::failf("read %llu of %llu bytes from [%s]", static_cast<unsigned long long>(available),
                static_cast<unsigned long long>(length), archive.name.c_str());
  }
  if (archive.chunks) return read_chunks(archive, offset, length);
  std::string data(static_cast<std::size_t>(length), '\0');
  base::read_at(archive.handle->fd, offset, data.data(), data.size(), archive.name);
  return data;
}

}  // namespace

ArchiveHandle::~ArchiveHandle() {
  if (fd >= 0) base::close_file(fd);
}

BiffArchive load_biff(const std::string& path, bool on_demand) {
  try {
    return open_archive(path, on_demand);
  } catch (...) {
    base::log_and_print("ERROR: BIFF [%s] cannot be loaded: %s\n", path.c_str(),
                        base::current_error_text().c_str());
    throw;
  }
}

std::string extract_file(const BiffArchive& archive, int index) {
  try {
    if (index < 0 || static_cast<std::size_t>(index) >= archive.files.size())
      base::failf("file index %d is outside the %zu file entries of [%s]", index,
                  archive.files.size(), archive.name.c_str());
    const BiffFileEntry& entry = archive.files[static_cast<std::size_t>(index)];
    return read_range(archive, entry.offset, entry.size);
  } catch (...) {
    base::log_and_print("ERROR: BIFF [%s]: unable to extract file %d\n", archive.name.c_str(), index);
    throw;
  }
}

std::string extract_tileset(const BiffArchive& archive, int index) {
  try {
    if (index < 0 || static_cast<std::size_t>(index) >= archive.tilesets.size())
      base::failf("tileset index %d is outside the %zu tileset entries of [%s]", index,
                  archive.tilesets.size(), archive.name.c_str());
    const BiffTilesetEntry& entry = archive.tilesets[static_cast<std::size_t>(index)];
    return read_range(archive, entry.offset, std::uint64_t{entry.tile_count} * entry.tile_size);
  } catch (...) {
    base::log_and_print("ERROR: BIFF [%s]: unable to extract tileset %d\n", archive.name.c_str(),
                        index);
    throw;
  }
}

void inflate_bifc(const std::string& name, std::string_view image,
                  const std::function<void(std::string_view)>& sink) {
  ChunkSource source = [&](std::uint64_t offset, std::size_t length) {
    return image.substr(static_cast<std::size_t>(offset), length);
  };
  inflate_chunks(name, image.size(), source, sink);
}

TempFileState& temp_file_state() {
  static TempFileState state;
  return state;
}

void remove_temporary_files() {
  TempFileState& state = temp_file_state();
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(temp_file_mutex());
    paths.swap(state.paths);
    clear_signal_slots(nullptr);
  }
  for (const std::string& path : paths) {
    try {
      base::log_or_print("[%s] removing temp file\n", path.c_str());
    } catch (...) {
    }
    base::remove_file(path);
  }
}

void reset_temp_file_state() {
  remove_temporary_files();
  temp_file_state().stale_removed = false;
}

std::string inflated_archive_prefix(long pid) { return "Korvo_" + std::to_string(pid) + "_"; }

bool is_inflated_archive_name(const std::string& name, long& pid) {
  // Korvo_PID_XXXXXX.BIFF
  constexpr std::string_view kStart = "Korvo_", kEnd = ".BIFF";
  if (name.size() <= kStart.size() + kEnd.size() || name.compare(0, kStart.size(), kStart) != 0 ||
      name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return false;
  const std::size_t digits_end = name.find('_', kStart.size());
  if (digits_end == std::string::npos || digits_end == kStart.size() || digits_end - kStart.size() > 18) return false;
  for (std::size_t i = kStart.size(); i < digits_end; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  if (digits_end + 1 + kEnd.size() >= name.size()) return false;  // no unique part
  pid = std::stol(name.substr(kStart.size(), digits_end - kStart.size()));
  return true;
}

namespace {
// The inflated archives in the temporary directory left by runs that no
// longer exist (plain files only: removing a link would touch only the
// link, but nothing else of that name is ours).
std::vector<std::string> stale_inflated_archives() {
  const std::string directory = base::temporary_directory();
  std::vector<std::string> names, stale;
  if (!base::directory_names(directory, names)) return stale;
  for (const std::string& name : names) {
    long pid = 0;
    if (!is_inflated_archive_name(name, pid) || pid == base::process_id() || base::process_alive(pid)) continue;
    const std::string path = directory + "/" + name;
    if (base::link_status(path).regular) stale.push_back(path);
  }
  return stale;
}
}  // namespace

void settle_stale_inflated_archives() {
  {
    std::lock_guard<std::mutex> lock(temp_file_mutex());
    if (temp_file_state().stale_removed) return;
  }
  if (!stale_inflated_archives().empty()) return;
  std::lock_guard<std::mutex> lock(temp_file_mutex());
  temp_file_state().stale_removed = true;
}

int remove_stale_inflated_archives() {
  {
    std::lock_guard<std::mutex> lock(temp_file_mutex());
    temp_file_state().stale_removed = true;
  }
  int removed = 0;
  for (const std::string& path : stale_inflated_archives()) {
    if (base::remove_file(path)) {
      base::log_or_print("[%s] removed: left by an interrupted run\n", base::printable(path).c_str());
      ++removed;
    }
  }
  return removed;
}

}  // namespace korvo::resources
