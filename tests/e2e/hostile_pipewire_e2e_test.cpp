// The built tool against a PipeWire daemon of the tests' own that
// misbehaves (hostile_pipewire.c), one row per way: nulls where strings
// belong, objects by the hundred thousand, property lists of 100,000
// entries, thousands of streams, strings of megabytes, thousands of
// descriptors, garbage, a message cut in half, a daemon that never answers
// or answers only some requests, and daemons that list the tool's own
// process, or its connections handed to it, as a recorder. Whatever the daemon does, the
// tool never crashes, writes nothing to standard error, holds at most
// 64 MiB and 256 descriptors in each of its processes, answers --once
// within its deadline, ends with status 0 at the end of its input, and
// never lists a process of its own. As the user whose daemon it is, and as
// root with the hostile daemon in one user's session beside another user's
// honest server, where it costs only its own session's worker.
//
// Every row runs at the same time as the others: the table takes as long
// as its slowest row.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/other_users.h"
#include "support/pipewire_session.h"
#include "support/process_status.h"
#include "support/report_expectations.h"
#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"
#include "support/tool_watch.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

using support::EnvChanges;
using support::lists;

// What any process of the tool may hold, whatever a daemon sends.
constexpr long kMaxResidentKiB = 64L * 1024;
constexpr int kMaxDescriptors = 256;
// What the high-water mark of a process's memory may still rise by once
// the first quarter of a watch is over: what a daemon can make it hold is
// bounded, and reached early (a daemon the tool drops again and again may
// take it there in any of its connections).
constexpr long kMaxLateGrowthKiB = 8L * 1024;
// The longest a survey waits on a daemon at work (kPatienceWhileAtWork),
// and what a loaded machine, or a build instrumented by a sanitizer, may
// add to a run.
constexpr Milliseconds kSurveyAtMost = 10s;
constexpr Milliseconds kSlack = 5s;
// A dozen surveys of watch mode; a minute where what grows grows slowly
// (proxies a daemon never confirms gone cost libpipewire little each).
constexpr Milliseconds kWatching = 20s;
constexpr Milliseconds kWatchingLong = 60s;
constexpr Milliseconds kSampleEvery = 250ms;

// Whether the daemon's recorder, a process the test started, shows.
enum class Witness { kListed, kNeverListed, kEither };

struct Mode {
  const char* name;
  Witness witness;
};

// What each row does to the tool is in hostile_pipewire.c. A daemon the
// tool cannot bound is dropped and its recorder never shows; one that
// floods may show it between drops.
const Mode kModes[] = {
    {"honest", Witness::kListed},
    {"null-strings", Witness::kListed},
    {"many-objects", Witness::kEither},
    {"huge-properties", Witness::kNeverListed},
    // Mirrored in time only where the machine is not loaded.
    {"many-properties", Witness::kEither},
    {"many-streams", Witness::kListed},
    {"huge-strings", Witness::kNeverListed},
    {"many-fds", Witness::kListed},
    {"garbage", Witness::kNeverListed},
    {"cut-message", Witness::kNeverListed},
    {"silent", Witness::kNeverListed},
    {"partial", Witness::kNeverListed},
};

// Daemons that name the connecting process, or the connections they hand
// it, as a recorder: the tool, or a worker of its own.
const Mode kOwnProcessModes[] = {
    {"lists-peer", Witness::kEither},
    {"relays-peer", Witness::kEither},
    {"hides-own-client", Witness::kEither},
    {"hands-connections", Witness::kEither},
};

// A hostile daemon listening in a directory of its own, run (as owner, when
// given) from a copy named pipewire-pulse: the relaying modes need the
// name of the server that relays for PulseAudio clients.
struct HostileDaemon {
  std::string program;
  support::Child process;
  pid_t witness = -1;  // a process of the daemon's user that does nothing

