// The platform calls answered from the live sound stack: the PipeWire graph
// where a PipeWire daemon answers, else the sound server reached over the
// PulseAudio protocol, and ALSA capture devices under /proc.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "model/text.h"
#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/claims/claim_rules.h"
#include "platform/linux/claims/proc_view.h"
#include "platform/linux/kernel/server_sockets.h"
#include "platform/linux/pipewire/graph_rules.h"
#include "platform/linux/process/cgroup_app_id.h"
#include "platform/linux/process/proc_files.h"
#include "platform/linux/process/process_handles.h"
#include "platform/linux/pulse/pulse_client.h"
#include "platform/linux/pulse/stream_rules.h"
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

// Claims by pid, peer and pool; looked up with the peer as a view, so that
// a survey asking whether it knows its claims copies none.
struct ClaimKeyLess {
  using is_transparent = void;
  template <typename Left, typename Right>
  bool operator()(const Left& left, const Right& right) const {
    return std::tuple(std::get<0>(left), std::string_view(std::get<1>(left)), std::get<2>(left)) <
           std::tuple(std::get<0>(right), std::string_view(std::get<1>(right)), std::get<2>(right));
  }
};
using ClaimKeys = std::set<std::tuple<std::int32_t, std::string, ClaimPool>, ClaimKeyLess>;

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
  ClaimKeys claims;
  bool withTcp = false;  // whether the TCP table was read
  ServerConnections connections;
  ProcessFacts facts;
  // Whether the server is PipeWire's, once its process is found and named.
  // Until then taken as not, and looked for again only when the clients
  // change, as the kernel is read.
  std::optional<bool> pipeWire;
  std::set<std::uint32_t> pipeWireLookedForAt;
  std::uint64_t writes = 0;  // advances with every change to the above
};

// Everything the objects are made from. Which view answered, its
// connection and the version of its mirror, the capture devices, and
// counts of every change to what is kept between surveys.
struct SurveyStamp {
  enum View { kNone, kPulse, kGraph } view = kNone;
  std::uint64_t connection = 0;
  std::uint64_t version = 0;
  std::vector<AlsaCapture> alsa;
  std::uint64_t handleChanges = 0;
  std::uint64_t writes = 0;

  bool operator==(const SurveyStamp&) const = default;
};

struct VerifiedPid {
  bool soundServer = false;
  std::set<std::uint32_t> clients;  // the clients carrying it when it was read
};

// What the platform keeps between calls. Never destroyed: the stdin watcher
// may end the process while a survey reads it.
struct PlatformState {
  // The objects of the survey in progress, numbered from kFirstProcessObject.
  // Taken at the list size query and kept until the next one, so every later
  // query of the same survey sees the same ids.
  std::vector<ProcessObject> objects;
  // A handle on each listed process (and each capture device's owner),
  // through which its name, its being alive and its unit's app id are read.
  ProcessHandles handles;
  // Which server connection and clients the handles were last checked
  // against: a new client may bring a pid seen gone back to life.
  std::uint64_t connection = 0;
  std::set<std::uint64_t> clients;  // PulseAudio's indexes, or the graph's arrivals
  // Whether a server-verified pid is a sound server's, decided when a
  // client first carries it: the answer depends only on the client's
  // connection, not on its streams.
  std::map<std::int32_t, VerifiedPid> verifiedPids;
  KernelSnapshot kernel;
  // Advances whenever what is kept above (kernel reads, verified pids)
  // changes.
  std::uint64_t writes = 0;
  // What the objects were made from, once making them again from the same
  // changed nothing kept: a survey that finds the same makes the same
  // objects, and keeps them.
  std::optional<SurveyStamp> settled;
};

PlatformState& platformState() {
  static auto* const state = new PlatformState;
  return *state;
}

std::set<std::uint32_t> clientIndexes(const PulseState& server) {
  std::set<std::uint32_t> indexes;
  for (const auto& entry : server.clients) indexes.insert(entry.first);
  return indexes;
}

