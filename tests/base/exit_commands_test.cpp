// The end-of-run command queue.

#include "base/exit_commands.h"
#include "base/state.h"

#include <gtest/gtest.h>

namespace korvo::base {
namespace {

// Queueing "a" again leaves it in its old place behind "b"; moving it to the front would give
// {"a", "b"}.
TEST(UtilCommands, QueueKeepsNewestFirstAndEachOnce) {
  reset_exit_command_state();
  queue_exit_command("a");
  queue_exit_command("b");
  queue_exit_command("a");
  EXPECT_EQ(exit_command_state().commands, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace korvo::base
