#pragma once

// Runs of the built tool against hostile sound servers of the tests' own,
// one per row of a table, and what every such table checks whatever kind
// of server misbehaves: each line a whole report, the server's witness (a
// process the test started) listed or not as the row says, no process of
// the tool's own ever listed, every process of the tool within the bounds
// and not growing late in a watch, --once in time, every watch ended
// cleanly. A user's run has each row's server named by its environment; a
// root run has each in a user's session of its own, beside another user's
// honest server, and costs only that session's worker.
//
// A hostile server is a type of the test's own, made as
// Hostile(runtimeDir, mode, owner): a server listening in runtimeDir (run
// as owner, when given), started() once it came up, witness the pid of its
// witness, and Hostile::env(dir) the environment that points a client at
// the server in dir.
// Needs MICWATCH_BINARY, the path of the tool, from the test's build.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/other_users.h"
#include "support/process_status.h"
#include "support/report_expectations.h"
#include "support/temp_dir.h"
#include "support/tool_watch.h"

namespace support {

// What any process of the tool may hold, whatever a server sends.
inline constexpr long kMaxResidentKiB = 64L * 1024;
inline constexpr int kMaxDescriptors = 256;
// What its descriptors may rise by late in a watch, where a table bounds
// that: a survey opens a few for a moment, a leak adds some on every
// survey.
inline constexpr int kMaxLateDescriptors = 8;
// The longest a survey waits on a server at work (kPatienceWhileAtWork),
// and what a loaded machine, or a build instrumented by a sanitizer, may
// add to a run.
inline constexpr std::chrono::milliseconds kSurveyAtMost{10000};
inline constexpr std::chrono::milliseconds kRunSlack{5000};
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

// A dozen surveys of watch mode, enough to show whom a server gets listed;
// a minute where what grows grows slowly. Under a sanitizer, whose builds
// are for the faults a run meets rather than for slow growth (memory is not
// bounded there), the dozen surveys only.
inline constexpr std::chrono::milliseconds kWatching{20000};
inline constexpr std::chrono::milliseconds kWatchingLong =
    kMemoryIsTheTools ? std::chrono::milliseconds{60000} : kWatching;
inline constexpr std::chrono::milliseconds kSampleEvery{250};

// Whether the server's witness, a process the test started, shows.
enum class Witness { kListed, kNeverListed, kEither };

// One row of a table: the server's mode, and whether its witness shows.
struct HostileMode {
  const char* name;
  Witness witness;
};

// What a process may still grow by late in a watch. The high-water mark
// of its memory: by at most maxKiB from the end of its first `quarters`
// quarters on, as what a server can make it hold is bounded, and reached
// early. Its descriptors, where `descriptors`: by kMaxLateDescriptors.
struct LateGrowth {
  long maxKiB;
  std::size_t quarters;
  bool descriptors;
};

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

// How much the high-water mark of a process's memory rose late in a watch,
// as growth counts late; nothing for a process sampled too seldom to tell.
inline long lateGrowthKiB(const Holdings& held, const LateGrowth& growth) {
  const auto& peaks = held.peaksKiB;
  const std::size_t from = peaks.size() * growth.quarters / 4;
  if (from == 0) return 0;
  return peaks.back() - peaks[from];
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
// where that is the tool's own); what each held is printed, with which
// process it is where names knows.
inline void expectBounds(const Seen& seen, const std::string& where, const LateGrowth& growth,
                         const std::map<pid_t, std::string>& names = {}) {
  for (const auto& [pid, held] : seen.holdings) {
    const long grew = lateGrowthKiB(held, growth);
    const int opened = lateDescriptorGrowth(held);
    const auto name = names.find(pid);
    std::cout << where << (name == names.end() ? "" : ", " + name->second) << ": pid " << pid
              << " held at most " << held.peakKiB << " KiB, " << held.descriptors << " descriptors; grew by "
              << grew << " KiB and " << opened << " descriptors late\n";
    if (kMemoryIsTheTools) {
      EXPECT_LE(held.peakKiB, kMaxResidentKiB) << where << ": pid " << pid;
      EXPECT_LE(grew, growth.maxKiB) << where << ": pid " << pid << " kept growing";
    }
    EXPECT_LE(held.descriptors, kMaxDescriptors) << where << ": pid " << pid;
    if (growth.descriptors) {
      EXPECT_LE(opened, kMaxLateDescriptors) << where << ": pid " << pid << " kept opening descriptors";
    }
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
// ends each by closing its input: a clean exit, no line cut short.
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
    EXPECT_EQ(exit.out, "") << "a line cut short";
    seen[i].lines = tools[i]->lines();
    auto& held = seen[i].holdings[tool];
    // The kernel's count of the exited tool: its peak, and its reaped workers'.
    held.peakKiB = std::max(held.peakKiB, exit.maxRssKiB);
  }
}

// A user's own run against each row's Hostile server, the one its
// environment names, all rows at once: every row's --once, then every
// row's watch for `span`.
template <typename Hostile>
void runUserTable(std::span<const HostileMode> modes, std::chrono::milliseconds span,
                  const LateGrowth& growth) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Hostile>> servers;
  for (const HostileMode& mode : modes) {
    dirs.push_back(std::make_unique<TempDir>("micwatch-hostile"));
    servers.push_back(std::make_unique<Hostile>(dirs.back()->path(), mode.name, std::nullopt));
    ASSERT_TRUE(servers.back()->started()) << mode.name << ": the server did not start";
  }
  std::vector<Seen> once(modes.size());
  std::vector<Child> runs;
  runs.reserve(dirs.size());
  const auto started = std::chrono::steady_clock::now();
  for (const auto& dir : dirs)
    runs.push_back(spawn(MICWATCH_BINARY, {"micwatch", "--once"}, Hostile::env(dir->path())));
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const std::string where = std::string(modes[i].name) + " (--once)";
    expectOnce(runs[i], started, once[i], where);
    expectLines(once[i], modes[i].witness, servers[i]->witness, where);
    expectBounds(once[i], where, growth);
  }
  std::vector<std::unique_ptr<Watch>> tools;
  tools.reserve(dirs.size());
  for (const auto& dir : dirs) tools.push_back(std::make_unique<Watch>(Hostile::env(dir->path())));
  std::vector<Seen> watched(modes.size());
  watchAll(tools, watched, span);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const std::string where = std::string(modes[i].name) + " (watching)";
    expectLines(watched[i], modes[i].witness, servers[i]->witness, where);
    expectBounds(watched[i], where, growth);
  }
}

