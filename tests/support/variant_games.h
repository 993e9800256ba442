#pragma once
// Small hand-made games of every Infinity Engine variant (bg1, bg2, ee, iwd,
// iwd2, pst) for the end-to-end tests: each holds the marker files its
// variant is detected by, the IDS set of that game, a compiled script in the
// game's object and trigger layout, a conversation with the game's header
// size, a string table (UTF-8 for ee, Latin-1 otherwise) and an item of the
// game's version; the iwd game keeps its archive as a "BIF V1.0" .cbf.
// Written by hand from the formats, independently of the product's readers
// and writers.

#include <string>
#include <vector>

#include "test_support.h"

namespace korvo::test_support {

struct VariantGame {
  std::string variant;  // as --game-type names it
  FixtureGame game;
  // The resources the archive holds, as the game stores them.
  std::string script;    // SCRIPT.BCS
  std::string dialogue;  // TALK.DLG
  std::string item;      // ITEM.ITM
  // What the log's "Game type: ..." line says when the game is detected.
  std::string log_line;
  // A --strfind pattern in the game's own encoding that only a caseless
  // search in that encoding finds, and the string it finds.
  std::string search;
  int search_finds = 0;
};

// "bg1", "bg2", "ee", "iwd", "iwd2", "pst".
const std::vector<std::string>& variant_names();
// The game of a variant named by variant_names (aborts on any other name).
VariantGame make_variant_game(const std::string& variant);

// A conversation of one state (text `text`, entered by a state trigger)
// with two replies: one that sets a variable and ends, one that loops back.
// `header` is 52, or 48 for the header without flags.
std::string make_variant_dlg(std::uint32_t header, std::int32_t text, std::int32_t reply1,
                             std::int32_t reply2);

}  // namespace korvo::test_support