// Handles and answers belong to one connection; a client coming or going
// may be a pid seen gone being claimed again, by a new process. Asked
// only when the view changed since the last survey.
void noteClients(PlatformState& state, std::uint64_t connection, std::set<std::uint64_t> clients) {
  if (state.connection != connection) {
    state.handles.clear();
    state.verifiedPids.clear();
    state.clients.clear();
    state.connection = connection;
    ++state.writes;
  }
  if (clients != state.clients) {
    state.handles.newGeneration();
    state.clients = std::move(clients);
  }
}

// Reads the name behind a server-verified pid once for the clients that
// carry it, and again only when a new client carries it: a pid is reused
// only after its process has gone, and its clients with it.
void decideVerifiedPids(PlatformState& state, const PulseState& server) {
  std::map<std::int32_t, std::set<std::uint32_t>> carriers;
  for (const auto& [index, client] : server.clients) {
    const auto found = client.properties.find(kPropVerifiedPid);
    if (found == client.properties.end()) continue;
    if (const auto pid = parsePid(found->second)) carriers[*pid].insert(index);
  }
  std::erase_if(state.verifiedPids, [&](const auto& entry) { return !carriers.contains(entry.first); });
  for (auto& [pid, clients] : carriers) {
    VerifiedPid& known = state.verifiedPids[pid];
    if (!std::includes(known.clients.begin(), known.clients.end(), clients.begin(), clients.end())) {
      char name[256];
      known.soundServer = processName(pid, name, sizeof name) > 0 && isSoundServerName(name);
      ++state.writes;
    }
    known.clients = std::move(clients);
  }
}

// Whether pids are sound servers', asked while one survey sorts streams:
// a client's verified pid as decided for its clients; any other pid (a
// stream's own verified pid, a capture device's owner) through its handle,
// once a survey however many streams ask. A capture device's owner was
// named by the kernel just now, and so may be opened anew.
struct SoundServerQuestions {
  PlatformState& state;
  std::set<std::int32_t> alsaOwners;
  std::map<std::int32_t, bool> asked;

  bool operator()(std::int32_t pid) {
    if (const auto found = state.verifiedPids.find(pid); found != state.verifiedPids.end()) {
      return found->second.soundServer;
    }
    const auto [at, added] = asked.try_emplace(pid, false);
    if (added) {
      const auto name = state.handles.commOf(pid, alsaOwners.contains(pid));
      at->second = name && isSoundServerName(*name);
    }
    return at->second;
  }
};

// The processes whose handles stay open: the listed ones and the ones
// asked about (the relaying server, a capture device's owner), which the
// next survey asks about again.
std::set<std::int32_t> keptPids(const std::vector<ProcessObject>& objects,
                                const SoundServerQuestions& questions) {
  std::set<std::int32_t> pids;
  for (const ProcessObject& object : objects) {
    if (object.pid) pids.insert(*object.pid);
  }
  for (const auto& entry : questions.asked) pids.insert(entry.first);
  return pids;
}

// Names come through the handles: a claimant the kernel backs is opened
// while its pid is being checked, and is then read, not opened, when listed.
NameOf namesThrough(ProcessHandles& handles) {
  return [&handles](std::int32_t pid) { return handles.commOf(pid).value_or(std::string()); };
}

ClaimKeys claimKeys(const std::vector<Claim>& claims) {
  ClaimKeys keys;
  for (const Claim& claim : claims) keys.emplace(claim.pid, claim.peer, claim.pool);
  return keys;
}

// Asked on every survey: looked up in place, without copying a peer.
bool allKnown(const ClaimKeys& known, const std::vector<Claim>& claims) {
  return std::all_of(claims.begin(), claims.end(), [&](const Claim& claim) {
    return known.find(std::tuple<std::int32_t, std::string_view, ClaimPool>(claim.pid, claim.peer,
                                                                            claim.pool)) != known.end();
  });
}

