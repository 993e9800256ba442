// Builds a game at the scale of a full current install for the resource
// benchmark, and measures the bare-zlib floor for its compressed archives.
//
//   korvo_bench_game generate DIR   write chitin.key, data/*.bif, dialog.tlk
//                                   and an empty override/
//   korvo_bench_game inflate DIR    inflate every compressed archive's chunks
//                                   with plain zlib and print the time taken
//
// `generate` also writes DIR/bench/bifc-names.txt (one resource stored in each
// compressed archive), DIR/bench/patch-names.txt (10,000 items, spells,
// creatures and effects for the install benchmark to patch) and
// DIR/bench/summary.txt.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace korvo::test_support;

namespace {

constexpr int kArchives = 189;
constexpr int kCompressed = 23;
constexpr int kResources = 62000;
constexpr int kStrings = 103000;
constexpr std::uint64_t kTargetBytes = 1400ull * 1000 * 1000;
constexpr std::size_t kChunk = 8192;
constexpr const char* kMarker = "KORVOBENCH";

// A small, fast generator so that every run builds the same game.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Text-like filler that zlib compresses about as well as game data: words
// from a small vocabulary with some binary noise.
std::string make_pool(Random& random, std::size_t size) {
  static const char* words[] = {"the",    "party",  "Imoen",  "sword", "of",      "Athkatla",
                                "spell",  "~",      "DIALOG", "gold",  "creature", "Jaheira",
                                "and",    "is",     "Bhaal",  "to",    "quest",   "\r\n",
                                "weapon", "magic",  "door",   "area",  "journal", "Minsc"};
  std::string pool;
  pool.reserve(size + 16);
  while (pool.size() < size) {
    if (random.below(8) == 0) {
      for (int i = 0; i < 4; ++i) pool.push_back(static_cast<char>(random.next() & 0xFF));
    } else {
      pool += words[random.below(sizeof words / sizeof *words)];
      pool.push_back(' ');
    }
  }
  pool.resize(size);
  return pool;
}

struct TypeMix {
  const char* extension;
  int count;
  double mean_size;
  const char* signature;
};

// Counts add up to kResources; sizes are scaled to kTargetBytes below.
constexpr TypeMix kMix[] = {
    {"WAV", 16000, 45000, "WAVEV1.0"}, {"BAM", 12500, 15000, "BAM V1  "},
    {"BCS", 6000, 3000, "SC\n"},       {"CRE", 4500, 2000, "CRE V1.0"},
    {"DLG", 3000, 8000, "DLG V1.0"},   {"ITM", 4000, 500, "ITM V1  "},
    {"SPL", 2500, 1000, "SPL V1  "},   {"EFF", 2500, 272, "EFF V2.0"},
    {"ARE", 1000, 10000, "AREAV1.0"},  {"WED", 1000, 20000, "WED V1.3"},
    {"TIS", 1000, 250000, ""},         {"MOS", 1500, 60000, "MOS V1  "},
    {"BMP", 2000, 20000, "BM"},        {"2DA", 1500, 2000, "2DA V1.0"},
    {"VVC", 1000, 500, "VVC V1.0"},    {"PRO", 1000, 300, "PRO V1.0"},
    {"STO", 500, 3000, "STORV1.0"},    {"IDS", 300, 2000, "IDS V1.0"},
    {"MVE", 200, 300000, "Interplay"},
};

struct Resource {
  std::string name;
  std::string extension;
  std::size_t size;
  const char* signature;
};

int generate(const std::string& dir) {
  Random random;
  const std::string pool = make_pool(random, 8u << 20);
  auto slice = [&](std::size_t length) {
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
      std::size_t at = random.below(pool.size() - 4096);
      out.append(pool, at, std::min<std::size_t>(length - out.size(), 4096));
    }
    return out;
  };

