// The built tool against a server of the tests' own that speaks the
// PulseAudio protocol and misbehaves (hostile_pulse_server.c), one row per
// way: nulls where strings belong, a null key cutting a property list,
// objects by the hundred thousand, property lists of 100,000 entries,
// strings of megabytes, thousands of descriptors, garbage, a message cut in
// half, a server that never answers or answers only some requests, and
// servers that leave the tool's own client out of their lists or hand its
// connection to another process. Whatever the server does, the tool never
// crashes, writes nothing to standard error, holds no more memory and
// descriptors in each of its processes than hostile_runs.h bounds (the
// bounds and why are on the reliability page), answers --once within its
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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hostile_runs.h"
#include "support/pulse_server.h"
#include "support/report_expectations.h"
#include "support/sound_server_fixture.h"
#include "support/sound_server_kinds.h"
#include "support/tool_watch.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using support::HostileMode;
using support::Witness;

// What a process may still grow by in the second half of a watch: what a
// survey holds for a moment, never what a leak adds on every survey.
constexpr support::LateGrowth kLateGrowth{4L * 1024, 2, true};

// What each row does to the tool is in hostile_pulse_server.c. A server
// the tool cannot bound is dropped and its witness never shows; one that
// alternates between connections may show it on some.
const HostileMode kModes[] = {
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
const HostileMode kOwnProcessModes[] = {
    {"hide-self", Witness::kListed},
    {"handover", Witness::kNeverListed},
};

// A hostile server at runtimeDir/pulse/native, run (as owner, when given),
// and its witness: `pactl subscribe` naming itself hostile.witness, which
// the server lists recording wherever it serves it.
struct HostileServer {
  support::Child process;
  pid_t witness = -1;

  static support::EnvChanges env(const std::string& dir) { return support::pulseEnv(dir); }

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
};

TEST_F(HostilePulseServer, NoServerCrashesTheToolOrMakesItHoldMoreThanItsBounds) {
  support::runUserTable<HostileServer>(kModes, support::kWatchingLong, kLateGrowth);
}

// Needs the claims rule that never believes a process of the tool's own.
TEST_F(HostilePulseServer, NoServerGetsTheToolListed) {
  support::runUserTable<HostileServer>(kOwnProcessModes, support::kWatching, kLateGrowth);
}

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

// A root run with each hostile server in a user's session of its own,
// beside another user's honest PulseAudio server (hostile_runs.h).
class HostilePulseServerAsRoot : public support::HostileSessionsAsRoot {
 protected:
  void SetUp() override {
    support::HostileSessionsAsRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!support::pulseaudioInstalled()) GTEST_SKIP() << "PulseAudio is not installed";
  }

  void runTable(std::span<const HostileMode> modes, std::chrono::milliseconds span) {
    runTableBeside<support::PulseKind, HostileServer>(modes, span, kLateGrowth, expectOnlyBelievable);
  }

  // What a hostile session's server can get listed: its own user's
  // witness, the one client of its own the kernel backs.
  static void expectOnlyBelievable(const support::RootRun& run) {
    std::set<std::int64_t> believable(run.witnesses.begin(), run.witnesses.end());
    believable.insert(run.recorder);
    for (std::size_t at = run.listing; at < run.seen.lines.size(); ++at) {
      for (const std::int64_t pid : support::pidsIn(support::parseReport(run.seen.lines[at]))) {
        EXPECT_TRUE(believable.contains(pid)) << "listed on a hostile server's word: " << run.seen.lines[at];
      }
    }
  }
};

TEST_F(HostilePulseServerAsRoot, AHostileSessionCostsOnlyItsOwnWorker) {
  runTable(kModes, support::kWatchingLong);
}

// Needs the claims rule that never believes a process of the tool's own.
TEST_F(HostilePulseServerAsRoot, NoServerGetsAWorkerListed) {
  runTable(kOwnProcessModes, support::kWatching);
}

}  // namespace
