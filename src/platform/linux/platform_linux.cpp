// The platform calls answered from the live sound stack: the PipeWire graph
// where a PipeWire daemon answers, else the sound server reached over the
// PulseAudio protocol, and ALSA capture devices under /proc.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "model/text.h"
#include "platform/linux/alsa_capture.h"
#include "platform/linux/cgroup_app_id.h"
#include "platform/linux/kernel_pids.h"
#include "platform/linux/pipewire_survey.h"
#include "platform/linux/proc_facts.h"
#include "platform/linux/process_objects.h"
#include "platform/linux/process_view.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/server_connections.h"
#include "platform/platform.h"

struct PlatformString {
  std::string text;
};

namespace micwatch::platform_linux {
namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadPropertySize = fourCharCode("!siz");
constexpr OSStatus kUnavailable = fourCharCode("!dev");
// 0 and 1 never name a process object.
constexpr AudioObjectID kFirstProcessObject = 2;
// A server that accepts and never answers costs a survey no more than this.
constexpr std::chrono::milliseconds kServerTimeout{1000};
constexpr std::size_t kCgroupFileLimit = 8192;

bool isSoundServerPid(std::int32_t pid) {
  char name[256];
  return processName(pid, name, sizeof name) > 0 && isSoundServerName(name);
}

// What the kernel said of the server's connections and the processes
// holding them, kept while the server's set of clients stays the same: a
// claim is only ever decided against the connections of the moment, and
// decided again (cheaply, from what is kept) on every survey, as whether it
// holds depends on the other claims and on which clients are capturing.
struct KernelSnapshot {
  std::uint64_t connection = 0;
  ServerProcess server;
  // What it was read for: the server's clients, and the claims (a client's
  // claim comes a moment after the client itself).
  std::optional<std::set<std::uint32_t>> clients;
  std::set<std::tuple<std::int32_t, std::string, ClaimPool>> claims;
  bool withTcp = false;  // whether the TCP table was read
  ServerConnections connections;
  ProcessFacts facts;
  // Whether the server is PipeWire's, once its process is found and named.
  // Until then taken as not, and looked for again only when the clients
  // change, as the kernel is read.
  std::optional<bool> pipeWire;
  std::set<std::uint32_t> pipeWireLookedForAt;
};

// What the platform keeps between calls. Never destroyed: the stdin watcher
// may end the process while a survey reads it.
struct PlatformState {
  // The objects of the survey in progress, numbered from kFirstProcessObject.
  // Taken at the list size query and kept until the next one, so every later
  // query of the same survey sees the same ids.
  std::vector<ProcessObject> objects;
  // App ids read from systemd units, by pid, for the processes listed in the
  // last survey. A process keeps its unit for life, and a pid can only be
  // reused after its process has gone, which drops it from the list first.
  std::map<std::int32_t, std::optional<std::string>> unitAppIds;
  KernelSnapshot kernel;
};

PlatformState& platformState() {
  static auto* const state = new PlatformState;
  return *state;
}

void forgetUnlistedProcesses(PlatformState& state) {
  std::erase_if(state.unitAppIds, [&](const auto& entry) {
    return std::none_of(state.objects.begin(), state.objects.end(),
                        [&](const ProcessObject& object) { return object.pid == entry.first; });
  });
}

std::set<std::uint32_t> clientIndexes(const PulseState& server) {
  std::set<std::uint32_t> indexes;
  for (const auto& entry : server.clients) indexes.insert(entry.first);
  return indexes;
}

std::set<std::tuple<std::int32_t, std::string, ClaimPool>> claimKeys(const std::vector<Claim>& claims) {
  std::set<std::tuple<std::int32_t, std::string, ClaimPool>> keys;
  for (const Claim& claim : claims) keys.emplace(claim.pid, claim.peer, claim.pool);
  return keys;
}

void forgetOtherConnection(KernelSnapshot& kernel, const PulseState& server) {
  if (kernel.connection != server.connection) {
    kernel = KernelSnapshot{};
    kernel.connection = server.connection;
  }
}

// Only a PipeWire server vouches for the pids it gives its clients; the
// server process is looked for only when some client carries one.
bool servedByPipeWire(KernelSnapshot& kernel, const PulseState& server) {
  if (std::none_of(server.clients.begin(), server.clients.end(),
                   [](const auto& entry) { return entry.second.properties.contains(kPropVerifiedPid); })) {
    return false;
  }
  forgetOtherConnection(kernel, server);
  if (kernel.pipeWire) return *kernel.pipeWire;
  auto clients = clientIndexes(server);
  if (!kernel.server.lookedFor && clients == kernel.pipeWireLookedForAt) return false;
  kernel.pipeWireLookedForAt = std::move(clients);
  lookForServerProcess(kernel.server);
  char name[256];
  if (!kernel.server.pid || processName(*kernel.server.pid, name, sizeof name) <= 0) {
    kernel.server.lookedFor = false;  // gone or unreadable: not known yet
    return false;
  }
  kernel.pipeWire = std::string_view(name) == "pipewire-pulse" || std::string_view(name) == "pipewire";
  return *kernel.pipeWire;
}

// Reads the kernel again only when a client came or went, or made a new
// claim, since the last read, or the last read failed: then a claim that
// could not be backed gets its next chance.
std::vector<std::optional<std::int32_t>> backClaims(KernelSnapshot& kernel, const PulseState& server,
                                                    const std::vector<Claim>& claims) {
  forgetOtherConnection(kernel, server);
  auto clients = clientIndexes(server);
  auto keys = claimKeys(claims);
  // The TCP table is dear to read, and read only for a capturing client
  // whose end is a TCP address. Without it no TCP connection backs any
  // claim; an idle client's claim then fails, which lists nothing less.
  const bool withTcp = std::any_of(claims.begin(), claims.end(), [](const Claim& claim) {
    return claim.capturing && isTcpPeer(claim.peer);
  });
  if (!kernel.clients || *kernel.clients != clients || (withTcp && !kernel.withTcp) ||
      !std::includes(kernel.claims.begin(), kernel.claims.end(), keys.begin(), keys.end())) {
    kernel.withTcp = withTcp;
    kernel.connections = readServerConnections(kernel.server, withTcp);
    kernel.facts = ProcessFacts{};
    kernel.clients = std::move(clients);
    kernel.claims = std::move(keys);
    // A table the kernel did not give shows no connections, and so backs
    // no claim: read again on the next survey rather than keep that.
    if (!kernel.connections.complete) kernel.clients.reset();
  }
  return backedPids(claims, kernel.connections, procView(kernel.facts), isSoundServerName);
}

// False when neither the server nor the kernel gave an answer.
bool refreshObjects() {
  PlatformState& state = platformState();
  const auto alsa = alsaCaptures();
  // A PipeWire daemon's own graph shows every capture and the pids it took
  // from the sockets; its PulseAudio view shows only some. One answer or the
  // other is taken, never both, so nothing is counted twice. A daemon that
  // relays no PulseAudio clients may run beside a PulseAudio server that
  // holds every recording: then the graph is taken only when no such server
  // answers.
  auto fromGraph = pipewireObjects(kServerTimeout, alsa, isSoundServerPid);
  const PulseState* pulse =
      fromGraph && fromGraph->servesPulseClients ? nullptr : queryPulseServer(kServerTimeout);
  if (fromGraph && pulse == nullptr) {
    state.objects = std::move(fromGraph->objects);
    stopGoneProcesses(state.objects, processExists);
    forgetUnlistedProcesses(state);
    return true;
  }
  if (pulse == nullptr && alsa.empty()) {
    state.objects.clear();
    state.unitAppIds.clear();
    return false;
  }
  static const auto* const kNoServer = new PulseState;
  const PulseState& server = pulse ? *pulse : *kNoServer;
  const bool pipeWire = servedByPipeWire(state.kernel, server);
  state.objects = processObjects(
      server, alsa, isSoundServerPid,
      [&](const std::vector<Claim>& claims) { return backClaims(state.kernel, server, claims); }, pipeWire);
  stopGoneProcesses(state.objects, processExists);
  forgetUnlistedProcesses(state);
  return true;
}

const ProcessObject* findObject(AudioObjectID id) {
  const auto& objects = platformState().objects;
  if (id < kFirstProcessObject || id - kFirstProcessObject >= objects.size()) return nullptr;
  return &objects[id - kFirstProcessObject];
}

std::optional<std::string> cgroupAppId(std::int32_t pid) {
  auto& known = platformState().unitAppIds;
  if (const auto found = known.find(pid); found != known.end()) return found->second;
  const auto cgroup = readBounded("/proc/" + std::to_string(pid) + "/cgroup", kCgroupFileLimit);
  auto appId = cgroup ? appIdFromCgroup(*cgroup) : std::nullopt;
  known.emplace(pid, appId);
  return appId;
}

template <typename Value>
OSStatus writeValue(const Value& value, UInt32* ioDataSize, void* outData) {
  if (*ioDataSize < sizeof value) return kBadPropertySize;
  std::memcpy(outData, &value, sizeof value);
  *ioDataSize = sizeof value;
  return 0;
}

OSStatus writeObjectList(UInt32* ioDataSize, void* outData) {
  const auto& objects = platformState().objects;
  const std::size_t fits = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), objects.size());
  auto* ids = static_cast<AudioObjectID*>(outData);
  for (std::size_t i = 0; i < fits; ++i) ids[i] = kFirstProcessObject + static_cast<AudioObjectID>(i);
  *ioDataSize = static_cast<UInt32>(fits * sizeof(AudioObjectID));
  return 0;
}

