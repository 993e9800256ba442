// COPY actions and their patches: the symbolic location table, the installer
// variables, the patch engine, script bodies and copying files into the game.
#include "install/patch.h"

#include <limits>
#include <unordered_map>

#include "base/staged_writes.h"
#include "base/timings.h"
#include "base/text.h"
#include "base/backup.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/progress.h"
#include "dialogue/tra.h"
#include "install/later_actions.h"
#include "install/later_patches.h"
#include "install/variables.h"
#include "resources/key.h"

namespace korvo::install {

// ---------------------------------------------------------------------------
// Symbolic locations

namespace {

// Offsets of the 4-byte string-reference fields of creature, item, spell,
// store and area files, under the names of the strings they hold.
constexpr SymbolicLocation kLocations[] = {
    {"AREA_CITY", 0xFC},
    {"AREA_DAY", 0x104},
    {"AREA_DUNGEON", 0x100},
    {"AREA_FOREST", 0xF8},
    {"AREA_NIGHT", 0x108},
    {"ATTACK1", 0xDC},
    {"ATTACK2", 0xE0},
    {"ATTACK3", 0xE4},
    {"ATTACK4", 0xE8},
    {"BATTLE_CRY1", 0xC8},
    {"BATTLE_CRY2", 0xCC},
    {"BATTLE_CRY3", 0xD0},
    {"BATTLE_CRY4", 0xD4},
    {"BATTLE_CRY5", 0xD8},
    {"BIO", 0x1CC},
    {"BORED", 0xC4},
    {"COMPLIMENT1", 0x160},
    {"COMPLIMENT2", 0x164},
    {"COMPLIMENT3", 0x168},
    {"CRITICAL_HIT", 0x1A8},
    {"CRITICAL_MISS", 0x1AC},
    {"DAMAGE", 0xEC},
    {"DESC", 0x54},
    {"DIALOGUE_DEFAULT", 0x19C},
    {"DIALOGUE_HOSTILE", 0x198},
    {"DYING", 0xF0},
    {"EXISTANCE1", 0x1BC},
    {"EXISTANCE2", 0x1C0},
    {"EXISTANCE3", 0x1C4},
    {"EXISTANCE4", 0x1C8},
    {"EXISTANCE5", 0x1CC},
    {"HAPPY", 0xAC},
    {"HURT", 0xF4},
    {"INITIAL_MEETING", 0xA4},
    {"INSULT", 0x154},
    {"INTERACTION1", 0x140},
    {"INTERACTION2", 0x144},
    {"INTERACTION3", 0x148},
    {"INTERACTION4", 0x14C},
    {"INTERACTION5", 0x150},
    {"INVENTORY_FULL", 0x1B4},
    {"LEADER", 0xBC},
    {"MISCELLANEOUS", 0x180},
    {"MORALE", 0xA8},
    {"NAME1", 0x8},
    {"NAME2", 0xC},
    {"PICKED_POCKET", 0x1B8},
    {"REACT_TO_DIE_GENERAL", 0x178},
    {"REACT_TO_DIE_SPECIFIC", 0x17C},
    {"RESPONSE_TO_COMPLIMENT2", 0x184},
    {"RESPONSE_TO_COMPLIMENT3", 0x188},
    {"RESPONSE_TO_INSULT1", 0x18C},
    {"RESPONSE_TO_INSULT2", 0x190},
    {"RESPONSE_TO_INSULT3", 0x194},
    {"SELECT_ACTION1", 0x124},
    {"SELECT_ACTION2", 0x128},
    {"SELECT_ACTION3", 0x12C},
    {"SELECT_ACTION4", 0x130},
    {"SELECT_ACTION5", 0x134},
    {"SELECT_ACTION6", 0x138},
    {"SELECT_ACTION7", 0x13C},
    {"SELECT_COMMON1", 0x10C},
    {"SELECT_COMMON2", 0x110},
    {"SELECT_COMMON3", 0x114},
    {"SELECT_COMMON4", 0x118},
    {"SELECT_COMMON5", 0x11C},
    {"SELECT_COMMON6", 0x120},
    {"SELECT_RARE1", 0x1A0},
    {"SELECT_RARE2", 0x1A4},
    {"SPECIAL1", 0x16C},
    {"SPECIAL2", 0x170},
    {"SPECIAL3", 0x174},
    {"TARGET_IMMUNE", 0x1B0},
    {"TIRED", 0xC0},
    {"UNHAPPY_ANNOYED", 0xB0},
    {"UNHAPPY_BREAKING", 0xB8},
    {"UNHAPPY_SERIOUS", 0xB4},
    {"UNIDENTIFIED_DESC", 0x50},
    {"HIDDEN_IN_SHADOWS", 0x1BC},
    {"SPELL_DISRUPTED", 0x1C0},
    {"SET_A_TRAP", 0x1C4},
    {"STORE_NAME", 0xC},
};

}  // namespace

std::span<const SymbolicLocation> symbolic_locations() { return kLocations; }

std::optional<std::int64_t> symbolic_location(std::string_view name) {
  static const std::unordered_map<std::string_view, std::int64_t> by_name = [] {
    std::unordered_map<std::string_view, std::int64_t> table;
    for (const SymbolicLocation& entry : kLocations) table.emplace(entry.name, entry.offset);
    return table;
  }();
  auto found = by_name.find(name);
  if (found == by_name.end()) return std::nullopt;
  return found->second;
}

std::int64_t resolve_offset(std::string_view text) {
  if (std::optional<std::int64_t> offset = symbolic_location(text)) return *offset;
  if (std::optional<std::int64_t> value = base::parse_integer(text)) return *value;
  base::log_and_print("ERROR: unknown symbolic patch location [%s]\n", std::string(text).c_str());
  for (const SymbolicLocation& entry : kLocations)
    base::log_and_print("\tKnown symbolic location [%s] means 0x%llx\n", entry.name,
                        static_cast<unsigned long long>(entry.offset));
  base::fail("Not An Integer");
}

// ---------------------------------------------------------------------------
// Installer variables

InstallerVariables& installer_variables() {
  static InstallerVariables variables;
  return variables;
}

void reset_installer_variables() {
  installer_variables() = InstallerVariables{};
  reset_tp2_variables();
  reset_later_state();
}

void set_variable(const std::string& name, const std::string& value) {
  InstallerVariable variable{name, base::compile_pattern("%" + name + "%"), value};
  auto& entries = installer_variables().entries;
  entries.insert(entries.begin(), std::move(variable));
  // Later scripts read the same value as %NAME%.
  set_tp2_variable(name, value);
}

namespace {

// The value as a replacement text that inserts it unchanged: only a
// backslash is special there, so each one is doubled.
std::string as_replacement(std::string_view value) { return base::replace_all(value, '\\', "\\\\"); }

}  // namespace

std::string substitute_variables(std::string_view text) {
  std::string result(text);
  for (const InstallerVariable& variable : installer_variables().entries)
    result = base::replace_matches(variable.pattern, result, as_replacement(variable.value));
  return result;
}

// ---------------------------------------------------------------------------
// Script bodies

std::string script_body(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  std::size_t first_break = bytes.find('\n');
  std::size_t last_s = bytes.rfind('S');
  // The body runs from after the first line feed up to the line break that
  // precedes the closing "SC", so the closing S must come after the first
  // line feed.
  if (first_break == std::string_view::npos || last_s == std::string_view::npos || last_s <= first_break) {
    base::log_and_print("ERROR: not a BCS script\n");
    base::fail("not a BCS script");
  }
  if (first_break + 1 == last_s) return std::string();
  return std::string(bytes.substr(first_break + 1, last_s - first_break - 2));
}

// ---------------------------------------------------------------------------
// Patches

namespace {

// Results larger than any file this program can load again are refused
// instead of being built, so a count or replacement taken from a script can
// never make it allocate without limit.
void check_result_size(std::uint64_t size, const char* patch) {
  if (size > static_cast<std::uint64_t>(base::kMaxFileSize))
    base::failf("%s would make the file %llu bytes long (max %lld)", patch,
                static_cast<unsigned long long>(size), static_cast<long long>(base::kMaxFileSize));
}

// A write of `width` bytes at `offset` must lie wholly inside the bytes.
void check_write(std::size_t size, std::int64_t offset, std::size_t width) {
  if (offset < 0 || !base::in_bounds(size, static_cast<std::uint64_t>(offset), width))
    base::failf("cannot write %zu byte(s) at offset %lld of a file of %zu bytes", width,
                static_cast<long long>(offset), size);
}

void write_in_place(std::string& bytes, std::int64_t offset, std::string_view field) {
  check_write(bytes.size(), offset, field.size());
  bytes.replace(static_cast<std::size_t>(offset), field.size(), field);
}

std::int64_t integer_value(std::string_view text) {
  std::optional<std::int64_t> value = base::parse_integer(text);
  if (!value) base::fail("Not An Integer");
  return *value;
}

// Every occurrence of the literal text `from`, left to right without
// overlap, replaced by `to` after the replacement-text rules of patterns
// (\0 the match, \1-\9 nothing since a literal has no groups, \\ a
// backslash). `from` is never empty: the callers refuse that.
std::string replace_literal(std::string_view bytes, std::string_view from, std::string_view to,
                            const char* patch) {
  base::PatternMatch whole;
  whole.start = 0;
  whole.end = from.size();
  whole.groups.push_back(base::PatternSpan{0, from.size()});
  const std::string replacement = base::expand_replacement(to, whole, from);

  std::vector<std::size_t> hits;
  for (std::size_t at = bytes.find(from); at != std::string_view::npos; at = bytes.find(from, at + from.size()))
    hits.push_back(at);
  if (hits.empty()) return std::string(bytes);
  check_result_size(bytes.size() - hits.size() * from.size() +
                        static_cast<std::uint64_t>(hits.size()) * replacement.size(),
                    patch);
  std::string result;
  result.reserve(bytes.size() - hits.size() * from.size() + hits.size() * replacement.size());
  std::size_t done = 0;
  for (std::size_t at : hits) {
    result.append(bytes.substr(done, at - done));
    result.append(replacement);
    done = at + from.size();
  }
  result.append(bytes.substr(done));
  return result;
}

void require_text_to_find(std::string_view text, const char* patch) {
  // An empty text "occurs" between every two bytes; replacing it would
  // scatter the replacement through the whole file.
  if (text.empty()) base::failf("%s: the text to replace is empty", patch);
}

std::string patch_say(GameContext& game, std::string bytes, const Say& say) {
  // The location is checked before the string is resolved, so a patch that
  // cannot be written queues no new string.
  const std::int64_t offset = resolve_offset(say.offset);
  check_write(bytes.size(), offset, 4);
  const dialogue::StrRef strref = dialogue::resolve(game, say.text);
  write_in_place(bytes, offset, base::write_i32(strref.value));
  return bytes;
}

std::string patch_replace(GameContext& game, std::string bytes, const Replace& replace) {
  require_text_to_find(replace.text, "REPLACE");
  const dialogue::StrRef strref = dialogue::resolve(game, replace.replacement);
  // The decimal text contains no backslash, so it goes through unchanged.
  return replace_literal(bytes, replace.text, base::format("%d", strref.value), "REPLACE");
}

std::string patch_replace_textually(std::string bytes, const ReplaceTextually& replace) {
  if (!replace.pattern && !replace.evaluate && !replace.ignore_case) {
    require_text_to_find(replace.from, "REPLACE_TEXTUALLY");
    return replace_literal(bytes, replace.from, substitute_variables(replace.to), "REPLACE_TEXTUALLY");
  }
  // The later rules: the search text is a pattern unless EXACT_MATCH was
  // given (then every byte of it stands for itself), and the replacement
  // takes \1 ... from the match.
  const std::string from = replace.evaluate ? substitute(replace.from) : replace.from;
  const std::string to = replace.evaluate ? substitute(replace.to) : replace.to;
  require_text_to_find(from, "REPLACE_TEXTUALLY");
  std::string source = from;
  if (!replace.pattern) {
    source.clear();
    for (char c : from) {
      source.push_back('\\');
      source.push_back(c);
    }
  }
  const base::Pattern pattern = base::compile_pattern(source, {.ignore_case = replace.ignore_case, .game_text = replace.pattern});
  std::string result = base::replace_matches(pattern, bytes, to);
  check_result_size(result.size(), "REPLACE_TEXTUALLY");
  return result;
}

std::string patch_replace_bcs_block(std::string bytes, const ReplaceBcsBlock& replace) {
  const std::string old_block = script_body(base::load_file(replace.old_file));
  const std::string new_block = script_body(base::load_file(replace.new_file));
  // An empty old block (a script with no blocks) matches no block at all.
  if (!old_block.empty() && bytes.find(old_block) != std::string::npos)
    return replace_literal(bytes, old_block, new_block, "REPLACE_BCS_BLOCK");
  base::log_and_print("WARNING: cannot find block matching [%s]\n", replace.old_file.c_str());
  return bytes;
}

std::string patch_write_byte(std::string bytes, const WriteByte& write) {
  const std::int64_t value = integer_value(substitute_variables(write.value));
  if (value < 0 || value > 255) base::failf("WRITE_BYTE value %lld is not in 0..255", static_cast<long long>(value));
  write_in_place(bytes, resolve_offset(write.offset), std::string(1, static_cast<char>(value)));
  return bytes;
}

std::string patch_write_short(std::string bytes, const WriteShort& write) {
  // Only the low 16 bits are written, whatever the value (so 70000 writes
  // 0x1170).
  const std::int64_t value = integer_value(substitute_variables(write.value));
  write_in_place(bytes, resolve_offset(write.offset), base::write_u16(static_cast<std::uint16_t>(value)));
  return bytes;
}

std::string patch_write_long(std::string bytes, const WriteLong& write) {
  // Signed and unsigned 32-bit values alike (-1 and 0xFFFFFFFF write the
  // same bytes); anything wider would lose its high bits, so it is refused.
  const std::int64_t value = integer_value(substitute_variables(write.value));
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max())
    base::failf("WRITE_LONG value %lld does not fit 32 bits", static_cast<long long>(value));
  write_in_place(bytes, resolve_offset(write.offset), base::write_u32_full(static_cast<std::uint32_t>(value)));
  return bytes;
}

std::string patch_write_ascii(std::string bytes, const WriteAscii& write) {
  write_in_place(bytes, resolve_offset(write.offset), write.text);
  return bytes;
}

std::string patch_insert_bytes(const std::string& bytes, const InsertBytes& insert) {
  if (insert.offset < 0 || static_cast<std::uint64_t>(insert.offset) > bytes.size() || insert.count < 0)
    base::failf("cannot insert %lld byte(s) at offset %lld of a file of %zu bytes",
                static_cast<long long>(insert.count), static_cast<long long>(insert.offset), bytes.size());
  check_result_size(bytes.size() + static_cast<std::uint64_t>(insert.count), "INSERT_BYTES");
  const auto offset = static_cast<std::size_t>(insert.offset);
  std::string result;
  result.reserve(bytes.size() + static_cast<std::size_t>(insert.count));
  result.append(bytes, 0, offset);
  result.append(static_cast<std::size_t>(insert.count), '\0');
  result.append(bytes, offset, std::string::npos);
  return result;
}

std::string patch_delete_bytes(const std::string& bytes, const DeleteBytes& remove) {
  // A negative count would repeat bytes instead of removing any, so the
  // range must be a real one inside the file.
  if (remove.offset < 0 || remove.count < 0 || static_cast<std::uint64_t>(remove.offset) > bytes.size() ||
      static_cast<std::uint64_t>(remove.count) > bytes.size() - static_cast<std::uint64_t>(remove.offset))
    base::failf("cannot delete %lld byte(s) at offset %lld of a file of %zu bytes",
                static_cast<long long>(remove.count), static_cast<long long>(remove.offset), bytes.size());
  const auto offset = static_cast<std::size_t>(remove.offset);
  return bytes.substr(0, offset) + bytes.substr(offset + static_cast<std::size_t>(remove.count));
}

}  // namespace

