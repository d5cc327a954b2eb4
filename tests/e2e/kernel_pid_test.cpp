// Pids a sound-server client claims are reported only when the kernel backs
// them: against a private PulseAudio server with recorders that claim the
// wrong pid.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class KernelPids : public support::PulseServerTest {
 protected:
  pid_t startRecorder(std::vector<std::string> prefix = {}, const support::EnvChanges& env = {}) {
    prefix.insert(prefix.end(), {"parecord", "--device=mic", "/dev/null"});
    clients_.push_back(support::startClient(server_, prefix, env));
    return clients_.back();
  }

  // The report once the server holds `streams` recording streams.
  Json onceWithStreams(std::size_t streams) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (recordingStreams() >= streams) break;
    }
    return once();
  }

  std::size_t recordingStreams() {
    support::runQuiet("sh", {"sh", "-c", "pactl list short source-outputs | wc -l > " + dir_ + "/streams"},
                      support::pulseEnv(dir_));
    std::ifstream in(dir_ + "/streams");
    std::size_t count = 0;
    in >> count;
    return count;
  }
};

TEST_F(KernelPids, RecorderInItsOwnPidNamespaceIsListedWithItsHostPid) {
  // unshare forks: the recorder is its child, pid 1 in the new namespace.
  const pid_t unshare = startRecorder({"unshare", "--pid", "--fork", "--mount-proc"});
  const pid_t ordinary = startRecorder();
  const Json report = onceWithStreams(2);
  ASSERT_EQ(report["inputs"].size(), 2U) << report;
  std::set<std::int64_t> pids;
  for (const auto& input : report["inputs"]) {
    EXPECT_EQ(input["name"], "parecord") << report;
    pids.insert(input["pid"].get<std::int64_t>());
  }
  EXPECT_TRUE(pids.contains(ordinary)) << report;
  EXPECT_FALSE(pids.contains(1)) << "the namespace pid is not a host pid";
  pids.erase(ordinary);
  ASSERT_EQ(pids.size(), 1U);
  // The host pid of the recorder: a child of unshare.
  std::ifstream stat("/proc/" + std::to_string(*pids.begin()) + "/stat");
  std::string pid, comm, state;
  pid_t parent = 0;
  stat >> pid >> comm >> state >> parent;
  EXPECT_EQ(parent, unshare);
}

TEST_F(KernelPids, RecorderClaimingAnotherPidIsNeverListedUnderIt) {
  const pid_t liar = startRecorder({}, {{"PULSE_PROP", "application.process.id=1"}});
  const pid_t honest = startRecorder();
  const Json report = onceWithStreams(2);
  bool sawHonest = false;
  for (const auto& input : report["inputs"]) {
    EXPECT_NE(input["pid"], 1) << report;
    if (input["pid"] == liar) EXPECT_EQ(input["name"], "parecord");
    sawHonest |= input["pid"] == honest;
  }
  EXPECT_TRUE(sawHonest) << report;
}

}  // namespace