  HostileDaemon(const std::string& socket, const std::string& copyDir, const char* mode,
                const std::optional<support::OtherUser>& owner)
      : program(copyDir + "/pipewire-pulse") {
    std::filesystem::copy_file(HOSTILE_PIPEWIRE, program, std::filesystem::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    const std::vector<std::string> idle = {"sleep", "1000"};
    witness = owner ? support::spawnQuiet("setpriv", support::asUser(*owner, idle))
                    : support::spawnQuiet("sleep", idle);
    std::vector<std::string> argv = {program, socket, mode, std::to_string(witness)};
    process =
        owner ? support::spawn("setpriv", support::asUser(*owner, argv)) : support::spawn(program, argv);
  }
  HostileDaemon(const HostileDaemon&) = delete;
  HostileDaemon& operator=(const HostileDaemon&) = delete;
  ~HostileDaemon() {
    support::stopProcess(witness, SIGKILL, 5s);
    support::stopProcess(process.pid, SIGKILL, 5s);
    support::closeStdin(process);
    support::wait(process, 1s);
  }

  bool ready() { return support::readLine(process, 10s) == "ready"; }
};

// What was seen of one tool run: its lines, and the most each of its
// processes held.
struct Seen {
  std::vector<std::string> lines;
  std::map<pid_t, support::Holdings> holdings;  // by process, the tool's and its workers'
};

// Every line whole, and the witness listed as the row says; no process of
// the tool's own ever listed.
void expectLines(const Seen& seen, const Mode& mode, pid_t witness, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_FALSE(seen.lines.empty());
  for (const std::string& line : seen.lines) {
    const Json report = support::expectReport(line);
    if (mode.witness == Witness::kListed) EXPECT_TRUE(lists(report, witness)) << line;
    if (mode.witness == Witness::kNeverListed) EXPECT_FALSE(lists(report, witness)) << line;
    for (const auto& [pid, held] : seen.holdings) {
      EXPECT_FALSE(lists(report, pid)) << "a process of the tool's own is listed: " << line;
    }
  }
}

// How much the high-water mark of a process's memory rose after the first
// quarter of a watch.
long lateGrowthKiB(const support::Holdings& held) {
  const auto& peaks = held.peaksKiB;
  if (peaks.size() < 4) return 0;
  return peaks.back() - peaks[peaks.size() / 4];
}

// Each process's bounds; names tells which a process is, where known.
void expectBounds(const Seen& seen, const std::string& where,
                  const std::map<pid_t, std::string>& names = {}) {
  for (const auto& [pid, held] : seen.holdings) {
    const long growth = lateGrowthKiB(held);
    const auto name = names.find(pid);
    std::cout << where << (name == names.end() ? "" : ", " + name->second) << ": pid " << pid
              << " held at most " << held.peakKiB << " KiB, " << held.descriptors << " descriptors; grew by "
              << growth << " KiB late\n";
    EXPECT_LE(held.peakKiB, kMaxResidentKiB) << where << ": pid " << pid;
    EXPECT_LE(held.descriptors, kMaxDescriptors) << where << ": pid " << pid;
    EXPECT_LE(growth, kMaxLateGrowthKiB) << where << ": pid " << pid << " kept growing";
  }
}

// One run of --once: a clean exit with one line, in time.
void expectOnce(support::Child& child, Clock::time_point started, Seen& seen, const std::string& where) {
  const auto exit = support::wait(child, kSurveyAtMost + 2 * kSlack);
  const auto took = std::chrono::duration_cast<Milliseconds>(Clock::now() - started);
  std::cout << where << ": --once took " << took.count() << " ms\n";
  EXPECT_LT(took, kSurveyAtMost + kSlack) << where;
  EXPECT_TRUE(exit.exited) << where;
  EXPECT_EQ(exit.status, 0) << where;
  EXPECT_EQ(exit.err, "") << where;
  EXPECT_TRUE(!exit.out.empty() && exit.out.find('\n') == exit.out.size() - 1) << where << ": " << exit.out;
  seen.lines.push_back(exit.out.substr(0, exit.out.find('\n')));
  seen.holdings[child.pid].peakKiB = exit.maxRssKiB;
}

// Watches the tools together for a while, sampling what each process of
// theirs holds, then ends each by closing its input.
void watchAll(std::vector<std::unique_ptr<support::Watch>>& tools, std::vector<Seen>& seen,
              Milliseconds watching, const std::function<void()>& eachSample = {}) {
  for (const auto until = Clock::now() + watching; Clock::now() < until;) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const pid_t tool = tools[i]->pid();
      support::sampleHoldings(tool, seen[i].holdings[tool]);
      for (const pid_t worker : support::workersOf(tool))
        support::sampleHoldings(worker, seen[i].holdings[worker]);
      tools[i]->until([](const Json&) { return false; }, 5ms);
    }
    if (eachSample) eachSample();
    std::this_thread::sleep_for(kSampleEvery);
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const pid_t tool = tools[i]->pid();
    const support::Exit exit = tools[i]->end();
    EXPECT_EQ(exit.out, "") << "a line cut short";
    seen[i].lines = tools[i]->lines();
    auto& held = seen[i].holdings[tool];
    // The kernel's count of the exited tool: its peak, and its reaped workers'.
    held.peakKiB = std::max(held.peakKiB, exit.maxRssKiB);
  }
}

