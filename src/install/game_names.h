#pragma once
// The names scripts give games (GAME_IS, ENGINE_IS, GAME_INCLUDES) and how
// the installer tells which of them the game directory holds.

#include <string>
#include <string_view>

#include "resources/game.h"

namespace korvo::install {

// True when the game is one of the names in `names` (separated by blanks
// or "|", case ignored). `engine` asks about the engine family only (so a
// BG2 game with a conversion of BG1 on top is still bg2 or tob).
bool game_is(resources::GameContext& game, std::string_view names, bool engine);
// True when the game holds the content of one of the names in `names`
// (soa, tob, sod, totsc, how, totlm, ...).
bool game_includes(resources::GameContext& game, std::string_view names);

}  // namespace korvo::install
