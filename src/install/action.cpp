// The installer's action interpreter: 2DA tables, scripts, dialogue, kits,
// music, strings, conditions and the commands queued for the end of the run.

#include "install/action.h"
