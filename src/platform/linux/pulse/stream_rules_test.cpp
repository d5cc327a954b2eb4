/*
 * Checks how recording streams, client properties and ALSA captures become process objects, with
 * plain maps and lambdas standing in for the sound server and the kernel. Apart from the first
 * test, which calls clientPid directly, the tests build a PulseState, pass it to processObjects
 * with the relay predicate and a ClaimLog, and compare the resulting objects. Most then compare
 * the log with the claims they expect. Both comparisons depend on order: objects appear as streams
 * are walked by index, then pids proven by elimination, then ALSA owners, while claims follow the
 * owner order of stream_rules.cpp.
 */
#include "platform/linux/pulse/stream_rules.h"

#include <gtest/gtest.h>

namespace micwatch::platform_linux {
namespace {

constexpr std::int32_t kRelayPid = 900;  // pipewire-pulse, say
const IsSoundServer kIsRelay = [](std::int32_t pid) { return pid == kRelayPid; };
// Names for the servedByPipeWire argument, which decides whether a verified pid is considered at
// all.
constexpr bool kPipeWire = true;
constexpr bool kPulseAudio = false;

// The first two arguments are indexes into PulseState: a client key, or kNoIndex for a stream
// without one, and a source that counts as a monitor only if listed in monitorSources. With the
// default empty properties, app ids can come only from the client.
PulseRecording recording(std::uint32_t client, std::uint32_t source, bool corked = false,
                         Properties properties = {}) {
  return PulseRecording{client, source, corked, std::move(properties)};
}

// Claims check out unless they are 666, which the kernel places at 4666;
// every call and its claims are recorded. Elimination proves `proven`.
struct ClaimLog {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::int32_t> proven;
  // The returned function keeps a pointer to this log, so the log must outlive it. It reads
  // `proven` when called, not when created.
  BackClaims back() {
    return [this](const std::vector<Claim>& claims) {
      std::vector<std::string> call;
      Backing backing;
      for (const Claim& claim : claims) {
        // One string per claim: pid, binary, peer and pool joined by colons, then a word for each
        // flag that departs from the plain case. Empty fields keep their colons, so pid 88 with
        // neither binary nor peer reads "88:::server", and a client that declares no pid starts
        // with 0.
        call.push_back(std::to_string(claim.pid) + ":" + claim.binary + ":" + claim.peer +
                       (claim.pool == ClaimPool::kSoundServer ? ":server" : ":daemon") +
                       (claim.capturing ? ":capturing" : "") + (claim.vouched ? ":vouched" : "") +
                       (claim.overTcp ? ":tcp" : "") + (claim.connected ? "" : ":unconnected"));
        // Exactly one answer is pushed per claim, in claim order, because ownerPids matches
        // answers to owners by position.
        backing.pids.push_back(claim.pid == 666              ? std::optional<std::int32_t>(4666)
                               : claim.pid == kNoDeclaredPid ? std::nullopt
                                                             : std::optional<std::int32_t>(claim.pid));
      }
      calls.push_back(call);
      backing.capturing = proven;
      return backing;
    };
  }
};

// Each row gives a client's properties and the kind of server, with the pid and the verified flag
// expected. Pid 900 is the relay, so a verified 900 falls through to the client's own claim, or to
// nothing when there is none.
TEST(ClientPid, PrefersVerifiedPidUnlessItIsTheRelayingServer) {
  struct Case {
    const char* what;
    Properties client;
    bool server;
    std::optional<std::int32_t> pid;
    bool verified;
  };
  const Case cases[] = {
      {"verified preferred over claim",
       {{kPropVerifiedPid, "42"}, {kPropProcessId, "2"}},
       kPipeWire,
       42,
       true},
      {"relayed pid ignored", {{kPropVerifiedPid, "900"}, {kPropProcessId, "77"}}, kPipeWire, 77, false},
      {"relayed pid and no claim", {{kPropVerifiedPid, "900"}}, kPipeWire, std::nullopt, false},
      {"claim only", {{kPropProcessId, "77"}}, kPipeWire, 77, false},
      {"garbage verified pid", {{kPropVerifiedPid, "x"}, {kPropProcessId, "77"}}, kPipeWire, 77, false},
      {"missing pid", {{kPropAppId, "org.example"}}, kPipeWire, std::nullopt, false},
      // PulseAudio lets any client set the property: a claim like any other
      {"set by a PulseAudio client",
       {{kPropVerifiedPid, "42"}, {kPropProcessId, "2"}},
       kPulseAudio,
       2,
       false},
      {"set by a PulseAudio client, no claim", {{kPropVerifiedPid, "42"}}, kPulseAudio, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto found = clientPid(c.client, kIsRelay, c.server);
    EXPECT_EQ(found ? std::optional(found->pid) : std::nullopt, c.pid) << c.what;
    // The flag exists only when a pid was found; in rows expecting no pid, `verified` is not
    // compared.
    if (found) {
      EXPECT_EQ(found->verifiedByServer, c.verified) << c.what;
    }
  }
}

// Covers which clients become claims. Client 2 is settled by its verified pid and client 7 has
// neither a pid nor a connection, so both stay out, leaving six claims from eight clients, in
// client index order.
TEST(ProcessObjects, EveryClaimGoesToTheKernelAtOnce) {
  PulseState pulse;
  pulse.clients = {
      {1, {{{kPropProcessId, "666"}, {kPropProcessBinary, "zoom"}, {kPropServerType, "unix"}}}},
      {2, {{{kPropVerifiedPid, "42"}, {kPropProcessId, "2"}}}},
      {3, {{{kPropProcessId, "77"}, {kPropPeer, "TCP/IP client from 127.0.0.1:50000"}}}},
      {4, {{{kPropProcessId, "88"}, {kPropServerType, "unix"}}}},  // idle: its claim still counts
      // Declaring no pid, over a connection of their own: counted too.
      {5, {{{kPropServerType, "tcp"}}}},
      {6, {{{kPropPeer, "UNIX socket client"}}}},
      {7, {{{kPropAppId, "org.example.Module"}}}},  // a module's: no connection
      // the relaying server's own client: checked, but holds no connection to itself
      {8, {{{kPropVerifiedPid, "900"}, {kPropProcessId, "900"}}}}};
  // Stream 12 is corked, so its client's claim for 77 is sent without the capturing flag. Stream
  // 13 belongs to client 5, which declares no pid but still captures.
  pulse.recordings = {
      {10, recording(1, 5)}, {11, recording(2, 5)}, {12, recording(3, 5, true)}, {13, recording(5, 5)}};
  ClaimLog log;
  log.proven = {2024};
  const auto objects = processObjects(pulse, {}, kIsRelay, log.back(), kPipeWire);
  ASSERT_EQ(objects.size(), 5U);
  EXPECT_EQ(objects[0].pid, 4666) << "the pid the kernel backs, not the claim";
  EXPECT_EQ(objects[1].pid, 42) << "verified by the server: no check";
  EXPECT_EQ(objects[2].pid, 77);
  EXPECT_EQ(objects[3].pid, std::nullopt) << "the stream whose owner is not known";
  EXPECT_EQ(objects[4].pid, 2024) << "proven to capture by elimination";
  EXPECT_TRUE(objects[4].runningInput);
  // All six strings sit in a single inner vector, which proves one call. Client 2 is not added as
  // a vouched claim, since that happens only when some claim is in the PipeWire daemon's pool.
  EXPECT_EQ(log.calls,
            (std::vector<std::vector<std::string>>{
                {"666:zoom::server:capturing", "77::TCP/IP client from 127.0.0.1:50000:server", "88:::server",
                 "0:::server:capturing:tcp", "0::UNIX socket client:server", "900:::server:unconnected"}}));
}

TEST(ProcessObjects, UnderPulseAudioTheVerifiedPidIsNotBelieved) {
  PulseState pulse;
  pulse.clients = {
      {2, {{{kPropVerifiedPid, "42"}, {kPropProcessId, "666"}, {kPropPeer, "UNIX socket client"}}}}};
  pulse.recordings = {{11, recording(2, 5)}};
  ClaimLog log;
  const auto objects = processObjects(pulse, {}, kIsRelay, log.back(), kPulseAudio);
  ASSERT_EQ(objects.size(), 1U);
  EXPECT_EQ(objects[0].pid, 4666) << "the claim, as the kernel backs it";
  EXPECT_EQ(log.calls, (std::vector<std::vector<std::string>>{{"666::UNIX socket client:server:capturing"}}));
}

// With the only client verified, the claim list is empty and ownerPids returns before calling
// backClaims.
TEST(ProcessObjects, NothingToCheckAsksTheKernelNothing) {
  PulseState pulse;
  pulse.clients = {{2, {{{kPropVerifiedPid, "42"}}}}};
  pulse.recordings = {{11, recording(2, 5)}};
  ClaimLog log;
  EXPECT_EQ(processObjects(pulse, {}, kIsRelay, log.back(), kPipeWire).size(), 1U);
  EXPECT_TRUE(log.calls.empty());
}

// Stream 10 names maker 40, the object id of client 56, and so takes that client's verified pid
// 1000. Streams 11 and 12 both fall back to claimed pid 2000 and share one owner, while stream 13
// has nothing to go by and stays an object without a pid.
TEST(ProcessObjects, NativeStreamWithoutClientJoinsTheClientThatMadeIt) {
  PulseState pulse;
  pulse.clients = {{56, {{{kPropVerifiedPid, "1000"}, {kPropObjectId, "40"}}}},
                   {57, {{{kPropVerifiedPid, "1001"}, {kPropObjectId, "41"}}}}};
  pulse.recordings = {
      {10, recording(kNoIndex, 5, false, {{kPropMakerClientId, "40"}})},
      // a maker the view does not show: the stream's own claim, backed by the daemon's connections
      {11, recording(kNoIndex, 5, false, {{kPropMakerClientId, "99"}, {kPropProcessId, "2000"}})},
      {12, recording(kNoIndex, 5, true, {{kPropProcessId, "2000"}, {kPropProcessBinary, "pw-rec"}})},
      {13, recording(kNoIndex, 5, false, {{kPropMakerClientId, "99"}})},  // claims nothing
  };
  ClaimLog log;
  const auto objects = processObjects(pulse, {}, kIsRelay, log.back(), kPipeWire);
  ASSERT_EQ(objects.size(), 3U);
  EXPECT_EQ(objects[0].pid, 1000);
  EXPECT_TRUE(objects[0].runningInput);
  EXPECT_EQ(objects[1].pid, 2000) << "streams claiming one pid are one claimant";
  EXPECT_TRUE(objects[1].runningInput);
  EXPECT_EQ(objects[2].pid, std::nullopt);
  // The shared claim takes its properties from stream 11, the first by index, so "pw-rec" from
  // stream 12 does not appear. It is capturing because one uncorked stream is enough. The vouched
  // claims come last, which keeps the answers aligned with the owners that asked.
  EXPECT_EQ(log.calls, (std::vector<std::vector<std::string>>{
                           {"2000:::daemon:capturing", "1000:::daemon:vouched", "1001:::daemon:vouched"}}))
      << "the native clients' own connections are not there to back the stream's claim";
}

// Streams 10 and 11 come from different clients but merge under pid 100, and the one that runs
// makes the object run. Streams 13 and 15 share client 4 yet stay apart, because without a pid
// there is nothing to group by: six streams give five objects.
TEST(ProcessObjects, StreamsJoinTheirClientAndGroupByProcess) {
  PulseState pulse;
  pulse.clients = {{1, {{{kPropProcessId, "100"}, {kPropAppId, "org.example.Rec"}}}},
                   {2, {{{kPropVerifiedPid, "200"}, {kPropPortalAppId, "org.example.Sandboxed"}}}},
                   {3, {{{kPropProcessId, "100"}}}},  // a second connection of process 100
                   {4, {}}};                          // no pid at all
  pulse.monitorSources = {7};
  pulse.recordings = {{10, recording(1, 5, true)},  // corked: not capturing
                      {11, recording(3, 5)},        // same process, running
                      {12, recording(2, 7)},        // a sink's monitor: not audio input
                      {13, recording(4, 5)},
                      {14, recording(kNoIndex, 5, false, {{kPropProcessId, "300"}})},
                      {15, recording(4, 5)}};
  ClaimLog log;
  const auto objects = processObjects(pulse, {}, kIsRelay, log.back(), kPipeWire);
  ASSERT_EQ(objects.size(), 5U);
  EXPECT_EQ(objects[0].pid, 100);
  EXPECT_TRUE(objects[0].runningInput);
  // The app id comes from client 1 through its corked stream; a stream that captures nothing still
  // contributes its identity.
  EXPECT_EQ(objects[0].declaredAppId, "org.example.Rec");
  EXPECT_EQ(objects[1].pid, 200);
  EXPECT_FALSE(objects[1].runningInput);
  EXPECT_EQ(objects[1].portalAppId, "org.example.Sandboxed");
  EXPECT_EQ(objects[2].pid, std::nullopt);
  EXPECT_EQ(objects[3].pid, 300);  // no client: the stream's own claim
  EXPECT_EQ(objects[4].pid, std::nullopt) << "objects without a pid are never merged";
}

// The relay's running capture is skipped, so 900 gets no object. Pid 100 already has one from its
// corked stream, and the running device turns its runningInput true. Pids 500 and 501 have no
// stream and get objects of their own, an idle device included.
TEST(ProcessObjects, AlsaOwnersJoinUnlessTheyAreSoundServers) {
  PulseState pulse;
  pulse.clients = {{1, {{{kPropProcessId, "100"}}}}};
  pulse.recordings = {{10, recording(1, 5, true)}};
  const std::vector<AlsaCapture> alsa = {{kRelayPid, true}, {100, true}, {500, false}, {501, true}};
  ClaimLog log;
  const auto objects = processObjects(pulse, alsa, kIsRelay, log.back(), kPipeWire);
  ASSERT_EQ(objects.size(), 3U);
  EXPECT_EQ(objects[0].pid, 100);
  EXPECT_TRUE(objects[0].runningInput) << "a running capture device counts for its owner";
  EXPECT_EQ(objects[1].pid, 500);
  EXPECT_FALSE(objects[1].runningInput);
  EXPECT_EQ(objects[2].pid, 501);
  EXPECT_TRUE(objects[2].runningInput);
}

}  // namespace
}  // namespace micwatch::platform_linux
