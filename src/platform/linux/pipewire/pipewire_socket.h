#pragma once

// Where a PipeWire daemon listens, and whether one is there to answer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/kernel/unix_sockets.h"

namespace micwatch::platform_linux {

// The socket a PipeWire client connects to, found as libpipewire finds it:
// PIPEWIRE_REMOTE (a name in the runtime directory, or an absolute path),
// else pipewire-0, in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else
// USERPROFILE. Nothing when no runtime directory is set.
std::optional<std::string> pipeWireSocketPath(
    const std::function<std::optional<std::string>(const char* name)>& environment);

// Whether a daemon has accepted connections on the socket at path: each
// accepted connection carries the listener's path. A socket that only the
// service manager holds (socket activation) has none, and connecting to it
// would start the daemon: the tool starts no server.
bool pipeWireDaemonAccepting(const std::vector<UnixSocket>& connectedSockets, const std::string& path);

}  // namespace micwatch::platform_linux
