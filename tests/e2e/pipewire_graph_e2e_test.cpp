// The built tool against a private PipeWire session, where it reads the
// graph itself: every kind of capturing client listed with its own pid and
// name, what is not audio input left out, and a daemon that goes and comes
// back.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/report_expectations.h"
#include "support/sound_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using support::kEmptyLine;
using support::namesByPid;

bool onPath(const std::string& program) {
  return support::runQuiet("sh", {"sh", "-c", "command -v " + program}) == 0;
}

class PipeWireGraph : public support::PipeWireSessionTest {
 protected:
  // Runs --once until the report lists exactly the expected pids (or the
  // time is up): clients take a moment to be linked.
  std::map<std::int64_t, std::string> onceListing(const std::set<std::int64_t>& pids) {
    std::map<std::int64_t, std::string> names;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      names = namesByPid(once());
      std::set<std::int64_t> listed;
      for (const auto& entry : names) listed.insert(entry.first);
      if (listed == pids) break;
    }
    return names;
  }

  pid_t daemonPid() const {
    std::ifstream file(dir_ + "/pipewire.pid");
    pid_t pid = -1;
    file >> pid;
    return file ? pid : -1;
  }
};

TEST_F(PipeWireGraph, EveryKindOfCaptureListedWithItsOwnPidAndNameAndNothingElse) {
  struct Recorder {
    const char* kind;
    std::vector<std::string> argv;
    const char* name;  // the kernel's name of the process
    bool captures;
  };
  std::vector<Recorder> recorders = {
      {"native stream", {"pw-record", "--target", "mic", "/dev/null"}, "pw-record", true},
      {"pulse-protocol stream", {"parecord", "--device=mic", "/dev/null"}, "parecord", true},
      {"loopback's capture side",
       {"pw-loopback", "--capture", "mic", "--playback", "s"},
       "pw-loopback",
       true},
      {"monitor of a sink", {"parecord", "--device=s.monitor", "/dev/null"}, "", false},
      {"stream linked to nothing",
       {"pw-record", "-P", "{ node.autoconnect = false }", "/dev/null"},
       "",
       false},
  };
  if (onPath("pw-jack") && !std::string(JACK_RECORDER).empty()) {
    recorders.push_back(
        {"JACK client", {"pw-jack", JACK_RECORDER, "^mic( [^:]*)?:capture_FL$"}, "jack_recorder", true});
  } else {
    ADD_FAILURE() << "pw-jack (pipewire-jack) or libjack is not installed: the JACK case is not tried";
  }
  std::map<std::int64_t, const Recorder*> expected;
  for (const Recorder& recorder : recorders) {
    const pid_t pid = startClient(recorder.argv);
    if (recorder.captures) expected[pid] = &recorder;
  }
  std::set<std::int64_t> pids;
  for (const auto& entry : expected) pids.insert(entry.first);
  const auto listed = onceListing(pids);
  for (const auto& [pid, recorder] : expected) {
    const auto found = listed.find(pid);
    if (found == listed.end()) {
      ADD_FAILURE() << recorder->kind << " (pid " << pid << ") is not listed";
    } else {
      EXPECT_EQ(found->second, recorder->name) << recorder->kind;
    }
  }
  for (const auto& [pid, name] : listed) {
    EXPECT_TRUE(expected.contains(pid)) << "listed but not capturing: " << pid << " " << name;
  }
}

// A fresh connection finds more clients, nodes and links than it binds in
// one go: its first survey lists every recorder all the same.
TEST_F(PipeWireGraph, RecordersOutnumberingOneBatchOfBindsAreAllInTheFirstReport) {
  constexpr int kRecorders = 24;  // a client, a node and two links each
  std::set<std::int64_t> pids;
  for (int i = 0; i < kRecorders; ++i) {
    pids.insert(startClient({"parecord", "--device=mic", "/dev/null"}));
    std::this_thread::sleep_for(50ms);  // within the server's queue of connections
  }
  const auto listed = onceListing(pids);
  EXPECT_EQ(listed.size(), pids.size());
  for (const auto& [pid, name] : listed) {
    EXPECT_TRUE(pids.contains(pid)) << "listed but not recording: " << pid << " " << name;
  }
}

