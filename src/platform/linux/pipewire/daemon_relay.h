#pragma once

// The tool's own connection to a PipeWire daemon, relayed to libpipewire
// over a socket pair: the library speaks the protocol over its end as over
// the daemon's socket, and never sees the daemon itself. What the daemon
// sends passes through DaemonFrames (daemon_frames.h) on its way; what the
// library sends goes to the daemon as it is. Nothing here waits: the owner
// watches the descriptors for what interest() asks, and pumps.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/pipewire/daemon_frames.h"

namespace micwatch::platform_linux {

class DaemonRelay {
 public:
  // Connected to the daemon's socket without waiting (a daemon whose
  // backlog is full refuses), with the pair made; nothing when either fails.
  static std::unique_ptr<DaemonRelay> connectTo(const std::string& socketPath);

  // The library's end, handed over once: its new owner closes it.
  int takeLibraryEnd() { return libraryEnd_.release(); }
  int daemonSocket() const { return daemon_.get(); }
  int relayEnd() const { return relayEnd_.get(); }

  // Moves what is ready each way, a bounded amount, without waiting. False
  // once the relay is over: the daemon hung up or sent what is not passed
  // on, or the library closed its end.
  bool pump();
  // Hands the library the next batch of the daemon's messages once it has
  // read all of the last: to be asked after each pass over its loop, as
  // nothing shows that it has read. Whether anything was handed.
  bool deliver();
  // The daemon sent what is not passed on: it is not to be relayed again
  // at once.
  bool refused() const { return frames_.refused(); }
  // Nothing waits here for either side, and the relay goes on: all there is
  // to move shows on its descriptors.
  bool holdsNothing() const { return !over_ && toLibrary_.empty() && toDaemon_.empty(); }

  struct Interest {
    bool in = false;
    bool out = false;
  };
  // What each descriptor is to be watched for now. A side is not read
  // while what it sent still waits to be taken by the other: a daemon
  // sending faster than the library reads is held back, not buffered.
  // The relay's end is never watched for room: the library is handed more
  // by deliver.
  Interest daemonInterest() const;
  Interest relayEndInterest() const;

 private:
  DaemonRelay(int daemon, int relayEnd, int libraryEnd)
      : daemon_(daemon), relayEnd_(relayEnd), libraryEnd_(libraryEnd) {}

  UniqueFd daemon_;
  UniqueFd relayEnd_;
  UniqueFd libraryEnd_;
  DaemonFrames frames_;
  std::vector<std::uint8_t> toLibrary_;  // whole messages
  std::size_t batchLeft_ = 0;            // of the batch under way, at toLibrary_'s front
  std::vector<std::uint8_t> toDaemon_;
  bool over_ = false;
};

}  // namespace micwatch::platform_linux
