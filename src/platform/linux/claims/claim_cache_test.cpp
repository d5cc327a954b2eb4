/*
 * Checks when kept answers are used again and when they are asked for anew, by counting the
 * questions. A fake kernel counts its readings while one ClaimCache is taken through a series of
 * surveys; another test looks at which tables a reading asks for. The memo of verified pids is
 * tested likewise, with a counting decide function. State carries over from call to call within a
 * test, so the order of the calls is part of what is tested.
 */
#include "platform/linux/claims/claim_cache.h"

#include <gtest/gtest.h>

#include "platform/linux/claims/empty_process_view.h"
#include "platform/linux/claims/verified_pids.h"

namespace micwatch::platform_linux {
namespace {

// The functions facts() returns point back to this object, so it must outlive them; complete is
// looked at when a reading is made, so a test may change it between calls.
struct CountingKernel {
  int reads = 0;
  bool complete = true;
  bool tcpRead = false;

  KernelFacts facts() {
    return {[](ServerProcess&) {},
            [this](ServerProcess&, bool withTcp) {
              ++reads;
              tcpRead = withTcp;
              ServerConnections connections;
              connections.complete = complete;
              return connections;
            },
            [](ProcessFacts&, const NameOf&) { return emptyProcessView(); },
            [](std::int32_t) { return std::string(); }};
  }
};

// Binary and pool are the same for all, so two of these claims differ as cache keys only by pid or
// peer; capturing is no part of the key.
Claim claim(std::int32_t pid, std::string peer = "", bool capturing = false) {
  return Claim{pid, "app", std::move(peer), ClaimPool::kSoundServer, capturing, false};
}

TEST(ClaimCache, TheKernelIsReadAgainOnlyWhenWhatTheClaimsDependOnChanged) {
  struct Step {
    const char* what;
    std::set<std::uint64_t> clients;
    std::vector<Claim> claims;
    bool complete;
    bool reads;
  };
  // Each row is judged against the reading the rows before it left. The incomplete one forgets its
  // clients, so the row after it reads again though clients and claims are equal.
  const Step steps[] = {
      {"first claims", {1, 2}, {claim(10), claim(20)}, true, true},
      {"the same again", {1, 2}, {claim(10), claim(20)}, true, false},
      {"a claim gone, no new one", {1, 2}, {claim(10)}, true, false},
      {"a claim that capturing now", {1, 2}, {claim(10, "", true)}, true, false},
      {"a new claim", {1, 2}, {claim(10), claim(30)}, true, true},
      {"a client came", {1, 2, 3}, {claim(10), claim(30)}, true, true},
      {"a capturing client over TCP",
       {1, 2, 3},
       {claim(10, "TCP/IP client from 127.0.0.1:4000", true)},
       true,
       true},
      {"an incomplete table", {1, 2}, {claim(10)}, false, true},
      {"is read again", {1, 2}, {claim(10)}, true, true},
      {"and then kept", {1, 2}, {claim(10)}, true, false},
  };
  CountingKernel kernel;
  ClaimCache cache;
  ServerProcess server;
  for (const Step& step : steps) {
    kernel.complete = step.complete;
    const int before = kernel.reads;
    const std::uint64_t counted = cache.reads();
    const auto backing = cache.back(server, step.clients, step.claims, kernel.facts(), {}, {});
    // One entry for each claim, backed or not.
    EXPECT_EQ(backing.pids.size(), step.claims.size()) << step.what;
    EXPECT_EQ(kernel.reads - before, step.reads ? 1 : 0) << step.what;
    EXPECT_EQ(cache.reads() - counted, step.reads ? 1U : 0U) << step.what;
  }
}

TEST(ClaimCache, AnIdleClientOverTcpNamingNoEndHasTheTcpTableRead) {
  // Counted against the connections, it needs its TCP connection among them.
  CountingKernel kernel;
  ClaimCache cache;
  ServerProcess server;
  Claim overTcp = claim(10);
  overTcp.overTcp = true;
  // Leaves a reading without TCP behind, so the flag seen next comes from the claim added.
  cache.back(server, {1}, {claim(20)}, kernel.facts(), {}, {});
  EXPECT_FALSE(kernel.tcpRead);
  cache.back(server, {1, 2}, {claim(20), overTcp}, kernel.facts(), {}, {});
  EXPECT_TRUE(kernel.tcpRead);
}

TEST(VerifiedPidMemo, DecidedOnceForItsClientsAgainForANewOneForgottenWithThem) {
  VerifiedPidMemo memo;
  int decisions = 0;
  const auto decide = [&](std::int32_t pid) {
    ++decisions;
    return pid == 900;
  };
  memo.follow({{900, {1}}, {700, {2}}});
  EXPECT_EQ(memo.isSoundServer(900, decide), true);
  EXPECT_EQ(memo.isSoundServer(700, decide), false);
  EXPECT_EQ(memo.isSoundServer(900, decide), true);
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(memo.isSoundServer(123, decide), std::nullopt) << "no client carries it";

  memo.follow({{900, {1, 3}}, {700, {2}}});  // a new client carries 900
  // Taken after follow and before the question, so the new decision itself must advance the
  // version.
  const std::uint64_t version = memo.version();
  EXPECT_EQ(memo.isSoundServer(900, decide), true);
  EXPECT_EQ(decisions, 3);
  EXPECT_GT(memo.version(), version);

  memo.follow({{900, {3}}});  // 700's client left: its pid may be reused
  EXPECT_EQ(memo.isSoundServer(700, decide), std::nullopt);
  // The fourth decision shows that the old answer for 700 was dropped, and that asking while no
  // client carried it decided nothing.
  memo.follow({{700, {4}}});
  EXPECT_EQ(memo.isSoundServer(700, decide), false);
  EXPECT_EQ(decisions, 4);
}

}  // namespace
}  // namespace micwatch::platform_linux
