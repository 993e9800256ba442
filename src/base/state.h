#pragma once
// Resetting the process-wide state of the foundations (for tests and for
// callers that run several jobs in one process).



namespace korvo::base {

// Resets every piece of process-wide state of this unit and the timings.
void reset_base_state();

}  // namespace korvo::base
