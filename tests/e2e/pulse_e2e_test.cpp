// The built tool against a private sound server that each test starts:
// PulseAudio, and PipeWire with pipewire-pulse, each where it is installed.

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "support/report_expectations.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using support::expectReport;
using support::kEmptyLine;
using support::lists;

// A process's connected Unix sockets, and what it sent over them that the
// other end has not read yet (the kernel's account of each send queue).
struct SentUnread {
  std::size_t connections = 0;
  std::uint64_t unread = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wsign-conversion"
std::optional<SentUnread> sentUnreadBy(pid_t pid) {
  namespace linux = micwatch::platform_linux;
  const auto held = linux::socketInodesOf(pid);
  const std::set<std::uint32_t> own(held.begin(), held.end());
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1U << 1;  // connected
  request.udiag_show = UDIAG_SHOW_RQLEN;
  std::vector<unix_diag_rqlen> queues;
  const bool dumped = linux::dumpSockets(request, queues, [&](const nlmsghdr& header) {
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
    std::optional<unix_diag_rqlen> queue;
    if (!own.contains(message->udiag_ino)) return queue;
    auto length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
        queue.emplace();
        std::memcpy(&*queue, RTA_DATA(attribute), sizeof *queue);
      }
    }
    return queue;
  });
  if (!dumped) return std::nullopt;
  SentUnread sent;
  for (const unix_diag_rqlen& queue : queues) {
    ++sent.connections;
    sent.unread += queue.udiag_wqueue;
  }
  return sent;
}
#pragma GCC diagnostic pop

// Busy loops on every core while it lives, as during a build.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      loops_.push_back(support::spawnQuiet("sh", {"sh", "-c", "while :; do :; done"}));
  }
  ~BusyCores() {
    for (const pid_t pid : loops_) support::stopProcess(pid, SIGKILL, 5s);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> loops_;
};

// The same cases against each server the machine has.
template <typename Server>
class SoundServer : public Server {
 protected:
  pid_t startRecorder(const std::string& device = "mic") {
    return this->startClient({"parecord", "--device=" + device, "/dev/null"});
  }

  // Runs --once until the report lists pid (or the time is up).
  Json onceListing(pid_t pid) {
    Json report;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      report = this->once();
      if (lists(report, pid)) return report;
      std::this_thread::sleep_for(50ms);
    }
    return report;
  }

  // Reads watch-mode lines until one lists pid; every line read is checked
  // to be a whole report and kept in lines when given.
  bool awaitLineListing(support::Child& tool, pid_t pid, std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> seen;
    const bool listed = support::awaitLineListing(tool, pid, 15s, &seen).has_value();
    for (const auto& line : seen) expectReport(line);
    if (lines != nullptr) lines->insert(lines->end(), seen.begin(), seen.end());
    return listed;
  }
};

TYPED_TEST_SUITE(SoundServer, support::SoundServerTests, support::SoundServerNames);

TYPED_TEST(SoundServer, RecorderOnTheMicrophoneIsListedWithPidAndName) {
  const pid_t recorder = this->startRecorder();
  const Json report = this->onceListing(recorder);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  const Json& input = report["inputs"][0];
  EXPECT_EQ(input["pid"], recorder);
  EXPECT_EQ(input["name"], "parecord");
  EXPECT_TRUE(input["bundleId"].is_string());
}

TYPED_TEST(SoundServer, MonitorRecordingAndCorkedStreamAreNotAudioInput) {
  this->startRecorder("s.monitor");
  this->startClient({CORKED_RECORDER});
  // Let both streams settle, then a real recorder shows the survey sees the server.
  std::this_thread::sleep_for(500ms);
  const pid_t recorder = this->startRecorder();
  const Json report = this->onceListing(recorder);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], recorder);
}

TYPED_TEST(SoundServer, WatchModeReportsStartAndStopOneSurveyPeriodApart) {
  support::Child tool = this->startTool({"micwatch"});
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  const auto firstLine = Clock::now();
  const pid_t recorder = this->startRecorder();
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
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
}

