#pragma once

#include <string_view>

namespace micwatch::platform_linux {

// Sound servers capture on behalf of their clients; counting them would name
// the server instead of, or besides, the application actually listening.
bool isSoundServerName(std::string_view comm);

// pipewire-pulse: the process that relays PulseAudio clients into a
// PipeWire graph, each as a client of the graph with its own pid.
bool isPipeWirePulseName(std::string_view comm);

}  // namespace micwatch::platform_linux
