#include "app/watch_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace micwatch {
namespace {

// Runs the loop over scripted snapshots, one per pass, and logs every step.
struct LoopRun {
  std::vector<std::string> steps;
  std::vector<InputUserSet> emitted;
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
      [&] {
        run.steps.push_back("pause");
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

}  // namespace
}  // namespace micwatch
