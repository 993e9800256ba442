// The end-of-run command queue.

#include "base/exit_commands.h"

#include <algorithm>

namespace korvo::base {

// Keeps one process-wide list of commands, where a repeated command holds its earlier place.
ExitCommandState& exit_command_state() {
  static ExitCommandState state;
  return state;
}

void reset_exit_command_state() { exit_command_state() = ExitCommandState{}; }

// Queuing A, B, then A again leaves B, A.
void queue_exit_command(const std::string& command) {
  auto& list = exit_command_state().commands;
  if (std::find(list.begin(), list.end(), command) != list.end()) return;
  list.insert(list.begin(), command);
}

}  // namespace korvo::base