std::string apply_patch(GameContext& game, std::string bytes, const Patch& patch) {
  return std::visit(
      dialogue::overloaded{
          [&](const Say& p) { return patch_say(game, std::move(bytes), p); },
          [&](const Replace& p) { return patch_replace(game, std::move(bytes), p); },
          [&](const ReplaceTextually& p) { return patch_replace_textually(std::move(bytes), p); },
          [&](const ReplaceBcsBlock& p) { return patch_replace_bcs_block(std::move(bytes), p); },
          [&](const WriteByte& p) { return patch_write_byte(std::move(bytes), p); },
          [&](const WriteShort& p) { return patch_write_short(std::move(bytes), p); },
          [&](const WriteLong& p) { return patch_write_long(std::move(bytes), p); },
          [&](const WriteAscii& p) { return patch_write_ascii(std::move(bytes), p); },
          [&](const InsertBytes& p) { return patch_insert_bytes(bytes, p); },
          [&](const DeleteBytes& p) { return patch_delete_bytes(bytes, p); },
          [&](const auto&) {
            apply_later_patch(game, bytes, patch);
            return std::move(bytes);
          },
      },
      patch);
}

// ---------------------------------------------------------------------------
// Copying

using FilePairs = std::vector<std::pair<std::string, std::string>>;

