// The game context: building it from the game directory, resource lookup
// through the search directories and the KEY/BIFF pair, changes to the string
// tables, the resource search, extraction, TLK merging and writing, and the
// effect lists of EFF, ITM and SPL resources.

#include "resources/game.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "base/batch.h"
#include "base/pattern.h"
#include "base/progress.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/platform.h"
#include "base/cipher.h"

namespace korvo::resources {

namespace {

LoadSettings g_load_settings;

// Through the message writer, so that batch workers' lines come out in the
// items' order.
void write_out(std::FILE* out, std::string_view text) { base::write_message(out, text); }

// Guards the archives opened so far: batch workers look archives up while
// the calling thread may open one.
std::mutex& archive_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The archives an extraction batch opens on its workers. Each is opened by
// the first item (in the batch's order) that needs it, so that what opening
// it writes comes where one thread writes it, and the items after it that
// need it wait for that; an archive that could not be opened is tried again
// by each later item, as one thread does. Guarded by archive_mutex().
struct ArchiveOpenings {
  struct Planned {
    std::size_t first_user = 0;
    bool tried = false;  // the first user has tried (or the calling thread has)
  };
  std::map<std::string, Planned> planned;
  std::condition_variable tried;
};
ArchiveOpenings* g_openings = nullptr;  // while an extraction batch runs
// The item of the extraction batch this thread works on.
thread_local std::size_t t_extract_item = SIZE_MAX;

// True for a path that names the same place from any current directory:
// it starts at a root ("/", "\\") or with a drive letter and colon.
bool is_absolute_path(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Directories that may hold the archives, read from the game's INI files
// (lines such as "CD2:=C:\Games\BG2\CD2\"); the path found last comes first.
// A relative path ("CD2:=CD2") belongs to the game, not to the directory
// Korvo runs in, so a game copied elsewhere or named with --game keeps
// finding its archives; an empty one is the game directory itself.
std::vector<std::string> read_cd_paths(const std::string& game_path) {
  std::vector<std::string> entries = base::list_directory(game_path);
  if (entries.empty() && !base::is_directory(game_path)) {
    std::vector<std::string> defaults;
    for (int i = 1; i <= 6; ++i) defaults.push_back(base::format("%s/CD%d", game_path.c_str(), i));
    return defaults;
  }
  static const base::Pattern cd_line = base::compile_pattern("CD[0-9]+.*=\\([^\r\n]*\\)");
  std::vector<std::string> paths;
  try {
    for (const std::string& entry : entries) {
      if (base::to_upper(base::split_ext(entry).second) != "INI") continue;
      std::string text = base::load_file(game_path + "/" + entry);
      std::size_t from = 0;
      while (auto match = base::search(cd_line, text, from)) {
        std::string path = base::group_text(*match, text, 1).value_or("");
        base::log_only("Possible CD Path: [%s]\n", path.c_str());
        paths.insert(paths.begin(), is_absolute_path(path) ? path : game_path + "/" + path);
        from = match->start + 1;
      }
    }
  } catch (const base::Failure&) {
    // A file that cannot be read ends the scan; the paths found so far stay.
  }
  return paths;
}

bool is_extension(std::string_view ext, std::string_view wanted) {
  return base::equal_ignoring_case(ext, wanted);
}

// The archive A of the KEY, opened once per run: from the first CD path that
// holds it, else from the game directory.
// Marks a planned archive as tried and wakes the items waiting for it.
void archive_tried(const std::string& archive) {
  std::lock_guard<std::mutex> lock(archive_mutex());
  if (g_openings == nullptr) return;
  if (auto it = g_openings->planned.find(archive); it != g_openings->planned.end()) it->second.tried = true;
  g_openings->tried.notify_all();
}

BiffArchive& open_archive(GameContext& game, const std::string& archive) {
  {
    std::unique_lock<std::mutex> lock(archive_mutex());
    for (;;) {
      if (auto it = game.loaded_biffs.find(archive); it != game.loaded_biffs.end()) return it->second;
      if (!base::on_batch_worker()) break;
      // Opening an archive writes messages and may inflate it: a batch item
      // does that in its turn unless the batch has planned it for them.
      auto planned = g_openings != nullptr ? g_openings->planned.find(archive) : decltype(g_openings->planned.end()){};
      if (g_openings == nullptr || planned == g_openings->planned.end() || t_extract_item == SIZE_MAX ||
          t_extract_item < planned->second.first_user) {
        lock.unlock();
        base::require_turn();
      }
      if (planned->second.tried || planned->second.first_user == t_extract_item) break;
      g_openings->tried.wait(lock);
    }
  }
  struct Tried {
    const std::string& archive;
    // An item done again in its turn has not tried: the archive is still
    // its to open.
    ~Tried() {
      if (!base::turn_required()) archive_tried(archive);
    }
  } tried{archive};
  std::optional<std::string> path;
  for (const std::string& cd : game.cd_paths) {
    std::string candidate = cd + "/" + archive;
    base::log_only("BIFF may be in hard-drive CD-path [%s]\n", candidate.c_str());
    if (base::file_size(candidate) > 0) {
      path = candidate;
      break;
    }
  }
  if (!path) {
    // The compressed archives of some games are stored as NAME.cbf while the
    // KEY names them NAME.bif: the .cbf file stands in for a missing .bif.
    const std::string plain = game.game_path + "/" + archive;
    auto [stem, ext] = base::split_ext(archive);
    if (base::equal_ignoring_case(ext, "bif") && base::file_size(plain) <= 0) {
      const std::string cbf = game.game_path + "/" + stem + ".cbf";
      if (base::file_size(cbf) > 0) path = cbf;
    }
  }
  BiffArchive loaded = load_biff(path.value_or(game.game_path + "/" + archive), load_settings().archives_on_demand);
  std::lock_guard<std::mutex> lock(archive_mutex());
  return game.loaded_biffs.emplace(archive, std::move(loaded)).first->second;
}

bool holds_directory_or_parent(std::string_view name);

// While an extraction batch runs: the archives its items need and not open
// yet, each with the first item needing it, and the temporary files of the
// archives inflated meanwhile put in that order at the end (the order one
// thread inflates them in, which is that of their removal at exit).
struct PlannedOpenings {
  GameContext& game;
  ArchiveOpenings openings;
  std::size_t temporary_files = temp_file_state().paths.size();

  PlannedOpenings(GameContext& g, const std::vector<std::string>& names) : game(g) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (holds_directory_or_parent(names[i])) continue;
      auto [name, ext] = base::split_ext(names[i]);
      try {
        if (auto where = locate_resource(game.key, base::to_upper(name), base::to_upper(ext));
            where && game.loaded_biffs.count(where->archive) == 0)
          openings.planned.emplace(where->archive, ArchiveOpenings::Planned{i, false});
      } catch (const base::Failure&) {
        // The item reports that itself.
      }
    }
    if (!openings.planned.empty()) settle_stale_inflated_archives();
    std::lock_guard<std::mutex> lock(archive_mutex());
    g_openings = &openings;
  }
  ~PlannedOpenings() {
    {
      std::lock_guard<std::mutex> lock(archive_mutex());
      g_openings = nullptr;
    }
    std::vector<std::string>& paths = temp_file_state().paths;
    if (paths.size() <= temporary_files + 1) return;
    std::vector<std::pair<std::size_t, std::string>> ordered;
    for (const auto& [archive, plan] : openings.planned) {
      auto it = game.loaded_biffs.find(archive);
      if (it == game.loaded_biffs.end()) continue;
      auto at = std::find(paths.begin() + static_cast<std::ptrdiff_t>(temporary_files), paths.end(),
                          it->second.data_path);
      if (at != paths.end()) ordered.emplace_back(plan.first_user, *at);
    }
    // (Only this batch inflates while it runs; anything else keeps its place.)
    if (ordered.size() != paths.size() - temporary_files) return;
    std::sort(ordered.begin(), ordered.end());
    for (std::size_t k = 0; k < ordered.size(); ++k) paths[temporary_files + k] = std::move(ordered[k].second);
  }
  PlannedOpenings(const PlannedOpenings&) = delete;
  PlannedOpenings& operator=(const PlannedOpenings&) = delete;
};

LoadedResource finish(LoadedResource found, std::string_view ext) {
  // IDS tables may be stored enciphered; their readers always see plain text.
  if (is_extension(ext, "IDS") && base::is_enciphered(found.bytes))
    found.bytes = base::decipher(found.bytes);
  return found;
}

// Keeps a female table aligned with the male one: entries the female table
// lacks below `size` become copies of the male entries.
void pad_female(GameContext& game, std::size_t size) {
  TlkTable& female = *game.dialogf;
  while (female.size() < size && female.size() < game.dialog.size())
    female.push_back(game.dialog[female.size()]);
}

bool holds_directory_or_parent(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

LoadSettings& load_settings() { return g_load_settings; }
void reset_load_settings() {
  g_load_settings = LoadSettings{};
  quiet_next_miss() = false;
}

bool& quiet_next_miss() {
  static thread_local bool quiet = false;
  return quiet;
}

// ---------------------------------------------------------------------------
// The game variant

namespace {

struct VariantNameEntry {
  GameVariant variant;
  const char* name;
};
constexpr VariantNameEntry kVariantNames[] = {
    {GameVariant::bg1, "bg1"}, {GameVariant::bg2, "bg2"},   {GameVariant::ee, "ee"},
    {GameVariant::iwd, "iwd"}, {GameVariant::iwd2, "iwd2"}, {GameVariant::pst, "pst"},
};

// A marker file is one of the game directory itself (whatever its case); a
// marker resource also one the KEY lists. The override does not count: mods
// put other games' tables there (conversions copy IWD's into BG2), and the
// game is what its own archives hold.
bool has_marker_file(const std::string& game_path, const std::string& file) {
  return base::file_size(game_path + "/" + file) > 0;
}
bool has_marker(const std::string& game_path, const KeyIndex& key, const std::string& name,
                const std::string& ext) {
  return locate_resource(key, name, ext) || has_marker_file(game_path, name + "." + ext);
}

// The game of a family the markers tell apart, with its markers, for the
// log: the Enhanced Editions by the movies and archives only each ships,
// Icewind Dale's expansions by the resources they add (and Trials of the
// Luremaster by its KEY's archive names, which begin with "\"). Empty when
// nothing tells.
std::string family_member(GameVariant variant, const std::string& game_path, const KeyIndex& key) {
  auto file = [&](const char* name) { return has_marker_file(game_path, name); };
  if (variant == GameVariant::ee) {
    if (file("movies/howseer.wbm")) return "IWD:EE by movies/howseer.wbm";
    if (file("data/MrtGhost.bif") && file("data/shaders.bif"))
      return "PST:EE by data/MrtGhost.bif and data/shaders.bif";
    if (file("movies/pocketzz.wbm")) {
      if (file("override/EET.flag")) return "EET by movies/pocketzz.wbm and override/EET.flag";
      if (file("data/eetTU00.bif")) return "EET by movies/pocketzz.wbm and data/eetTU00.bif";
      return "BG2:EE by movies/pocketzz.wbm";
    }
    if (file("movies/sodcin01.wbm")) return "SoD by movies/sodcin01.wbm";
    if (file("movies/bgenter.wbm")) return "BG:EE by movies/bgenter.wbm";
    return {};
  }
  if (variant == GameVariant::iwd) {
    const bool totl = std::any_of(key.biffs.begin(), key.biffs.end(),
                                  [](const KeyBiffEntry& b) { return b.file_name.starts_with('\\'); });
    if (totl) return "TotL by archive names beginning with \\";
    if (has_marker(game_path, key, "CHMB1A1", "BAM") && has_marker(game_path, key, "TRACKING", "2DA"))
      return "HoW by CHMB1A1.BAM and TRACKING.2DA";
  }
  return {};
}

// The lang/<code> folder holding a DIALOG.TLK, as "lang/<code>": en_US, the
// default language, when it holds one, else the first by name.
std::optional<std::string> language_folder(const std::string& game_path) {
  const std::string lang = base::resolve_case(game_path + "/lang");
  if (!base::is_directory(lang)) return std::nullopt;
  if (base::file_size(lang + "/en_US/dialog.tlk") > 0) return "lang/en_US";
  std::vector<std::string> codes = base::list_directory(lang);
  std::sort(codes.begin(), codes.end());
  for (const std::string& code : codes)
    if (base::file_size(lang + "/" + code + "/dialog.tlk") > 0) return "lang/" + code;
  return std::nullopt;
}

// A language code names a folder: letters, digits and "_" only, so that a
// setting file cannot point the lookup elsewhere.
bool is_language_code(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The language an Enhanced Edition was set to: the "Language" entry of its
// baldur.lua (or baldur.ini), for example
// SetPrivateProfileString('Language','Text','de_DE').
std::optional<std::string> configured_language(const std::string& game_path) {
  static const base::Pattern language_line =
      base::compile_pattern("'Language'[ \t]*,[ \t]*'Text'[ \t]*,[ \t]*'\\([^']*\\)'", {.ignore_case = true});
  for (const char* file : {"baldur.lua", "baldur.ini"}) {
    const std::string path = game_path + "/" + file;
    if (base::file_size(path) <= 0) continue;
    try {
      std::string text = base::load_file(path);
      if (auto match = base::search(language_line, text)) {
        std::string code = base::group_text(*match, text, 1).value_or("");
        if (is_language_code(code)) return code;
      }
    } catch (const base::Failure&) {
      // An unreadable setting file leaves the default language.
    }
  }
  return std::nullopt;
}

}  // namespace

const char* variant_name(GameVariant variant) {
  for (const VariantNameEntry& e : kVariantNames)
    if (e.variant == variant) return e.name;
  return "bg2";
}

std::optional<GameVariant> variant_of_name(std::string_view name) {
  for (const VariantNameEntry& e : kVariantNames)
    if (base::equal_ignoring_case(name, e.name)) return e.variant;
  return std::nullopt;
}

GameVariant run_variant() {
  const LoadSettings& settings = load_settings();
  if (settings.current) return settings.current->variant;
  return settings.forced_variant.value_or(GameVariant::bg2);
}

namespace {

// The markers, in the order they are tried (the first match decides):
// - ee: a lang/<code>/dialog.tlk (the Enhanced Editions keep their tables
//   there; PST:EE and IWD:EE too, which write scripts as the others do);
// - pst: VAR.VAR, RESDATA.INI and BEAST.INI in the game directory;
// - iwd2: SUBRACES.2DA (no other game has subraces);
// - iwd: EXPTABLE.2DA and MUSIC.2DA, and no KITLIST.2DA (which IWD:EE has);
// - bg2: KITLIST.2DA and SONGLIST.2DA (Tutu, BGT and EET's BG1 part too);
// - bg1: AR2600.ARE (Candlekeep) without KITLIST.2DA, since the first game
//   has no kits; without it an unmarked game stays bg2, as before.
VariantChoice variant_by_markers(const std::string& game_path, const KeyIndex& key) {
  auto has = [&](const char* name, const char* ext) { return has_marker(game_path, key, name, ext); };
  if (std::optional<std::string> lang = language_folder(game_path))
    return {GameVariant::ee, *lang + "/dialog.tlk"};
  // These three are files of the game directory, of no resource type.
  auto file = [&](const char* name) { return has_marker_file(game_path, name); };
  if (file("VAR.VAR") && file("RESDATA.INI") && file("BEAST.INI"))
    return {GameVariant::pst, "VAR.VAR, RESDATA.INI and BEAST.INI"};
  if (has("SUBRACES", "2DA")) return {GameVariant::iwd2, "SUBRACES.2DA"};
  const bool kits = has("KITLIST", "2DA");
  if (!kits && has("EXPTABLE", "2DA") && has("MUSIC", "2DA"))
    return {GameVariant::iwd, "EXPTABLE.2DA and MUSIC.2DA without KITLIST.2DA"};
  if (kits && has("SONGLIST", "2DA")) return {GameVariant::bg2, "KITLIST.2DA and SONGLIST.2DA"};
  // Candlekeep, the first area of the first game, in a game without kits.
  if (!kits && has("AR2600", "ARE")) return {GameVariant::bg1, "AR2600.ARE without KITLIST.2DA"};
  return {GameVariant::bg2, "no marker of another game"};
}

}  // namespace

VariantChoice detect_variant(const std::string& game_path, const KeyIndex& key) {
  VariantChoice choice = variant_by_markers(game_path, key);
  std::string member = family_member(choice.variant, game_path, key);
  if (!member.empty()) choice.reason += "; " + member;
  return choice;
}

// ---------------------------------------------------------------------------
// Building the context

GameContext load_game() {
  LoadSettings& settings = load_settings();
  GameContext game;
  std::optional<std::string> found;
  for (const std::string& dir : settings.game_dirs) {
    std::string key_file = dir + "/chitin.key";
    if (base::file_size(key_file) > 0) {
      std::string image = base::load_file(key_file);
      game.key = load_key(key_file, image);
      found = dir;
      break;
    }
  }
  if (!found) {
    base::log_and_print("\nERROR: Unable to find CHITIN.KEY in:\n");
    for (const std::string& dir : settings.game_dirs) base::log_and_print("\t%s\n", dir.c_str());
    base::fail("Unable to find CHITIN.KEY: run me in your main BGII directory");
  }
  game.game_path = *found;

  VariantChoice choice = settings.forced_variant
                             ? VariantChoice{*settings.forced_variant, "--game-type"}
                             : detect_variant(game.game_path, game.key);
  game.variant = choice.variant;
  base::pattern_settings().game_text_utf8 = game.variant == GameVariant::ee;
  base::log_only("Game type: %s (%s)\n", variant_name(game.variant), choice.reason.c_str());

  // An Enhanced Edition keeps its string tables, and archives of its own,
  // in the folder of the language it is set to.
  std::string tlk_folder = game.game_path;
  std::optional<std::string> language_path;
  if (game.variant == GameVariant::ee) {
    std::string code;
    if (settings.language) {
      if (!is_language_code(*settings.language))
        base::failf("language code [%s] is not a folder name (letters, digits and _ only)",
                    settings.language->c_str());
      code = *settings.language;
    } else if (std::optional<std::string> configured = configured_language(game.game_path)) {
      code = *configured;
    } else {
      // en_US unless the game has only other languages: then the one found.
      std::optional<std::string> folder = language_folder(game.game_path);
      code = folder ? folder->substr(5) : "en_US";
    }
    language_path = game.game_path + "/lang/" + code;
    base::log_only("Game language: %s\n", code.c_str());
    if (base::is_directory(*language_path)) tlk_folder = *language_path;
  }

  game.dialog_path = settings.dialog_tlk.value_or(tlk_folder + "/dialog.tlk");
  if (base::file_size(game.dialog_path) <= 0) {
    base::log_and_print("\nERROR: Unable to find DIALOG.TLK in:\n\t%s\n", game.dialog_path.c_str());
    base::log_and_print("\nPlease run this program in your main BGII directory.\n");
    base::fail("Unable to find DIALOG.TLK");
  }
  game.dialog = read_tlk_file(game.dialog_path);
  game.dialog_index = build_tlk_index(game.dialog);

  game.cd_paths = read_cd_paths(game.game_path);
  if (language_path) game.cd_paths.insert(game.cd_paths.begin(), *language_path);

  std::string female = settings.dialogf_tlk.value_or(tlk_folder + "/dialogf.tlk");
  if (base::file_size(female) > 0) {
    game.dialogf = read_tlk_file(female);
    game.dialogf_path = female;
  } else {
    game.dialogf_path = "(none)";
  }

  settings.search_dirs.push_back(game.game_path + "/override");
  return game;
}

bool is_null_game(const GameContext& game) { return game.key.resources.empty() && game.game_path == kNoGamePath; }

GameContext null_game() {
  const LoadSettings& settings = load_settings();
  GameContext game;
  game.game_path = kNoGamePath;
  if (settings.forced_variant) {
    game.variant = *settings.forced_variant;
    base::pattern_settings().game_text_utf8 = game.variant == GameVariant::ee;
    base::log_only("Game type: %s (--game-type)\n", variant_name(game.variant));
  }
  if (settings.dialog_tlk) {
    game.dialog = read_tlk_file(*settings.dialog_tlk);
    game.dialog_path = *settings.dialog_tlk;
  } else {
    game.dialog_path = " -- NO DIALOG.TLK -- ";
  }
  game.dialogf_path = " -- NO DIALOGF.TLK -- ";
  game.dialog_index = build_tlk_index(game.dialog);
  return game;
}

// ---------------------------------------------------------------------------
// Resource lookup

bool has_directory_part(std::string_view name) {
  // Resource names never hold a separator, so any "/" or "\" (which covers
  // "./", "../" and absolute paths) marks a file; so does a drive prefix "C:".
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return true;
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

std::optional<LoadedResource> find_resource(GameContext& game, bool search_first,
                                            const std::string& name, const std::string& ext) {
  const std::string full = name + "." + ext;
  if (has_directory_part(name)) return finish({base::load_file(full), full}, ext);

  LoadSettings& settings = load_settings();
  if (search_first) {
    for (const std::string& dir : settings.search_dirs) {
      std::string path = dir + "/" + full;
      if (base::file_size(path) > 0) return finish({base::load_file(path), path}, ext);
    }
  }

  if (std::optional<ResourceLocation> where = locate_resource(game.key, name, ext)) {
    BiffArchive& archive = open_archive(game, where->archive);
    std::string bytes = is_extension(ext, "TIS") ? extract_tileset(archive, where->tileset_index - 1)
                                                 : extract_file(archive, where->file_index);
    return finish({std::move(bytes), game.game_path + "/" + where->archive}, ext);
  }

  for (const std::string& tolerated : settings.missing_ok)
    if (base::equal_ignoring_case(tolerated, full)) return LoadedResource{std::string(), kToleratedMissPath};
  return std::nullopt;
}

LoadedResource load_resource(GameContext& game, bool search_first, std::string name,
                             std::string ext) {
  if (std::optional<LoadedResource> found = find_resource(game, search_first, name, ext))
    return std::move(*found);
  LoadSettings& settings = load_settings();
  const std::string full = name + "." + ext;
  const std::string miss = "resource " + name + "." + ext + " not found";
  if (quiet_next_miss()) {
    quiet_next_miss() = false;
    base::fail(miss);
  }
  base::log_and_print("\nERROR locating resource:\n");
  if (search_first)
    for (const std::string& dir : settings.search_dirs)
      base::log_and_print("Cannot read [%s]\n", (dir + "/" + full).c_str());
  base::log_and_print("Resource [%s] [%s] not found in KEY file:\n\t[%s]\n", name.c_str(), ext.c_str(),
                      (game.game_path + "/chitin.key").c_str());
  base::fail(miss);
}

// ---------------------------------------------------------------------------
// Changing the string tables

std::size_t append_strings(GameContext& game, const PendingStrings& pending, bool announce) {
  return base::time("add strings to TLK", [&] {
    std::vector<TlkEntry> male;
    std::vector<TlkEntry> female;
    male.reserve(pending.size());
    female.reserve(pending.size());
    std::size_t characters = 0;
    for (const auto& item : pending) {
      auto [m, f] = make_tlk_entries(item.first);
      characters += m.text.size();
      male.push_back(std::move(m));
      female.push_back(std::move(f));
    }
    if (announce) base::log_or_print("%d characters added to DIALOG.TLK\n", static_cast<int>(characters));
    const std::size_t first = game.dialog.size();
    game.dialog.reserve(first + male.size());
    for (TlkEntry& entry : male) game.dialog.push_back(std::move(entry));
    // Only the new entries join the text index: an install commits after
    // every component, and the table may hold many thousands of texts.
    for (std::size_t i = first; i < game.dialog.size(); ++i)
      index_string(game.dialog_index, game.dialog.text_at(i), static_cast<std::int32_t>(i));
    if (game.dialogf) {
      // The female entries must land at the same strrefs as the male ones,
      // whatever the female table's own length.
      pad_female(game, first);
      TlkTable& table = *game.dialogf;
      for (std::size_t k = 0; k < female.size(); ++k) {
        if (first + k < table.size()) table[first + k] = std::move(female[k]);
        else table.push_back(std::move(female[k]));
      }
      game.dialogf_modified = true;
    }
    game.dialog_modified = true;
    return characters;
  });
}

void set_string(GameContext& game, std::int32_t strref, const TlkEntry& male, const TlkEntry& female) {
  if (strref < 0 || static_cast<std::size_t>(strref) >= game.dialog.size()) {
    base::log_and_print("SET_STRING %d out of range 0 -- %d\n", strref,
                        static_cast<int>(game.dialog.size()));
    base::fail("SET_STRING out of range");
  }
  auto at = static_cast<std::size_t>(strref);
  game.dialog[at] = male;
  game.dialog_modified = true;
  if (game.dialogf) {
    // A female table shorter than the male one first gets the male entries it
    // lacks, so the new female text lands at its strref instead of being lost.
    pad_female(game, at + 1);
    (*game.dialogf)[at] = female;
    game.dialogf_modified = true;
  }
}

// ---------------------------------------------------------------------------
// Resource search and extraction

void search_resources(GameContext& game, std::FILE* out, const std::vector<std::string>& exts,
                      const std::vector<std::string>& patterns) {
  std::vector<std::uint16_t> types;
  for (const std::string& ext : exts) types.push_back(type_of_extension(ext));
  const std::optional<std::int64_t> name_offset = load_settings().string_name_offset;
  std::vector<const KeyResourceEntry*> selected;
  for (const KeyResourceEntry& entry : game.key.resources)
    if (std::find(types.begin(), types.end(), entry.type) != types.end()) selected.push_back(&entry);
  prepare_key_lookup(game.key);
  // Across the cores; a compiled pattern keeps its scratch space, so each
  // thread compiles its own.
  std::vector<std::vector<base::Pattern>> compiled(base::batch_threads(selected.size()) + 1);
  auto patterns_here = [&]() -> const std::vector<base::Pattern>& {
    std::vector<base::Pattern>& mine = compiled[base::batch_slot()];
    if (mine.empty())
      for (const std::string& p : patterns)
        mine.push_back(base::compile_pattern(p, {.ignore_case = true, .game_text = true}));
    return mine;
  };
  patterns_here();  // a bad pattern fails before any resource is read

  base::ProgressJob job("searching resources", selected.size());
  // What each item read and whether it matched, counted in the items' order.
  struct Outcome {
    std::uint64_t bytes = 0;
    bool counted = false;
    bool matched = false;
  };
  std::vector<Outcome> outcomes(selected.size());
  std::uint64_t matched = 0;
  base::run_batch(
      selected.size(),
      [&](std::size_t i) {
        const KeyResourceEntry& entry = *selected[i];
        Outcome& outcome = outcomes[i];
        outcome = Outcome{};
        try {
          const std::vector<base::Pattern>& mine = patterns_here();
          std::string ext = extension_of_type(entry.type);
          outcome.counted = true;
          LoadedResource found = load_resource(game, true, entry.name, ext);
          outcome.bytes = found.bytes.size();
          bool hit = std::any_of(mine.begin(), mine.end(),
                                 [&](const base::Pattern& p) { return base::contains_match(p, found.bytes); });
          if (!hit) return;
          outcome.matched = true;
          const KeyBiffEntry* biff = biff_entry_of(game.key, entry);
          std::string archive = biff != nullptr ? biff->file_name : std::string();
          if (name_offset) {
            if (*name_offset < 0) base::fail("string-name offset below 0");
            std::int32_t strref = base::read_i32(found.bytes, static_cast<std::size_t>(*name_offset));
            // A strref outside DIALOG.TLK shows in its invalid-strref form.
            std::string text = strref >= 0 && static_cast<std::size_t>(strref) < game.dialog.size()
                                   ? std::string(game.dialog.text_at(static_cast<std::size_t>(strref)))
                                   : base::format("<Invalid Strref %d>", strref);
            write_out(out, base::format("%8s.%3s in [%s] matches [", entry.name.c_str(), ext.c_str(),
                                        archive.c_str()) +
                               text + "]\n");
          } else {
            write_out(out, base::format("%8s.%3s in [%s] matches\n", entry.name.c_str(), ext.c_str(),
                                        archive.c_str()));
          }
        } catch (const base::Failure&) {
          // A resource that cannot be read is left out of the search.
        }
      },
      [&](std::size_t i) {
        const Outcome& outcome = outcomes[i];
        if (outcome.counted) base::progress_step();
        base::progress_add_bytes(outcome.bytes);
        if (outcome.matched) ++matched;
      });
  base::finish_progress(job, [&](const base::ProgressFigures& f) {
    return base::format("%llu resources searched (%s) in %.1f s, %llu matched",
                        static_cast<unsigned long long>(f.done), base::size_text(f.bytes).c_str(), f.seconds,
                        static_cast<unsigned long long>(matched));
  });
}

namespace {

// Gives the size of the resource written.
std::size_t extract_one(GameContext& game, const std::string& resource, const std::string& out_dir) {
  // The name becomes part of an output path, and KEY files are untrusted.
  if (holds_directory_or_parent(resource))
    base::fail("refused: a resource name to extract may not hold \"/\", \"\\\" or \"..\"");
  auto [name, ext] = base::split_ext(resource);
  name = base::to_upper(name);
  ext = base::to_upper(ext);
  LoadedResource found = load_resource(game, false, name, ext);
  std::string destination = out_dir + "/" + name + "." + ext;
  base::time("saving files", [&] {
    base::OutputFile file = base::open_for_writing(destination, true);
    base::write_bytes(file, found.bytes);
    base::commit(file);
  });
  base::log_and_print("[%s] %d bytes, created from [%s]\n", destination.c_str(),
                      static_cast<int>(found.bytes.size()), found.path.c_str());
  return found.bytes.size();
}

}  // namespace

namespace {

// Extracts the resources named, in their order, across the cores.
void extract_names(GameContext& game, const std::vector<std::string>& names, const std::string& out_dir,
                   std::FILE* errors) {
  prepare_key_lookup(game.key);
  // Each worker holds one resource at a time, of up to some hundred kB.
  base::return_large_blocks();
  // The caller's progress job counts the resources as they are written out.
  base::progress_add_total(names.size());
  // The listings read are taken as they are while the resources are
  // written: no status check of the output folder per file.
  base::TrustedListings trusted;
  PlannedOpenings openings(game, names);
  // Across the cores, each resource's lines in the order of the names.
  std::vector<std::optional<std::size_t>> written(names.size());
  base::run_batch(
      names.size(),
      [&](std::size_t i) {
        const std::string& resource = names[i];
        t_extract_item = i;
        struct Clear {
          ~Clear() { t_extract_item = SIZE_MAX; }
        } clear;
        written[i].reset();
        try {
          written[i] = extract_one(game, resource, out_dir);
        } catch (const base::Failure&) {
          write_out(errors, "[" + resource + "] " + base::current_error_text() + "\n");
        }
      },
      [&](std::size_t i) {
        if (written[i]) base::progress_step(*written[i]);
        else base::progress_step_failed();
      });
}

// The names in `all` that start with a match of `pattern` (case ignored),
// in their order, or the pattern itself when none does. The names are
// matched across the cores: a pattern of hundreds of alternatives tried on
// every name of a game costs more than extracting what it names.
std::vector<std::string> names_matching(const std::vector<std::string>& all, const std::string& pattern) {
  const base::PatternOptions options{.ignore_case = true, .anchored = true};
  constexpr std::size_t kSlice = 2048;
  const std::size_t slices = (all.size() + kSlice - 1) / kSlice;
  std::vector<std::optional<base::Pattern>> compiled(base::batch_threads(slices) + 1);
  // A bad pattern fails here, before any name is tried.
  compiled[0] = base::compile_pattern(pattern, options);
  std::vector<std::vector<std::uint32_t>> hits(slices);
  std::vector<std::string> names;
  base::run_batch(
      slices,
      [&](std::size_t k) {
        std::optional<base::Pattern>& mine = compiled[base::batch_slot()];
        if (!mine) mine = base::compile_pattern(pattern, options);
        hits[k].clear();
        const std::size_t end = std::min(all.size(), (k + 1) * kSlice);
        for (std::size_t i = k * kSlice; i < end; ++i)
          if (base::search(*mine, all[i])) hits[k].push_back(static_cast<std::uint32_t>(i));
      },
      [&](std::size_t k) {
        for (std::uint32_t i : hits[k]) names.push_back(all[i]);
        hits[k] = {};
      });
  if (names.empty()) names.push_back(pattern);
  return names;
}

}  // namespace

void extract_resources(GameContext& game, const std::string& pattern, const std::string& out_dir,
                       std::FILE* errors) {
  extract_names(game, names_matching(all_resource_names(game.key), pattern), out_dir, errors);
}

void extract_resources(GameContext& game, const std::vector<std::string>& patterns, const std::string& out_dir,
                       std::FILE* errors) {
  std::vector<std::string> all = all_resource_names(game.key);
  // The resources of every pattern in one batch, pattern after pattern, as
  // one pattern after another extracts them; a bad pattern ends the run
  // after the patterns before it have been extracted.
  std::vector<std::vector<std::string>> lists;
  std::exception_ptr bad_pattern;
  for (const std::string& pattern : patterns) {
    try {
      lists.push_back(names_matching(all, pattern));
    } catch (const base::Failure&) {
      bad_pattern = std::current_exception();
      break;
    }
  }
  std::vector<std::string>().swap(all);  // not needed while the files are written
  // A resource named by two patterns is written twice, the second time
  // over the first: those runs keep one batch per pattern.
  bool repeated = false;
  if (lists.size() > 1) {
    std::unordered_set<std::string> seen;
    for (std::size_t k = 0; k < lists.size() && !repeated; ++k) {
      std::unordered_set<std::string> own;
      for (const std::string& name : lists[k]) {
        std::string upper = base::to_upper(name);
        if (seen.count(upper) != 0) repeated = true;
        own.insert(std::move(upper));
      }
      seen.merge(own);
    }
  }
  if (repeated) {
    for (const std::vector<std::string>& names : lists) extract_names(game, names, out_dir, errors);
  } else if (!lists.empty()) {
    std::vector<std::string> joined = std::move(lists.front());
    for (std::size_t k = 1; k < lists.size(); ++k)
      for (std::string& name : lists[k]) joined.push_back(std::move(name));
    std::vector<std::vector<std::string>>().swap(lists);
    extract_names(game, joined, out_dir, errors);
  }
  if (bad_pattern) std::rethrow_exception(bad_pattern);
}

// ---------------------------------------------------------------------------
// Merging and writing the tables

void merge_tlk(GameContext& game, const std::string& name) {
  auto [base_name, ext] = base::split_ext(name);
  LoadedResource found = load_resource(game, true, base::to_upper(base_name), base::to_upper(ext));
  TlkTable merged = load_tlk(found.path, std::move(found.bytes));
  std::size_t count = std::min(merged.size(), game.dialog.size());
  for (std::size_t i = 0; i < count; ++i) game.dialog[i] = std::move(merged[i]);
  game.dialog_modified = true;
}

void save_dialog(GameContext& game, const std::string& file_name) {
  if (!game.dialog_modified) return;
  base::OutputFile out = base::open_for_writing(file_name, true);
  save_tlk(file_name, game.dialog, out);
}

void save_dialogf(GameContext& game, const std::string& file_name) {
  if (!game.dialogf || !game.dialogf_modified) return;
  base::OutputFile out = base::open_for_writing(file_name, true);
  save_tlk(file_name, *game.dialogf, out);
}

bool commit_tables(GameContext& game, const std::optional<std::string>& dialog_out,
                   const std::optional<std::string>& dialogf_out) {
  bool wrote = false;
  if (dialog_out && game.dialog_modified) {
    base::OutputFile out = base::open_replacement(*dialog_out, base::resolve_case(*dialog_out), true);
    save_tlk(*dialog_out, game.dialog, out);
    game.dialog_modified = false;
    wrote = true;
  }
  if (dialogf_out && game.dialogf && game.dialogf_modified) {
    base::OutputFile out = base::open_replacement(*dialogf_out, base::resolve_case(*dialogf_out), true);
    save_tlk(*dialogf_out, *game.dialogf, out);
    game.dialogf_modified = false;
    wrote = true;
  }
  return wrote;
}

bool even_out_tables(GameContext& game) {
  if (!game.dialogf || game.dialogf->size() >= game.dialog.size()) return false;
  pad_female(game, game.dialog.size());
  game.dialogf_modified = true;
  return true;
}

// ---------------------------------------------------------------------------
// Effect lists

std::vector<EffectSummary> read_eff_effects(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 8) != "EFF V2.0") base::fail("not a valid EFF v2.0 file (wrong sig)");
  EffectSummary effect;
  effect.opcode = base::read_i32(bytes, 16);
  effect.target = base::read_i32(bytes, 20);
  effect.parameter1 = base::read_i32(bytes, 28);
  effect.parameter2 = base::read_i32(bytes, 32);
  return {effect};
}

std::vector<EffectSummary> read_itm_spl_effects(std::string_view bytes) {
  constexpr std::size_t kEffectSize = 48;
  try {
    // Every version keeps the effect offset at 0x6A and 48-byte effect
    // blocks; only the headers in between grow.
    const std::string_view signature = bytes.substr(0, std::min<std::size_t>(bytes.size(), 8));
    if (signature != "SPL V1  " && signature != "ITM V1  " && signature != "ITM V1.1" &&
        signature != "ITM V2.0" && signature != "SPL V2.0")
      base::fail("not a valid SPL/ITM file (wrong sig)");
    // Read unsigned: an offset is never negative, and one far beyond the end
    // must not turn into a huge count of effects.
    std::uint64_t offset = base::read_u32_full(bytes, 0x6A);
    if (offset > bytes.size()) {
      // Less than one block beyond the end rounds to zero effects.
      if (offset - bytes.size() < kEffectSize) return {};
      base::fail("effect offset beyond the end of the file");
    }
    std::size_t count = (bytes.size() - offset) / kEffectSize;
    std::vector<EffectSummary> effects;
    effects.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = offset + kEffectSize * i;
      EffectSummary effect;
      effect.opcode = base::read_u16(bytes, at);
      effect.target = base::read_u8(bytes, at + 2);
      effect.parameter1 = base::read_i32(bytes, at + 4);
      effect.parameter2 = base::read_i32(bytes, at + 8);
      effect.resistance = base::read_u8(bytes, at + 13);
      effect.offset = static_cast<std::int32_t>(at);
      effects.push_back(effect);
    }
    return effects;
  } catch (const base::Failure&) {
    write_out(stdout, "oops\n");
    return {};
  }
}

}  // namespace korvo::resources
