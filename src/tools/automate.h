#pragma once
// TP2 generation: a COPY action for every area, creature, item and spell
// file of a directory, with a SAY patch for each string the mod added to
// DIALOG.TLK (strrefs above a threshold).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "resources/game.h"

namespace korvo::tools {

using resources::GameContext;

// The SAY patches of one file's bytes; `kind` is the upper-case extension
// (ARE, CRE, ITM or SPL). Fails for a field beyond the end of the file.
void write_say_patches(GameContext& game, std::string_view kind, std::string_view bytes,
                       std::int32_t threshold, std::FILE* out);

// One directory: a path naming a regular file is ignored; a directory that
// cannot be read fails.
void automate_directory(GameContext& game, const std::string& directory, std::int32_t threshold,
                        std::FILE* out);

// Every directory in the order given.
void automate(GameContext& game, const std::vector<std::string>& directories, std::int32_t threshold,
              std::FILE* out);

}  // namespace korvo::tools
