#include "platform/linux/pipewire/graph.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "platform/linux/alsa/capture_owners.h"
#include "platform/linux/identity/pid_text.h"

namespace micwatch::platform_linux {
namespace {

std::string_view property(const Properties& properties, std::string_view key) {
  const auto found = properties.find(key);
  return found == properties.end() ? std::string_view() : std::string_view(found->second);
}

// What the link carries is audio input: the output side is a capture
// device or a source. A sink's output ports repeat what it plays; a
// duplex device's monitor ports likewise. A virtual source made of a null
// sink marks its capture ports as monitor ports, so the node's class
// decides, not the port's flag.
bool carriesInput(const Graph& graph, const GraphLink& link) {
  const auto node = graph.nodes.find(link.outputNode);
  if (node == graph.nodes.end()) return false;
  const std::string_view mediaClass = property(node->second.properties, kPropMediaClass);
  if (mediaClass.starts_with("Audio/Source")) return true;
  if (mediaClass != "Audio/Duplex") return false;
  const auto port = graph.ports.find(link.outputPort);
  return port != graph.ports.end() && port->second.output && !port->second.monitor;
}

// The links into each node, gathered once a survey: looking through every
// link for each node would cost the square of the graph's size.
using LinksInto = std::map<std::uint32_t, std::vector<const GraphLink*>>;

LinksInto linksInto(const Graph& graph) {
  LinksInto into;
  for (const auto& entry : graph.links) into[entry.second.inputNode].push_back(&entry.second);
  return into;
}

bool receivesInput(const Graph& graph, const LinksInto& into, std::uint32_t node, bool activeOnly) {
  const auto links = into.find(node);
  if (links == into.end()) return false;
  return std::any_of(links->second.begin(), links->second.end(), [&](const GraphLink* link) {
    return (!activeOnly || link->state == LinkState::kActive) && carriesInput(graph, *link);
  });
}

bool capturesInput(const Graph& graph, const LinksInto& into, std::uint32_t node) {
  const auto found = graph.nodes.find(node);
  return found != graph.nodes.end() && found->second.state == NodeState::kRunning &&
         receivesInput(graph, into, node, true);
}

// A process as the graph shows it: a client the daemon vouches for, or a
// pid declared through a relaying client.
struct Owner {
  std::uint32_t client = kNoIndex;
  std::optional<std::int32_t> claimed;

