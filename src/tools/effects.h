#pragma once
// The names of effect opcodes, and the listing of the effects that an EFF,
// ITM or SPL resource applies.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "resources/game.h"

namespace korvo::tools {

using resources::GameContext;

// The number of opcodes the name table covers (0 to kEffectCount - 1).
inline constexpr int kEffectCount = 320;

// The table's name for 0 <= opcode < 320; "Unknown (%x)" in lower-case
// hexadecimal for any other value.
std::string effect_name(std::int32_t opcode);

// One resource: "[NAME] has effects:" and a line per effect, in file order.
// The resource is looked up override-first; a name with a directory part is
// read as a file.
void list_effects_of(GameContext& game, const std::string& name, std::FILE* out);

// Every named resource in turn.
void list_effects(GameContext& game, const std::vector<std::string>& names, std::FILE* out);

}  // namespace korvo::tools
