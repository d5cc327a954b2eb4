#pragma once

// The channel between a root run and one of its session workers: a Unix
// socketpair of datagrams (SOCK_SEQPACKET), so that every message arrives
// whole or not at all, and one that would not fit the cap is seen cut.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace micwatch::platform_linux {

// Where a worker finds its channel, and the name it is started under. Both
// together select a worker: a descriptor 3 that is a Unix datagram-packet
// socket is nothing a shell or a service manager hands a program by
// accident, and the name is nothing a user's command gives by accident.
inline constexpr int kWorkerChannel = 3;
inline constexpr const char* kWorkerProgramName = "micwatch-session-worker";
// The name a worker gives itself, within the kernel's 15 bytes.
inline constexpr const char* kWorkerName = "micwatch-worker";

// Whether fd is a Unix socket of sequenced packets.
bool isPacketChannel(int fd);

// What a receive gave: a whole message, nothing yet (only without waiting),
// the far end's end, or a message past the cap or a failure.
enum class Received { kMessage, kNothing, kClosed, kRefused };

// One message of at most maxBytes from fd; waits only when wait is true.
// Descriptors passed along with it are closed at once.
Received receiveMessage(int fd, std::size_t maxBytes, bool wait, std::string& message);

// Sends one message whole, never waiting and never raising SIGPIPE.
bool sendMessage(int fd, std::string_view message);

}  // namespace micwatch::platform_linux
