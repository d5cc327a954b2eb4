/*
 * Turns the sound server's recording streams and the ALSA captures into one object for each
 * process, telling whether it records input and which app it declares. processObjects settles a
 * pid for each stream through clientPid and checkClaim, then merges by pid. stopGoneProcesses and
 * bundleIdOf work on the finished objects.
 */
#include "platform/linux/process_objects.h"

#include <map>

namespace micwatch::platform_linux {
namespace {

// A missing key and an empty value look the same to callers. The view points into properties and
// must not outlive them.
std::string_view property(const Properties& properties, std::string_view key) {
  const auto found = properties.find(key);
  return found == properties.end() ? std::string_view() : std::string_view(found->second);
}

// The stream's own value first, then its client's.
std::string_view streamProperty(const PulseRecording& recording, const PulseClient* client,
                                std::string_view key) {
  const auto own = property(recording.properties, key);
  if (!own.empty() || client == nullptr) return own;
  return property(client->properties, key);
}

const PulseClient* clientOf(const PulseState& pulse, std::uint32_t index) {
  const auto found = pulse.clients.find(index);
  return found == pulse.clients.end() ? nullptr : &found->second;
}

bool recordsMonitor(const PulseState& pulse, const PulseRecording& recording) {
  return pulse.monitorSources.contains(recording.source);
}

// Collects objects, one per pid; objects without a pid are never merged.
struct Grouping {
  std::vector<ProcessObject> objects;
  std::map<std::int32_t, std::size_t> byPid;

  // The reference holds only until the next call, as an append may move the objects.
  ProcessObject& objectFor(std::optional<std::int32_t> pid) {
    if (pid) {
      // The size is the index a new object will get: with two objects stored, a new pid maps to 2.
      // For a known pid emplace changes nothing and the stored index is used.
      const auto [at, added] = byPid.emplace(*pid, objects.size());
      if (!added) return objects[at->second];
    }
    objects.push_back(ProcessObject{false, pid, {}, {}});
    return objects.back();
  }
};

void adoptIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

}  // namespace

std::optional<ClientPid> clientPid(const Properties& client, const IsSoundServer& isSoundServer) {
  const auto verified = parsePid(property(client, kPropVerifiedPid));
  // A verified pid that is the sound server's own says nothing about the real client, so the
  // claimed pid is used instead, marked as unverified.
  if (verified && !isSoundServer(*verified)) return ClientPid{*verified, true};
  const auto claimed = parsePid(property(client, kPropProcessId));
  if (!claimed) return std::nullopt;
  return ClientPid{*claimed, false};
}

std::vector<ProcessObject> processObjects(const PulseState& pulse, const std::vector<AlsaCapture>& alsa,
                                          const IsSoundServer& isSoundServer, const CheckClaim& checkClaim) {
  Grouping grouping;
  for (const auto& [index, recording] : pulse.recordings) {
    const PulseClient* client = clientOf(pulse, recording.client);
    // The pid is the client's: under PipeWire a native stream carries none.
    const Properties& owner = client ? client->properties : recording.properties;
    std::optional<std::int32_t> pid;
    if (const auto found = clientPid(owner, isSoundServer)) {
      // A claim may be turned down with no pid; the stream then gets an object of its own.
      pid = found->verifiedByServer
                ? found->pid
                : checkClaim(recording.client, found->pid, property(owner, kPropProcessBinary));
    }
    ProcessObject& object = grouping.objectFor(pid);
    // Recording what a sink plays is not audio input, and a corked stream
    // captures nothing.
    object.runningInput |= !recording.corked && !recordsMonitor(pulse, recording);
    // The first stream with a value decides; later streams of the process only fill what is still
    // empty.
    adoptIfEmpty(object.portalAppId, streamProperty(recording, client, kPropPortalAppId));
    adoptIfEmpty(object.declaredAppId, streamProperty(recording, client, kPropAppId));
  }
  for (const AlsaCapture& capture : alsa) {
    if (isSoundServer(capture.ownerPid)) continue;  // the hardware side of streams counted above
    grouping.objectFor(capture.ownerPid).runningInput |= capture.running;
  }
  return grouping.objects;
}

void stopGoneProcesses(std::vector<ProcessObject>& objects, const std::function<bool(std::int32_t)>& exists) {
  for (ProcessObject& object : objects) {
    // The object stays in the list and only stops counting as recording. Without a pid there is
    // nothing to ask, so it is left as it is.
    if (object.runningInput && object.pid && !exists(*object.pid)) object.runningInput = false;
  }
}

// The portal's id comes first, then the one from the cgroup, and last what the client declares
// about itself; the result is empty when none is known.
std::string bundleIdOf(const ProcessObject& object, const CgroupAppId& cgroupAppId) {
  if (!object.portalAppId.empty()) return object.portalAppId;
  if (object.pid) {
    if (auto fromUnit = cgroupAppId(*object.pid)) return *fromUnit;
  }
  return object.declaredAppId;
}

}  // namespace micwatch::platform_linux
