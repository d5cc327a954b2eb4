#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

struct PulseConnection;

// The tool's own connection to a server over the PulseAudio protocol, kept
// open between surveys, and its mirror of the server's clients, recording
// streams and monitor sources. Never starts a server.
class PulseSource {
 public:
  PulseSource();
  ~PulseSource();
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  // The mirror as of now: the first call lists everything, later ones take
  // one round trip and ask again only for what the server reported
  // changed. Null when no server answers in time; the next call connects
  // afresh. The state stays valid until the next call.
  const PulseState* query(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace micwatch::platform_linux
