#pragma once
// Commands queued to run at the end of the run, newest first.

#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"

namespace korvo::base {

struct ExitCommandState {
  std::vector<std::string> commands;  // newest first
};
ExitCommandState& exit_command_state();
void reset_exit_command_state();
// Queues a command unless it is already queued.
void queue_exit_command(const std::string& command);

}  // namespace korvo::base
