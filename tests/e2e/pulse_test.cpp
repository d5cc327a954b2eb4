// The built tool against a private PulseAudio server that each test starts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The exact text of a report with no inputs. Tests compare whole strings, so a change in spacing
// or key order in the tool's output breaks them. Lines from readLine match it without a newline;
// the collected output of a --once run needs one appended.
const std::string kEmptyLine = "{\"inputs\":[]}";

class Pulse : public support::PulseServerTest {
 protected:
  pid_t startRecorder(const std::string& device = "mic") {
    return startClient({"parecord", "--device=" + device, "/dev/null"});
  }

  // Runs --once until the report lists pid (or the time is up).
  Json onceListing(pid_t pid) {
    Json report;
    // A new recorder needs time to connect, so each pass runs the tool afresh, 50 ms apart.
    // Running out of time is no failure here: the last report comes back as it is, and the caller
    // has to assert on its contents.
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      report = once();
      for (const auto& input : report["inputs"]) {
        if (input["pid"] == pid) return report;
      }
      std::this_thread::sleep_for(50ms);
    }
    return report;
  }
};

TEST_F(Pulse, RecorderOnTheMicrophoneIsListedWithPidAndName) {
  const pid_t recorder = startRecorder();
  const Json report = onceListing(recorder);
  // Has to stop the test on a wrong size, because indexing past the end of a const JSON array is
  // undefined.
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  const Json& input = report["inputs"][0];
  EXPECT_EQ(input["pid"], recorder);
  EXPECT_EQ(input["name"], "parecord");
  EXPECT_TRUE(input["bundleId"].is_string());
}

TEST_F(Pulse, MonitorRecordingAndCorkedStreamAreNotAudioInput) {
  startRecorder("s.monitor");
  startClient({CORKED_RECORDER});
  // Let both streams settle, then a real recorder shows the survey sees the server.
  std::this_thread::sleep_for(500ms);
  const pid_t recorder = startRecorder();
  const Json report = onceListing(recorder);
  // Three streams are open by now, so a size of one shows that neither of the first two was
  // counted.
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], recorder);
}

TEST_F(Pulse, WatchModeReportsStartAndStopOneSurveyPeriodApart) {
  support::Child tool = startTool({"micwatch"});
  // Read before the recorder starts, so that the recorder must appear as a change and not already
  // in the first report.
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  const auto firstLine = Clock::now();
  const pid_t recorder = startRecorder();
  const auto started = support::readLine(tool, 10s);
  ASSERT_TRUE(started.has_value());
  // The change can only show in a later survey, which starts no sooner
  // than one pause after the first.
  EXPECT_GE(Clock::now() - firstLine, 1500ms);
  const Json report = Json::parse(*started);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], recorder);

  support::stopProcess(recorder, SIGTERM, 5s);
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);
  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  // Holds only what was not read above, so empty means that the start and the stop gave one line
  // each.
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
}

TEST_F(Pulse, WatchModeSeesACorkedStreamStartCapturing) {
  const pid_t held = startClient({CORKED_RECORDER});
  support::Child tool = startTool({"micwatch"});
  // The stream already exists here, so the empty report shows that a corked stream is left out in
  // watch mode too.
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  std::this_thread::sleep_for(2s);  // the stream is known, and still corked
  kill(held, SIGUSR1);
  const auto line = support::readLine(tool, 10s);
  ASSERT_TRUE(line.has_value());
  const Json report = Json::parse(*line);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], held);
  EXPECT_EQ(report["inputs"][0]["name"], "corked_recorder");
  support::closeStdin(tool);
  EXPECT_EQ(support::wait(tool, 5s).status, 0);
}

TEST_F(Pulse, KilledServerGivesEmptySetAndRestartedServerIsSeenAgain) {
  support::Child tool = startTool({"micwatch"});
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  startRecorder();
  const auto listed = support::readLine(tool, 10s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(Json::parse(*listed)["inputs"].size(), 1U);

  support::stopPulseServer(server_, SIGKILL);
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);

  // The same directory as before, because the running tool keeps the environment it was started
  // with and must find the new server there.
  server_ = support::startPulseServer(dir_);
  ASSERT_GT(server_.pid, 0);
  const pid_t again = startRecorder();
  const auto seen = support::readLine(tool, 15s);
  ASSERT_TRUE(seen.has_value());
  const Json report = Json::parse(*seen);
  // One entry, with the new pid, also shows that nothing from before the kill is still listed.
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], again);

  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
}

}  // namespace

namespace {

// A socket where the server's would be, that accepts connections and never
// says a word. Records when each connection came.
class HungServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::makeTempDir();
    const std::string socketDir = dir_ + "/pulse";
    ASSERT_EQ(mkdir(socketDir.c_str(), 0700), 0);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketDir + "/native";
    // Strictly less, to leave room for the terminating zero: the copy below does not write one and
    // relies on the zeroed address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    // Started last, since the thread polls a socket that must already be listening.
    acceptor_ = std::thread([this] { acceptSilently(); });
  }

  void TearDown() override {
    stop_ = true;
    // Joined before any descriptor is closed, as the thread still uses the listener and appends to
    // accepted_. After the join that list can be read without the lock.
    acceptor_.join();
    for (const int fd : accepted_) close(fd);
    close(listener_);
    support::removeTree(dir_);
  }

  void acceptSilently() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when nobody connects. A timeout and an
      // error both just go round again.
      if (poll(&ready, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::lock_guard<std::mutex> lock(mutex_);
      // Kept open until TearDown: closing it would show the client a hangup instead of silence.
      accepted_.push_back(fd);
      acceptedAt_.push_back(Clock::now());
    }
  }

  std::vector<Clock::time_point> acceptTimes() {
    // Returns a copy made under the lock, because the acceptor may be growing the vector at that
    // moment.
    const std::lock_guard<std::mutex> lock(mutex_);
    return acceptedAt_;
  }

  std::string dir_;
  int listener_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::vector<Clock::time_point> acceptedAt_;
};

TEST_F(HungServer, SurveyGivesUpAndTheLoopGoesOn) {
  support::Child once = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, support::pulseEnv(dir_));
  const auto onceExit = support::wait(once, 10s);
  EXPECT_TRUE(onceExit.exited);
  EXPECT_EQ(onceExit.out, kEmptyLine + "\n");
  EXPECT_EQ(onceExit.err, "");

  support::Child watch = support::spawn(MICWATCH_BINARY, {"micwatch"}, support::pulseEnv(dir_));
  EXPECT_EQ(support::readLine(watch, 10s), kEmptyLine);
  // Skips the connections made by the --once run and by the first watch survey, so only later ones
  // are timed.
  const auto before = acceptTimes().size();
  // Long enough for two more surveys: with a 1.5 s pause and about 1 s held, they connect roughly
  // 1.5 s and 4 s after the first line.
  std::this_thread::sleep_for(6s);
  support::closeStdin(watch);
  const auto exit = support::wait(watch, 5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, "") << "no change, no further line";
  EXPECT_EQ(exit.err, "");

  // Each survey tries the server once; a pause of 1.5 s separates them and
  // the silent server holds each one for about a second.
  const auto times = acceptTimes();
  ASSERT_GE(times.size(), before + 2) << "the loop kept surveying";
  for (std::size_t i = before; i + 1 < times.size(); ++i) {
    // The expected gap is about 2.5 s. The lower bound is the pause alone, and the upper one
    // leaves as much again for a slow machine.
    EXPECT_GE(times[i + 1] - times[i], 1500ms);
    EXPECT_LT(times[i + 1] - times[i], 5000ms);
  }
}

}  // namespace
