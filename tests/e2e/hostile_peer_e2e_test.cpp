// The built tool against sound-server clients and servers that misbehave:
// names, binaries and application ids full of quotes, backslashes, control
// characters, bytes that are not UTF-8 and very long text; a server killed
// while the tool waits on it. Nothing crashes, nothing reaches standard
// error, and every line is valid JSON that gives the texts back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/text.h"
#include "support/report_expectations.h"
#include "support/sound_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using support::inputWithPid;
using support::kEmptyLine;
// The kernel keeps this many bytes of a program's file name as its name.
constexpr std::size_t kCommBytes = 15;

class HostilePeer : public support::PulseServerTest {
 protected:
  // A recorder run from a copy of the client program under the given file
  // name, with the given client properties (PULSE_PROP_<key>=<value>).
  pid_t startRecorder(const std::string& fileName, const std::map<std::string, std::string>& properties) {
    const std::string bin = dir_ + "/bin";
    std::filesystem::create_directories(bin);
    const std::string program = bin + "/" + fileName;
    if (!std::filesystem::exists(program)) {
      std::filesystem::copy_file("/usr/bin/pacat", program);
      chmod(program.c_str(), 0755);
    }
    support::EnvChanges env = support::pulseEnv(dir_);
    for (const auto& [key, value] : properties) env["PULSE_PROP_" + key] = value;
    // argv[0] selects recording; the kernel names the process after the file.
    const std::string before = serverText("short source-outputs", true);
    clients_.push_back(support::spawnQuiet(program, {"parecord", "--device=mic", "/dev/null"}, env));
    awaitStreamAdded(before);
    return clients_.back();
  }

  pid_t startPlainRecorder() {
    const std::string before = serverText("short source-outputs", true);
    const pid_t pid = startClient({"parecord", "--device=mic", "/dev/null"});
    awaitStreamAdded(before);
    return pid;
  }

  // A client creating and deleting streams without pause: the server keeps
  // announcing changes, so every survey has answers to wait for, and a
  // server frozen now is waited on by the next survey.
  void startChangingStreams() {
    const std::string before = serverText("short clients", true);
    startClient({STREAM_FLOOD});
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (serverText("short clients", true) != before) return;
    }
    ADD_FAILURE() << "the server never held the client changing streams";
  }

  // PulseAudio listens with a backlog of 5: recorders started all at once
  // can find it full while the server is busy, and give up. One at a time,
  // each stream at the server before the next starts.
  void awaitStreamAdded(const std::string& countBefore) {
    const std::string expected = std::to_string(std::stoul("0" + countBefore) + 1) + "\n";
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (serverText("short source-outputs", true) == expected) return;
    }
    ADD_FAILURE() << "the server never held the new recorder's stream";
  }

  // What `pactl list WHAT` prints (or the count of its lines), for waiting
  // on the server and for telling what it held when a test fails.
  std::string serverText(const std::string& what, bool countLines) {
    const std::string file = dir_ + "/listed";
    support::runQuiet("sh",
                      {"sh", "-c", "pactl list " + what + (countLines ? " | wc -l" : "") + " > " + file},
                      support::pulseEnv(dir_));
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // One run of --once, stricter than the fixture's: exactly one line of a
  // well-formed report.
  Json once() {
    support::Child child = startTool({"micwatch", "--once"});
    const auto exit = support::wait(child, 10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_TRUE(!exit.out.empty() && exit.out.find('\n') == exit.out.size() - 1) << exit.out;
    return support::expectReport(exit.out.substr(0, exit.out.find('\n')));
  }

  // Runs --once until every pid is listed (or the time is up).
  Json onceListing(const std::vector<pid_t>& pids) {
    Json report;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      report = once();
      if (support::listsAll(report, pids)) break;
    }
    return report;
  }
};

struct HostileClient {
  const char* what;
  std::string fileName;  // the program's file name: the process name comes from it
  std::string appId;     // valid UTF-8: the client library refuses anything else
  std::string appName;
};

std::vector<HostileClient> hostileClients() {
  return {
      {"quotes and backslashes", "q\"uo\\te\"", "org.\"quoted\"\\back\\\\slash\\", "\"\\\"\\"},
      {"control characters", "nl\nta\tb\x01\x1f\x7f", "ctl\n\t\x01\x1b[31m\r\x7f\b\f", "line\nfeed"},
      {"bytes that are not UTF-8", "\xff\xfe\xc3(bad)\x80", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xa4",
       "\xe2\x80\xa9"},
      {"a character cut by the kernel", "0123456789abcd\xc3\xa9", "x", "y"},
      // The server drops a client whose property values pass 64 KiB.
      {"long texts", std::string(200, 'L'), std::string(60000, 'i') + "\"\\\n", std::string(60000, 'n')},
      {"a line that looks like a report", "{\"inputs\":[]}", "\",\"name\":\"evil\"}]}\n{\"inputs\":[]}\n",
       "\"}"},
      {"empty application id", "plain", "", ""},
  };
}

