#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/pipewire/graph.h"
#include "platform/linux/pulse/stream_rules.h"

namespace micwatch::platform_linux {

struct GraphView {
  const Graph* graph = nullptr;  // valid until the next call
  // pipewire-pulse is one of the daemon's clients: the daemon is the user's
  // sound server. Otherwise a PipeWire daemon may run beside PulseAudio (for
  // screen sharing, as Debian sets it up) and its graph holds none of the
  // audio clients.
  bool servesPulseClients = false;
};

// The PipeWire graph as of now; nothing when no PipeWire daemon is there
// or none answers, and the PulseAudio protocol is to be asked instead.
std::optional<GraphView> pipewireGraph(std::chrono::milliseconds timeout);

// How a claimant's name is read while its claim is checked: through the
// handles the survey keeps, so a claimant that is then listed is read once.
using NameOf = std::function<std::string(std::int32_t pid)>;

// The process objects as the graph shows them, the claims made through a
// relaying server checked against the kernel's view of its connections.
std::vector<ProcessObject> pipewireObjects(const Graph& graph, const std::vector<AlsaCapture>& alsa,
                                           const IsSoundServer& isSoundServer, const NameOf& nameOf);

// Advances whenever what pipewireObjects keeps between calls (the kernel's
// view of relaying servers' connections, which clients are sound servers)
// changes: equal counts and an unchanged graph give equal objects.
std::uint64_t pipewireObjectsChanges();

}  // namespace micwatch::platform_linux
