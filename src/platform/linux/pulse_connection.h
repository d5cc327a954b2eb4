#pragma once

#include <chrono>
#include <optional>

#include "platform/linux/pulse_state.h"

namespace micwatch::platform_linux {

// The server's clients, recording streams and monitor sources, read over one
// connection kept open between calls. Nothing when no server answers in
// time; the next call connects afresh. Never starts a server.
std::optional<PulseState> queryPulseServer(std::chrono::milliseconds timeout);

}  // namespace micwatch::platform_linux
