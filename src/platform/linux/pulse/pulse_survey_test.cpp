/*
 * Checks the survey's decisions with no server and no real waiting. Pairs of progress snapshots go
 * straight to serverAtWork, while surveyServer runs on ScriptedSteps, which hands back the
 * outcomes a case has set and notes the steps taken in a log. Comparing that one string checks
 * both which steps ran and in what order. The first deadline handed to a step is copied as well,
 * to check how the survey set it up.
 */
#include "platform/linux/pulse/pulse_survey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace micwatch::platform_linux {
namespace {

using std::chrono::milliseconds;

// The clock's epoch. Time moves only when a step moves it, so deadlines can be compared for
// equality.
constexpr Clock::time_point kStart{};
constexpr milliseconds kTimeout{1000};

TEST(ServerAtWork, AnswersAndRequestsReadShowIt) {
  using S = PulseStage;
  struct Case {
    const char* what;
    PulseProgress before;
    PulseProgress now;
    bool atWork;
  };
  // Each progress reads heard, stage, unread, with {} where no count was taken. A count of 0 shows
  // reading when the step began at kConnecting, but not when it began at kAuthorizing with no
  // count: what was unread then could have been zero already.
  const Case cases[] = {
      {"nothing changed", {3, S::kReady, {}}, {3, S::kReady, {}}, false},
      {"an answer or event heard", {3, S::kReady, {}}, {4, S::kReady, {}}, true},
      {"the socket connected: the kernel's doing", {0, S::kConnecting, {}}, {0, S::kAuthorizing, 120}, false},
      {"connected, and all we sent read", {0, S::kConnecting, {}}, {0, S::kAuthorizing, 0}, true},
      {"none left unread, but how much was before is not known",
       {0, S::kAuthorizing, {}},
       {0, S::kAuthorizing, 0},
       false},
      {"authorized", {0, S::kAuthorizing, 120}, {0, S::kSettingName, 120}, true},
      {"ready", {0, S::kSettingName, 40}, {0, S::kReady, {}}, true},
      {"more of our requests read", {0, S::kAuthorizing, 120}, {0, S::kAuthorizing, 40}, true},
      {"none of them read", {0, S::kAuthorizing, 40}, {0, S::kAuthorizing, 40}, false},
      {"a hung server's queue growing", {0, S::kSettingName, 40}, {0, S::kSettingName, 80}, false},
      {"the connection failed", {0, S::kAuthorizing, 40}, {0, S::kFailed, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(serverAtWork(c.before, c.now), c.atWork) << c.what;

  // These five and the two below are all the stages of the enum, so a new stage needs a line here.
  for (const S stage : {S::kUnconnected, S::kConnecting, S::kReady, S::kFailed, S::kTerminated}) {
    EXPECT_FALSE(greetingServer(stage)) << "no unread count read: " << static_cast<int>(stage);
  }
  EXPECT_TRUE(greetingServer(S::kAuthorizing));
  EXPECT_TRUE(greetingServer(S::kSettingName));
}

// Steps taken as the test tells, on a clock of the test's, each noted in
// the log by name (kept, asking, serverAccepting and listenQueueFull are
// questions, and are not noted).
struct ScriptedSteps final : PulseSteps {
  Clock::time_point clock = kStart;
  bool keptConnection = false;
  Wait drained = Wait::kDone;
  std::deque<Wait> barriers;  // awaitBarrier's answers in turn, then kDone
  bool owed = false;          // changes announced whose answers are owed
  bool accepting = true;
  std::deque<bool> connects;  // each attempt's outcome in turn, then a failure
  // Added to the clock by every attempt, whether it succeeds or fails.
  milliseconds attemptLength{0};
  bool queueFull = false;
  Wait firstMirror = Wait::kDone;

  std::string log;
  std::optional<PulseDeadline> surveyedBy;  // the deadline the first wait of the survey was given

  // Puts one space between steps and none at the ends, as the expected logs are written.
  void note(const char* step) {
    if (!log.empty()) log += ' ';
    log += step;
  }
  // Keeps a copy, and only of the first deadline: the survey's own is passed by reference and may
  // move later.
  void seen(const PulseDeadline& deadline) {
    if (!surveyedBy) surveyedBy = deadline;
  }

  Clock::time_point now() override { return clock; }
  bool kept() override { return keptConnection; }
  Wait drainArrived() override {
    note("drain");
    return drained;
  }
  Wait awaitBarrier(PulseDeadline& deadline) override {
    note("barrier");
    seen(deadline);
    if (barriers.empty()) return Wait::kDone;
    const Wait wait = barriers.front();
    barriers.pop_front();
    return wait;
  }
  bool asking() override { return owed; }
  void relistStale() override { note("relist"); }
  bool serverAccepting() override { return accepting; }
  void chooseServer() override { note("choose"); }
  bool connect(PulseDeadline& deadline) override {
    note("connect");
    // Has to come before the deadline is moved below, or the copy would hold the moved time.
    seen(deadline);
    clock += attemptLength;
    if (connects.empty()) return false;
    const bool connected = connects.front();
    connects.pop_front();
    // A server at work greeting us moves the step's deadline on.
    if (connected) deadline.at += kTimeout;
    return connected;
  }
  bool listenQueueFull() override { return queueFull; }
  void pause(milliseconds length) override {
    note("pause");
    // Moving the clock is what ends the retries when attempts take no time and the queue stays
    // full; without it the loop in connectWhileQueueFull would run forever.
    clock += length;
  }
  Wait startMirror(PulseDeadline& deadline) override {
    note("mirror");
    // connect moved the deadline by kTimeout once, so this holds only if surveyServer hands the
    // same deadline on instead of making a new one. surveyedBy is set by then, as connect runs
    // first.
    EXPECT_EQ(deadline.at, surveyedBy->at + kTimeout) << "one step from greeting to the first lists";
    return firstMirror;
  }
  void setComplete() override { note("complete"); }
  void disconnect() override { note("disconnect"); }
};

TEST(SurveyServer, AKeptConnectionWakesTheServerOnlyForWhatIsOwedAndIsDroppedOnlyWhenItFails) {
  struct Case {
    const char* what;
    Wait drained;
    std::deque<Wait> barriers;
    bool owed;
    bool current;
    const char* log;
  };
  // An empty list of barriers means every wait succeeds. Where the server answers late, the first
  // barrier times out and surveyKept returns before it looks at what is owed, so the log has no
  // relist although owed is true.
  const Case cases[] = {
      {"nothing announced needs an answer", Wait::kDone, {}, false, true, "drain"},
      {"answers owed", Wait::kDone, {}, true, true, "drain relist barrier"},
      {"a flooding server, caught up with", Wait::kTimedOut, {}, false, true, "drain barrier"},
      {"a flooding server, then answers owed",
       Wait::kTimedOut,
       {},
       true,
       true,
       "drain barrier relist barrier"},
      {"a server answering late keeps its mirror",
       Wait::kTimedOut,
       {Wait::kTimedOut},
       true,
       true,
       "drain barrier"},
      {"owed answers late", Wait::kDone, {Wait::kTimedOut}, true, true, "drain relist barrier"},
      {"the connection closed", Wait::kFailed, {}, true, false, "drain disconnect"},
      {"the connection failed while waiting",
       Wait::kDone,
       {Wait::kFailed},
       true,
       false,
       "drain relist barrier disconnect"},
  };
  for (const Case& c : cases) {
    // New steps for each case, since a run uses up the queued outcomes and adds to the log.
    ScriptedSteps steps;
    steps.keptConnection = true;
    steps.drained = c.drained;
    steps.barriers = c.barriers;
    steps.owed = c.owed;
    EXPECT_EQ(surveyServer(steps, kTimeout), c.current) << c.what;
    EXPECT_EQ(steps.log, c.log) << c.what << ": a failed connection is made afresh only by the next survey";
    // Not set when the drain was the only wait, as drainArrived is given no deadline.
    if (steps.surveyedBy) {
      EXPECT_EQ(steps.surveyedBy->at, kStart + kTimeout) << c.what;
      EXPECT_FALSE(steps.surveyedBy->movable()) << c.what << ": not waited for past the deadline";
    }
  }
}

TEST(SurveyServer, WithoutAConnectionOneIsMadeAndItsFirstMirrorAwaitedPatiently) {
  struct Case {
    const char* what;
    bool accepting;
    std::deque<bool> connects;
    milliseconds attemptLength;
    bool queueFull;
    Wait firstMirror;
    bool current;
    const char* log;
  };
  // In the last case attempts take 400 ms and pauses 10. The first ends at 400 and the second,
  // begun at 410, at 810; the third runs from 820 to 1220, where another pause would pass the
  // deadline at 1000. That makes three connects and two pauses. Where no server accepts, the
  // queued success is never used, because the survey stops before choosing a server.
  const Case cases[] = {
      {"connected and mirrored",
       true,
       {true},
       milliseconds(0),
       false,
       Wait::kDone,
       true,
       "choose connect mirror complete"},
      {"the first mirror late",
       true,
       {true},
       milliseconds(0),
       false,
       Wait::kTimedOut,
       false,
       "choose connect mirror disconnect"},
      {"the first mirror failed",
       true,
       {true},
       milliseconds(0),
       false,
       Wait::kFailed,
       false,
       "choose connect mirror disconnect"},
      {"no server accepting where one was named",
       false,
       {true},
       milliseconds(0),
       false,
       Wait::kDone,
       false,
       "disconnect"},
      {"no server there: not waited for",
       true,
       {false},
       milliseconds(0),
       false,
       Wait::kDone,
       false,
       "choose connect disconnect"},
      {"turned away with the queue full, then taken",
       true,
       {false, false, true},
       milliseconds(0),
       true,
       Wait::kDone,
       true,
       "choose connect pause connect pause connect mirror complete"},
      {"the queue full until the deadline",
       true,
       {},
       milliseconds(400),
       true,
       Wait::kDone,
       false,
       "choose connect pause connect pause connect disconnect"},
  };
  for (const Case& c : cases) {
    ScriptedSteps steps;
    steps.accepting = c.accepting;
    steps.connects = c.connects;
    steps.attemptLength = c.attemptLength;
    steps.queueFull = c.queueFull;
    steps.firstMirror = c.firstMirror;
    EXPECT_EQ(surveyServer(steps, kTimeout), c.current) << c.what;
    EXPECT_EQ(steps.log, c.log) << c.what;
    // Not set where no server was accepting: the survey then ends before any step is given a
    // deadline.
    if (steps.surveyedBy) {
      EXPECT_EQ(steps.surveyedBy->at, kStart + kTimeout) << c.what;
      // The limit is counted from the start of the survey, not from the end of the timeout.
      EXPECT_EQ(steps.surveyedBy->limit, kStart + kPatienceWhileAtWork) << c.what;
    }
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
