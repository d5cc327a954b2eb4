#pragma once

// The survey of Core Audio's process objects: the list of the system
// object, then for each object whether its input runs, its pid and bundle
// identifier, and the process's name from libproc. It keeps nothing between
// calls and reports no failure: a failed query empties the snapshot, drops
// one process or leaves one text field empty.

#include "model/input_user.h"

namespace micwatch {

// One snapshot of the processes whose Core Audio input is running.
InputUserSet coreAudioInputUsers();

}  // namespace micwatch
