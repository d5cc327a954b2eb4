#include "platform/linux/objects/server_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace micwatch::platform_linux {
namespace {

using std::chrono::milliseconds;

constexpr Clock::time_point kStart{};
constexpr milliseconds kTimeout{1000};
constexpr milliseconds kPass{100};  // how long one pass over the loop blocks, at most

// A server as a wait sees it, on a clock of its own: each pass over the
// loop takes kPass (or what is left, if less), and the server is heard in
// it while it is at work. A wait that would go on for ever fails instead.
struct FakeServer {
  Clock::time_point clock = kStart;
  std::optional<Clock::time_point> answersAt;  // the awaited answer comes then
  Clock::time_point busyUntil = kStart;        // heard in every pass until then
  bool broken = false;
  std::optional<int> breaksInPass;  // the connection fails in this pass over the loop
  std::uint64_t heard = 0;
  int passes = 0;
  std::vector<int> arrivals;  // what each pass that does not block takes in

  Clock::time_point now() const { return clock; }
  bool failed() const { return broken || (breaksInPass && passes >= *breaksInPass); }
  bool iterate(std::chrono::microseconds left) {
    constexpr int kMaxPasses = 100000;
    if (++passes > kMaxPasses) return false;
    clock += std::min<Clock::duration>(left, kPass);
    if (clock <= busyUntil) ++heard;
    return true;
  }
  int takeArrived() {
    const int taken =
        passes < static_cast<int>(arrivals.size()) ? arrivals[static_cast<std::size_t>(passes)] : 0;
    ++passes;
    return taken;
  }
  std::uint64_t progress() const { return heard; }
  bool atWork(std::uint64_t since) const { return heard != since; }
  bool answered() const { return answersAt && clock >= *answersAt; }
};

// Printed readably when a case fails.
std::int64_t msSinceStart(Clock::time_point at) {
  return std::chrono::duration_cast<milliseconds>(at - kStart).count();
}

Wait waitOn(FakeServer& server, Deadline<std::uint64_t>& deadline) {
  return waitWhileAtWork<std::chrono::microseconds>(server, deadline, [&] { return server.answered(); });
}

TEST(WaitWhileAtWork, AFirstSurveyWaitsOnAServerAtWorkUpToTheLimitAndOnNoOtherPastItsDeadline) {
  using std::chrono::seconds;
  struct Case {
    const char* what;
    bool patient;
    milliseconds timeout;
    Clock::time_point busyUntil;
    std::optional<Clock::time_point> answersAt;
    Wait ends;
    Clock::time_point at;
  };
  const Case cases[] = {
      {"a kept connection's silent server", false, kTimeout, kStart, std::nullopt, Wait::kTimedOut,
       kStart + kTimeout},
      {"a kept connection's server at work", false, kTimeout, kStart + seconds(60), std::nullopt,
       Wait::kTimedOut, kStart + kTimeout},
      {"a silent server", true, kTimeout, kStart, std::nullopt, Wait::kTimedOut, kStart + kTimeout},
      {"a server answering in time", true, kTimeout, kStart, kStart + milliseconds(300), Wait::kDone,
       kStart + milliseconds(300)},
      {"a server at work answering late", true, kTimeout, kStart + seconds(60), kStart + seconds(4),
       Wait::kDone, kStart + seconds(4)},
      {"a server at work that never answers", true, kTimeout, kStart + seconds(60), std::nullopt,
       Wait::kTimedOut, kStart + kPatienceWhileAtWork},
      {"a server at work, moved on by steps that overshoot the limit", true, seconds(3), kStart + seconds(60),
       std::nullopt, Wait::kTimedOut, kStart + kPatienceWhileAtWork},
      // Heard in the first step and half the second: moved on twice, then
      // given up at the end of the third, the first it was silent in.
      {"a server at work that stops", true, kTimeout, kStart + milliseconds(1500), std::nullopt,
       Wait::kTimedOut, kStart + seconds(3)},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.busyUntil = c.busyUntil;
    server.answersAt = c.answersAt;
    auto deadline = c.patient ? Deadline<std::uint64_t>::patient(kStart, c.timeout)
                              : Deadline<std::uint64_t>::firm(kStart + c.timeout);
    EXPECT_EQ(waitOn(server, deadline), c.ends) << c.what;
    EXPECT_EQ(msSinceStart(server.clock), msSinceStart(c.at)) << c.what;
  }
}

// A step spans every wait made in it: a server that worked while an
// earlier wait of the step ran is at work when a later one reaches the
// deadline, though it said nothing since that one began.
TEST(WaitWhileAtWork, WhatTheServerDidEarlierInTheStepCounts) {
  FakeServer server;
  server.busyUntil = kStart + milliseconds(500);
  server.answersAt = kStart + milliseconds(500);
  auto deadline = Deadline<std::uint64_t>::patient(kStart, kTimeout);
  ASSERT_EQ(waitOn(server, deadline), Wait::kDone);

  server.answersAt.reset();
  EXPECT_EQ(waitOn(server, deadline), Wait::kTimedOut);
  EXPECT_EQ(msSinceStart(server.clock), 2 * kTimeout.count())
      << "moved on once, by a step from the first deadline";
}

TEST(WaitWhileAtWork, AFailedConnectionEndsTheWaitAtOnce) {
  FakeServer server;
  server.broken = true;
  auto deadline = Deadline<std::uint64_t>::patient(kStart, kTimeout);
  EXPECT_EQ(waitOn(server, deadline), Wait::kFailed);
  EXPECT_EQ(server.passes, 0);

  server.broken = false;
  server.answersAt = kStart;
  EXPECT_EQ(waitOn(server, deadline), Wait::kDone) << "an answer already in is not waited for";
  EXPECT_EQ(server.passes, 0);
}

TEST(DrainArrived, TakesInWhatArrivedUntilNothingIsLeftOrTheServerFloodsUs) {
  struct Case {
    const char* what;
    std::vector<int> arrivals;
    std::optional<int> breaksInPass;
    Wait ends;
    int passes;
  };
  const std::vector<int> flood(kDrainPasses, 1);
  std::vector<int> lastPassEmpty(kDrainPasses, 1);
  lastPassEmpty.back() = 0;
  const Case cases[] = {
      {"nothing arrived", {}, std::nullopt, Wait::kDone, 1},
      {"a few events", {3, 1}, std::nullopt, Wait::kDone, 3},
      {"the last pass finds nothing left", lastPassEmpty, std::nullopt, Wait::kDone, kDrainPasses},
      {"still sending after every pass", flood, std::nullopt, Wait::kTimedOut, kDrainPasses},
      {"the loop failed", {2, -1}, std::nullopt, Wait::kFailed, 2},
      {"the connection closed among the events", {2, 5}, 1, Wait::kFailed, 1},
      {"the connection closed with nothing else", {0}, 1, Wait::kFailed, 1},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.arrivals = c.arrivals;
    server.breaksInPass = c.breaksInPass;
    EXPECT_EQ(drainArrived(server), c.ends) << c.what;
    EXPECT_EQ(server.passes, c.passes) << c.what;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
