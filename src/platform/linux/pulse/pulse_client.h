#pragma once

#include <chrono>

#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

// The server's clients, recording streams and monitor sources as of now,
// over one connection kept open between calls: the first call lists them,
// later ones take one round trip and ask again only for what the server
// reported changed. Null when no server answers in time; the next call
// connects afresh. Never starts a server. The state stays valid until the
// next call.
const PulseState* queryPulseServer(std::chrono::milliseconds timeout);

}  // namespace micwatch::platform_linux
