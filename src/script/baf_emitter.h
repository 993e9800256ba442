#pragma once
// BCS back to BAF text: names chosen through the IDS tables by the strings an
// element carries, OR groups indented, objects written as names, compounds
// and brackets, and comments naming the creatures, items, spells and strings
// a line mentions.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/bcs.h"
#include "script/ids.h"

namespace korvo::resources {
struct GameContext;
}

namespace korvo::script {

// Appends the BAF text of `script` to `out`. Fails as a whole on a number
// missing from TRIGGER.IDS or ACTION.IDS, or on a declared parameter the
// element cannot supply.
void emit_baf(resources::GameContext& game, std::string& out, const BcsScript& script);
std::string baf_text(resources::GameContext& game, const BcsScript& script);

// The output path of a decompiled file: `out_dir`/<name>.baf.
std::string baf_output_path(const std::string& path, const std::string& out_dir);
// Writes the BAF text of `script` to `out_path` by a plain open. Raises on
// failure; nothing is left at `out_path` when emission fails.
void save_baf(resources::GameContext& game, const std::string& out_path, const BcsScript& script);
// Reads BCS text inside the parsing context already current and emits each
// block as soon as it is read, handing the BAF text to `sink` in pieces.
// Reading errors raise. The messages of the emission are held back (see
// base::hold_messages) for the caller to write after the reading's own; the
// first failure of the emission or of `sink` stops the emission and is
// returned, while the reading goes on to the end, so that a reading error
// further on still comes first.
// The name comments of the emissions of a batch of scripts, kept from one
// script to the next while the game stays as it is (a script names the same
// creatures, items and spells as the others, and most names are no
// resource, which takes several lookups to tell): one table per batch thread
// (see base::batch_slot), so that no lookup waits for another thread.
struct BafCommentTables {
  // By extension and name as written, and by extension and upper-case name.
  TextMap<std::string> as_written;
  TextMap<std::string> by_upper_name;
};
struct BafCommentCache {
  std::vector<std::unique_ptr<BafCommentTables>> slots;
  explicit BafCommentCache(unsigned slot_count);
  // The tables of the calling thread's slot (nullptr beyond the slots).
  BafCommentTables* tables();
};

std::optional<std::string> emit_baf_from_bcs(resources::GameContext& game, std::string_view bcs_text,
                                             const std::function<void(std::string_view)>& sink,
                                             BafCommentCache* cache = nullptr);
// Straight from BCS text to `out_path` inside a parsing context named
// `file_name`: the messages of the emission follow the reading's; the file
// is replaced only when both succeeded.
void save_baf_from_bcs(resources::GameContext& game, const std::string& out_path,
                       std::string_view bcs_text, const std::string& file_name);

}  // namespace korvo::script
