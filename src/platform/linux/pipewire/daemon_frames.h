#pragma once

// What the daemon sends, as the tool passes it on to libpipewire. The tool
// holds its connection to the daemon itself and relays it to the library
// over a socket pair, a message at a time, by the native protocol's
// framing: a header of four 32-bit words (object id; opcode << 24 | payload
// size; sequence number; descriptors passed with it), then the payload.
// Descriptors never reach the library: the relay reads without room for
// any, so the kernel discards what the daemon passes before it is ever
// opened here, and each header is passed on claiming none. libpipewire
// would keep every descriptor a message does not claim, and import every
// one the daemon announces as shared memory, which reading the graph never
// uses: those announcements are not passed on at all. Nor is a message the
// library would have to grow its buffer for past kMaxDaemonMessage. Only
// whole messages go on, so that the relay can hand them over a batch at a
// time (daemon_relay.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace micwatch::platform_linux {

// A message's payload: a graph's largest are property lists, which the
// servers keep far smaller. The framing allows 16 MiB, and libpipewire
// would keep a buffer that large for the rest of the connection.
inline constexpr std::uint32_t kMaxDaemonMessage = 1024 * 1024;

class DaemonFrames {
 public:
  // Takes bytes as they came from the daemon and appends each message that
  // goes on to the library once it is whole. False once the daemon sent a
  // message too large: nothing more is taken, and the connection is to be
  // dropped.
  bool take(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
  bool refused() const { return refused_; }

 private:
  void headerComplete();
  void messageComplete(std::vector<std::uint8_t>& out);

  std::array<std::uint8_t, 16> header_{};
  std::size_t headerHave_ = 0;
  std::uint32_t payloadLeft_ = 0;
  std::vector<std::uint8_t> message_;  // the one under way, as it goes on
  bool dropping_ = false;              // the message under way is not passed on
  bool refused_ = false;
};

// How many bytes of whole messages, from the front of messages (whole
// messages one after another), fit in budget: at least the first.
std::size_t wholeMessagesWithin(std::span<const std::uint8_t> messages, std::size_t budget);

}  // namespace micwatch::platform_linux
