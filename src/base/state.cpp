// Resetting every piece of process-wide state of the foundations.

#include "base/state.h"

#include "base/backup.h"
#include "base/exit_commands.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/pattern.h"
#include "base/progress.h"
#include "base/staged_writes.h"
#include "base/timings.h"

namespace korvo::base {

// Returns the shared state to its start by calling one reset after another. Staged writes still
// waiting in memory are dropped, not written, so flush_staged has to come first if they matter.
void reset_base_state() {
  reset_log_state();
  reset_parse_state();
  reset_backup_state();
  reset_exit_command_state();
  reset_timing_state();
  invalidate_dir_cache();
  reset_progress_state();
  reset_staged_writes();
  reset_pattern_settings();
}

}  // namespace korvo::base
