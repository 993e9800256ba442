#pragma once
// Conversations held compact while a batch of D files is read: a new
// conversation waits, until the batch ends, for every later file that may
// add to it, copy from it or name its labels, and most of them are only
// written out. Packed, a conversation is its fields one after another
// (numbers as variable-length integers, texts with their lengths), about a
// tenth of the size of the tree, and the batch unpacks it when an action
// needs it or when it is finally written.

#include <string>
#include <string_view>
#include <vector>

#include "dialogue/dlg.h"

namespace korvo::dialogue {

// Every field of `dlg` but its name, packed.
std::string pack_dialogue(const DialogueFile& dlg);
// The conversation `pack_dialogue` packed, under `name`.
DialogueFile unpack_dialogue(std::string name, std::string_view packed);
// The labels of its states, in state order, without unpacking the rest.
std::vector<std::string> packed_labels(std::string_view packed);
// True when a transition of it still stands for COPY_TRANS copies.
bool packed_has_copy_trans(std::string_view packed);

}  // namespace korvo::dialogue
