#include "platform/linux/pipewire/graph_rules.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/linux/claims/proc_view.h"
#include "platform/linux/kernel/server_sockets.h"
#include "platform/linux/pipewire/pipewire_client.h"
#include "platform/linux/pipewire/pipewire_socket.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

std::uint64_t changes = 0;

// What the kernel said of one relaying server's connections, kept while the
// graph's clients and the claims stay the same: a claim is decided against
// the connections of the moment, and again on every survey from what is
// kept, as whether it holds depends on the other claims.
struct RelaySnapshot {
  std::uint64_t connection = 0;
  std::optional<std::set<std::uint64_t>> clients;  // by arrival
  std::set<std::tuple<std::int32_t, std::string, bool>> claims;
  ServerConnections connections;
  ProcessFacts facts;
};

std::vector<std::optional<std::int32_t>> backRelayed(std::map<std::int32_t, RelaySnapshot>& snapshots,
                                                     const Graph& graph, std::int32_t relayPid,
                                                     const std::vector<Claim>& claims, const NameOf& nameOf) {
  RelaySnapshot& snapshot = snapshots[relayPid];
  if (snapshot.connection != graph.connection) {
    snapshot = RelaySnapshot{};
    snapshot.connection = graph.connection;
  }
  auto clients = clientArrivals(graph);
  std::set<std::tuple<std::int32_t, std::string, bool>> keys;
  for (const Claim& claim : claims) keys.emplace(claim.pid, claim.binary, claim.capturing);
  if (!snapshot.clients || *snapshot.clients != clients || snapshot.claims != keys) {
    // The relaying server is known by the pid the daemon gave it.
    ServerProcess server{true, relayPid};
    snapshot.connections = readServerConnections(server, false);
    ++changes;
    snapshot.facts = ProcessFacts{};
    snapshot.clients = std::move(clients);
    snapshot.claims = std::move(keys);
    // A table the kernel did not give backs no claim: read it again next time.
    if (!snapshot.connections.complete) snapshot.clients.reset();
  }
  return backedPids(claims, snapshot.connections, procView(snapshot.facts, nameOf), isSoundServerName);
}

// Whether a client's process is a sound server is decided once per client
// while it stays connected (its pid cannot be reused while it holds its
// connection), not on every survey; other pids are asked each time.
class ServerPidMemo {
 public:
  void follow(const Graph& graph) {
    std::map<std::int32_t, std::optional<bool>> kept;
    for (const auto& [id, client] : graph.clients) {
      const auto found = client.properties.find(kPropVerifiedPid);
      const auto pid = found == client.properties.end() ? std::nullopt : parsePid(found->second);
      if (!pid) continue;
      const auto known = connection_ == graph.connection ? decided_.find(*pid) : decided_.end();
      kept.emplace(*pid, known == decided_.end() ? std::nullopt : known->second);
    }
    connection_ = graph.connection;
    decided_ = std::move(kept);
  }

  bool isSoundServer(std::int32_t pid, const IsSoundServer& ask) {
    const auto client = decided_.find(pid);
    if (client == decided_.end()) return ask(pid);
    if (!client->second) {
      client->second = ask(pid);
      ++changes;
    }
    return *client->second;
  }

 private:
  std::uint64_t connection_ = 0;
  std::map<std::int32_t, std::optional<bool>> decided_;  // by the pids of the clients of the moment
};

// Whether pipewire-pulse is among the graph's clients, each client's
// process asked once while it stays connected.
class PulseRelayMemo {
 public:
  bool present(const Graph& graph) {
    if (connection_ == graph.connection && version_ == graph.version) return present_;
    if (connection_ != graph.connection) {
      connection_ = graph.connection;
      isRelay_.clear();
    }
    version_ = graph.version;
    present_ = anyRelay(graph);
    return present_;
  }

 private:
  bool anyRelay(const Graph& graph) {
    const auto arrivals = clientArrivals(graph);
    std::erase_if(isRelay_, [&](const auto& entry) { return !arrivals.contains(entry.first); });
    // Every client pipewire-pulse relays carries its pid: its name is read
    // once however many arrived together.
    std::map<std::int32_t, bool> byPid;
    bool any = false;
    for (const auto& [id, client] : graph.clients) {
      auto known = isRelay_.find(client.arrival);
      if (known == isRelay_.end())
        known = isRelay_.emplace(client.arrival, isPulseRelay(client, byPid)).first;
      any = any || known->second;
    }
    return any;
  }

  static bool isPulseRelay(const GraphClient& client, std::map<std::int32_t, bool>& byPid) {
    const auto found = client.properties.find(kPropVerifiedPid);
    const auto pid = found == client.properties.end() ? std::nullopt : parsePid(found->second);
    if (!pid) return false;
    const auto [at, added] = byPid.try_emplace(*pid, false);
    if (added) {
      char name[64];
      at->second = processName(*pid, name, sizeof name) > 0 && std::string_view(name) == "pipewire-pulse";
    }
    return at->second;
  }

  std::uint64_t connection_ = 0;
  std::uint64_t version_ = 0;  // of the graph last asked about
  bool present_ = false;
  std::map<std::uint64_t, bool> isRelay_;  // by client arrival
};

}  // namespace

std::optional<GraphView> pipewireGraph(std::chrono::milliseconds timeout) {
  if (!pipewireDaemonPresent()) return std::nullopt;
  const Graph* graph = queryPipewireGraph(timeout, [] {
    const auto path = pipewireSocketPath([](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    });
    const auto sockets = connectedUnixSockets();
    return path && sockets && pipewireDaemonAccepting(*sockets, *path);
  });
  if (graph == nullptr) return std::nullopt;
  // Never destroyed, like the connection it follows.
  static auto* const pulseRelay = new PulseRelayMemo;
  return GraphView{graph, pulseRelay->present(*graph)};
}

std::vector<ProcessObject> pipewireObjects(const Graph& graph, const std::vector<AlsaCapture>& alsa,
                                           const IsSoundServer& isSoundServer, const NameOf& nameOf) {
  static auto* const snapshots = new std::map<std::int32_t, RelaySnapshot>;
  // A relaying server that restarted is a new pid: what the old one's
  // connections were is dropped with it.
  std::set<std::string> clientPids;
  for (const auto& entry : graph.clients) {
    if (const auto pid = entry.second.properties.find(kPropVerifiedPid);
        pid != entry.second.properties.end()) {
      clientPids.insert(pid->second);
    }
  }
  changes += std::erase_if(*snapshots, [&](const auto& entry) {
    return entry.second.connection != graph.connection || !clientPids.contains(std::to_string(entry.first));
  });
  static auto* const serverPids = new ServerPidMemo;
  serverPids->follow(graph);
  const IsSoundServer remembered = [&](std::int32_t pid) {
    return serverPids->isSoundServer(pid, isSoundServer);
  };
  return graphObjects(graph, alsa, remembered, [&](std::int32_t relayPid, const std::vector<Claim>& claims) {
    return backRelayed(*snapshots, graph, relayPid, claims, nameOf);
  });
}

std::uint64_t pipewireObjectsChanges() { return changes; }

}  // namespace micwatch::platform_linux
