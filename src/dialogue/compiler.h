#pragma once
// The dialogue compiler: applies the D actions of one batch of D files to
// new and existing conversations, expands chains and COPY_TRANS, turns every
// string into a strref and every label into a state number.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dialogue/d_parser.h"
#include "dialogue/dlg.h"
#include "resources/game.h"

namespace korvo::dialogue {

struct DcState {
  // Every conversation the batch creates or touches, by upper-case name;
  // the caller saves them all when the batch succeeds.
  std::map<std::string, DialogueFile> loaded_dlgs;
  // The new conversations of a batch of D files that no action has needed
  // yet, packed (packed_dlg.h) by upper-case name; one moves to
  // `loaded_dlgs` when it is needed, and the batch writes the others
  // straight from their packed form.
  std::map<std::string, std::string> packed_dlgs;
  // The actions of every D file of the batch, in file order.
  std::vector<DAction> pending_d_actions;
};
DcState& dc_state();
// Empties the conversations in progress and the pending actions (the
// "!chain_%d" counter goes on).
void reset();
void reset_dc_state();

// Runs the batch: registers the new conversations, loads the others, expands
// COPY_TRANS, applies the actions, then resolves strings and labels. Any
// failure ends the batch; strings it queued are forgotten again.
void compile(resources::GameContext& game, std::vector<DAction> actions);

// Reads NAME.DLG from the game into the table unless it is there already.
void ensure_loaded(resources::GameContext& game, const std::string& name);
// The conversation in the table, or else as the game stores it (not added).
DialogueFile get_dlg(resources::GameContext& game, const std::string& name);
// The state number a label names in a conversation (messages and failure
// "cannot resolve label" when it names none or several).
std::int32_t resolve_label(const std::string& dlg, const std::string& label);
void append_state(const std::string& dlg, DialogueState state);

// Packs the conversations BEGIN makes in `actions` that are not packed yet;
// any thread may do so. The batch holds them packed until it ends.
void pack_new_conversations(std::vector<DAction>& actions);
// pack_new_conversations for a file parsed apart, on its worker, unless its
// chain labels are numbered again when it joins (it packs then).
void pack_detached(DetachedDFile& file);

// Parses one D file with `parse` (the driver's parse_file with the D
// grammar) and adds its actions to the batch; on failure the batch is
// cleared and the failure raised again.
void load_d_file(const std::string& path,
                 const std::function<std::vector<DAction>(const std::string&)>& parse);
// Adds the actions of a D file parsed apart (d_parser's
// parse_d_text_detached) to the batch, in its turn: joined to the run's
// parse state first.
void add_detached_d_file(DetachedDFile&& file);
// Compiles the pending actions (timed as "process .D files") and saves every
// conversation as <out_dir>/<NAME>.DLG. Reports and raises on failure; the
// batch is cleared in every case.
void process_d_files(resources::GameContext& game, const std::string& out_dir);

}  // namespace korvo::dialogue
