#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/linux/alsa_capture.h"
#include "platform/linux/process_objects.h"

namespace micwatch::platform_linux {

struct GraphAnswer {
  std::vector<ProcessObject> objects;
  // pipewire-pulse is one of the daemon's clients: the daemon is the user's
  // sound server. Otherwise a PipeWire daemon may run beside PulseAudio (for
  // screen sharing, as Debian sets it up) and its graph holds none of the
  // audio clients.
  bool servesPulseClients = false;
};

// The process objects as the PipeWire graph shows them, the claims made
// through a relaying server checked against the kernel's view of its
// connections; nothing when no PipeWire daemon is there or none answers,
// and the PulseAudio protocol is to be asked instead.
std::optional<GraphAnswer> pipewireObjects(std::chrono::milliseconds timeout,
                                           const std::vector<AlsaCapture>& alsa,
                                           const IsSoundServer& isSoundServer);

}  // namespace micwatch::platform_linux