// A user's own run: the hostile daemon is the one its environment names.
// As root, /run/user is made empty first, so that only that daemon is seen.
class HostilePipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    }
  }

  void runTable(std::span<const Mode> modes, Milliseconds watching) {
    std::vector<std::unique_ptr<support::TempDir>> dirs;
    std::vector<std::unique_ptr<HostileDaemon>> daemons;
    for (const Mode& mode : modes) {
      dirs.push_back(std::make_unique<support::TempDir>("micwatch-hostile"));
      const std::string dir = dirs.back()->path();
      daemons.push_back(std::make_unique<HostileDaemon>(dir + "/pipewire-0", dir, mode.name, std::nullopt));
      ASSERT_TRUE(daemons.back()->ready()) << mode.name << ": the daemon did not start";
    }
    // Every row's --once at the same time, then every row's watch.
    std::vector<Seen> once(modes.size());
    std::vector<support::Child> runs;
    runs.reserve(dirs.size());
    const auto started = Clock::now();
    for (const auto& dir : dirs) {
      runs.push_back(
          support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, support::pipeWireEnv(dir->path())));
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string where = std::string(modes[i].name) + " (--once)";
      expectOnce(runs[i], started, once[i], where);
      expectLines(once[i], modes[i], daemons[i]->witness, where);
      expectBounds(once[i], where);
    }
    std::vector<std::unique_ptr<support::Watch>> tools;
    tools.reserve(dirs.size());
    for (const auto& dir : dirs)
      tools.push_back(std::make_unique<support::Watch>(support::pipeWireEnv(dir->path())));
    std::vector<Seen> watched(modes.size());
    watchAll(tools, watched, watching);
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string where = std::string(modes[i].name) + " (watching)";
      expectLines(watched[i], modes[i], daemons[i]->witness, where);
      expectBounds(watched[i], where);
    }
  }
};

TEST_F(HostilePipeWire, NoDaemonCrashesTheToolOrMakesItHoldMoreThanItsBounds) {
  runTable(kModes, kWatchingLong);
}

// The daemon vouches for the tool's process, relays a claim of its pid, or
// leaves its client out so that only its connection is unaccounted for.
TEST_F(HostilePipeWire, NoDaemonGetsTheToolListed) { runTable(kOwnProcessModes, kWatching); }

