#include "platform/macos/core_audio_survey.h"
#include "platform/platform.h"

namespace micwatch::platform {

// Core Audio is the system's own account of who captures: its process
// objects are asked as they are, nothing kept between surveys.
InputUserSet inputUsers() { return coreAudioInputUsers(); }

}  // namespace micwatch::platform
