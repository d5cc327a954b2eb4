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

#include "platform/linux/alsa_capture.h"
#include "platform/linux/kernel_pids.h"
#include "platform/linux/pulse_state.h"

namespace micwatch::platform_linux {

struct ProcessObject {
  bool runningInput = false;
  std::optional<std::int32_t> pid;  // unset: no usable pid, the pid query fails
  std::string portalAppId;          // set by PipeWire for sandboxed apps
  std::string declaredAppId;        // what the stream or client says of itself
};

// Collects objects, one per pid; objects without a pid are never merged.
struct Grouping {
  std::vector<ProcessObject> objects;
  std::map<std::int32_t, std::size_t> byPid;

  ProcessObject& objectFor(std::optional<std::int32_t> pid) {
    if (pid) {
      const auto [at, added] = byPid.emplace(*pid, objects.size());
      if (!added) return objects[at->second];
    }
    objects.push_back(ProcessObject{false, pid, {}, {}});
    return objects.back();
  }
};

// The first value wins: a process's streams agree, or the earliest counts.
inline void adoptIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// Answers whether a pid belongs to a sound server (pulseaudio, pipewire...).
using IsSoundServer = std::function<bool(std::int32_t pid)>;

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

// The host pids the kernel backs for these claims, in order; nothing where
// a claim is not believed (see kernel_pids.h). Called with every claim of
// the state at once: whether one claim holds depends on the others.
using BackClaims = std::function<std::vector<std::optional<std::int32_t>>(const std::vector<Claim>& claims)>;

// Recording streams joined to their clients and grouped by process, then the
// ALSA capture owners that are not sound servers. Streams without a usable
// pid stay objects of their own. Under PipeWire a native client's stream
// may come without a client: it is joined to the client the daemon says
// made it, else it stands on the pid it claims, backed by connections to
// the PipeWire daemon.
// servedByPipeWire: whether the server is known to be PipeWire's.
std::vector<ProcessObject> processObjects(const PulseState& pulse, const std::vector<AlsaCapture>& alsa,
                                          const IsSoundServer& isSoundServer, const BackClaims& backClaims,
                                          bool servedByPipeWire);

// Marks objects whose process is gone as not capturing. The server learns
// that a client's process has exited only when it notices the closed
// connection, and tells us a moment later still: until then a dead process
// would be listed, nameless.
void stopGoneProcesses(std::vector<ProcessObject>& objects, const std::function<bool(std::int32_t)>& exists);

// The application id of the process's systemd unit, looked up only when the
// server gave no portal id.
using CgroupAppId = std::function<std::optional<std::string>(std::int32_t pid)>;

// The portal's app id, then the one in the process's systemd unit, then the
// one the stream or client declares; empty when none is known.
std::string bundleIdOf(const ProcessObject& object, const CgroupAppId& cgroupAppId);

}  // namespace micwatch::platform_linux