// A root run with each hostile daemon in a user's session of its own
// (/run/user/UID, run as that user), beside another user's honest server
// with a recorder: the recorder is in every line, the tool lives on, a
// hostile session's worker is replaced no more often than the backoff
// allows, and every worker and the root process stay within the bounds.
class HostilePipeWireAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser's run surveys other users' sessions";
    if (!support::PulseKind::installed() && !support::PipeWireKind::installed()) {
      GTEST_SKIP() << "no sound server is installed for the honest user";
    }
    if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    homes_ = support::makeTempDir("micwatch-hostile-homes");
    ASSERT_EQ(chmod(homes_.c_str(), 0711), 0);
  }

  void TearDown() override {
    daemons_.clear();
    if (usersNamed_) support::unnameUsers();
    for (const std::string& dir : runtimeDirs_) support::removeTree(dir);
    if (!homes_.empty()) support::removeTree(homes_);
  }

  support::OtherUser user(uid_t uid) {
    const std::string home = homes_ + "/" + std::to_string(uid);
    if (mkdir(home.c_str(), 0700) == 0) EXPECT_EQ(chown(home.c_str(), uid, uid), 0);
    return {uid, home, {}};
  }

  // The honest user's session, of the first kind of server installed.
  template <typename Kind>
  void runTableBeside(std::span<const Mode> modes) {
    const std::vector<uid_t> uids = support::unusedUids(modes.size() + 1);
    ASSERT_EQ(uids.size(), modes.size() + 1) << "no uids left that no one uses";
    if (const auto why = support::nameUsers(uids, homes_)) GTEST_SKIP() << *why;
    usersNamed_ = true;
    const support::OtherUser honest = user(uids.back());
    runtimeDirs_.push_back(support::makeRuntimeDir(honest.uid));
    typename Kind::Server server = Kind::start(runtimeDirs_.back(), honest);
    ASSERT_GT(server.pid, 0) << "the honest user's " << Kind::kName << " server did not start";
    const pid_t recorder = Kind::startClient(server, {"parecord", "--device=mic", "/dev/null"}, {});
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const support::OtherUser owner = user(uids[i]);
      runtimeDirs_.push_back(support::makeRuntimeDir(owner.uid));
      daemons_.push_back(std::make_unique<HostileDaemon>(runtimeDirs_.back() + "/pipewire-0", owner.home,
                                                         modes[i].name, owner));
      ASSERT_TRUE(daemons_.back()->ready()) << modes[i].name << ": the daemon did not start";
    }
    std::vector<std::unique_ptr<support::Watch>> tools;
    tools.push_back(std::make_unique<support::Watch>(support::withoutOwnSession()));
    ASSERT_TRUE(tools[0]->untilListed(recorder, 30s)) << "the honest user's recorder never showed";
    const std::size_t firstListing = tools[0]->mark() - 1;

    // Each hostile session's worker, as it is replaced.
    std::map<uid_t, std::vector<std::pair<pid_t, Clock::time_point>>> workers;
    const auto noteWorkers = [&] {
      for (std::size_t i = 0; i < modes.size(); ++i) {
        const auto worker = support::workerOfUser(tools[0]->pid(), uids[i]);
        auto& seen = workers[uids[i]];
        if (worker && (seen.empty() || seen.back().first != *worker))
          seen.emplace_back(*worker, Clock::now());
      }
    };
    std::vector<Seen> seen(1);
    const pid_t rootProcess = tools[0]->pid();
    const auto honestWorker = support::workerOfUser(rootProcess, honest.uid);
    watchAll(tools, seen, kWatching, noteWorkers);
    support::stopProcess(recorder, SIGKILL, 5s);
    Kind::stop(server);

    const std::vector<std::string> lines(seen[0].lines.begin() + static_cast<std::ptrdiff_t>(firstListing),
                                         seen[0].lines.end());
    for (const std::string& line : lines) EXPECT_TRUE(lists(support::parseReport(line), recorder)) << line;
    for (std::size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(modes[i].name);
      const auto& replaced = workers[uids[i]];
      std::cout << modes[i].name << ": " << replaced.size() << " workers in turn\n";
      for (std::size_t next = 1; next < replaced.size(); ++next) {
        EXPECT_GE(replaced[next].second - replaced[next - 1].second, 2s) << "a worker replaced at once";
      }
      // None of these daemons crashes, hangs or garbles a worker: each
      // session keeps the one it was given.
      EXPECT_EQ(replaced.size(), 1U) << "the session's worker did not last";
    }
    Mode any{"any", Witness::kEither};
    expectLines(seen[0], any, -1, "root run");
    std::map<pid_t, std::string> names{{rootProcess, "the root process"}};
    if (honestWorker) names[*honestWorker] = "the honest user's worker";
    for (std::size_t i = 0; i < modes.size(); ++i) {
      for (const auto& [worker, since] : workers[uids[i]])
        names[worker] = std::string(modes[i].name) + "'s worker";
    }
    expectBounds(seen[0], "root run", names);
  }

  void runTable(std::span<const Mode> modes) {
    if (support::PulseKind::installed()) {
      runTableBeside<support::PulseKind>(modes);
    } else {
      runTableBeside<support::PipeWireKind>(modes);
    }
  }

  std::string homes_;
  std::vector<std::string> runtimeDirs_;
  std::vector<std::unique_ptr<HostileDaemon>> daemons_;
  bool usersNamed_ = false;
};

TEST_F(HostilePipeWireAsRoot, AHostileSessionCostsOnlyItsOwnWorker) { runTable(kModes); }

// As above, with the connecting process a worker of the tool's.
TEST_F(HostilePipeWireAsRoot, NoDaemonGetsAWorkerListed) { runTable(kOwnProcessModes); }

}  // namespace
