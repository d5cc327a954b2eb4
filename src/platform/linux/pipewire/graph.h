#pragma once

// The PipeWire graph as plain values (clients, nodes, ports, links with
// their properties and states) and the rules that say, in the graph's own
// terms, which processes capture audio input: nothing of libpipewire leaves
// pipewire_client.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/claims/claim_rules.h"
#include "platform/linux/objects/process_object.h"
#include "platform/linux/objects/properties.h"

namespace micwatch::platform_linux {

inline constexpr const char* kPropMediaClass = "media.class";
inline constexpr const char* kPropCaptureSink = "stream.capture.sink";

// The daemon's own numbering of node states (enum pw_node_state).
enum class NodeState : std::int8_t { kError = -1, kCreating = 0, kSuspended = 1, kIdle = 2, kRunning = 3 };

// The daemon's own numbering of link states (enum pw_link_state).
enum class LinkState : std::int8_t {
  kError = -2,
  kUnlinked = -1,
  kInit = 0,
  kNegotiating = 1,
  kAllocating = 2,
  kPaused = 3,
  kActive = 4,
};

struct GraphClient {
  Properties properties;
  // Numbers the clients of one connection in the order they came, never
  // twice: the daemon hands a departed client's id to the next one.
  std::uint64_t arrival = 0;
};

// A node's owner is in its properties (client.id), as the daemon set it.
struct GraphNode {
  NodeState state = NodeState::kSuspended;
  Properties properties;
};

struct GraphPort {
  std::uint32_t node = kNoIndex;
  bool output = false;
  bool monitor = false;  // port.monitor: what the node plays or records, repeated
};

struct GraphLink {
  std::uint32_t outputNode = kNoIndex;
  std::uint32_t outputPort = kNoIndex;
  std::uint32_t inputNode = kNoIndex;
  std::uint32_t inputPort = kNoIndex;
  LinkState state = LinkState::kInit;

  bool operator==(const GraphLink&) const = default;
};

struct Graph {
  std::uint64_t connection = 0;  // changes with every new connection: ids restart
  std::uint64_t version = 0;     // advances with every change taken in
  std::uint64_t arrivals = 0;    // clients seen on this connection
  std::map<std::uint32_t, GraphClient> clients;
  std::map<std::uint32_t, GraphNode> nodes;
  std::map<std::uint32_t, GraphPort> ports;
  std::map<std::uint32_t, GraphLink> links;
};

// The clients of the moment by their arrival, which the daemon's ids do
// not tell: it hands a departed client's id to the next one.
std::set<std::uint64_t> clientArrivals(const Graph& graph);

// Whether the node receives audio input: it runs, and over an active link it
// gets what a capture device or a source (a virtual one too) produces.
// What a sink's monitor gives is what is being played, not input.
bool capturesInput(const Graph& graph, std::uint32_t node);

// The host pids the kernel backs for claims made through a relaying server
// (pipewire-pulse) whose pid is given, in order, and the processes
// elimination proves to capture; see decideClaims.
using BackRelayedClaims = std::function<Backing(std::int32_t relayPid, const std::vector<Claim>& claims)>;

// One object per process that owns a node linked to audio input, then the
// ALSA capture owners that are not sound servers. A node's process is its
// client's pipewire.sec.pid, which the daemon took from the socket, unless
// that client is a sound server relaying for others: then the pid the node
// (or the client) declares, if the kernel backs it, and the processes
// elimination over that server's clients proves to capture. Nodes without a client
// and a server's own nodes are the servers' business, never listed.
std::vector<ProcessObject> graphObjects(const Graph& graph, const std::vector<AlsaCapture>& alsa,
                                        const IsSoundServer& isSoundServer,
                                        const BackRelayedClaims& backClaims);

}  // namespace micwatch::platform_linux