TYPED_TEST(SoundServer, WatchModeSeesACorkedStreamStartCapturingAndStopAgain) {
  const pid_t held = this->startClient({CORKED_RECORDER});
  support::Child tool = this->startTool({"micwatch"});
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  std::this_thread::sleep_for(2s);  // the stream is known, and still corked
  kill(held, SIGUSR1);
  const auto line = support::readLine(tool, 10s);
  ASSERT_TRUE(line.has_value());
  const Json report = Json::parse(*line);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], held);
  EXPECT_EQ(report["inputs"][0]["name"], "corked_recorder");
  // Corked while the tool follows the server: the server announces the
  // change, and the next survey asks after it.
  std::this_thread::sleep_for(2s);
  const auto corkedAt = Clock::now();
  kill(held, SIGUSR2);
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);
  EXPECT_LT(Clock::now() - corkedAt, 5s) << "not seen at the next survey";
  support::closeStdin(tool);
  EXPECT_EQ(support::wait(tool, 5s).status, 0);
}

TYPED_TEST(SoundServer, KilledServerGivesEmptySetAndRestartedServerIsSeenAgain) {
  support::Child tool = this->startTool({"micwatch"});
  ASSERT_EQ(support::readLine(tool, 10s), kEmptyLine);
  this->startRecorder();
  const auto listed = support::readLine(tool, 10s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(Json::parse(*listed)["inputs"].size(), 1U);

  this->killServer();
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);

  ASSERT_TRUE(this->restartServer());
  const pid_t again = this->startRecorder();
  const auto seen = support::readLine(tool, 15s);
  ASSERT_TRUE(seen.has_value());
  const Json report = Json::parse(*seen);
  ASSERT_EQ(report["inputs"].size(), 1U) << report;
  EXPECT_EQ(report["inputs"][0]["pid"], again);

  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
}

