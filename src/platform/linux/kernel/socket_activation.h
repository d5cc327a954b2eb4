#pragma once

// A socket the service manager holds for a server it has not started yet
// (socket activation): the first connection to it starts the server, so
// the tool, which starts no server, must not be that connection. A server
// at work holds the socket itself, however its clients reached it (over
// another of its sockets, over TCP, or from another network namespace,
// whose connections this one's socket diagnostics do not show).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace micwatch::platform_linux {

// Whether the socket file at path is held for activation: its listener has
// no connection yet, and every process holding it is a service manager
// (named "systemd": the system's and each user's). False wherever a server
// may answer, and wherever it cannot be told (no socket diagnostics, a
// listener in another network namespace, holders this user may not see):
// then the socket is tried, as the client library would. With an owner,
// only that user's processes are looked at: a user's service manager
// starts servers only as that user, and looking at fewer costs less.
bool heldForActivation(const std::string& path, std::optional<std::uint32_t> owner = std::nullopt);

// A device number as the kernel keeps it inside, and gives it in socket
// diagnostics: 12 bits of major above 20 of minor.
std::uint32_t kernelDeviceNumber(dev_t device);

}  // namespace micwatch::platform_linux