OSStatus writeProcessProperty(const ProcessObject& object, AudioObjectPropertySelector selector,
                              UInt32* ioDataSize, void* outData) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return writeValue(UInt32{object.runningInput ? 1U : 0U}, ioDataSize, outData);
    case kAudioProcessPropertyPID:
      return object.pid ? writeValue(SInt32{*object.pid}, ioDataSize, outData) : kUnavailable;
    case kAudioProcessPropertyBundleID: {
      if (*ioDataSize < sizeof(CFStringRef)) return kBadPropertySize;
      std::string text = bundleIdOf(object, cgroupAppId);
      const CFStringRef ref = text.empty() ? nullptr : new PlatformString{withReplacementCharacters(text)};
      return writeValue(ref, ioDataSize, outData);
    }
    default:
      return kUnknownProperty;
  }
}

UInt32 valueSize(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return sizeof(UInt32);
    case kAudioProcessPropertyPID:
      return sizeof(SInt32);
    case kAudioProcessPropertyBundleID:
      return sizeof(CFStringRef);
    default:
      return 0;
  }
}

bool isObjectList(AudioObjectID objectId, const AudioObjectPropertyAddress* address) {
  return objectId == kAudioObjectSystemObject &&
         address->mSelector == kAudioHardwarePropertyProcessObjectList;
}

}  // namespace
}  // namespace micwatch::platform_linux

using namespace micwatch::platform_linux;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* outDataSize) {
  if (isObjectList(objectId, address)) {
    // Each survey starts here: one fresh answer from the sound stack.
    if (!refreshObjects()) return kUnavailable;
    *outDataSize = static_cast<UInt32>(platformState().objects.size() * sizeof(AudioObjectID));
    return 0;
  }
  if (findObject(objectId) == nullptr) return kBadObject;
  const UInt32 size = valueSize(address->mSelector);
  if (size == 0) return kUnknownProperty;
  *outDataSize = size;
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectId, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (isObjectList(objectId, address)) return writeObjectList(ioDataSize, outData);
  const ProcessObject* object = findObject(objectId);
  if (object == nullptr) return kBadObject;
  return writeProcessProperty(*object, address->mSelector, ioDataSize, outData);
}

int proc_name(int pid, void* buffer, std::uint32_t bufferSize) {
  return processName(pid, static_cast<char*>(buffer), bufferSize);
}

std::string stringRefText(CFStringRef text) { return text->text; }

void releaseStringRef(CFStringRef text) { delete text; }
