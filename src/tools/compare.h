#pragma once
// Comparisons of two versions of a file that print the installer text
// turning the first into the second: byte patches, REPLACE blocks for
// dialogues, STRING_SET commands with their TRA lines for string tables, and
// the translation numbers one TRA file lacks.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/d_parser.h"
#include "resources/game.h"

namespace korvo::tools {

using resources::GameContext;

// WRITE_BYTE patches for every differing byte; files of different lengths
// only get a message on the screen (and log).
void compare_bytes(const std::string& from, const std::string& to, std::FILE* out);

// A D REPLACE action holding every state of `to` that differs from the same
// state of `from`. Fails with "different number of states".
void compare_dlgs(GameContext& game, const std::string& from, const std::string& to, std::FILE* out);

// STRING_SET commands and the TRA lines they use for every strref whose text
// differs, over the strrefs both tables hold.
void compare_tlks(const std::string& from, const std::string& to, std::FILE* out);

// The numbers of `a`'s entries for which `b` has no entry, in increasing
// order (a number given twice in `a` is listed twice).
std::vector<std::int32_t> missing_translations(const dialogue::TraEntries& a, const dialogue::TraEntries& b);

// Reads a TRA file in a parsing context named after it, timed under
// "parsing .TRA files".
dialogue::TraEntries read_tra(const std::string& path);

// One pair of TRA files; a failure is reported and the pair skipped.
void compare_tra_pair(const std::string& a, const std::string& b, std::FILE* out);

// A file against a file, or every regular file of a directory against the
// file of the same name in the other directory.
void compare_tras(const std::string& from, const std::string& to, std::FILE* out);

}  // namespace korvo::tools
