// The built tool against a server of the tests' own that speaks the
// PulseAudio protocol and misbehaves (hostile_pulse_server.c), one row per
// way: nulls where strings belong, a null key cutting a property list,
// objects by the hundred thousand, property lists of 100,000 entries,
// strings of megabytes, thousands of descriptors, garbage, a message cut in
// half, a server that never answers or answers only some requests, and
// servers that leave the tool's own client out of their lists or hand its
// connection to another process. Whatever the server does, the tool never
// crashes, writes nothing to standard error, holds at most 64 MiB and 256
// descriptors in each of its processes, answers --once within its
// deadline, ends with status 0 at the end of its input, never lists a
// process of its own, and lists the server's witness (a client of the
// server's the test starts) wherever it can read the server at all. As the
// user whose server it is, and as root with the hostile server in one
// user's session beside another user's honest server, where it costs only
// its own session's worker.
//
// Every row runs at the same time as the others: the table takes as long
// as its slowest row.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/hostile_runs.h"
#include "support/other_users.h"
#include "support/process_status.h"
#include "support/pulse_server.h"
#include "support/report_expectations.h"
#include "support/sound_server_fixture.h"
#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"
#include "support/tool_watch.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using support::Seen;
using support::Witness;

struct Mode {
  const char* name;
  Witness witness;
};

// What each row does to the tool is in hostile_pulse_server.c. A server
// the tool cannot bound is dropped and its witness never shows; one that
// alternates between connections may show it on some.
const Mode kModes[] = {
    {"nulls", Witness::kListed},
    {"null-key", Witness::kNeverListed},
    {"many-objects", Witness::kNeverListed},
    {"huge-proplist", Witness::kNeverListed},
    {"huge-strings", Witness::kEither},
    {"many-fds", Witness::kEither},
    {"garbage", Witness::kNeverListed},
    {"half-message", Witness::kNeverListed},
    {"silent", Witness::kNeverListed},
    {"partial", Witness::kNeverListed},
};

// Servers that leave the tool's own client out of their lists, claiming its
// pid for another client with a running stream, or hand its connection to
// a process of their own.
const Mode kOwnProcessModes[] = {
    {"hide-self", Witness::kListed},
    {"handover", Witness::kNeverListed},
};

// A hostile server at runtimeDir/pulse/native, run (as owner, when given),
// and its witness: `pactl subscribe` naming itself hostile.witness, which
// the server lists recording wherever it serves it.
struct HostileServer {
  support::Child process;
  pid_t witness = -1;

  HostileServer(const std::string& runtimeDir, const char* mode,
                const std::optional<support::OtherUser>& owner) {
    const std::string pulseDir = runtimeDir + "/pulse";
    EXPECT_EQ(mkdir(pulseDir.c_str(), 0700), 0) << pulseDir;
    if (owner) EXPECT_EQ(chown(pulseDir.c_str(), owner->uid, owner->uid), 0);
    // Another user runs a copy in its own home: the build tree may be
    // closed to it.
    std::string program = HOSTILE_PULSE_SERVER;
    if (owner) {
      program = owner->home + "/hostile_pulse_server";
      std::filesystem::copy_file(HOSTILE_PULSE_SERVER, program,
                                 std::filesystem::copy_options::overwrite_existing);
      chmod(program.c_str(), 0755);
    }
    const std::vector<std::string> argv = {program, pulseDir + "/native", mode};
    process =
        owner ? support::spawn("setpriv", support::asUser(*owner, argv)) : support::spawn(program, argv);
    if (support::readLine(process, 10s) != "ready") return;
    witness = support::spawnAsOwner(
        owner, {"pactl", "subscribe"},
        support::sessionEnv(support::pulseEnv(runtimeDir), owner, {{"PULSE_PROP_hostile.witness", "1"}}));
    // Named once the server has taken it in; a server that never greets it
    // is given a moment only.
    support::readLine(process, 2s);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  ~HostileServer() {
    support::stopProcess(witness, SIGKILL, 5s);
    support::stopProcess(process.pid, SIGKILL, 5s);
    support::closeStdin(process);
    support::wait(process, 1s);
  }

  bool started() const { return witness > 0; }
};

// A user's own run: the hostile server is the one its environment names.
// As root, /run/user is made empty first, so that only that server is seen.
class HostilePulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::pulseaudioInstalled()) GTEST_SKIP() << "pactl is not installed";
    if (geteuid() == 0) {
      if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    }
  }

  void runTable(std::span<const Mode> modes, std::chrono::milliseconds span) {
    std::vector<std::unique_ptr<support::TempDir>> dirs;
    std::vector<std::unique_ptr<HostileServer>> servers;
    for (const Mode& mode : modes) {
      dirs.push_back(std::make_unique<support::TempDir>("micwatch-hostile"));
      servers.push_back(std::make_unique<HostileServer>(dirs.back()->path(), mode.name, std::nullopt));
      ASSERT_TRUE(servers.back()->started()) << mode.name << ": the server did not start";
    }
    // Every row's --once at the same time, then every row's watch.
    std::vector<Seen> once(modes.size());
    std::vector<support::Child> runs;
    runs.reserve(dirs.size());
    const auto started = Clock::now();
    for (const auto& dir : dirs) {
      runs.push_back(support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, support::pulseEnv(dir->path())));
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string where = std::string(modes[i].name) + " (--once)";
      support::expectOnce(runs[i], started, once[i], where);
      support::expectLines(once[i], modes[i].witness, servers[i]->witness, where);
      support::expectBounds(once[i], where);
    }
    std::vector<std::unique_ptr<support::Watch>> tools;
    tools.reserve(dirs.size());
    for (const auto& dir : dirs)
      tools.push_back(std::make_unique<support::Watch>(support::pulseEnv(dir->path())));
    std::vector<Seen> watched(modes.size());
    support::watchAll(tools, watched, span);
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string where = std::string(modes[i].name) + " (watching)";
      support::expectLines(watched[i], modes[i].witness, servers[i]->witness, where);
      support::expectBounds(watched[i], where);
    }
  }
};