  // Sizes first, then scaled to the target total.
  std::vector<Resource> resources;
  double raw_total = 0;
  int serial = 0;
  for (const TypeMix& type : kMix) {
    for (int i = 0; i < type.count; ++i) {
      double size = type.mean_size * (0.25 + 1.5 * random.unit());
      raw_total += size;
      char name[16];
      std::snprintf(name, sizeof name, "%.2s%06d", type.extension, serial++);
      resources.push_back({name, type.extension, static_cast<std::size_t>(size), type.signature});
    }
  }
  const double scale = static_cast<double>(kTargetBytes) / raw_total;
  for (Resource& r : resources) {
    r.size = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(r.size) * scale));
    if (r.extension == "TIS") r.size = std::max<std::size_t>(1, r.size / 5120) * 5120;
  }
  // Interleave the types so that every archive holds a mix, as in a real
  // install, and no archive exceeds the 63 tilesets a locator can address.
  std::vector<Resource> ordered(resources.size());
  for (std::size_t i = 0; i < resources.size(); ++i)
    ordered[(i * 7919) % resources.size()] = resources[i];

  std::vector<FixtureBiff> biffs(kArchives);
  for (int k = 0; k < kArchives; ++k) {
    char key_name[32], disk_name[32];
    std::snprintf(key_name, sizeof key_name, "data\\Data%03d.bif", k);
    std::snprintf(disk_name, sizeof disk_name, "data/data%03d.bif", k);
    biffs[k].key_name = key_name;
    biffs[k].disk_name = disk_name;  // lower case on disk, as after a copy from CD
    biffs[k].compressed = (k * kCompressed) % kArchives < kCompressed;
    biffs[k].chunk_size = kChunk;
  }

  // write_game would build all archives in memory at once; write them one
  // by one with the same layout instead.
  std::vector<KeyBiffSpec> key_biffs;
  std::vector<KeyResourceSpec> key_resources;
  std::vector<std::string> bifc_names;
  std::uint64_t total = 0, compressed_bytes = 0, dlg_marked = 0;
  int dlg_seen = 0;
  for (int k = 0; k < kArchives; ++k) {
    std::vector<BiffFileSpec> files;
    std::vector<BiffTilesetSpec> tilesets;
    bool named = false;
    for (std::size_t i = static_cast<std::size_t>(k); i < ordered.size(); i += kArchives) {
      const Resource& r = ordered[i];
      std::string data = std::string(r.signature) + slice(r.size - std::strlen(r.signature));
      data.resize(r.size);
      if (r.extension == "DLG" && dlg_seen++ % 100 == 0) {
        data.replace(data.size() / 2, std::strlen(kMarker), kMarker);
        ++dlg_marked;
      }
      total += data.size();
      std::uint16_t type = type_code(r.extension);
      if (type == 1003) {
        std::uint32_t locator = make_locator(k, 0, static_cast<int>(tilesets.size()) + 1);
        tilesets.push_back({std::move(data), static_cast<std::uint32_t>(r.size / 5120), 5120, type,
                            locator});
        key_resources.push_back({r.name, type, locator});
      } else {
        std::uint32_t locator = make_locator(k, static_cast<int>(files.size()));
        files.push_back({std::move(data), type, locator});
        key_resources.push_back({r.name, type, locator});
        if (biffs[k].compressed && !named) {
          bifc_names.push_back(r.name + "." + r.extension);
          named = true;
        }
      }
    }
    std::string image = make_biff(files, tilesets);
    if (biffs[k].compressed) {
      image = make_bifc(image, kChunk);
      compressed_bytes += image.size();
    }
    write_bytes_file(dir + "/" + biffs[k].disk_name, image);
    key_biffs.push_back({biffs[k].key_name, static_cast<std::int32_t>(image.size()), 1});
  }
  std::string key = make_key(key_biffs, key_resources);
  write_bytes_file(dir + "/chitin.key", key);
  // An installed game always has an override folder, where installs write.
  std::filesystem::create_directories(dir + "/override");

  std::vector<TlkString> strings(kStrings);
  std::uint64_t text_bytes = 0;
  for (int i = 0; i < kStrings; ++i) {
    strings[i].text = slice(10 + random.below(170));
    for (char& c : strings[i].text)
      if (c == '\0') c = ' ';
    if (random.below(5) == 0) strings[i].sound = "SND" + std::to_string(i);
    text_bytes += strings[i].text.size();
  }
  std::string tlk = make_tlk(strings);
  write_bytes_file(dir + "/dialog.tlk", tlk);

  std::string names;
  for (const std::string& n : bifc_names) names += n + "\n";
  write_bytes_file(dir + "/bench/bifc-names.txt", names);
  std::string patched;
  int patch_count = 0;
  for (const Resource& r : resources) {
    if (patch_count == 10000) break;
    if (r.extension != "ITM" && r.extension != "SPL" && r.extension != "CRE" && r.extension != "EFF") continue;
    patched += r.name + "." + r.extension + "\n";
    ++patch_count;
  }
  write_bytes_file(dir + "/bench/patch-names.txt", patched);
  std::ostringstream summary;
  summary << "resources " << key_resources.size() << "\narchives " << kArchives
          << "\ncompressed_archives " << bifc_names.size() << "\nresource_bytes " << total
          << "\ncompressed_archive_bytes " << compressed_bytes << "\nkey_bytes " << key.size()
          << "\nstrings " << kStrings << "\ntlk_bytes " << tlk.size() << "\ndlg_with_marker "
          << dlg_marked << "\n";
  write_bytes_file(dir + "/bench/summary.txt", summary.str());
  std::fputs(summary.str().c_str(), stdout);
  return 0;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The floor for compressed archives: each chunk inflated by one uncompress()
// call into a buffer of its declared size, nothing written anywhere.
int inflate_floor(const std::string& dir) {
  std::string names = read_bytes_file(dir + "/chitin.key");
  if (names.size() < 24) {
    std::fprintf(stderr, "no chitin.key in %s\n", dir.c_str());
    return 1;
  }
  const std::uint32_t biff_count = get_u32(names, 8), biff_table = get_u32(names, 16);
  double wall = 0, cpu = 0;
  std::uint64_t inflated = 0;
  int archives = 0;
  std::string buffer;
  for (std::uint32_t i = 0; i < biff_count; ++i) {
    const std::uint32_t at = get_u32(names, biff_table + 12 * i + 4);
    std::string name = names.c_str() + at;
    for (char& c : name)
      if (c == '\\') c = '/';
    // The generator writes the archives in lower case.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string image = read_bytes_file(dir + "/" + name);
    if (image.compare(0, 8, "BIFCV1.0") != 0) continue;
    ++archives;
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_seconds();
    for (std::size_t p = 12; p + 8 <= image.size();) {
      uLongf declared = get_u32(image, p), length = get_u32(image, p + 4);
      p += 8;
      buffer.resize(declared);
      uLongf out = declared;
      if (uncompress(reinterpret_cast<Bytef*>(buffer.data()), &out,
                     reinterpret_cast<const Bytef*>(image.data() + p), length) != Z_OK) {
        std::fprintf(stderr, "uncompress failed in %s\n", name.c_str());
        return 1;
      }
      inflated += out;
      p += length;
    }
    cpu += cpu_seconds() - cpu_start;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("archives %d\ninflated_bytes %llu\nwall_seconds %.3f\ncpu_seconds %.3f\n", archives,
              static_cast<unsigned long long>(inflated), wall, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") return generate(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "inflate") return inflate_floor(argv[2]);
  std::fprintf(stderr, "usage: %s generate|inflate DIR\n", argv[0]);
  return 2;
}
