#pragma once

// The tool's connection to a server over the PulseAudio protocol, set
// between the client library and the server. libpulse has no way to bound
// what it reads, nor to refuse descriptors, so once its socket is
// connected that socket's descriptor is made one end of a local pair, and
// the relay carries the bytes between the pair's other end and the
// server's connection, which it keeps: everything the server sends reaches
// the library only through the frame screen (frame_screen.h), a descriptor
// the server passes is closed as it arrives, and a stream the screen
// refuses ends both connections before the library has that frame whole.
// What the library sends goes to the server as it is. Socket calls only:
// nothing of libpulse here.

#include <poll.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/base/unique_fd.h"
#include "platform/linux/pulse/frame_screen.h"

namespace micwatch::platform_linux {

// Bytes held on their way in either direction; the side they come from is
// not read while its buffer is full.
inline constexpr std::size_t kRelayBuffer = std::size_t{64} * 1024;

// The one stream socket connected to an address among the descriptors the
// library's loop watches: its connection to the server, once the library
// holds one. Nothing before that. Several: none can be told as the
// server's (ambiguous).
struct LibrarySocket {
  std::optional<int> fd;
  bool ambiguous = false;
};
LibrarySocket librarySocketAmong(const pollfd* polls, std::size_t count);

class ServerRelay {
 public:
  // Takes over the connection in the library's descriptor: the descriptor
  // becomes the pair's end, the connection the relay's. Null when that
  // could not be done (the descriptor is then as it was).
  static std::unique_ptr<ServerRelay> interpose(int librarySocket);

  ServerRelay(const ServerRelay&) = delete;
  ServerRelay& operator=(const ServerRelay&) = delete;

  // Moves what can be moved between both sides without waiting.
  void pump();
  // The relay's own descriptors, to be polled beside the library's, each
  // for what would let pump move more.
  void addPolls(std::vector<pollfd>& polls) const;

  // Whether the last pump handed the library something to read.
  bool delivered() const { return delivered_; }
  // The screen refused what the server sent: both connections are closed.
  bool refused() const { return screen_.refused(); }
  // Both connections are closed: refused, or one side ended and all it
  // sent was passed on.
  bool ended() const { return !library_; }

  // Sets both of the relay's descriptors among those a survey looks at
  // once (once is enough; they leave the set when the relay ends).
  void watchWith(ReadySet& set);
  bool watched() const { return serverReady_.has_value(); }
  // The last look found nothing to move either way: the server sent
  // nothing (nor hung up), the library wrote nothing, and nothing waits
  // here for either side.
  bool quiet() const;

 private:
  ServerRelay(int server, int library) : server_(std::in_place, server), library_(std::in_place, library) {}

  void fromServer();
  void toLibrary();
  void fromLibrary();
  void toServer();
  void end();

  // Both closed together when the relay ends.
  std::optional<UniqueFd> server_;
  std::optional<UniqueFd> library_;  // our end of the pair; the library holds the other
  // Their places in the survey's look, let go before they close.
  std::optional<ReadyWatch> serverReady_;
  std::optional<ReadyWatch> libraryReady_;
  FrameScreen screen_;
  // What one read lands in before it joins its side's buffer; never
  // cleared, as only what a read wrote of it is used.
  std::unique_ptr<std::array<char, kRelayBuffer>> scratch_ =
      std::make_unique_for_overwrite<std::array<char, kRelayBuffer>>();
  std::string toLibrary_;
  std::string toServer_;
  bool serverEnded_ = false;
  bool delivered_ = false;
};

}  // namespace micwatch::platform_linux