FilePairs expand_copy_patterns(const GameContext& game, const FilePairs& pairs) {
  const std::vector<std::string> names = resources::all_resource_names(game.key);
  FilePairs expanded;
  for (const auto& [pattern_text, directory] : pairs) {
    const base::Pattern pattern = base::compile_pattern(pattern_text, {.ignore_case = true, .anchored = true});
    FilePairs matches;
    for (const std::string& name : names) {
      if (!base::search(pattern, name)) continue;
      // A name from the KEY becomes part of a source and an output path; a
      // corrupt or hostile KEY must not reach outside the destination
      // directory (or read files elsewhere), so such a name is no candidate.
      if (!resources::is_safe_resource_name(name)) {
        base::log_and_print(
            "WARNING: not copying [%s]: a resource name from the KEY may not hold \"/\", \"\\\", \":\" or \"..\"\n",
            name.c_str());
        continue;
      }
      matches.emplace_back(name, directory + "/" + name);
    }
    if (matches.empty()) {
      expanded.emplace_back(pattern_text, directory);
    } else {
      // Each match goes to the front of the pair's list: reverse KEY order.
      expanded.insert(expanded.end(), matches.rbegin(), matches.rend());
    }
  }
  return expanded;
}

namespace {

bool contains(std::string_view bytes, std::string_view text) { return bytes.find(text) != std::string_view::npos; }

// The first failing constraint skips the file, noted in the debug log only.
bool constraints_pass(const std::vector<CopyConstraint>& constraints, std::string_view bytes,
                      const std::string& source, const std::string& target) {
  for (const CopyConstraint& constraint : constraints) {
    bool pass = std::visit(
        dialogue::overloaded{
            [&](const IfContains& c) {
              if (contains(bytes, c.text)) return true;
              base::log_only("Not copying [%s] to [%s] because it does NOT contain [%s]\n", source.c_str(),
                             target.c_str(), c.text.c_str());
              return false;
            },
            [&](const UnlessContains& c) {
              if (!contains(bytes, c.text)) return true;
              base::log_only("Not copying [%s] to [%s] because it DOES contain [%s]\n", source.c_str(),
                             target.c_str(), c.text.c_str());
              return false;
            },
            [&](const IfSizeIs& c) {
              if (static_cast<std::int64_t>(bytes.size()) == c.size) return true;
              base::log_only("Not copying [%s] to [%s] because size is %lld, NOT %lld\n", source.c_str(),
                             target.c_str(), static_cast<long long>(bytes.size()), static_cast<long long>(c.size));
              return false;
            },
        },
        constraint);
    if (!pass) return false;
  }
  return true;
}

// The SOURCE_ and DEST_ variables of a later COPY: the path as written,
// its folder, its name without extension and the extension without dot.
void set_path_variables(const char* prefix, const std::string& path) {
  std::string normal = base::replace_all(path, '\\', "/");
  std::size_t slash = normal.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string file = base::last_component(normal);
  auto [res, ext] = base::split_ext(file);
  std::string p(prefix);
  set_tp2_variable(p + "_FILE", path);
  set_tp2_variable(p + "_DIRECTORY", directory);
  set_tp2_variable(p + "_RES", res);
  set_tp2_variable(p + "_EXT", ext);
}

bool source_missing(GameContext& game, const Copy& copy, const std::string& source) {
  if (!copy.get_existing) return !base::is_regular_file(source) && later_state().inline_files.count(base::to_upper(source)) == 0;
  auto [name, ext] = base::split_ext(source);
  try {
    return !resources::find_resource(game, true, name, ext).has_value();
  } catch (const base::Failure&) {
    return true;
  }
}

void copy_one_file(GameContext& game, const Copy& copy, const std::string& source, const std::string& target) {
  const std::string output = base::is_directory(target) ? target + "/" + base::last_component(source) : target;
  if (copy.later && copy.if_exists && source_missing(game, copy, source)) {
    base::log_only("Not copying [%s]: it does not exist (IF_EXISTS)\n", source.c_str());
    return;
  }
  std::string bytes;
  if (copy.get_existing) {
    // The name as written: the lookups compare names ignoring case.
    auto [name, ext] = base::split_ext(source);
    resources::LoadedResource found = resources::load_resource(game, true, name, ext);
    if (found.path == resources::kToleratedMissPath) {
      // ALLOW_MISSING let the lookup through; there is nothing to copy, and
      // an empty file in its place would be a broken resource.
      base::log_and_print("WARNING: [%s] is not in this game (allowed to be missing): not copied\n",
                          source.c_str());
      return;
    }
    bytes = std::move(found.bytes);
  } else {
    bytes = copy.later ? load_script_file(source) : base::load_file(source);
  }
  if (!constraints_pass(copy.constraints, bytes, source, target)) return;
  const std::string original = copy.but_only ? bytes : std::string();
  if (copy.later) {
    set_copy_variables(source, output, bytes.size());
  }
  PatchTarget patching(source);
  for (const Patch& patch : copy.patches) {
    try {
      bytes = apply_patch(game, std::move(bytes), patch);
    } catch (const base::Failure&) {
      base::log_and_print("ERROR: [%s] -> [%s] Patching Failed (COPY) (%s)\n", source.c_str(), target.c_str(),
                          base::current_error_text().c_str());
      throw;
    }
  }
  if (copy.but_only && bytes == original) {
    base::log_only("Not copying [%s] to [%s]: the patches changed nothing\n", source.c_str(), output.c_str());
    return;
  }
  // Within a component a file copied again waits in memory until its end.
  base::time("saving files", [&] { base::write_staged(output, bytes); });
  base::log_only("Copied [%s] to [%s]\n", source.c_str(), output.c_str());
  base::progress_step(bytes.size());
}

}  // namespace

void set_copy_variables(const std::string& source, const std::string& dest, std::size_t size) {
  set_path_variables("SOURCE", source);
  set_path_variables("DEST", dest);
  set_tp2_variable("SOURCE_SIZE", std::to_string(size));
}

void run_copy(GameContext& game, const Tp2File& /*script*/, const Copy& copy) {
  base::log_and_print("Copying %d file(s) ...\n", static_cast<int>(copy.files.size()));
  const FilePairs pairs = copy.get_existing && copy.use_regexp ? expand_copy_patterns(game, copy.files) : copy.files;
  for (const auto& [source, target] : pairs) {
    if (!base::is_directory(source)) {
      copy_one_file(game, copy, source, target);
      continue;
    }
    // A directory source copies its plain files, not its subdirectories.
    for (const std::string& entry : base::read_directory(source)) {
      if (entry == "." || entry == "..") continue;
      const std::string path = source + "/" + entry;
      if (!base::is_regular_file(path)) continue;
      copy_one_file(game, copy, path, target + "/" + entry);
    }
  }
}

}  // namespace korvo::install
