/*
 * Checks how graphObjects turns a graph of clients, nodes, ports and links into process objects.
 * Each test builds its graph with the chained calls of Fixture, passes a ClaimLog in place of the
 * kernel check on relayed claims, and compares the objects, written out as one string by describe,
 * with the expected text. The order of the objects counts in that comparison. Two tests also
 * compare the recorded calls, which show what claims were sent to the check and how they were
 * grouped.
 */
#include "platform/linux/pipewire/graph.h"

#include <gtest/gtest.h>

#include <string>

namespace micwatch::platform_linux {
namespace {

constexpr std::int32_t kPulsePid = 900;  // pipewire-pulse, relaying for its clients
constexpr std::int32_t kDaemonPid = 800;
// Both pids are servers, so a native capture node of either must leave no object, while a client
// relayed by 900 is followed to the pid it claims.
const IsSoundServer kIsServer = [](std::int32_t pid) { return pid == kPulsePid || pid == kDaemonPid; };

// Claims are backed as the pid they name unless it is 666, which the kernel
// does not back; every call is recorded. Elimination proves `proven`.
struct ClaimLog {
  // One entry a call: the relay's pid, a colon, then its claims in order, with * for a capturing
  // client and t for one over TCP. "900: 70* 70" is one call for relay 900 with two claims on pid
  // 70, the first of them capturing.
  std::vector<std::string> calls;
  std::vector<std::int32_t> proven;
  // The function returned holds a pointer to this log, so the log must outlive it.
  BackRelayedClaims back() {
    return [this](std::int32_t relay, const std::vector<Claim>& claims) {
      Backing backing;
      // Appended piece by piece: GCC 12 at -O2 warns falsely (-Wrestrict)
      // on "text" + std::to_string(...).
      std::string call = std::to_string(relay);
      call += ':';
      for (const Claim& claim : claims) {
        call += ' ';
        call += std::to_string(claim.pid);
        if (claim.capturing) call += '*';
        if (claim.overTcp) call += 't';
        // The answer has one entry for each claim, in the same order, with nullopt for a refused
        // one. A claim that declares no pid is refused like 666.
        const bool backed = claim.pid != 666 && claim.pid != kNoDeclaredPid;
        backing.pids.push_back(backed ? std::optional<std::int32_t>(claim.pid) : std::nullopt);
      }
      calls.push_back(call);
      backing.capturing = proven;
      return backing;
    };
  }
};

// A small graph: the daemon's virtual microphone (node 10, capture port
// 11), a sink (node 20, monitor port 21) and a duplex device (node 30,
// capture port 31, monitor port 32), all of pipewire-pulse's or the
// daemon's own clients.
struct Fixture {
  Graph graph;

  Fixture() {
    graph.clients[1] = GraphClient{{{kPropVerifiedPid, "900"}, {kPropProcessId, "900"}}};
    graph.clients[2] = GraphClient{{{kPropVerifiedPid, "800"}}};
    node(10, 1, NodeState::kRunning, {{kPropMediaClass, "Audio/Source/Virtual"}});
    // Ports 11 and 21 carry the same flags, so only the media class of their nodes tells a
    // microphone from a sink's monitor.
    port(11, 10, true, true);  // a null sink's capture ports are flagged as monitor ports
    node(20, 1, NodeState::kRunning, {{kPropMediaClass, "Audio/Sink"}});
    port(21, 20, true, true);
    node(30, 2, NodeState::kRunning, {{kPropMediaClass, "Audio/Duplex"}});
    port(31, 30, true, false);
    port(32, 30, true, true);
  }

