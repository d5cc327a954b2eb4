#pragma once

// A server busy enough that its queue of connections waiting to be
// accepted is full refuses a new one at once, and the client library
// reports that as it reports a server that is not there ("Connection
// refused"). PulseAudio queues five: a few clients starting together, or
// a server that stalls for a moment, fill it. Our own probe tells the two
// apart, so that only a busy server is asked again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/unix_sockets.h"

namespace micwatch::platform_linux {

// The Unix socket paths a server string names, in order: "unix:PATH"
// entries and bare absolute paths, each with any "{machine}" prefix dropped.
std::vector<std::string> unixSocketPaths(std::string_view serverString);

// The server string less the Unix sockets at which served says no server
// answers; its other entries (TCP, ...) are kept, in order.
std::string withoutUnservedSockets(std::string_view serverString,
                                   const std::function<bool(const std::string& path)>& served);

// Whether something listens at path with its queue full (the kernel's
// EAGAIN). A queue with room takes the probe's connection, which is closed
// at once.
bool listenQueueFull(const std::string& path);

// Who listens at path, as the kernel tells the process connecting there:
// a probe's connection, closed at once. Nothing when none could be made
// (nothing there, or the queue full). Only for a socket a server already
// accepts on: connecting to one the service manager holds starts it.
std::optional<ListenerCredentials> listenerAt(const std::string& path);

}  // namespace micwatch::platform_linux