// One session's workers in turn: each one's pid, and when it was first seen.
using WorkersInTurn = std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>>;

// What a root run beside the hostile sessions came to.
struct RootRun {
  std::span<const HostileMode> modes;  // the table's rows
  Seen seen;                           // the root process's lines, and what each of its processes held
  std::size_t listing = 0;             // the first line that listed the honest user's recorder
  pid_t recorder = -1;                 // the honest user's
  std::vector<pid_t> witnesses;        // each row's server's, by row
  std::vector<WorkersInTurn> workers;  // each row's session's, by row
  pid_t rootProcess = -1;
  std::optional<pid_t> honestWorker;
};

// A root run with each row's hostile server in a user's session of its own
// (/run/user/UID, run as that user), beside another user's honest server
// with a recorder: the recorder is in every line once it shows, the tool
// lives on, each hostile session has its worker, replaced no more often
// than the backoff allows, and every worker and the root process stay
// within the bounds.
class HostileSessionsAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser's run surveys other users' sessions";
    if (const auto why = isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    homes_ = makeTempDir("micwatch-hostile-homes");
    ASSERT_EQ(chmod(homes_.c_str(), 0711), 0);
  }

  void TearDown() override {
    if (usersNamed_) unnameUsers();
    for (const std::string& dir : runtimeDirs_) removeTree(dir);
    if (!homes_.empty()) removeTree(homes_);
  }

  // The honest user's server is Kind's (sound_server_kinds.h). The watch
  // lasts `span`; then the checks every root table makes, and `alsoExpect`
  // those of the test's own, over what the run came to.
  template <typename Kind, typename Hostile>
  void runTableBeside(std::span<const HostileMode> modes, std::chrono::milliseconds span,
                      const LateGrowth& growth, const std::function<void(const RootRun&)>& alsoExpect = {}) {
    const std::vector<uid_t> uids = unusedUids(modes.size() + 1);
    ASSERT_EQ(uids.size(), modes.size() + 1) << "no uids left that no one uses";
    if (const auto why = nameUsers(uids, homes_)) GTEST_SKIP() << *why;
    usersNamed_ = true;
    const OtherUser honest = user(uids.back());
    runtimeDirs_.push_back(makeRuntimeDir(honest.uid));
    typename Kind::Server server = Kind::start(runtimeDirs_.back(), honest);
    ASSERT_GT(server.pid, 0) << "the honest user's " << Kind::kName << " server did not start";
    RootRun run;
    run.modes = modes;
    run.recorder = Kind::startClient(server, {"parecord", "--device=mic", "/dev/null"}, {});
    std::vector<std::unique_ptr<Hostile>> hostiles;
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const OtherUser owner = user(uids[i]);
      runtimeDirs_.push_back(makeRuntimeDir(owner.uid));
      hostiles.push_back(std::make_unique<Hostile>(runtimeDirs_.back(), modes[i].name, owner));
      ASSERT_TRUE(hostiles.back()->started()) << modes[i].name << ": the server did not start";
      run.witnesses.push_back(hostiles.back()->witness);
    }
    std::vector<std::unique_ptr<Watch>> tools;
    tools.push_back(std::make_unique<Watch>(withoutOwnSession()));
    ASSERT_TRUE(tools[0]->untilListed(run.recorder, std::chrono::seconds(30)))
        << "the honest user's recorder never showed";
    run.listing = tools[0]->mark() - 1;
    run.rootProcess = tools[0]->pid();
    run.honestWorker = workerOfUser(run.rootProcess, honest.uid);
    run.workers.resize(modes.size());
    std::vector<Seen> seen(1);
    watchAll(tools, seen, span, [&] { noteWorkers(run.rootProcess, uids, run.workers); });
    run.seen = std::move(seen[0]);
    stopProcess(run.recorder, SIGKILL, std::chrono::seconds(5));
    Kind::stop(server);
    expectRootRun(run, growth);
    if (alsoExpect) alsoExpect(run);
  }

 private:
  OtherUser user(uid_t uid) {
    const std::string home = homes_ + "/" + std::to_string(uid);
    if (mkdir(home.c_str(), 0700) == 0) EXPECT_EQ(chown(home.c_str(), uid, uid), 0);
    return {uid, home, {}};
  }

  // Each row's session's worker, where it was replaced since last seen.
  static void noteWorkers(pid_t rootProcess, const std::vector<uid_t>& uids,
                          std::vector<WorkersInTurn>& workers) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const auto worker = workerOfUser(rootProcess, uids[i]);
      auto& seen = workers[i];
      if (worker && (seen.empty() || seen.back().first != *worker))
        seen.emplace_back(*worker, std::chrono::steady_clock::now());
    }
  }

  static void expectRootRun(const RootRun& run, const LateGrowth& growth) {
    const auto modes = run.modes;
    for (std::size_t at = run.listing; at < run.seen.lines.size(); ++at) {
      EXPECT_TRUE(lists(parseReport(run.seen.lines[at]), run.recorder)) << run.seen.lines[at];
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(modes[i].name);
      const auto& replaced = run.workers[i];
      std::cout << modes[i].name << ": " << replaced.size() << " workers in turn\n";
      EXPECT_FALSE(replaced.empty()) << "the session never had a worker";
      for (std::size_t next = 1; next < replaced.size(); ++next) {
        EXPECT_GE(replaced[next].second - replaced[next - 1].second, std::chrono::seconds(2))
            << "a worker replaced at once";
      }
    }
    expectLines(run.seen, Witness::kEither, -1, "root run");
    expectBounds(run.seen, "root run", growth, namesOf(run));
  }

  // Which process each of the run's is, by its session's row.
  static std::map<pid_t, std::string> namesOf(const RootRun& run) {
    std::map<pid_t, std::string> names{{run.rootProcess, "the root process"}};
    if (run.honestWorker) names[*run.honestWorker] = "the honest user's worker";
    for (std::size_t i = 0; i < run.modes.size(); ++i) {
      for (const auto& [worker, since] : run.workers[i])
        names[worker] = std::string(run.modes[i].name) + "'s worker";
    }
    return names;
  }

  std::string homes_;
  std::vector<std::string> runtimeDirs_;
  bool usersNamed_ = false;
};

}  // namespace support