  bool operator<(const Owner& other) const {
    return std::tie(client, claimed) < std::tie(other.client, other.claimed);
  }
};

struct OwnerFacts {
  std::optional<std::int32_t> relayPid;   // set: the pid below is only claimed through this server
  std::optional<std::int32_t> pid;        // with relayPid, nothing: the client declares none
  const Properties* declaring = nullptr;  // where the claim's binary is read
  bool capturing = false;
  bool overTcp = false;   // reached the relaying server over TCP
  bool connected = true;  // holds a connection to the relaying server
};

std::optional<std::int32_t> relayPidOf(const GraphClient& client, const IsSoundServer& isSoundServer) {
  const auto pid = parsePid(property(client.properties, kPropVerifiedPid));
  if (pid && isSoundServer(*pid)) return pid;
  return std::nullopt;
}

// Every client's owner, then the owners of candidate nodes: a relaying
// client's own claim counts against the kernel's connections even while it
// records nothing, as the pulse path counts every client. A relaying
// server's own nodes and connections declare its own pid; the pids of
// other servers are refused when the claims are checked.
std::map<Owner, OwnerFacts> ownersOf(const Graph& graph, const LinksInto& into,
                                     const IsSoundServer& isSoundServer,
                                     std::map<std::uint32_t, Owner>& nodeOwners) {
  std::map<Owner, OwnerFacts> owners;
  std::map<std::uint32_t, std::optional<std::int32_t>> relays;
  for (const auto& [id, client] : graph.clients) {
    const auto relay = relayPidOf(client, isSoundServer);
    relays.emplace(id, relay);
    if (relay) {
      // A relayed client that declares no pid holds a connection all the
      // same (pipewire-pulse says over what), and is counted so that
      // elimination can decide for it.
      const auto claimed = parsePid(property(client.properties, kPropProcessId));
      if (claimed ? *claimed != *relay : !property(client.properties, kPropServerType).empty()) {
        const auto type = property(client.properties, kPropServerType);
        owners[Owner{id, claimed}] =
            OwnerFacts{relay, claimed, &client.properties, false, type == "tcp", !type.empty()};
      }
    } else {
      owners[Owner{id, std::nullopt}] =
          OwnerFacts{std::nullopt, parsePid(property(client.properties, kPropVerifiedPid)), nullptr, false};
    }
  }
  std::set<std::uint32_t> claimedByNodes;
  for (const auto& [id, node] : graph.nodes) {
    const auto client = parsePid(property(node.properties, kPropMakerClientId));
    const auto relay = client ? relays.find(static_cast<std::uint32_t>(*client)) : relays.end();
    if (relay == relays.end() || !receivesInput(graph, into, id, false)) continue;
    Owner owner{relay->first, std::nullopt};
    if (relay->second) {
      // The client's claim first: one connection makes one claim, so a
      // stream cannot name a process other than its connection's.
      const Properties& clientProperties = graph.clients.at(owner.client).properties;
      const auto ofClient = parsePid(property(clientProperties, kPropProcessId));
      owner.claimed = ofClient;
      if (!owner.claimed || *owner.claimed == *relay->second)
        owner.claimed = parsePid(property(node.properties, kPropProcessId));
      if (owner.claimed == relay->second) continue;  // the server's own node
      // Nothing declared: the server's own node, unless its client is a
      // relayed one that declares no pid either.
      if (!owner.claimed && (ofClient || !owners.contains(owner))) continue;
      if (owner.claimed && !ofClient) claimedByNodes.insert(owner.client);
      auto& facts = owners[owner];
      if (!facts.relayPid) {
        const auto type = property(clientProperties, kPropServerType);
        facts =
            OwnerFacts{relay->second, owner.claimed, &node.properties, false, type == "tcp", !type.empty()};
      }
    }
    owners[owner].capturing |= capturesInput(graph, into, id);
    nodeOwners.emplace(id, owner);
  }
  // A client that declares nothing but whose node does is that one claim;
  // its connection is not counted twice.
  for (const std::uint32_t client : claimedByNodes) {
    const Owner bare{client, std::nullopt};
    const bool usedByNode = std::any_of(nodeOwners.begin(), nodeOwners.end(), [&](const auto& entry) {
      return !(entry.second < bare || bare < entry.second);
    });
    if (!usedByNode) owners.erase(bare);
  }
  return owners;
}

struct RelayedPids {
  std::vector<std::int32_t> capturing;  // proven by elimination, no owner known
};

// Claims made through the same relaying server go to the kernel together.
RelayedPids backRelayedClaims(std::map<Owner, OwnerFacts>& owners, const BackRelayedClaims& backClaims) {
  std::map<std::int32_t, std::vector<OwnerFacts*>> byRelay;
  for (auto& [owner, facts] : owners) {
    if (facts.relayPid) byRelay[*facts.relayPid].push_back(&facts);
  }
  RelayedPids relayed;
  for (const auto& [relay, claimants] : byRelay) {
    std::vector<Claim> claims;
    for (const OwnerFacts* facts : claimants) {
      Claim claim{facts->pid.value_or(kNoDeclaredPid),
                  std::string(property(*facts->declaring, kPropProcessBinary)),
                  {},
                  ClaimPool::kSoundServer,
                  facts->capturing};
      claim.overTcp = facts->overTcp;
      claim.connected = facts->connected;
      claim.appId = property(*facts->declaring, kPropPortalAppId);
      if (claim.appId.empty()) claim.appId = property(*facts->declaring, kPropAppId);
      claims.push_back(std::move(claim));
    }
    const Backing backed = backClaims(relay, claims);
    for (std::size_t i = 0; i < claimants.size(); ++i) {
      claimants[i]->pid = i < backed.pids.size() ? backed.pids[i] : std::nullopt;
    }
    relayed.capturing.insert(relayed.capturing.end(), backed.capturing.begin(), backed.capturing.end());
  }
  return relayed;
}

// The node's own value first, then its client's.
std::string_view nodeProperty(const Graph& graph, const GraphNode& node, std::uint32_t client,
                              std::string_view key) {
  const auto own = property(node.properties, key);
  if (!own.empty()) return own;
  const auto found = graph.clients.find(client);
  return found == graph.clients.end() ? std::string_view() : property(found->second.properties, key);
}

}  // namespace

std::set<std::uint64_t> clientArrivals(const Graph& graph) {
  std::set<std::uint64_t> arrivals;
  for (const auto& entry : graph.clients) arrivals.insert(entry.second.arrival);
  return arrivals;
}

bool capturesInput(const Graph& graph, std::uint32_t node) {
  return capturesInput(graph, linksInto(graph), node);
}

std::vector<ProcessObject> graphObjects(const Graph& graph, const std::vector<AlsaCapture>& alsa,
                                        const IsSoundServer& isSoundServer,
                                        const BackRelayedClaims& backClaims) {
  const LinksInto into = linksInto(graph);
  std::map<std::uint32_t, Owner> nodeOwners;
  auto owners = ownersOf(graph, into, isSoundServer, nodeOwners);
  const RelayedPids relayed = backRelayedClaims(owners, backClaims);
  Grouping grouping;
  for (const auto& [id, owner] : nodeOwners) {
    const GraphNode& node = graph.nodes.at(id);
    ProcessObject& object = grouping.objectFor(owners.at(owner).pid);
    object.runningInput |= capturesInput(graph, into, id);
    adoptIfEmpty(object.portalAppId, nodeProperty(graph, node, owner.client, kPropPortalAppId));
    adoptIfEmpty(object.declaredAppId, nodeProperty(graph, node, owner.client, kPropAppId));
  }
  for (const std::int32_t pid : relayed.capturing) grouping.objectFor(pid).runningInput = true;
  addCaptureOwners(grouping, alsa, isSoundServer);
  return grouping.objects;
}

}  // namespace micwatch::platform_linux