  // Replaces a client already there together with its properties: the app id case relies on this
  // to redefine client 5 after nativeClient made it.
  Fixture& client(std::uint32_t id, Properties properties) {
    graph.clients[id] = GraphClient{std::move(properties)};
    return *this;
  }
  Fixture& node(std::uint32_t id, std::uint32_t client, NodeState state, Properties properties = {}) {
    // Does not overwrite: a maker client id already among the given properties would win over the
    // argument.
    properties.emplace(kPropMakerClientId, std::to_string(client));
    graph.nodes[id] = GraphNode{state, std::move(properties)};
    return *this;
  }
  Fixture& port(std::uint32_t id, std::uint32_t node, bool output, bool monitor = false) {
    graph.ports[id] = GraphPort{node, output, monitor};
    return *this;
  }
  // A link from the output port to a new input port of the node.
  Fixture& link(std::uint32_t fromPort, std::uint32_t toNode, LinkState state = LinkState::kActive) {
    // Numbered by the links made so far: the first link is 1000 with input port 1500, the second
    // 1001 with 1501. Two links to one node thus get separate input ports. The output port must
    // exist already, as at() throws otherwise.
    const auto id = static_cast<std::uint32_t>(1000 + graph.links.size());
    port(id + 500, toNode, false);
    graph.links[id] = GraphLink{graph.ports.at(fromPort).node, fromPort, toNode, id + 500, state};
    return *this;
  }
};

// Writes a pid, or ? when there is none, then + for running input or - for none, then the app ids
// that are not empty. Pid 47 with a paused stream gives "47-;", and no objects at all give an
// empty string.
std::string describe(const std::vector<ProcessObject>& objects) {
  std::string text;
  for (const ProcessObject& object : objects) {
    text += (object.pid ? std::to_string(*object.pid) : std::string("?")) +
            (object.runningInput ? "+" : "-") +
            (object.portalAppId.empty() ? "" : " portal=" + object.portalAppId) +
            (object.declaredAppId.empty() ? "" : " app=" + object.declaredAppId) + ";";
  }
  return text;
}

// The declared pid is 1 whatever the verified one is, so code that believed the declaration would
// show up as "1+;" where "42+;" is expected.
Fixture nativeClient(std::uint32_t id, const char* pid) {
  Fixture fixture;
  fixture.client(id, {{kPropVerifiedPid, pid}, {kPropProcessId, "1"}});
  return fixture;
}

TEST(GraphObjects, CaptureRulesInGraphTerms) {
  struct Case {
    const char* what;
    // Held by value: the chained calls return a reference to a temporary, which is copied here
    // before it goes.
    Fixture fixture;
    std::string expected;
  };
  // Three outcomes are told apart. No link from a source gives no object; such a link gives an
  // object marked - unless the node is running and the link active; both together give +. The JACK
  // case links port 11 twice and still expects one object.
  const Case cases[] = {
      {"native stream on the microphone, pid from the daemon not the claim",
       nativeClient(5, "42")
           .node(50, 5, NodeState::kRunning, {{kPropMediaClass, "Stream/Input/Audio"}})
           .link(11, 50),
       "42+;"},
      {"JACK client: a node without class whose input port is linked from a source",
       nativeClient(5, "43").node(50, 5, NodeState::kRunning).link(11, 50).link(11, 50), "43+;"},
      {"capture port of a duplex device", nativeClient(5, "44").node(50, 5, NodeState::kRunning).link(31, 50),
       "44+;"},
      {"monitor of a sink", nativeClient(5, "45").node(50, 5, NodeState::kRunning).link(21, 50), ""},
      {"monitor port of a duplex device", nativeClient(5, "45").node(50, 5, NodeState::kRunning).link(32, 50),
       ""},
      {"unlinked stream",
       nativeClient(5, "46").node(50, 5, NodeState::kRunning, {{kPropMediaClass, "Stream/Input/Audio"}}), ""},
      {"paused stream: node suspended, link paused",
       nativeClient(5, "47").node(50, 5, NodeState::kSuspended).link(11, 50, LinkState::kPaused), "47-;"},
      {"idle node on an active link", nativeClient(5, "47").node(50, 5, NodeState::kIdle).link(11, 50),
       "47-;"},
      {"running node whose only input link is still negotiating",
       nativeClient(5, "47").node(50, 5, NodeState::kRunning).link(11, 50, LinkState::kNegotiating), "47-;"},
      {"one live link of two is enough",
       nativeClient(5, "48").node(50, 5, NodeState::kRunning).link(21, 50).link(11, 50), "48+;"},
      {"two nodes of one process: one object, running if either is",
       nativeClient(5, "49")
           .node(50, 5, NodeState::kRunning)
           .link(11, 50)
           .node(51, 5, NodeState::kSuspended)
           .link(11, 51, LinkState::kPaused),
       "49+;"},
      {"node without a client is the daemon's own", Fixture().node(50, 77, NodeState::kRunning).link(11, 50),
       ""},
      {"daemon's own client", Fixture().node(50, 2, NodeState::kRunning).link(11, 50), ""},
      {"pipewire-pulse's own node (a loopback loaded into it) declares no other pid",
       Fixture().node(50, 1, NodeState::kRunning).link(11, 50), ""},
      {"relayed client: the declared pid, backed by the kernel",
       Fixture()
           .client(6, {{kPropVerifiedPid, "900"}, {kPropProcessId, "77"}})
           .node(60, 6, NodeState::kRunning, {{kPropProcessId, "77"}})
           .link(11, 60),
       "77+;"},
      {"relayed stream naming another pid than its client: the client's claim counts",
       Fixture()
           .client(6, {{kPropVerifiedPid, "900"}, {kPropProcessId, "77"}})
           .node(60, 6, NodeState::kRunning, {{kPropProcessId, "78"}})
           .link(11, 60),
       "77+;"},
      {"relayed client that claims nothing: its stream's claim counts",
       Fixture()
           .client(6, {{kPropVerifiedPid, "900"}})
           .node(60, 6, NodeState::kRunning, {{kPropProcessId, "78"}})
           .link(11, 60),
       "78+;"},
      {"relayed claim the kernel does not back: listed without a pid",
       Fixture()
           .client(6, {{kPropVerifiedPid, "900"}, {kPropProcessId, "666"}})
           .node(60, 6, NodeState::kRunning, {{kPropProcessId, "666"}})
           .link(11, 60),
       "?+;"},
      {"app ids: node's own, else its client's",
       nativeClient(5, "42")
           .client(5, {{kPropVerifiedPid, "42"}, {kPropPortalAppId, "org.portal"}, {kPropAppId, "client.id"}})
           .node(50, 5, NodeState::kRunning, {{kPropAppId, "node.id"}})
           .link(11, 50),
       "42+ portal=org.portal app=node.id;"},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, with proven left empty, so no object can come from elimination.
    ClaimLog log;
    EXPECT_EQ(describe(graphObjects(c.fixture.graph, {}, kIsServer, log.back())), c.expected) << c.what;
  }
}

TEST(GraphObjects, RelayedClaimsGoTogetherIncludingIdleClients) {
  // An idle pulse client honestly claiming 70 must use up 70's connection
  // before a recorder that also claims 70 can be believed.
  Fixture fixture;
  // Clients 6 and 7 share the relay and the claim on 70, but only 6 has a capturing node. Client 8
  // has a verified pid of its own, 42, that is no server's.
  fixture.client(6, {{kPropVerifiedPid, "900"}, {kPropProcessId, "70"}})
      .client(7, {{kPropVerifiedPid, "900"}, {kPropProcessId, "70"}})
      .node(60, 6, NodeState::kRunning)
      .link(11, 60)
      .client(8, {{kPropVerifiedPid, "42"}})
      .node(80, 8, NodeState::kRunning)
      .link(11, 80);
  ClaimLog log;
  EXPECT_EQ(describe(graphObjects(fixture.graph, {}, kIsServer, log.back())), "70+;42+;");
  // One call carries both claims, the idle one without a star. Neither client 8 nor
  // pipewire-pulse's own client 1 is in it, since neither is relayed.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"900: 70* 70"}));
}

TEST(GraphObjects, RelayedClientsDeclaringNothingAreCountedAndProvenOnesListed) {
  Fixture fixture;
  // Client 6 declares no pid anywhere, so it is sent as 0* and listed as "?". Client 7 is idle and
  // over TCP: it is sent as 71t but not listed.
  fixture.client(6, {{kPropVerifiedPid, "900"}, {kPropServerType, "unix"}})
      .node(60, 6, NodeState::kRunning)
      .link(11, 60)
      .client(7, {{kPropVerifiedPid, "900"}, {kPropProcessId, "71"}, {kPropServerType, "tcp"}})
      // declares nothing, its node does: one claim for its one connection
      .client(8, {{kPropVerifiedPid, "900"}, {kPropServerType, "unix"}})
      .node(80, 8, NodeState::kRunning, {{kPropProcessId, "78"}})
      .link(11, 80);
  ClaimLog log;
  // A pid that none of the clients or nodes names, so it can reach the objects only through the
  // capturing list of the answer.
  log.proven = {4040};
  // The proven pid comes after the objects of the graph and does not take the place of the one
  // without a pid.
  EXPECT_EQ(describe(graphObjects(fixture.graph, {}, kIsServer, log.back())), "?+;78+;4040+;");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"900: 0* 71t 78*"}))
      << "the daemon's own client, which declares nothing and has no connection to relay, is not counted";
}

TEST(GraphObjects, AlsaCaptureOwnersJoinTheGraphsButNotServers) {
  // The graph is copied out of a temporary fixture; a reference to it would dangle after this
  // statement.
  const Graph graph = nativeClient(5, "42").node(50, 5, NodeState::kRunning).link(11, 50).graph;
  ClaimLog log;
  // Pid 42 is not running here but is in the graph: the two merge into one object that stays
  // running. The daemon's pid is dropped although its capture runs, and 55, known from ALSA alone,
  // is added at the end.
  const std::vector<AlsaCapture> alsa{{42, false}, {kDaemonPid, true}, {55, true}};
  EXPECT_EQ(describe(graphObjects(graph, alsa, kIsServer, log.back())), "42+;55+;");
}

}  // namespace
}  // namespace micwatch::platform_linux
