#include "app/watch_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace micwatch {
namespace {

// Runs the loop over scripted snapshots, one per pass, and logs every step.
struct LoopRun {
  std::vector<std::string> steps;
  std::vector<InputUserSet> emitted;
  std::vector<std::chrono::milliseconds> pauses;
};

LoopRun runLoop(const std::vector<InputUserSet>& snapshots) {
  LoopRun run;
  std::size_t pass = 0;
  watchLoop(
      [&] {
        run.steps.push_back("survey");
        return snapshots.at(pass);
      },
      [&](const InputUserSet& users) {
        run.steps.push_back("emit");
        run.emitted.push_back(users);
      },
      [&](std::chrono::milliseconds duration) {
        run.steps.push_back("pause");
        run.pauses.push_back(duration);
        return ++pass < snapshots.size();
      });
  return run;
}

const InputUserSet kA{{1, "a", "a"}, {2, "", "x"}};
const InputUserSet kAReordered{{2, "", "x"}, {1, "a", "a"}};
const InputUserSet kB{{1, "a", "a"}};

TEST(WatchLoop, ReportsFirstSnapshotAndEveryChange) {
  const LoopRun run = runLoop({kA, kAReordered, kB, kB, kA});
  EXPECT_EQ(run.emitted, (std::vector<InputUserSet>{kA, kB, kA}));
  EXPECT_EQ(run.steps,
            (std::vector<std::string>{"survey", "emit", "pause", "survey", "pause", "survey", "emit", "pause",
                                      "survey", "pause", "survey", "emit", "pause"}));
}

// One process stops while another starts within the same pause: as many
// members as before, and still a change.
TEST(WatchLoop, SameSizeWithOtherMembersIsAChange) {
  struct Case {
    const char* what;
    InputUserSet before, after;
  };
  const Case cases[] = {
      {"another pid", kB, {{3, "a", "a"}}},
      {"the same pid under another name", kB, {{1, "a", "renamed"}}},
      {"the same pid with another bundle id", kB, {{1, "b", "a"}}},
      {"one of two replaced", kA, {{1, "a", "a"}, {3, "", "x"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runLoop({c.before, c.after}).emitted, (std::vector<InputUserSet>{c.before, c.after})) << c.what;
  }
}

TEST(WatchLoop, EveryPassEndsWithAPauseOfOneAndAHalfSeconds) {
  using std::chrono::milliseconds;
  const LoopRun run = runLoop({kA, kA, kB});
  EXPECT_EQ(run.pauses,
            (std::vector<milliseconds>{milliseconds(1500), milliseconds(1500), milliseconds(1500)}));
}

TEST(WatchLoop, EmptyFirstSnapshotIsReportedOnce) {
  const LoopRun run = runLoop({{}, {}, {}, kB, {}});
  EXPECT_EQ(run.emitted, (std::vector<InputUserSet>{{}, kB, {}}));
}

TEST(ReportIfChanged, SnapshotBecomesLastEvenWhenNothingWasWritten) {
  std::optional<InputUserSet> last;
  int calls = 0;
  const Emit writesNothing = [&](const InputUserSet&) { ++calls; };
  reportIfChanged(last, kA, writesNothing);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, kA);
  reportIfChanged(last, kA, writesNothing);  // never offered again
  EXPECT_EQ(calls, 1);
  reportIfChanged(last, kB, writesNothing);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*last, kB);
}

TEST(SleepFor, SuspendsAtLeastTheGivenTime) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
}

// Standard input of the child becomes a pipe whose write end it holds, so
// only the child decides when its input ends.
int takeStdinPipe() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) std::_Exit(2);
  close(fds[0]);
  return fds[1];
}

// The first survey hangs (a sound server that never answers) and standard
// input ends meanwhile: the watcher, started before it, ends the process with
// status 0. Started after it, nothing would end the process until the survey
// gives up with status 1.
void watchWithAHangingFirstSurvey() {
  const int stdinWriter = takeStdinPipe();
  runWatchMode(
      [&]() -> InputUserSet {
        close(stdinWriter);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(1);
      },
      [](const InputUserSet&) {});
  std::_Exit(3);
}

// Three surveys with standard input left open; status 7 when the starts of
// successive surveys lie at least 1.5 s apart, 8 when not.
void watchThreeSurveys() {
  takeStdinPipe();
  std::vector<std::chrono::steady_clock::time_point> starts;
  runWatchMode(
      [&] {
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() == 3) {
          const bool apart = starts[1] - starts[0] >= std::chrono::milliseconds(1500) &&
                             starts[2] - starts[1] >= std::chrono::milliseconds(1500);
          std::_Exit(apart ? 7 : 8);
        }
        return InputUserSet{};
      },
      [](const InputUserSet&) {});
  std::_Exit(3);
}

TEST(RunWatchModeDeathTest, StandardInputEndsTheProcessWhileTheFirstSurveyHangs) {
  EXPECT_EXIT(watchWithAHangingFirstSurvey(), ::testing::ExitedWithCode(0), "");
}

TEST(RunWatchModeDeathTest, SurveysStartAtLeastOneAndAHalfSecondsApart) {
  EXPECT_EXIT(watchThreeSurveys(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace micwatch
