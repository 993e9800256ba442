#pragma once
// COPY actions and the patches they apply on the way: the symbolic names of
// string-reference fields, the installer variables (%NAME%), the patch
// engine (also used by EXTEND_TOP/EXTEND_BOTTOM) and the body of a BCS file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.h"
#include "install/tp2.h"
#include "resources/game.h"

namespace korvo::install {

using resources::GameContext;

// ---------------------------------------------------------------------------
// Symbolic locations: names for the offsets of common 4-byte string-reference
// fields (names, descriptions, sound slots). Two names may share an offset.

struct SymbolicLocation {
  const char* name;
  std::int64_t offset;
};

// The whole table, in a fixed order.
std::span<const SymbolicLocation> symbolic_locations();
// The offset of a name of the table; the match is exact and case-sensitive.
std::optional<std::int64_t> symbolic_location(std::string_view name);

// A symbolic name or an integer (script syntax). For anything else prints
// "ERROR: unknown symbolic patch location [%s]" and every entry of the
// table, then fails with "Not An Integer".
std::int64_t resolve_offset(std::string_view text);

// ---------------------------------------------------------------------------
// Installer variables, set by ADD_KIT and ADD_MUSIC and substituted into
// REPLACE_TEXTUALLY replacements, WRITE_BYTE/SHORT/LONG values and D text.

struct InstallerVariable {
  std::string name;
  base::Pattern pattern;  // "%" + name + "%", the name read as a pattern
  std::string value;
};

struct InstallerVariables {
  std::vector<InstallerVariable> entries;  // most recently set first
};
InstallerVariables& installer_variables();
void reset_installer_variables();

// Puts "%NAME%" in front of the list. The name is part of a pattern, so
// characters special to patterns keep their meaning; a malformed pattern
// fails here, not at every later substitution.
void set_variable(const std::string& name, const std::string& value);
// Replaces every match of each variable's pattern by its value (taken as it
// stands), the most recently set variable first.
std::string substitute_variables(std::string_view text);

// ---------------------------------------------------------------------------
// Patches

// The text between the first line of a compiled script and the line break
// before its closing "SC"; empty for empty input. Prints
// "ERROR: not a BCS script" and fails with "not a BCS script" when the bytes
// have no such shape.
std::string script_body(std::string_view bytes);

// Applies one patch and returns the result; callers continue with the
// returned bytes. Writes in place must lie wholly inside the bytes.
std::string apply_patch(GameContext& game, std::string bytes, const Patch& patch);

// ---------------------------------------------------------------------------
// COPY, COPY_EXISTING, COPY_EXISTING_REGEXP

// Copies every file of the action: loads it (a game resource or a file),
// skips it when a constraint fails, applies the patches and writes the
// result through the backed-up writer. A missing source or a failed patch
// fails the action; nothing is written for that file.
void run_copy(GameContext& game, const Tp2File& script, const Copy& copy);
// The variables the patches of a later COPY see: SOURCE_FILE, _DIRECTORY,
// _RES and _EXT of the source as written, the same DEST_ ones of the
// destination, and SOURCE_SIZE.
void set_copy_variables(const std::string& source, const std::string& dest, std::size_t size);

// The (source, destination) pairs COPY_EXISTING_REGEXP works through: every
// KEY resource NAME.EXT matched from its first character (case ignored),
// in reverse KEY order, going to directory/NAME.EXT; a pattern that matches
// nothing stays as written. Names that could leave the destination
// directory (holding "/", "\", ":" or "..") are refused with a warning.
std::vector<std::pair<std::string, std::string>> expand_copy_patterns(
    const GameContext& game, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvo::install
