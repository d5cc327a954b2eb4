#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

struct PulseConnection;

// A server named by the caller rather than by the environment: one user's
// of several.
struct PulseTarget {
  std::function<std::string()> address;  // a server string, as PULSE_SERVER takes it; empty: none
  std::function<std::string()> cookie;   // the cookie to send, read when connecting
  // Whether a server has accepted connections there: a socket only the
  // service manager holds would start one.
  std::function<bool()> serverAccepting;
};

// The tool's own connection to a server over the PulseAudio protocol, kept
// open between surveys, and its mirror of the server's clients, recording
// streams and monitor sources. Never starts a server.
class PulseSource {
 public:
  // With a ready set, a kept connection is looked at there once a survey
  // with the rest.
  explicit PulseSource(ReadySet* ready = nullptr);
  explicit PulseSource(PulseTarget target, ReadySet* ready = nullptr);
  ~PulseSource();
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  // The mirror as of now: the first call lists everything, later ones take
  // one round trip and ask again only for what the server reported
  // changed. Null when no server answers in time; the next call connects
  // afresh. The state stays valid until the next call.
  const PulseState* query(std::chrono::milliseconds timeout);

  // The Unix socket paths the last connection was made to.
  std::vector<std::string> socketPaths() const;

 private:
  std::optional<PulseTarget> target_;
  ReadySet* ready_;
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace micwatch::platform_linux