TEST_F(HostilePulseServer, NoServerCrashesTheToolOrMakesItHoldMoreThanItsBounds) { runTable(kModes, support::kWatchingLong); }

// Needs the claims rule that never believes a process of the tool's own.
TEST_F(HostilePulseServer, NoServerGetsTheToolListed) { runTable(kOwnProcessModes, support::kWatching); }

// A server of the same user may share memory with its clients: the tool
// asks for none, so a server's memory files are never mapped, nor kept.
using PulseSharedMemory = support::PulseServerTest;

TEST_F(PulseSharedMemory, TheToolMapsNoMemoryOfTheServers) {
  support::Watch watch(support::pulseEnv(dir_));
  ASSERT_TRUE(watch.until([](const Json&) { return true; }, 10s)) << "no first line";
  std::ifstream maps("/proc/" + std::to_string(watch.pid()) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  EXPECT_EQ(mapped.find("memfd:pulseaudio"), std::string::npos) << mapped;
  watch.finish();
}

// A root run with each hostile server in a user's session of its own
// (/run/user/UID, run as that user), beside another user's honest server
// with a recorder: the recorder is in every line, the tool lives on, a
// hostile session's worker is replaced no more often than the backoff
// allows, and every worker and the root process stay within the bounds.
class HostilePulseServerAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser's run surveys other users' sessions";
    if (!support::pulseaudioInstalled()) GTEST_SKIP() << "PulseAudio is not installed";
    if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    homes_ = support::makeTempDir("micwatch-hostile-homes");
    ASSERT_EQ(chmod(homes_.c_str(), 0711), 0);
  }

  void TearDown() override {
    servers_.clear();
    if (usersNamed_) support::unnameUsers();
    for (const std::string& dir : runtimeDirs_) support::removeTree(dir);
    if (!homes_.empty()) support::removeTree(homes_);
  }

  support::OtherUser user(uid_t uid) {
    const std::string home = homes_ + "/" + std::to_string(uid);
    if (mkdir(home.c_str(), 0700) == 0) EXPECT_EQ(chown(home.c_str(), uid, uid), 0);
    return {uid, home, {}};
  }

  void runTable(std::span<const Mode> modes, std::chrono::milliseconds span) {
    const std::vector<uid_t> uids = support::unusedUids(modes.size() + 1);
    ASSERT_EQ(uids.size(), modes.size() + 1) << "no uids left that no one uses";
    if (const auto why = support::nameUsers(uids, homes_)) GTEST_SKIP() << *why;
    usersNamed_ = true;
    const support::OtherUser honest = user(uids.back());
    runtimeDirs_.push_back(support::makeRuntimeDir(honest.uid));
    support::PulseServer server = support::startPulseServer(runtimeDirs_.back(), honest);
    ASSERT_GT(server.pid, 0) << "the honest user's server did not start";
    const pid_t recorder = support::startClient(server, {"parecord", "--device=mic", "/dev/null"});
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const support::OtherUser owner = user(uids[i]);
      runtimeDirs_.push_back(support::makeRuntimeDir(owner.uid));
      servers_.push_back(std::make_unique<HostileServer>(runtimeDirs_.back(), modes[i].name, owner));
      ASSERT_TRUE(servers_.back()->started()) << modes[i].name << ": the server did not start";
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
    support::watchAll(tools, seen, span, noteWorkers);
    support::stopProcess(recorder, SIGKILL, 5s);
    support::stopPulseServer(server, SIGTERM);

    // What a hostile session's server can get listed: its own user's
    // witness, the one client of its own the kernel backs.
    std::set<std::int64_t> believable = {recorder};
    for (const auto& hostile : servers_) believable.insert(hostile->witness);
    for (std::size_t at = firstListing; at < seen[0].lines.size(); ++at) {
      const Json report = support::parseReport(seen[0].lines[at]);
      EXPECT_TRUE(support::lists(report, recorder)) << seen[0].lines[at];
      for (const std::int64_t pid : support::pidsIn(report)) {
        EXPECT_TRUE(believable.contains(pid)) << "listed on a hostile server's word: " << seen[0].lines[at];
      }
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(modes[i].name);
      const auto& replaced = workers[uids[i]];
      std::cout << modes[i].name << ": " << replaced.size() << " workers in turn\n";
      EXPECT_FALSE(replaced.empty()) << "the session never had a worker";
      for (std::size_t next = 1; next < replaced.size(); ++next) {
        EXPECT_GE(replaced[next].second - replaced[next - 1].second, 2s) << "a worker replaced at once";
      }
    }
    support::expectLines(seen[0], Witness::kEither, -1, "root run");
    support::expectBounds(seen[0], "root run");
  }

  std::string homes_;
  std::vector<std::string> runtimeDirs_;
  std::vector<std::unique_ptr<HostileServer>> servers_;
  bool usersNamed_ = false;
};

TEST_F(HostilePulseServerAsRoot, AHostileSessionCostsOnlyItsOwnWorker) { runTable(kModes, support::kWatchingLong); }

// Needs the claims rule that never believes a process of the tool's own.
TEST_F(HostilePulseServerAsRoot, NoServerGetsAWorkerListed) { runTable(kOwnProcessModes, support::kWatching); }

}  // namespace