TEST_F(PipeWireGraph, StalledDaemonAnswersFromTheMirrorStoppedGivesTheEmptySetRestartedIsSeenAgain) {
  support::Child tool = startTool({"micwatch"});
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  const pid_t steady = startClient({"pw-record", "--target", "mic", "/dev/null"});
  const pid_t leaving = startClient({"pw-record", "--target", "mic", "/dev/null"});
  std::optional<std::string> line;
  while ((line = support::readLine(tool, 10s)) && namesByPid(Json::parse(*line)).size() < 2) {
  }
  ASSERT_TRUE(line.has_value()) << "the two recorders were never listed together";

  // A daemon that stands but does not answer: the last complete mirror
  // holds, less a process that has ended since.
  const pid_t daemon = daemonPid();
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGSTOP);
  support::stopProcess(leaving, SIGKILL, 5s);
  const auto stalled = support::readLine(tool, 10s);
  ASSERT_TRUE(stalled.has_value());
  const auto listed = namesByPid(Json::parse(*stalled));
  EXPECT_EQ(listed.count(steady), 1U) << *stalled;
  EXPECT_EQ(listed.count(leaving), 0U) << *stalled;
  EXPECT_EQ(support::readLine(tool, 3s), std::nullopt)
      << "further surveys of the stalled daemon change nothing";

  // The daemon alone goes: its clients (pipewire-pulse too) lose the graph.
  kill(daemon, SIGKILL);
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);

  ASSERT_TRUE(restartServer());
  const pid_t again = startClient({"pw-record", "--target", "mic", "/dev/null"});
  std::vector<std::string> seen;
  const bool againListed = support::awaitLineListing(tool, again, 15s, &seen).has_value();
  for (const auto& line : seen) support::expectReport(line);
  ASSERT_TRUE(againListed) << "the restarted daemon's recorder was never listed";
  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
}

// Debian starts a PipeWire daemon for screen sharing beside a PulseAudio
// server: its graph answers, but every recording is at PulseAudio.
class PulseAudioBesidePipeWire : public support::PulseServerTest {
 protected:
  std::map<std::int64_t, std::string> onceListing(pid_t recorder) {
    std::map<std::int64_t, std::string> names;
    for (const auto until = Clock::now() + 10s; Clock::now() < until && names.count(recorder) == 0;
         std::this_thread::sleep_for(100ms)) {
      names = namesByPid(once());
    }
    return names;
  }
};

TEST_F(PulseAudioBesidePipeWire, RecorderAtPulseAudioIsListedWhileAVideoOnlyDaemonAnswers) {
  if (!onPath("pipewire") || !onPath("pw-mon")) GTEST_SKIP() << "pipewire is not installed";
  const pid_t daemon = startClient({"pipewire"});
  for (const auto until = Clock::now() + 10s;
       Clock::now() < until && access((dir_ + "/pipewire-0").c_str(), F_OK) != 0;
       std::this_thread::sleep_for(20ms)) {
  }
  ASSERT_EQ(access((dir_ + "/pipewire-0").c_str(), F_OK), 0) << "the PipeWire daemon made no socket";
  ASSERT_EQ(support::runQuiet("pw-cli", {"pw-cli", "info", "0"}, support::pulseEnv(dir_)), 0)
      << "the PipeWire daemon does not answer";
  // A client that stays (a portal would): the daemon is at work, and its
  // graph answers, without a single recording in it.
  startClient({"pw-mon"});
  const auto monitorConnected = [&] {
    return support::runQuiet("sh", {"sh", "-c", "pw-cli ls Client | grep -q pw-mon"},
                             support::pulseEnv(dir_)) == 0;
  };
  for (const auto until = Clock::now() + 10s; Clock::now() < until && !monitorConnected();
       std::this_thread::sleep_for(50ms)) {
  }
  ASSERT_TRUE(monitorConnected());
  const pid_t recorder = startClient({"parecord", "--device=mic", "/dev/null"});
  EXPECT_EQ(onceListing(recorder), (std::map<std::int64_t, std::string>{{recorder, "parecord"}}));
  EXPECT_EQ(kill(daemon, 0), 0) << "the PipeWire daemon kept running throughout";
}

// A socket the service manager holds for a daemon not yet started: connecting
// would start it. Here the test holds it and never accepts.
TEST_F(PulseAudioBesidePipeWire, ASocketNobodyServesIsNotConnectedTo) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/pipewire-0";
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  const pid_t recorder = startClient({"parecord", "--device=mic", "/dev/null"});
  EXPECT_EQ(onceListing(recorder), (std::map<std::int64_t, std::string>{{recorder, "parecord"}}));
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the tool connected to a socket no daemon serves";
  close(listener);
}

}  // namespace
