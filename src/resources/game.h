#pragma once
// The game context: finding the game directory, loading its KEY and string
// tables, looking resources up by name (search directories, override, then
// the archives), appending and replacing strings, the resource search, and
// the effect lists of EFF, ITM and SPL resources.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/biff.h"
#include "resources/key.h"
#include "resources/tlk.h"

namespace korvo::resources {

// Which Infinity Engine game a directory holds. The formats Korvo reads and
// writes are those of bg2 unless the variant says otherwise: ee covers every
// Enhanced Edition (UTF-8 text, DIALOG.TLK under lang/<code>/), iwd and pst
// write objects with a rectangle, iwd2 objects with extra specifiers, pst
// triggers with a point, and bg1 conversations have no header flags.
enum class GameVariant { bg1, bg2, ee, iwd, iwd2, pst };
// The name used by --game-type and the log ("bg2", "ee", ...).
const char* variant_name(GameVariant variant);
// The variant of a name (ignoring case); nothing for an unknown one.
std::optional<GameVariant> variant_of_name(std::string_view name);

struct GameContext {
  KeyIndex key;                       // empty for --nogame
  std::string game_path;              // as listed in game_dirs, e.g. "."
  std::vector<std::string> cd_paths;  // searched for archives before game_path
  // Every archive opened so far, under the name locate_resource gives.
  std::map<std::string, BiffArchive> loaded_biffs;
  TlkTable dialog;
  TlkIndex dialog_index;  // strrefs of `dialog` by text
  std::optional<TlkTable> dialogf;
  std::string dialog_path;
  std::string dialogf_path;
  bool dialog_modified = false;
  bool dialogf_modified = false;
  // Chosen once when the context is built: forced by --game-type, else
  // detected from the directory; bg2 for --nogame and for unmarked games.
  GameVariant variant = GameVariant::bg2;
};

// Settings of the resource loader that last for the whole run; the driver
// fills them from the options before building the context.
struct LoadSettings {
  // Candidate game directories, tried in order; the driver starts them with
  // the platform defaults and --game puts its directory in front.
  std::vector<std::string> game_dirs;
  // Directories searched before the KEY: --search in order, then the game's
  // override directory (appended by load_game).
  std::vector<std::string> search_dirs;
  std::optional<std::string> dialog_tlk;   // --tlkin
  std::optional<std::string> dialogf_tlk;  // --ftlkin
  // "NAME.EXT" of resources whose absence is tolerated (compared ignoring case).
  std::vector<std::string> missing_ok;
  // --biff-name: offset of a strref in resources found by search_resources.
  std::optional<std::int64_t> string_name_offset;
  // The run's context once built (read by the BAF compiler).
  GameContext* current = nullptr;
  // --game-type: the variant to use whatever the directory holds.
  std::optional<GameVariant> forced_variant;
  // --game-language: the lang/<code> folder of an Enhanced Edition.
  std::optional<std::string> language;
  // Compressed archives opened from now on are read on demand (load_biff):
  // set while a mod is installed, which reads few resources of each.
  bool archives_on_demand = false;
};
LoadSettings& load_settings();
void reset_load_settings();
// When on, the calling thread's next miss fails without a report (and turns
// it off). Each thread has its own (batch workers look names up at once).
bool& quiet_next_miss();

// The variant of the run: that of the current context, else the forced one,
// else bg2.
GameVariant run_variant();
// How the variant of a game directory was chosen: the variant and the
// reason named in the log.
struct VariantChoice {
  GameVariant variant = GameVariant::bg2;
  std::string reason;
};
// Detects the variant of the game in `game_path` from its directory layout
// and the marker resources of its KEY (and override), as load_game does.
VariantChoice detect_variant(const std::string& game_path, const KeyIndex& key);

// Builds the context from the first game directory holding CHITIN.KEY.
GameContext load_game();
// The context for --nogame (with the --tlkin table, if one was given).
GameContext null_game();
// The game path of the empty context.
inline constexpr const char* kNoGamePath = " -- NO GAME -- ";
// True for the context null_game() builds (--nogame).
bool is_null_game(const GameContext& game);

// The path of the empty resource a tolerated miss gives.
inline constexpr const char* kToleratedMissPath = "(resource not found)";

struct LoadedResource {
  std::string bytes;
  std::string path;  // where it was found
};

// True when `name` is a file path rather than a resource name (it holds a
// "/" or "\", or starts with a drive letter and colon).
bool has_directory_part(std::string_view name);

// Finds NAME.EXT: a name with a directory part is read as a file; with
// `search_first`, the search directories (override last) come first; then
// the KEY and its archives. IDS resources are deciphered. A miss is reported
// (unless quiet or tolerated) and fails with "resource NAME.EXT not found".
LoadedResource load_resource(GameContext& game, bool search_first, std::string name,
                             std::string ext);
// The same without the miss: nothing when NAME.EXT is in none of the places
// (a tolerated miss still gives its empty resource). Other failures raise.
std::optional<LoadedResource> find_resource(GameContext& game, bool search_first,
                                            const std::string& name, const std::string& ext);

// Appends the pending strings to DIALOG.TLK (and DIALOGF.TLK when loaded),
// rebuilds the text index and sets the modified flags. With `announce`,
// "N characters added to DIALOG.TLK" is printed (for a table that is going
// to be written). The number of characters is returned.
std::size_t append_strings(GameContext& game, const PendingStrings& pending, bool announce = true);

// STRING_SET: replaces the entries at `strref`; fails with
// "SET_STRING out of range" for a strref outside DIALOG.TLK. The text index
// is left as it was.
void set_string(GameContext& game, std::int32_t strref, const TlkEntry& male,
                const TlkEntry& female);

// --biff-type / --biff-str: every KEY resource of the given types whose bytes
// match any of the patterns (case ignored).
void search_resources(GameContext& game, std::FILE* out, const std::vector<std::string>& exts,
                      const std::vector<std::string>& patterns);

// --biff-get, one pattern: extracts every KEY resource whose NAME.EXT starts
// with a match of `pattern` (case ignored) into `out_dir`, or the pattern
// itself as a resource name when none matches. A failure for one resource
// prints "[NAME] ERROR" on `errors` and goes on.
void extract_resources(GameContext& game, const std::string& pattern, const std::string& out_dir,
                       std::FILE* errors);
// Every --biff-get pattern in order, as one call per pattern does (a bad
// pattern fails after the ones before it are extracted), in one batch.
void extract_resources(GameContext& game, const std::vector<std::string>& patterns, const std::string& out_dir,
                       std::FILE* errors);

// --tlkmerge, one file: its first entries replace those of DIALOG.TLK.
void merge_tlk(GameContext& game, const std::string& name);

// Writes DIALOG.TLK to `file_name` when it was modified in the run.
void save_dialog(GameContext& game, const std::string& file_name);
// Writes DIALOGF.TLK to `file_name` when one is loaded and was modified.
void save_dialogf(GameContext& game, const std::string& file_name);
// The installer's commit of the tables: each table that changed since it
// was last written goes to its output name (when one is given), replaced
// whole through a rename and never recorded in a backup, and is no longer
// marked modified. True when something was written.
bool commit_tables(GameContext& game, const std::optional<std::string>& dialog_out,
                   const std::optional<std::string>& dialogf_out);
// Makes DIALOGF.TLK as long as DIALOG.TLK again (a run stopped between
// writing the two leaves them of different lengths): the missing entries
// are the male ones. True when it had to.
bool even_out_tables(GameContext& game);

// One effect as the effect tools need it.
struct EffectSummary {
  std::int32_t opcode = 0;
  std::int32_t target = 0;
  std::int32_t parameter1 = 0;
  std::int32_t parameter2 = 0;
  std::int32_t resistance = 0;  // dispel/resistance byte; 0 for EFF files
  std::int32_t offset = 0;      // offset of the effect in the file; 0 for EFF files
  friend bool operator==(const EffectSummary&, const EffectSummary&) = default;
};

// The one effect of an EFF V2.0 resource; fails for a wrong signature.
std::vector<EffectSummary> read_eff_effects(std::string_view bytes);
// Every 48-byte effect block of an ITM or SPL resource from its effect
// offset to the end; prints "oops" and gives nothing for a bad file.
std::vector<EffectSummary> read_itm_spl_effects(std::string_view bytes);

}  // namespace korvo::resources
