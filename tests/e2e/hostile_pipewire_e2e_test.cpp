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

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hostile_runs.h"
#include "support/other_users.h"
#include "support/pipewire_session.h"
#include "support/sound_server_kinds.h"

namespace {

using namespace std::chrono_literals;

using support::HostileMode;
using support::Witness;

// What the high-water mark of a process's memory may still rise by once
// the first quarter of a watch is over: a daemon the tool drops again and
// again may take it to its most in any of its connections. Descriptors
// are bounded, not their late growth: the tool keeps its connection to a
// daemon between surveys, so a daemon dropped now and then in one stretch of
// a watch and kept all through another differs by a whole connection's.
constexpr support::LateGrowth kLateGrowth{8L * 1024, 1, false};

// What each row does to the tool is in hostile_pipewire.c. A daemon the
// tool cannot bound is dropped and its recorder never shows; one that
// floods may show it between drops.
const HostileMode kModes[] = {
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
const HostileMode kOwnProcessModes[] = {
    {"lists-peer", Witness::kEither},
    {"relays-peer", Witness::kEither},
    {"hides-own-client", Witness::kEither},
    {"hands-connections", Witness::kEither},
};

// A hostile daemon listening at runtimeDir/pipewire-0, run (as owner, when
// given) from a copy named pipewire-pulse in the owner's home, or else in
// runtimeDir: the relaying modes need the name of the server that relays
// for PulseAudio clients.
struct HostileDaemon {
  std::string program;
  support::Child process;
  pid_t witness = -1;  // a process of the daemon's user that does nothing
  bool ready = false;

  static support::EnvChanges env(const std::string& dir) { return support::pipeWireEnv(dir); }

  HostileDaemon(const std::string& runtimeDir, const char* mode,
                const std::optional<support::OtherUser>& owner)
      : program((owner ? owner->home : runtimeDir) + "/pipewire-pulse") {
    std::filesystem::copy_file(HOSTILE_PIPEWIRE, program, std::filesystem::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    const std::vector<std::string> idle = {"sleep", "1000"};
    witness = owner ? support::spawnQuiet("setpriv", support::asUser(*owner, idle))
                    : support::spawnQuiet("sleep", idle);
    std::vector<std::string> argv = {program, runtimeDir + "/pipewire-0", mode, std::to_string(witness)};
    process =
        owner ? support::spawn("setpriv", support::asUser(*owner, argv)) : support::spawn(program, argv);
    ready = support::readLine(process, 10s) == "ready";
  }
  HostileDaemon(const HostileDaemon&) = delete;
  HostileDaemon& operator=(const HostileDaemon&) = delete;
  ~HostileDaemon() {
    support::stopProcess(witness, SIGKILL, 5s);
    support::stopProcess(process.pid, SIGKILL, 5s);
    support::closeStdin(process);
    support::wait(process, 1s);
  }

  bool started() const { return ready; }
};

// A user's own run: the hostile daemon is the one its environment names.
// As root, /run/user is made empty first, so that only that daemon is seen.
class HostilePipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    }
  }
};

TEST_F(HostilePipeWire, NoDaemonCrashesTheToolOrMakesItHoldMoreThanItsBounds) {
  support::runUserTable<HostileDaemon>(kModes, support::kWatchingLong, kLateGrowth);
}

// The daemon vouches for the tool's process, relays a claim of its pid, or
// leaves its client out so that only its connection is unaccounted for.
TEST_F(HostilePipeWire, NoDaemonGetsTheToolListed) {
  support::runUserTable<HostileDaemon>(kOwnProcessModes, support::kWatching, kLateGrowth);
}

// A root run with each hostile daemon in a user's session of its own,
// beside another user's honest server of the first kind installed
// (hostile_runs.h), watched for a dozen surveys.
class HostilePipeWireAsRoot : public support::HostileSessionsAsRoot {
 protected:
  void SetUp() override {
    support::HostileSessionsAsRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!support::PulseKind::installed() && !support::PipeWireKind::installed()) {
      GTEST_SKIP() << "no sound server is installed for the honest user";
    }
  }

  void runTable(std::span<const HostileMode> modes, std::chrono::milliseconds span) {
    if (support::PulseKind::installed()) {
      runTableBeside<support::PulseKind, HostileDaemon>(modes, span, kLateGrowth, expectWorkersLast);
    } else {
      runTableBeside<support::PipeWireKind, HostileDaemon>(modes, span, kLateGrowth, expectWorkersLast);
    }
  }

  // None of these daemons crashes, hangs or garbles a worker: each session
  // keeps the one it was given.
  static void expectWorkersLast(const support::RootRun& run) {
    for (std::size_t i = 0; i < run.modes.size(); ++i) {
      EXPECT_EQ(run.workers[i].size(), 1U) << run.modes[i].name << ": the session's worker did not last";
    }
  }
};

TEST_F(HostilePipeWireAsRoot, AHostileSessionCostsOnlyItsOwnWorker) {
  runTable(kModes, support::kWatchingLong);
}

// As above, with the connecting process a worker of the tool's.
TEST_F(HostilePipeWireAsRoot, NoDaemonGetsAWorkerListed) { runTable(kOwnProcessModes, support::kWatching); }

}  // namespace
