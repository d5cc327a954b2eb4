/*
 * Feeds hand-made events to a Mirror, with no daemon involved, and checks the graph, its version
 * and the caps that result. The tests cover null texts, which properties are kept, when the
 * version advances, and how the caps are reached and given back. Each builds its own Mirror, so no
 * state passes between them. The property lists only point at their texts, so the strings behind
 * them are declared first and outlive the calls.
 */
#include "platform/linux/pipewire/graph_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace micwatch::platform_linux {
namespace {

constexpr const char* kClient = "PipeWire:Interface:Client";
constexpr const char* kNode = "PipeWire:Interface:Node";
constexpr const char* kPort = "PipeWire:Interface:Port";
constexpr const char* kLink = "PipeWire:Interface:Link";
// Equal to the version announced in the tests, so the choice of the lower one plays no part in
// them.
constexpr BindableVersions kVersions{3, 3, 3};
constexpr const char* kPidKey[] = {kPropVerifiedPid};

// libpipewire hands a None where a string belongs over as a null pointer:
// in a global's type, in any property's key or value. None of them is
// taken for anything, and what else the event says still is.
TEST(GraphMirrorNulls, NullTextsAreNeverReadAndTheRestIsTaken) {
  Mirror mirror;
  // One list serves every event, as each reader picks out its own keys. The null entries stand
  // before the usable ones of the same key, which shows that a null is passed over and does not
  // settle the key.
  const RawProperty nulls[] = {
      {nullptr, nullptr},   {nullptr, "800"},           {kPropVerifiedPid, nullptr},
      {"node.id", nullptr}, {kPropMediaClass, nullptr}, {kPropVerifiedPid, "42"},
      {"node.id", "7"},     {"port.direction", "out"},  {kPropMediaClass, "Audio/Source"}};
  takeGlobal(mirror, 1, nullptr, 3, nulls, kVersions);
  takeGlobal(mirror, 2, kPort, 3, nulls, kVersions);
  takeGlobal(mirror, 3, kClient, 3, nulls, kVersions);
  takeGlobal(mirror, 4, kNode, 3, nulls, kVersions);
  takeClientInfo(mirror, 3, RawProperties(nulls));
  takeNodeInfo(mirror, 4, 3, RawProperties(nulls));
  // This client was never announced: info alone is enough to create its entry, and it adds nothing
  // to the queue.
  takeClientInfo(mirror, 5, RawProperties(nulls));

  // Client 3 and node 4 are queued, while port 2 went straight into the graph. The assertion stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(mirror.unbound.size(), 2U) << "the global of no type is not mirrored";
  EXPECT_EQ(mirror.unbound[0].id, 3U);
  EXPECT_EQ(mirror.unbound[1].kind, Bindable::kNode);
  ASSERT_TRUE(mirror.graph.ports.contains(2));
  EXPECT_EQ(mirror.graph.ports.at(2).node, 7U);
  EXPECT_TRUE(mirror.graph.ports.at(2).output);
  EXPECT_EQ(mirror.graph.clients.at(3).properties, (Properties{{kPropVerifiedPid, "42"}}));
  EXPECT_EQ(mirror.graph.nodes.at(4).properties, (Properties{{kPropMediaClass, "Audio/Source"}}));
  EXPECT_FALSE(mirror.overrun);

  // Nothing usable at all: empty values, nothing invented.
  const RawProperty onlyNulls[] = {{nullptr, nullptr}, {"node.id", nullptr}};
  takeGlobal(mirror, 6, kPort, 3, onlyNulls, kVersions);
  EXPECT_EQ(mirror.graph.ports.at(6).node, kNoIndex);
  // A list that is given replaces the earlier one whole, so the pid 42 kept before is gone; only
  // an event with no list at all leaves it standing.
  takeClientInfo(mirror, 3, RawProperties(onlyNulls));
  EXPECT_TRUE(mirror.graph.clients.at(3).properties.empty());
}

TEST(GraphMirrorProperties, OnlyTheKeysAskedForAreKeptEachTheFirstUsableEntrysUpToTheCap) {
  const std::string atCap(kMaxKeptValue, 'a');
  // One character over is the smallest value that must be refused.
  const std::string pastCap(kMaxKeptValue + 1, 'b');
  struct Case {
    const char* what;
    std::vector<RawProperty> list;
    Properties kept;
  };
  const Case cases[] = {
      {"other keys are not kept",
       {{"application.name", "x"}, {kPropVerifiedPid, "1"}},
       {{kPropVerifiedPid, "1"}}},
      {"the first entry wins", {{kPropVerifiedPid, "1"}, {kPropVerifiedPid, "2"}}, {{kPropVerifiedPid, "1"}}},
      {"a null value is no entry",
       {{kPropVerifiedPid, nullptr}, {kPropVerifiedPid, "2"}},
       {{kPropVerifiedPid, "2"}}},
      {"a value at the cap is kept", {{kPropVerifiedPid, atCap.c_str()}}, {{kPropVerifiedPid, atCap}}},
      {"a value past the cap reads as absent",
       {{kPropVerifiedPid, pastCap.c_str()}, {kPropVerifiedPid, "3"}},
       {}},
      {"an empty value is a value", {{kPropVerifiedPid, ""}}, {{kPropVerifiedPid, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(keptProperties(c.list, kPidKey), c.kept) << c.what;
}

// A run of info events that change nothing kept costs the next survey
// nothing: the graph's version stands.
TEST(GraphMirrorVersion, AdvancesOnlyWhenSomethingKeptChanged) {
  Mirror mirror;
  const RawProperty first[] = {{kPropMediaClass, "Stream/Input/Audio"}, {"node.latency", "1024/48000"}};
  // Differs from the first list only in node.latency, which is not among the keys kept for a node,
  // so both reduce to the same properties.
  const RawProperty noise[] = {{kPropMediaClass, "Stream/Input/Audio"}, {"node.latency", "512/48000"}};
  takeNodeInfo(mirror, 9, 2, RawProperties(first));
  // Taken after the first event, because adding the node advances the version by itself.
  const std::uint64_t version = mirror.graph.version;
  takeNodeInfo(mirror, 9, 2, RawProperties(noise));
  takeNodeInfo(mirror, 9, 2, std::nullopt);
  EXPECT_EQ(mirror.graph.version, version);
  // The state alone goes from idle to running, which is enough to advance the version.
  takeNodeInfo(mirror, 9, 3, std::nullopt);
  EXPECT_GT(mirror.graph.version, version);
  EXPECT_EQ(mirror.graph.nodes.at(9).state, NodeState::kRunning);
  EXPECT_EQ(mirror.graph.nodes.at(9).properties.size(), 1U) << "its properties stay as they were";
  // States the daemon does not have are taken as the nearest it has.
  takeNodeInfo(mirror, 9, 1000, std::nullopt);
  EXPECT_EQ(mirror.graph.nodes.at(9).state, NodeState::kRunning);
  // The four ends come first and the state last; -1000 is clamped to -2, the lowest link state.
  takeLinkInfo(mirror, 10, {1, 2, 3, 4, -1000});
  EXPECT_EQ(mirror.graph.links.at(10).state, LinkState::kError);
}

// Whatever the daemon announces, the mirror holds at most so much: past a
// cap it says so, takes in nothing more, and the connection is dropped.
TEST(GraphMirrorCaps, PastACapTheMirrorIsOverrunAndTakesNothingMore) {
  // The longest value that is still kept, so the byte cap is reached with few events.
  const std::string longValue(kMaxKeptValue, 'x');
  const RawProperty longPid[] = {{kPropVerifiedPid, longValue.c_str()}};
  const RawProperties longList(longPid);
  struct Case {
    const char* what;
    // For kept values the key counts too: 64 values of 65536 bytes would fill the 4 MiB exactly,
    // so with their keys only 63 fit and the 64th goes past.
    std::size_t fitting;  // events that fit before the one past the cap
    void (*event)(Mirror&, std::uint32_t id, const RawProperties& list);
  };
  const Case cases[] = {
      {"ports announced", kMaxMirroredObjects,
       [](Mirror& m, std::uint32_t id, const RawProperties&) { takeGlobal(m, id, kPort, 3, {}, kVersions); }},
      {"objects waiting to be bound", kMaxMirroredObjects,
       [](Mirror& m, std::uint32_t id, const RawProperties&) { takeGlobal(m, id, kLink, 3, {}, kVersions); }},
      {"proxies held", kMaxMirroredObjects,
       [](Mirror& m, std::uint32_t, const RawProperties&) { proxyMade(m); }},
      {"kept values", kMaxKeptBytes / (longValue.size() + std::string(kPropVerifiedPid).size()),
       [](Mirror& m, std::uint32_t id, const RawProperties& list) { takeClientInfo(m, id, list); }},
  };
  for (const Case& c : cases) {
    Mirror mirror;
    // Ids differ on every turn because a repeated one would replace its port or client and the
    // totals would not grow.
    for (std::uint32_t id = 0; id < c.fitting; ++id) c.event(mirror, id, longList);
    EXPECT_FALSE(mirror.overrun) << c.what;
    c.event(mirror, static_cast<std::uint32_t>(c.fitting), longList);
    EXPECT_TRUE(mirror.overrun) << c.what;
    // A copy, taken once the flag is set, to compare with after three more events.
    const Graph before = mirror.graph;
    takeGlobal(mirror, 99999, kPort, 3, {}, kVersions);
    takeClientInfo(mirror, 99999, longList);
    // In the ports case id 0 is held, so a removal that was still taken in would show in the port
    // count.
    takeGlobalRemove(mirror, 0);
    EXPECT_EQ(mirror.graph.version, before.version) << c.what;
    EXPECT_EQ(mirror.graph.ports.size(), before.ports.size()) << c.what;
  }
}

// What leaves the graph gives back its share of the caps.
TEST(GraphMirrorCaps, RemovedObjectsAndGoneProxiesFreeTheirShare) {
  Mirror mirror;
  const std::string value(1000, 'v');
  const RawProperty list[] = {{kPropVerifiedPid, value.c_str()}};
  const RawProperties properties(list);
  // 30000 rounds, each giving back what it took: one object leaked per round would pass the cap of
  // 10000, and leaked values of 1000 bytes would pass 4 MiB after fewer than 4200 rounds.
  for (std::uint32_t round = 0; round < 3 * kMaxMirroredObjects; ++round) {
    takeGlobal(mirror, round, kClient, 3, {}, kVersions);
    // Stands in for the binding: the object leaves the queue and is counted as a proxy from the
    // next line on.
    mirror.unbound.pop_front();
    proxyMade(mirror);
    takeClientInfo(mirror, round, properties);
    // Uses the id that the next round gives to a client, so the port has to be removed within this
    // round.
    takeGlobal(mirror, round + 1, kPort, 3, {}, kVersions);
    takeGlobalRemove(mirror, round);
    takeGlobalRemove(mirror, round + 1);
    // Needed besides the removals, which leave the proxy count as it is.
    proxyGone(mirror);
  }
  EXPECT_FALSE(mirror.overrun);
  // Zero, not merely under the cap: ports, queue and proxies must all have been given back.
  EXPECT_EQ(heldObjects(mirror), 0U);
  EXPECT_EQ(mirror.keptBytes, 0U);
}

}  // namespace
}  // namespace micwatch::platform_linux
