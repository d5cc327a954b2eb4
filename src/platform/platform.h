#pragma once

// What the core asks of the platform it runs on, in the model's own values.
// Each platform's folder answers it: macos/ through Core Audio's process
// objects, linux/ from the live sound stack.

#include "model/input_user.h"

namespace micwatch::platform {

// The processes capturing audio input now: one fresh survey of the
// platform's audio layer, with names and ids as valid UTF-8. Empty when
// nothing captures, and also when the audio layer cannot be reached.
InputUserSet inputUsers();

// Whether this process was started by the tool itself to do part of a
// survey for it (run as root, one worker per user's session); then it has
// done that work when this returns, and the process exits. Asked first
// thing, before anything else is read or started.
bool servedAsWorker(int argc, char** argv);

}  // namespace micwatch::platform