TEST_F(HostilePeer, HostileNamesAndApplicationIdsRoundTripAsJson) {
  const auto clients = hostileClients();
  std::vector<pid_t> pids;
  pids.reserve(clients.size());
  for (const auto& c : clients) {
    pids.push_back(startRecorder(c.fileName, {{"application.id", c.appId}, {"application.name", c.appName}}));
  }
  const Json report = onceListing(pids);

  support::Child watch = startTool({"micwatch"});
  const auto firstLine = support::readLine(watch, 10s);
  ASSERT_TRUE(firstLine.has_value());
  const Json watched = support::expectReport(*firstLine);
  support::closeStdin(watch);
  const auto exit = support::wait(watch, 10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.out, "") << "nothing changed, no further line";

  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    const std::string comm = c.fileName.substr(0, kCommBytes);
    std::ifstream commFile("/proc/" + std::to_string(pids[i]) + "/comm");
    const std::string kernelName{std::istreambuf_iterator<char>(commFile), std::istreambuf_iterator<char>()};
    ASSERT_EQ(kernelName, comm + "\n") << c.what << ": the kernel names the process otherwise";

    for (const Json* r : {&report, &watched}) {
      const Json* input = inputWithPid(*r, pids[i]);
      ASSERT_NE(input, nullptr) << c.what << " not listed in "
                                << r->dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 2000);
      EXPECT_EQ((*input)["name"], micwatch::withReplacementCharacters(comm)) << c.what;
      EXPECT_EQ((*input)["bundleId"], c.appId) << c.what;
    }
  }
  EXPECT_EQ(report, watched);
  EXPECT_EQ(report["inputs"].size(), clients.size());
}

// A claim that is not a number declares no pid: elimination still finds
// every such recorder, each under its own pid and name, never under the text.
TEST_F(HostilePeer, RecordersWhosePidClaimIsNotANumberAreListedUnderTheirOwnPids) {
  const std::string claims[] = {"12abc", "-5", "0", "99999999999", "0x10", " 7", "7\n", "\xe2\x80\xa8", ""};
  std::vector<pid_t> recorders;
  for (const auto& claim : claims)
    recorders.push_back(startRecorder("liar", {{"application.process.id", claim}}));
  recorders.push_back(startPlainRecorder());
  const Json report = onceListing(recorders);
  ASSERT_EQ(report["inputs"].size(), recorders.size())
      << report << "\nthe server shows:\n"
      << serverText("source-outputs", false) << serverText("clients", false);
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    const Json* input = inputWithPid(report, recorders[i]);
    ASSERT_NE(input, nullptr) << recorders[i] << " not listed: " << report;
    EXPECT_EQ((*input)["name"], i + 1 < recorders.size() ? "liar" : "parecord") << report;
  }
}

// Whether one of the tool's threads is in poll: the survey's own, or where
// the tool surveys several servers at once, one server's thread. Nothing
// else in the tool polls.
bool someThreadPolls(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "syscall");
    long number = -1;
    if (file >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
  }
  return false;
}

// Waits until the tool waits on the sound server: the survey is in progress.
bool awaitSurveyWaiting(pid_t tool) {
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (someThreadPolls(tool)) return true;
  }
  return false;
}

TEST_F(HostilePeer, ServerKilledMidSurveyAgainAndAgainWhileWatching) {
  support::Child tool = startTool({"micwatch"});
  std::vector<std::string> lines;
  const auto nextLine = [&] {
    auto line = support::readLine(tool, 10s);
    if (line) lines.push_back(*line);
    return line;
  };
  ASSERT_EQ(nextLine(), kEmptyLine);

  enum class Moment { WaitingOnConnectedServer, ConnectingToFrozenServer, BetweenSurveys };
  for (const Moment moment :
       {Moment::WaitingOnConnectedServer, Moment::ConnectingToFrozenServer, Moment::BetweenSurveys}) {
    SCOPED_TRACE(static_cast<int>(moment));
    if (moment != Moment::ConnectingToFrozenServer) {
      // Connected and following the server: a recorder shows.
      const pid_t recorder = startPlainRecorder();
      ASSERT_TRUE(support::awaitLineListing(tool, recorder, 10s, &lines)) << "the recorder never showed";
    }
    if (moment == Moment::BetweenSurveys) {
      std::this_thread::sleep_for(300ms);  // the tool sleeps between surveys
    } else {
      // Connecting, the tool waits on any server; connected, only on one
      // that announced changes it has to ask about.
      if (moment == Moment::WaitingOnConnectedServer) startChangingStreams();
      kill(server_.pid, SIGSTOP);
      ASSERT_TRUE(awaitSurveyWaiting(tool.pid)) << "the tool never waited on the frozen server";
    }
    support::stopPulseServer(server_, SIGKILL);
    if (moment != Moment::ConnectingToFrozenServer) EXPECT_EQ(nextLine(), kEmptyLine);
    server_ = support::startPulseServer(dir_);
    ASSERT_GT(server_.pid, 0);
  }

  // The loop goes on: a recorder on the last server is seen.
  const pid_t last = startPlainRecorder();
  EXPECT_TRUE(support::awaitLineListing(tool, last, 10s, &lines))
      << "the recorder on the restarted server never showed";

  support::closeStdin(tool);
  const auto exit = support::wait(tool, 10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.out, "");
  for (const auto& line : lines) support::expectReport(line);
}

TEST_F(HostilePeer, StandardInputEndsWhileASurveyWaitsOnTheServer) {
  // The watcher ends the process while the main thread is inside a survey,
  // every time (the interleaving ThreadSanitizer is run for): status 0,
  // nothing half written, nothing on standard error.
  const pid_t recorder = startPlainRecorder();
  support::Child tool = startTool({"micwatch"});
  std::vector<std::string> lines;
  const bool listed = support::awaitLineListing(tool, recorder, 10s, &lines).has_value();
  for (const auto& line : lines) support::expectReport(line);
  ASSERT_TRUE(listed) << "the recorder never showed";
  startChangingStreams();
  kill(server_.pid, SIGSTOP);
  ASSERT_TRUE(awaitSurveyWaiting(tool.pid));
  support::closeStdin(tool);
  const auto exit = support::wait(tool, 10s);
  kill(server_.pid, SIGCONT);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_EQ(exit.out, "");
}

}  // namespace
