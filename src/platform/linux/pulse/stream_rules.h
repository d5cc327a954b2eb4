#pragma once

// Turns what the sound server and the kernel say into one object per
// process that holds a recording stream or a capture device.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/claims/claim_rules.h"
#include "platform/linux/objects/process_object.h"
#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

struct ClientPid {
  std::int32_t pid = 0;
  bool verifiedByServer = false;  // false: only the client's own claim
};

// The server-verified pid when it is the client's own, not the pid of the
// server relaying the client's protocol; otherwise the pid the client claims.
// Only a PipeWire server sets the verified pid and keeps clients from
// setting it; under any other server it is one more claim, and ignored.
std::optional<ClientPid> clientPid(const Properties& client, const IsSoundServer& isSoundServer,
                                   bool servedByPipeWire);

// The host pids the kernel backs for these claims, in order (nothing where
// a claim is not believed), and the processes proven to capture by
// elimination (see decideClaims). Called with every claim of the state at
// once, clients that declare no pid included: whether one claim holds
// depends on the others.
using BackClaims = std::function<Backing(const std::vector<Claim>& claims)>;

// Recording streams joined to their clients and grouped by process, then the
// ALSA capture owners that are not sound servers. Streams without a usable
// pid stay objects of their own; a process elimination proves to capture
// is listed though no stream is known to be its. Under PipeWire a native client's stream
// may come without a client: it is joined to the client the daemon says
// made it, else it stands on the pid it claims, backed by connections to
// the PipeWire daemon.
// servedByPipeWire: whether the server is known to be PipeWire's.
std::vector<ProcessObject> processObjects(const PulseState& pulse, const std::vector<AlsaCapture>& alsa,
                                          const IsSoundServer& isSoundServer, const BackClaims& backClaims,
                                          bool servedByPipeWire);

}  // namespace micwatch::platform_linux
