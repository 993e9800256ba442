#pragma once
// The installer's action interpreter: runs one action of a component being
// installed (2DA tables, scripts, dialogue, kits, music, strings, conditions).

#include <cstdint>
#include <string>

#include "install/tp2.h"
#include "resources/game.h"

namespace korvo::install {

struct Tp2Run;  // the context of one running script (engine.h)

// Runs one action of `script`; COPY goes to run_copy. A failure propagates
// to the caller, which fails the component and rolls it back.
void run_action(Tp2Run& run, const Tp2File& script, const Tp2Action& action);

// The condition of ACTION_IF. AND and OR do not evaluate their right side
// when the left side decides.
bool evaluate(Tp2Run& run, const Tp2File& script, const Predicate& predicate);

// One more than the row number of the last numbered row of a 2DA table read
// through the game. Prints "ERROR: cannot find line numbers in %s" and fails
// when there is none.
std::int64_t next_row(resources::GameContext& game, const std::string& table);
// The number of columns of a 2DA table: the words of its sixth line, less
// the row label. Prints "ERROR: cannot find col numbers in %s" and fails when
// there is no such line.
std::int64_t column_count(resources::GameContext& game, const std::string& table);

}  // namespace korvo::install
