#pragma once

#include "model/input_user.h"

namespace micwatch {

// One snapshot of the processes capturing audio input now. Failed platform
// queries only shape the result: the caller cannot tell an empty platform
// answer from a failed one.
InputUserSet currentInputUsers();

}  // namespace micwatch
