#pragma once

// Runs of the built tool against a hostile sound server of the tests' own,
// and what every table of them checks: each line a whole report, the
// server's witness (a client the test started) listed or not as the row
// says, no process of the tool's own ever listed, every process of the
// tool within the bounds whatever the server sends, --once in time.
// Needs MICWATCH_BINARY, the path of the tool, from the test's build.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/process_status.h"
#include "support/report_expectations.h"
#include "support/tool_watch.h"

namespace support {

// What any process of the tool may hold, whatever a server sends.
inline constexpr long kMaxResidentKiB = 64L * 1024;
inline constexpr int kMaxDescriptors = 256;
// What the high-water mark of a process's memory may still rise by in the
// second half of a watch: what a server can make it hold is bounded, and
// reached early.
inline constexpr long kMaxLateGrowthKiB = 4L * 1024;
// And what its descriptors may: a survey opens a few for a moment, a leak
// adds some on every survey.
inline constexpr int kMaxLateDescriptors = 8;
// The longest a survey waits on a server at work (kPatienceWhileAtWork),
// and what a loaded machine, or a build instrumented by a sanitizer, may
// add to a run.
inline constexpr std::chrono::milliseconds kSurveyAtMost{10000};
inline constexpr std::chrono::milliseconds kRunSlack{5000};
// A dozen surveys of watch mode, enough to show whom a server gets listed;
// a minute where what grows grows slowly.
inline constexpr std::chrono::milliseconds kWatching{20000};
inline constexpr std::chrono::milliseconds kWatchingLong{60000};
inline constexpr std::chrono::milliseconds kSampleEvery{250};

// Whether a process's memory is the tool's own to count: under
// AddressSanitizer or ThreadSanitizer (the tool is built as its tests are)
// shadow memory and freed blocks held back fill it, and only descriptors
// are bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsTheTools = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryIsTheTools = false;
#else
inline constexpr bool kMemoryIsTheTools = true;
#endif
#else
inline constexpr bool kMemoryIsTheTools = true;
#endif

// Whether the server's witness, a client the test started, shows.
enum class Witness { kListed, kNeverListed, kEither };

// What was seen of one run of the tool: its lines, and the most each of
// its processes held.
struct Seen {
  std::vector<std::string> lines;
  std::map<pid_t, Holdings> holdings;  // by process, the tool's and its workers'
};

// Every line whole, the witness listed as the row says, no process of the
// tool's own ever listed.
inline void expectLines(const Seen& seen, Witness witness, pid_t witnessPid, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_FALSE(seen.lines.empty());
  for (const std::string& line : seen.lines) {
    const nlohmann::json report = expectReport(line);
    if (witness == Witness::kListed) EXPECT_TRUE(lists(report, witnessPid)) << line;
    if (witness == Witness::kNeverListed) EXPECT_FALSE(lists(report, witnessPid)) << line;
    for (const auto& [pid, held] : seen.holdings) {
      EXPECT_FALSE(lists(report, pid)) << "a process of the tool's own is listed: " << line;
    }
  }
}

// How much the high-water mark of a process's memory rose in the second
// half of a watch.
inline long lateGrowthKiB(const Holdings& held) {
  const auto& peaks = held.peaksKiB;
  if (peaks.size() < 2) return 0;
  return peaks.back() - peaks[peaks.size() / 2];
}

// How many more descriptors a process held at the least late in a watch
// than at the least in its second quarter: descriptors open for a moment
// do not count, one kept on every survey does.
inline int lateDescriptorGrowth(const Holdings& held) {
  const auto& counts = held.descriptorCounts;
  if (counts.size() < 4) return 0;
  const auto at = [&](std::size_t quarter) {
    return counts.begin() + static_cast<std::ptrdiff_t>(counts.size() * quarter / 4);
  };
  return *std::min_element(at(3), counts.end()) - *std::min_element(at(1), at(2));
}

// Each process within the bounds, and not growing late (its memory only
// where that is the tool's own); what each held is printed.
inline void expectBounds(const Seen& seen, const std::string& where) {
  for (const auto& [pid, held] : seen.holdings) {
    const long growth = lateGrowthKiB(held);
    const int opened = lateDescriptorGrowth(held);
    std::cout << where << ": pid " << pid << " held at most " << held.peakKiB << " KiB, " << held.descriptors
              << " descriptors; grew by " << growth << " KiB and " << opened << " descriptors late\n";
    if (kMemoryIsTheTools) {
      EXPECT_LE(held.peakKiB, kMaxResidentKiB) << where << ": pid " << pid;
      EXPECT_LE(growth, kMaxLateGrowthKiB) << where << ": pid " << pid << " kept growing";
    }
    EXPECT_LE(held.descriptors, kMaxDescriptors) << where << ": pid " << pid;
    EXPECT_LE(opened, kMaxLateDescriptors) << where << ": pid " << pid << " kept opening descriptors";
  }
}

// One run of --once: a clean exit with one line, in time; its line and
// peak memory (as the kernel counted it at its end) go to seen.
inline void expectOnce(Child& child, std::chrono::steady_clock::time_point started, Seen& seen,
                       const std::string& where) {
  const auto exit = wait(child, kSurveyAtMost + 2 * kRunSlack);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << where << ": --once took " << took.count() << " ms\n";
  EXPECT_LT(took, kSurveyAtMost + kRunSlack) << where;
  EXPECT_TRUE(exit.exited) << where;
  EXPECT_EQ(exit.status, 0) << where;
  EXPECT_EQ(exit.err, "") << where;
  EXPECT_TRUE(!exit.out.empty() && exit.out.find('\n') == exit.out.size() - 1) << where << ": " << exit.out;
  seen.lines.push_back(exit.out.substr(0, exit.out.find('\n')));
  seen.holdings[child.pid].peakKiB = exit.maxRssKiB;
}

// Watches the tools together for `span`, sampling what each process of
// theirs holds (and calling eachSample, when given, at every sample), then
// ends each by closing its input.
inline void watchAll(std::vector<std::unique_ptr<Watch>>& tools, std::vector<Seen>& seen,
                     std::chrono::milliseconds span, const std::function<void()>& eachSample = {}) {
  using Clock = std::chrono::steady_clock;
  for (const auto until = Clock::now() + span; Clock::now() < until;) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const pid_t tool = tools[i]->pid();
      sampleHoldings(tool, seen[i].holdings[tool]);
      for (const pid_t worker : workersOf(tool)) sampleHoldings(worker, seen[i].holdings[worker]);
      tools[i]->until([](const nlohmann::json&) { return false; }, std::chrono::milliseconds(5));
    }
    if (eachSample) eachSample();
    std::this_thread::sleep_for(kSampleEvery);
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const pid_t tool = tools[i]->pid();
    const Exit exit = tools[i]->end();
    seen[i].lines = tools[i]->lines();
    auto& held = seen[i].holdings[tool];
    // The kernel's count of the exited tool: its peak, and its reaped workers'.
    held.peakKiB = std::max(held.peakKiB, exit.maxRssKiB);
  }
}

}  // namespace support