TYPED_TEST(SoundServer, FloodOfStreamChangesOnBusyCoresNeverHidesASteadyRecorder) {
  const pid_t steady = this->startRecorder();
  ASSERT_TRUE(lists(this->onceListing(steady), steady));
  // Clients creating and deleting record streams as fast as the server
  // lets them: thousands of change events a second.
  for (int i = 0; i < 2; ++i) this->startClient({STREAM_FLOOD});
  const BusyCores busy;
  support::Child tool = this->startTool({"micwatch"});
  std::vector<std::string> lines;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const auto line = support::readLine(tool, std::max(left, 1ms));
    if (line) lines.push_back(*line);
  }
  support::closeStdin(tool);
  const auto exit = support::wait(tool, 10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  for (std::size_t from = 0, end; (end = exit.out.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(exit.out.substr(from, end - from));
  }
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(lists(expectReport(line), steady)) << line;
}

TYPED_TEST(SoundServer, SteadyWatchAsksTheServerNothing) {
  const pid_t steady = this->startRecorder();
  // Without shared memory every request goes over the socket, where the
  // kernel counts it; with it, PulseAudio takes requests from a ring buffer.
  const std::string clientConfig = this->dir_ + "/tool-client.conf";
  std::ofstream(clientConfig) << "enable-shm = no\n";
  support::Child tool = this->startTool({"micwatch"}, {{"PULSE_CLIENTCONFIG", clientConfig}});
  ASSERT_TRUE(this->awaitLineListing(tool, steady));
  // A frozen server reads nothing: whatever the tool sends over the next
  // surveys stays queued at its end of the connection.
  this->signalServer(SIGSTOP);
  std::this_thread::sleep_for(5s);
  const auto sent = sentUnreadBy(tool.pid);
  this->signalServer(SIGCONT);
  ASSERT_TRUE(sent.has_value()) << "no socket diagnostics";
  EXPECT_GE(sent->connections, 1U) << "the tool holds no connection to the server";
  EXPECT_EQ(sent->unread, 0U) << "the tool asked a server that announced nothing";
  EXPECT_EQ(support::readLine(tool, 2s), std::nullopt);

  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
}

TYPED_TEST(SoundServer, StalledServerIsAnsweredFromWhatItLastSaidAndAKilledOneGivesTheEmptySet) {
  const pid_t steady = this->startRecorder();
  const pid_t leaving = this->startRecorder();
  ASSERT_TRUE(lists(this->onceListing(steady), steady));
  ASSERT_TRUE(lists(this->onceListing(leaving), steady));
  support::Child tool = this->startTool({"micwatch"});
  std::vector<std::string> lines;
  ASSERT_TRUE(this->awaitLineListing(tool, leaving, &lines));
  ASSERT_TRUE(lists(expectReport(lines.back()), steady));

  std::this_thread::sleep_for(2s);
  kill(this->serverPid(), SIGSTOP);
  std::this_thread::sleep_for(2s);
  // A process that ends while the server is frozen stops capturing all
  // the same: its stream goes with it.
  support::stopProcess(leaving, SIGKILL, 5s);
  const auto afterExit = support::readLine(tool, 10s);
  ASSERT_TRUE(afterExit.has_value());
  const Json report = expectReport(*afterExit);
  EXPECT_TRUE(lists(report, steady)) << *afterExit;
  EXPECT_FALSE(lists(report, leaving)) << *afterExit;
  // Further surveys of the frozen server change nothing.
  EXPECT_EQ(support::readLine(tool, 3s), std::nullopt);

  this->killServer();
  EXPECT_EQ(support::readLine(tool, 10s), kEmptyLine);
  ASSERT_TRUE(this->restartServer());
  const pid_t again = this->startRecorder();
  EXPECT_TRUE(this->awaitLineListing(tool, again));

  support::closeStdin(tool);
  const auto exit = support::wait(tool, 5s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
}

}  // namespace

namespace {

// A server whose queue of connections waiting to be accepted is full turns
// a new one away at once, as if it were not there.
using BusyPulseServer = SoundServer<support::PulseServerTest>;

TEST_F(BusyPulseServer, AFullListenQueueIsWaitedOutNotTakenForNoServer) {
  const pid_t recorder = startRecorder();
  ASSERT_TRUE(lists(onceListing(recorder), recorder));
  const std::string socketPath = dir_ + "/pulse/native";
  kill(serverPid(), SIGSTOP);
  struct Queued {
    std::vector<int> fds;
    ~Queued() {
      for (const int fd : fds) close(fd);
    }
  } queued;
  for (int tries = 0; tries < 256; ++tries) {
    queued.fds.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (connect(queued.fds.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
  }
  support::Child tool = startTool({"micwatch", "--once"});
  std::this_thread::sleep_for(300ms);
  kill(serverPid(), SIGCONT);
  const auto exit = support::wait(tool, 10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_TRUE(lists(Json::parse(exit.out, nullptr, false), recorder)) << exit.out;
}

// A server that runs only in short bursts, far apart: it answers a new
// client's every request in the end, but when a burst ends mid-greeting
// the rest waits for the next one, past the first deadline. Stopping and
// starting a process by signal is what a starved or flooded server looks
// like from outside, made repeatable.
class Stutter {
 public:
  explicit Stutter(pid_t server) : server_(server), thread_([this] { run(); }) {}
  ~Stutter() {
    stop_ = true;
    thread_.join();
    kill(server_, SIGCONT);
  }
  Stutter(const Stutter&) = delete;
  Stutter& operator=(const Stutter&) = delete;

 private:
  void run() {
    while (!stop_) {
      kill(server_, SIGSTOP);
      std::this_thread::sleep_for(600ms);
      kill(server_, SIGCONT);
      std::this_thread::sleep_for(5ms);
    }
  }

  pid_t server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(BusyPulseServer, AServerAnsweringInBurstsIsWaitedForNotTakenForNoServer) {
  const pid_t recorder = startRecorder();
  ASSERT_TRUE(lists(onceListing(recorder), recorder));
  const Stutter stutter(serverPid());
  for (int run = 0; run < 3; ++run) {
    support::Child tool = startTool({"micwatch", "--once"});
    const auto exit = support::wait(tool, 15s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(lists(Json::parse(exit.out, nullptr, false), recorder)) << exit.out;
  }
}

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
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    acceptor_ = std::thread([this] { acceptSilently(); });
  }

  void TearDown() override {
    stop_ = true;
    acceptor_.join();
    for (const int fd : accepted_) close(fd);
    close(listener_);
    support::removeTree(dir_);
  }

  void acceptSilently() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(fd);
      acceptedAt_.push_back(Clock::now());
    }
  }

  std::vector<Clock::time_point> acceptTimes() {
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
  const auto before = acceptTimes().size();
  std::this_thread::sleep_for(6s);
  support::closeStdin(watch);
  const auto exit = support::wait(watch, 5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, "") << "no change, no further line";
  EXPECT_EQ(exit.err, "");

  // Each survey tries the server once; a pause of 1.5 s separates them and
  // the silent server holds each one for one deadline of a second: leaving
  // the first request unread is no sign of a server at work, however long
  // it is waited for.
  const auto times = acceptTimes();
  ASSERT_GE(times.size(), before + 2) << "the loop kept surveying";
  for (std::size_t i = before; i + 1 < times.size(); ++i) {
    EXPECT_GE(times[i + 1] - times[i], 1500ms);
    EXPECT_LT(times[i + 1] - times[i], 3200ms);
  }
}

}  // namespace
