#pragma once

// One process object per process a view of the sound stack shows capturing
// (or stopped), from which the survey names its capturing processes, and
// the rules shared by every view that makes them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    objects.push_back(
        ProcessObject{.runningInput = false, .pid = pid, .portalAppId = {}, .declaredAppId = {}});
    return objects.back();
  }
};

// The first value wins: a process's streams agree, or the earliest counts.
inline void adoptIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// Answers whether a pid belongs to a sound server (pulseaudio, pipewire...).
using IsSoundServer = std::function<bool(std::int32_t pid)>;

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
