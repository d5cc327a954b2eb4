#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/linux/alsa_capture.h"
#include "platform/linux/process_objects.h"

namespace micwatch::platform_linux {

// The process objects as the PipeWire graph shows them, the claims made
// through a relaying server checked against the kernel's view of its
// connections; nothing when no PipeWire daemon is there or none answers,
// and the PulseAudio protocol is to be asked instead.
std::optional<std::vector<ProcessObject>> pipewireObjects(std::chrono::milliseconds timeout,
                                                          const std::vector<AlsaCapture>& alsa,
                                                          const IsSoundServer& isSoundServer);

}  // namespace micwatch::platform_linux
