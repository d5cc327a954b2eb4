#include "platform/macos/core_audio_survey.h"
#include "platform/platform.h"

namespace micwatch::platform {

// Core Audio is the system's own account of who captures: its process
// objects are asked as they are, nothing kept between surveys.
InputUserSet inputUsers() { return coreAudioInputUsers(); }

}  // namespace micwatch::platform

namespace micwatch::platform {

// Core Audio answers in the tool's own process: it starts no workers.
bool servedAsWorker(int, char**) { return false; }

}  // namespace micwatch::platform
