#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/linux/pipewire_graph.h"
#include "platform/linux/unix_sockets.h"

namespace micwatch::platform_linux {

// The socket a PipeWire client connects to, found as libpipewire finds it:
// PIPEWIRE_REMOTE (a name in the runtime directory, or an absolute path),
// else pipewire-0, in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else
// USERPROFILE. Nothing when no runtime directory is set.
std::optional<std::string> pipewireSocketPath(
    const std::function<std::optional<std::string>(const char* name)>& environment);

// Whether something is listening-shaped there: a socket file. Where there
// is none, libpipewire is never loaded.
bool pipewireDaemonPresent();

// Whether a daemon has accepted connections on the socket at path: each
// accepted connection carries the listener's path. A socket that only the
// service manager holds (socket activation) has none, and connecting to it
// would start the daemon: the tool starts no server.
bool pipewireDaemonAccepting(const std::vector<UnixSocket>& connectedSockets, const std::string& path);

// The graph as of now, over one native connection kept between calls: the
// first call mirrors the registry and binds its clients, nodes and links
// (ports come whole with the registry); later calls take one round trip (a
// core sync), and one more for every 64 objects that appeared since. Null
// when no daemon answers in time and no complete mirror is held; the next
// call connects afresh. A daemon that stands but answers late leaves the
// last complete mirror in place. The graph stays valid until the next
// call. A new connection is made only when daemonRunning says so.
const Graph* queryPipewireGraph(std::chrono::milliseconds timeout,
                                const std::function<bool()>& daemonRunning);

}  // namespace micwatch::platform_linux
