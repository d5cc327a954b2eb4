#include "platform/linux/linux_platform.h"

#include <algorithm>
#include <utility>

#include "model/text.h"
#include "platform/linux/identity/pid_text.h"
#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/process/cgroup_app_id.h"
#include "platform/linux/pulse/stream_rules.h"

namespace micwatch::platform_linux {
namespace {

std::set<std::uint64_t> clientIndexes(const PulseState& server) {
  std::set<std::uint64_t> indexes;
  for (const auto& entry : server.clients) indexes.insert(entry.first);
  return indexes;
}

// The pid each client's server vouches for, and the clients carrying it.
template <typename Clients, typename KeyOf>
std::map<std::int32_t, std::set<std::uint64_t>> verifiedPidCarriers(const Clients& clients, KeyOf keyOf) {
  std::map<std::int32_t, std::set<std::uint64_t>> carriers;
  for (const auto& entry : clients) {
    const auto found = entry.second.properties.find(kPropVerifiedPid);
    if (found == entry.second.properties.end()) continue;
    if (const auto pid = parsePid(found->second)) carriers[*pid].insert(keyOf(entry));
  }
  return carriers;
}

}  // namespace

LinuxPlatform::LinuxPlatform(Sources sources)
    : sources_(std::move(sources)), handles_(sources_.processFiles) {}

LinuxPlatform::ObjectInputs LinuxPlatform::inputsOf(View view, std::uint64_t connection,
                                                    std::uint64_t version,
                                                    const std::vector<AlsaCapture>& alsa) const {
  return {view,        connection,     version, alsa, handles_.changes(), verifiedPids_.version(),
          claimReads_, serverLookups_, ownPids_};
}

// Whether the view changed since the objects last stood for their inputs:
// then which clients it has may have changed too.
bool LinuxPlatform::viewChanged(std::uint64_t connection, std::uint64_t version) const {
  return !objectsStandFor_ || objectsStandFor_->connection != connection ||
         objectsStandFor_->version != version;
}

// Handles and answers belong to one connection; a client coming or going
// may be a pid seen gone being claimed again, by a new process.
void LinuxPlatform::noteClients(std::uint64_t connection, std::set<std::uint64_t> clients) {
  if (connection_ != connection) {
    forgetConnection();
    connection_ = connection;
  }
  if (clients != clients_) {
    handles_.newGeneration();
    clients_ = std::move(clients);
  }
}

void LinuxPlatform::forgetConnection() {
  handles_.clear();
  verifiedPids_.clear();
  clients_.clear();
  pulseServer_ = PulseServer{};
  pulseClaims_ = ClaimCache{};
  relayClaims_.clear();
}

// The objects made again only when something they are made from changed;
// whether each listed process is still there is asked on every survey (one
// look at the handles' epoll set): a dead one stays listed until the server
// notices.
template <typename Make>
void LinuxPlatform::takeObjects(View view, std::uint64_t connection, std::uint64_t version,
                                const std::vector<AlsaCapture>& alsa, Make make) {
  handles_.noteExits();
  const ObjectInputs before = inputsOf(view, connection, version, alsa);
  if (objectsStandFor_ != before) {
    objects_ = make();
    // A server can put the tool's own client, or any pid, under a stream;
    // the tool records nothing.
    std::erase_if(objects_, [this](const ProcessObject& object) {
      return object.pid && ownPids_.contains(*object.pid);
    });
    const ObjectInputs after = inputsOf(view, connection, version, alsa);
    objectsStandFor_ = after == before ? std::optional<ObjectInputs>(after) : std::nullopt;
  }
  stopGoneProcesses(objects_, [&](std::int32_t pid) { return handles_.answers(pid); });
}

bool LinuxPlatform::refresh() {
  ownPids_ = sources_.ownPids ? sources_.ownPids() : OwnPids{};
  const auto alsa = sources_.captureDevices();
  // A PipeWire daemon's own graph shows every capture and the pids it took
  // from the sockets; its PulseAudio view shows only some. One answer or the
  // other is taken, never both, so nothing is counted twice. A daemon that
  // relays no PulseAudio clients may run beside a PulseAudio server that
  // holds every recording: then the graph is taken only when no such server
  // answers.
  const auto graph = sources_.graph(kServerTimeout);
  const PulseState* pulse = graph && graph->servesPulseClients ? nullptr : sources_.pulse(kServerTimeout);
  if (graph && pulse == nullptr) {
    // Graph and PulseAudio connections are numbered apart: both count from 1.
    const Graph& shown = *graph->graph;
    const std::uint64_t connection = shown.connection << 1 | 1U;
    if (viewChanged(connection, shown.version)) noteClients(connection, clientArrivals(shown));
    takeObjects(View::kGraph, connection, shown.version, alsa, [&] { return objectsFromGraph(shown, alsa); });
    return true;
  }
  if (pulse == nullptr && alsa.empty()) {
    objects_.clear();
    handles_.clear();
    verifiedPids_.clear();
    objectsStandFor_.reset();
    return false;
  }
  const PulseState& server = pulse ? *pulse : noServer_;
  const std::uint64_t connection = server.connection << 1;
  // The server never hands an index on.
  if (viewChanged(connection, server.version)) noteClients(connection, clientIndexes(server));
  takeObjects(View::kPulse, connection, server.version, alsa, [&] { return objectsFromPulse(server, alsa); });
  return true;
}

// Only a PipeWire server vouches for the pids it gives its clients; the
// server process is looked for only when some client carries one, and
// again only when the clients changed.
bool LinuxPlatform::servedByPipeWire(const PulseState& server) {
  if (std::none_of(server.clients.begin(), server.clients.end(),
                   [](const auto& entry) { return entry.second.properties.contains(kPropVerifiedPid); })) {
    return false;
  }
  PulseServer& known = pulseServer_;
  if (known.pipeWire) return *known.pipeWire;
  auto clients = clientIndexes(server);
  if (!known.process.lookedFor && clients == known.lookedForAt) return false;
  known.lookedForAt = std::move(clients);
  ++serverLookups_;
  sources_.kernel.lookForServer(known.process);
  const std::string name =
      known.process.pid ? sources_.kernel.processName(*known.process.pid) : std::string();
  if (name.empty()) {
    known.process.lookedFor = false;  // gone or unreadable: not known yet
    return false;
  }
  known.pipeWire = isPipeWirePulseName(name) || name == "pipewire";
  return *known.pipeWire;
}

// Whether pids are sound servers', asked while one survey sorts streams:
// a pid a client's server vouches for as decided for its clients; any other
// pid (a stream's own, a capture device's owner) through its handle, once a
// survey however many streams ask. A capture device's owner was named by
// the kernel just now, and so may be opened anew.
IsSoundServer LinuxPlatform::soundServerTest(const std::vector<AlsaCapture>& alsa,
                                             std::map<std::int32_t, bool>& asked,
                                             bool verifiedThroughHandles) {
  std::set<std::int32_t> alsaOwners;
  for (const AlsaCapture& capture : alsa) alsaOwners.insert(capture.ownerPid);
  auto throughHandle = [this, alsaOwners, &asked](std::int32_t pid) {
    const auto [at, added] = asked.try_emplace(pid, false);
    if (added) {
      const auto name = handles_.commOf(pid, alsaOwners.contains(pid));
      at->second = name && isSoundServerName(*name);
    }
    return at->second;
  };
  return [this, throughHandle, verifiedThroughHandles](std::int32_t pid) {
    const auto byPid = [this](std::int32_t of) { return isSoundServerName(sources_.kernel.processName(of)); };
    const auto known = verifiedThroughHandles ? verifiedPids_.isSoundServer(pid, throughHandle)
                                              : verifiedPids_.isSoundServer(pid, byPid);
    return known ? *known : throughHandle(pid);
  };
}

// Names come through the handles: a claimant the kernel backs is opened
// while its pid is being checked, and is then read, not opened, when listed.
NameOf LinuxPlatform::namesThroughHandles() {
  return [this](std::int32_t pid) { return handles_.commOf(pid).value_or(std::string()); };
}

// Claims backed through one of the kept caches; every kernel reading it
// makes counts among the objects' inputs.
Backing LinuxPlatform::backClaims(ClaimCache& cache, ServerProcess& server,
                                  const std::set<std::uint64_t>& clients, const std::vector<Claim>& claims) {
  const std::uint64_t before = cache.reads();
  auto backing = cache.back(server, clients, claims, sources_.kernel, namesThroughHandles(), ownPids_);
  claimReads_ += cache.reads() - before;
  return backing;
}

// The processes whose handles stay open: the listed ones and the ones
// asked about (the relaying server, a capture device's owner), which the
// next survey asks about again.
void LinuxPlatform::keepHandles(const std::vector<ProcessObject>& objects,
                                const std::map<std::int32_t, bool>& asked) {
  std::set<std::int32_t> pids;
  for (const ProcessObject& object : objects) {
    if (object.pid) pids.insert(*object.pid);
  }
  for (const auto& entry : asked) pids.insert(entry.first);
  handles_.keepOnly(pids);
}

std::vector<ProcessObject> LinuxPlatform::objectsFromPulse(const PulseState& server,
                                                           const std::vector<AlsaCapture>& alsa) {
  const bool pipeWire = servedByPipeWire(server);
  verifiedPids_.follow(verifiedPidCarriers(server.clients, [](const auto& entry) { return entry.first; }));
  std::map<std::int32_t, bool> asked;
  const IsSoundServer isSoundServer = soundServerTest(alsa, asked, false);
  auto objects = processObjects(
      server, alsa, isSoundServer,
      [&](const std::vector<Claim>& claims) {
        return backClaims(pulseClaims_, pulseServer_.process, clientIndexes(server), claims);
      },
      pipeWire);
  keepHandles(objects, asked);
  return objects;
}

std::vector<ProcessObject> LinuxPlatform::objectsFromGraph(const Graph& graph,
                                                           const std::vector<AlsaCapture>& alsa) {
  auto carriers = verifiedPidCarriers(graph.clients, [](const auto& entry) { return entry.second.arrival; });
  // A relaying server that restarted is a new pid: what the old one's
  // connections were is dropped with it.
  std::erase_if(relayClaims_, [&](const auto& entry) { return !carriers.contains(entry.first); });
  verifiedPids_.follow(std::move(carriers));
  std::map<std::int32_t, bool> asked;
  const IsSoundServer isSoundServer = soundServerTest(alsa, asked, true);
  auto objects =
      graphObjects(graph, alsa, isSoundServer, [&](std::int32_t relayPid, const std::vector<Claim>& claims) {
        // The relaying server is known by the pid the daemon gave it.
        ServerProcess relay{.lookedFor = true, .pid = relayPid};
        return backClaims(relayClaims_[relayPid], relay, clientArrivals(graph), claims);
      });
  keepHandles(objects, asked);
  return objects;
}

// A process keeps its unit for life: read once per handle, and believed
// only when the handle still answers after the read, so the file was the
// process's own and not that of a process given its pid since.
std::optional<std::string> LinuxPlatform::cgroupAppId(std::int32_t pid) {
  ProcessHandle* entry = handles_.find(pid);
  const auto appIdNow = [this, pid] {
    const auto text = sources_.processFiles.cgroupFile(pid);
    return text ? appIdFromCgroup(*text) : std::nullopt;
  };
  // Not listed in this survey (the handles follow the listed processes).
  if (entry == nullptr) return appIdNow();
  if (entry->gone) return std::nullopt;
  if (entry->unitAppId) return *entry->unitAppId;
  auto appId = appIdNow();
  if (!handles_.stillThere(pid)) return std::nullopt;
  handles_.find(pid)->unitAppId = appId;
  return appId;
}

// A listed process's name was read through its handle in this survey: every
// capturing object's process was asked after there (stopGoneProcesses). A
// process found gone has no name, whoever holds its pid now.
std::string LinuxPlatform::nameOf(std::int32_t pid) {
  const ProcessHandle* entry = handles_.find(pid);
  return entry == nullptr || entry->gone ? std::string() : entry->name;
}

// Whatever a client or the kernel gave as text, the report line must be
// writable: one ill-formed name would otherwise keep every member unreported.
std::vector<InputUser> LinuxPlatform::inputUsers() {
  std::vector<InputUser> users;
  users.reserve(objects_.size());
  for (const ProcessObject& object : objects_) {
    if (!object.runningInput || !object.pid) continue;
    const std::int32_t pid = *object.pid;
    const std::string bundleId = bundleIdOf(object, [this](std::int32_t of) { return cgroupAppId(of); });
    users.push_back(InputUser{.pid = pid,
                              .bundleId = withReplacementCharacters(bundleId),
                              .name = withReplacementCharacters(nameOf(pid))});
  }
  return users;
}

}  // namespace micwatch::platform_linux
