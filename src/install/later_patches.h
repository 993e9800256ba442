#pragma once
// The patches of the later TP2 language: variables, conditions and loops
// among patches, byte fields read and written at computed offsets, 2DA
// entries, inner patches and actions, and patch functions.

#include <string>

#include "install/tp2.h"
#include "resources/game.h"

namespace korvo::install {

// True for the patches apply_later_patch runs.
bool is_later_patch(const Patch& patch);

// Applies one such patch to `bytes` in place. Reads and writes outside the
// text fail with the file, the offset and the size.
void apply_later_patch(resources::GameContext& game, std::string& bytes, const Patch& patch);

// The name the out-of-bounds messages give the text being patched (the
// source file while COPY patches it).
struct PatchTarget {
  std::string name;
  std::string saved;
  explicit PatchTarget(std::string target);
  ~PatchTarget();
  PatchTarget(const PatchTarget&) = delete;
  PatchTarget& operator=(const PatchTarget&) = delete;
};

}  // namespace korvo::install