void forgetOtherConnection(KernelSnapshot& kernel, const PulseState& server) {
  if (kernel.connection != server.connection) {
    const std::uint64_t writes = kernel.writes;
    kernel = KernelSnapshot{};
    kernel.connection = server.connection;
    kernel.writes = writes + 1;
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
  ++kernel.writes;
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
std::vector<std::optional<std::int32_t>> backClaims(KernelSnapshot& kernel, ProcessHandles& handles,
                                                    const PulseState& server,
                                                    const std::vector<Claim>& claims) {
  forgetOtherConnection(kernel, server);
  auto clients = clientIndexes(server);
  // The TCP table is dear to read, and read only for a capturing client
  // whose end is a TCP address. Without it no TCP connection backs any
  // claim; an idle client's claim then fails, which lists nothing less.
  const bool withTcp = std::any_of(claims.begin(), claims.end(), [](const Claim& claim) {
    return claim.capturing && isTcpPeer(claim.peer);
  });
  if (!kernel.clients || *kernel.clients != clients || (withTcp && !kernel.withTcp) ||
      !allKnown(kernel.claims, claims)) {
    kernel.withTcp = withTcp;
    kernel.connections = readServerConnections(kernel.server, withTcp);
    ++kernel.writes;
    kernel.facts = ProcessFacts{};
    kernel.clients = std::move(clients);
    kernel.claims = claimKeys(claims);
    // A table the kernel did not give shows no connections, and so backs
    // no claim: read again on the next survey rather than keep that.
    if (!kernel.connections.complete) kernel.clients.reset();
  }
  return backedPids(claims, kernel.connections, procView(kernel.facts, namesThrough(handles)),
                    isSoundServerName);
}

SurveyStamp stampOf(const PlatformState& state, SurveyStamp::View view, std::uint64_t connection,
                    std::uint64_t version, const std::vector<AlsaCapture>& alsa) {
  const std::uint64_t graphWrites = view == SurveyStamp::kGraph ? pipewireObjectsChanges() : 0;
  return {view,
          connection,
          version,
          alsa,
          state.handles.changes(),
          state.writes + state.kernel.writes + graphWrites};
}

// Whether pids are sound servers', through their handles, once a survey
// however many streams ask; a client's verified pid as decided for its
// clients. A capture device's owner was named by the kernel just now, and
// so may be opened anew.
SoundServerQuestions questionsFor(PlatformState& state, const std::vector<AlsaCapture>& alsa) {
  SoundServerQuestions questions{state, {}, {}};
  for (const AlsaCapture& capture : alsa) questions.alsaOwners.insert(capture.ownerPid);
  return questions;
}

std::vector<ProcessObject> objectsFromPulse(PlatformState& state, const PulseState& server,
                                            const std::vector<AlsaCapture>& alsa) {
  const bool pipeWire = servedByPipeWire(state.kernel, server);
  decideVerifiedPids(state, server);
  SoundServerQuestions questions = questionsFor(state, alsa);
  auto objects = processObjects(
      server, alsa, std::ref(questions),
      [&](const std::vector<Claim>& claims) {
        return backClaims(state.kernel, state.handles, server, claims);
      },
      pipeWire);
  state.handles.keepOnly(keptPids(objects, questions));
  return objects;
}

std::vector<ProcessObject> objectsFromGraph(PlatformState& state, const Graph& graph,
                                            const std::vector<AlsaCapture>& alsa) {
  SoundServerQuestions questions = questionsFor(state, alsa);
  auto objects = pipewireObjects(graph, alsa, std::ref(questions), namesThrough(state.handles));
  state.handles.keepOnly(keptPids(objects, questions));
  return objects;
}

// The objects made again only when something they are made from changed;
// whether each listed process is still there is asked on every survey (one
// look at the handles' epoll set): a dead one stays listed until the server
// notices.
template <typename Make>
void takeObjects(PlatformState& state, SurveyStamp::View view, std::uint64_t connection,
                 std::uint64_t version, const std::vector<AlsaCapture>& alsa, Make make) {
  state.handles.noteExits();
  const SurveyStamp before = stampOf(state, view, connection, version, alsa);
  if (state.settled != before) {
    state.objects = make();
    const SurveyStamp after = stampOf(state, view, connection, version, alsa);
    state.settled = after == before ? std::optional<SurveyStamp>(after) : std::nullopt;
  }
  stopGoneProcesses(state.objects, [&](std::int32_t pid) { return state.handles.answers(pid); });
}

// Whether the view changed since the objects were last settled: then which
// clients it has may have changed too.
bool viewChanged(const PlatformState& state, std::uint64_t connection, std::uint64_t version) {
  return !state.settled || state.settled->connection != connection || state.settled->version != version;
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
  const auto graph = pipewireGraph(kServerTimeout);
  const PulseState* pulse = graph && graph->servesPulseClients ? nullptr : queryPulseServer(kServerTimeout);
  if (graph && pulse == nullptr) {
    // Graph and PulseAudio connections are numbered apart: both count from 1.
    const Graph& shown = *graph->graph;
    const std::uint64_t connection = shown.connection << 1 | 1U;
    if (viewChanged(state, connection, shown.version)) noteClients(state, connection, clientArrivals(shown));
    takeObjects(state, SurveyStamp::kGraph, connection, shown.version, alsa,
                [&] { return objectsFromGraph(state, shown, alsa); });
    return true;
  }
  if (pulse == nullptr && alsa.empty()) {
    state.objects.clear();
    state.handles.clear();
    state.verifiedPids.clear();
    state.settled.reset();
    return false;
  }
  static const auto* const kNoServer = new PulseState;
  const PulseState& server = pulse ? *pulse : *kNoServer;
  const std::uint64_t connection = server.connection << 1;
  if (viewChanged(state, connection, server.version)) {
    // The server never hands an index on.
    const auto indexes = clientIndexes(server);
    noteClients(state, connection, {indexes.begin(), indexes.end()});
  }
  takeObjects(state, SurveyStamp::kPulse, connection, server.version, alsa,
              [&] { return objectsFromPulse(state, server, alsa); });
  return true;
}

const ProcessObject* findObject(AudioObjectID id) {
  const auto& objects = platformState().objects;
  if (id < kFirstProcessObject || id - kFirstProcessObject >= objects.size()) return nullptr;
  return &objects[id - kFirstProcessObject];
}

// A process keeps its unit for life: read once per handle, and believed
// only when the handle still answers after the read, so the file was the
// process's own and not that of a process given its pid since.
std::optional<std::string> cgroupAppId(std::int32_t pid) {
  auto& handles = platformState().handles;
  ProcessHandle* entry = handles.find(pid);
  const auto cgroup = [pid] {
    return readBoundedAt(procDirectory(), (std::to_string(pid) + "/cgroup").c_str(), kCgroupFileLimit);
  };
  if (entry == nullptr) {
    // Not listed in this survey (the handles follow the listed processes).
    const auto text = cgroup();
    return text ? appIdFromCgroup(*text) : std::nullopt;
  }
  if (entry->gone) return std::nullopt;
  if (entry->unitAppId) return *entry->unitAppId;
  const auto text = cgroup();
  auto appId = text ? appIdFromCgroup(*text) : std::nullopt;
  if (!handles.stillThere(pid)) return std::nullopt;
  handles.find(pid)->unitAppId = appId;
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
  // A listed process's name was read through its handle in this survey; a
  // process found gone has no name, whoever holds its pid now.
  const ProcessHandle* entry = platformState().handles.find(pid);
  if (entry == nullptr) return processName(pid, static_cast<char*>(buffer), bufferSize);
  auto* text = static_cast<char*>(buffer);
  if (text == nullptr || bufferSize == 0) return 0;
  const std::size_t length = entry->gone ? 0 : std::min<std::size_t>(entry->name.size(), bufferSize - 1);
  std::memcpy(text, entry->name.data(), length);
  text[length] = '\0';
  return static_cast<int>(length);
}

std::string stringRefText(CFStringRef text) { return text->text; }

void releaseStringRef(CFStringRef text) { delete text; }
