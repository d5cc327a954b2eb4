// Pids a sound-server client claims are reported only when the kernel backs
// them: against a private PulseAudio server with recorders that claim the
// wrong pid, recorders in their own pid namespaces, on a further socket of
// the server and over TCP; against a private PipeWire session with a
// native recorder whose stream shows no client; and against both, with
// recorders the kernel backs no claim of, found by elimination.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <type_traits>

#include "support/report_lines.h"
#include "support/sound_server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A rootless sandbox: needs only unprivileged user namespaces.
const std::vector<std::string> kRootlessSandbox = {"unshare", "--user",       "--map-root-user", "--pid",
                                                   "--fork",  "--kill-child", "--mount-proc"};
// A sandbox made by a privileged user (CAP_SYS_ADMIN).
const std::vector<std::string> kPrivilegedSandbox = {"unshare", "--pid", "--fork", "--kill-child",
                                                     "--mount-proc"};

// Empty when unshare can make such a sandbox here, else unshare's own words
// why not.
std::string sandboxRefusal(std::vector<std::string> sandbox) {
  sandbox.push_back("true");
  support::Child probe = support::spawn("/usr/bin/env", [&] {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), sandbox.begin(), sandbox.end());
    return argv;
  }());
  const auto exit = support::wait(probe, 10s);
  if (exit.status == 0) return "";
  return exit.err.empty() ? "unshare failed with status " + std::to_string(exit.status) : exit.err;
}

// The host pid's parent, from /proc/PID/stat.
pid_t parentOf(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string ownPid, comm, state;
  pid_t parent = 0;
  stat >> ownPid >> comm >> state >> parent;
  return parent;
}

using support::pidsIn;

// A TCP port on the loopback address that nothing listens on right now.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

class KernelPids : public support::PulseServerTest {
 protected:
  pid_t startRecorder(std::vector<std::string> prefix = {}, const support::EnvChanges& env = {}) {
    prefix.insert(prefix.end(), {"parecord", "--device=mic", "/dev/null"});
    clients_.push_back(support::startClient(server_, prefix, env));
    return clients_.back();
  }

  // Waits until the server holds `streams` recording streams and `clients`
  // clients (the tool's own not counted).
  void awaitServer(std::size_t streams, std::size_t clients = 0) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (count("source-outputs") >= streams && count("clients") >= clients) return;
    }
  }

  // The report once the server holds `streams` recording streams.
  Json onceWithStreams(std::size_t streams, const support::EnvChanges& toolEnv = {}) {
    awaitServer(streams);
    return onceWith(toolEnv);
  }

  Json onceWith(const support::EnvChanges& toolEnv) {
    support::EnvChanges env = support::pulseEnv(dir_);
    for (const auto& [name, value] : toolEnv) env[name] = value;
    support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, env);
    const auto exit = support::wait(tool, 10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    return Json::parse(exit.out, nullptr, false);
  }

  std::size_t count(const std::string& what) {
    support::runQuiet("sh", {"sh", "-c", "pactl list short " + what + " | wc -l > " + dir_ + "/count"},
                      support::pulseEnv(dir_));
    std::ifstream in(dir_ + "/count");
    std::size_t lines = 0;
    in >> lines;
    // pactl counts itself among the clients.
    return what == "clients" && lines > 0 ? lines - 1 : lines;
  }

  int loadModule(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"pactl", "load-module"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return support::runQuiet("pactl", argv, support::pulseEnv(dir_));
  }
};

TEST_F(KernelPids, RecorderInItsOwnPidNamespaceIsListedWithItsHostPid) {
  if (const auto refusal = sandboxRefusal(kRootlessSandbox); !refusal.empty()) {
    GTEST_SKIP() << "no pid namespace can be made here: " << refusal;
  }
  // unshare forks: the recorder is its child, pid 1 in the new namespace.
  const pid_t unshare = startRecorder(kRootlessSandbox);
  const pid_t ordinary = startRecorder();
  const Json report = onceWithStreams(2);
  ASSERT_EQ(report["inputs"].size(), 2U) << report;
  for (const auto& input : report["inputs"]) EXPECT_EQ(input["name"], "parecord") << report;
  std::set<std::int64_t> pids = pidsIn(report);
  EXPECT_TRUE(pids.contains(ordinary)) << report;
  EXPECT_FALSE(pids.contains(1)) << "the namespace pid is not a host pid";
  pids.erase(ordinary);
  ASSERT_EQ(pids.size(), 1U);
  EXPECT_EQ(parentOf(*pids.begin()), unshare);
}

TEST_F(KernelPids, TwoSandboxesRecordingAreBothListedAndTheSurvivorStays) {
  const auto rootless = sandboxRefusal(kRootlessSandbox);
  if (!rootless.empty()) GTEST_SKIP() << "no pid namespace can be made here: " << rootless;
  // A privileged sandbox where this user may make one, else a second rootless one.
  const bool privileged = sandboxRefusal(kPrivilegedSandbox).empty();
  const pid_t first = startRecorder(privileged ? kPrivilegedSandbox : kRootlessSandbox);
  const pid_t second = startRecorder(kRootlessSandbox);
  awaitServer(2, 2);

  // Watch mode: what it learnt while both recorded must not hide the survivor.
  support::Child tool = startTool({"micwatch"});
  std::set<std::int64_t> pids;
  for (auto line = support::readLine(tool, 10s); line; line = support::readLine(tool, 10s)) {
    pids = pidsIn(Json::parse(*line));
    if (pids.size() == 2) break;
  }
  ASSERT_EQ(pids.size(), 2U) << "both sandboxed recorders, each claiming pid 1";
  std::map<pid_t, std::int64_t> recorderOf;
  for (const std::int64_t pid : pids) recorderOf[parentOf(pid)] = pid;
  ASSERT_TRUE(recorderOf.contains(first) && recorderOf.contains(second)) << "listed by host pid";

  support::stopProcess(first, SIGKILL, 5s);  // --kill-child takes the recorder along
  for (auto line = support::readLine(tool, 10s); line; line = support::readLine(tool, 10s)) {
    pids = pidsIn(Json::parse(*line));
    if (pids.size() == 1) break;
  }
  EXPECT_EQ(pids, std::set<std::int64_t>{recorderOf[second]}) << "the survivor stays listed";
  support::closeStdin(tool);
  EXPECT_EQ(support::wait(tool, 5s).status, 0);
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

TEST_F(KernelPids, PulseAudioClientSettingTheVerifiedPidIsListedWithItsOwn) {
  // Only PipeWire vouches for pipewire.sec.pid; PulseAudio keeps what the client says.
  const pid_t innocent = getpid();
  const pid_t liar = startRecorder({}, {{"PULSE_PROP", "pipewire.sec.pid=" + std::to_string(innocent)}});
  const Json report = onceWithStreams(1);
  bool sawLiar = false;
  for (const auto& input : report["inputs"]) {
    EXPECT_NE(input["pid"], innocent) << report;
    sawLiar |= input["pid"] == liar;
  }
  EXPECT_TRUE(sawLiar) << report;
}

TEST_F(KernelPids, LiarIsNotListedUnderAnIdleConnectedProcess) {
  struct Case {
    const char* what;
    std::vector<std::string> idle;
    bool sandboxed;
  };
  const Case cases[] = {
      {"an idle pactl subscribe", {"pactl", "subscribe"}, false},
      {"a sandboxed client holding a corked stream", {CORKED_RECORDER}, true},
  };
  for (const auto& c : cases) {
    if (c.sandboxed && !sandboxRefusal(kRootlessSandbox).empty()) continue;
    std::vector<std::string> idleArgv = c.sandboxed ? kRootlessSandbox : std::vector<std::string>{};
    idleArgv.insert(idleArgv.end(), c.idle.begin(), c.idle.end());
    const pid_t idle = startClient(idleArgv);
    awaitServer(c.sandboxed ? 1 : 0, 1);
    // The sandboxed client is pid 1 inside its namespace, the child of unshare.
    const std::string claimed = c.sandboxed ? "1" : std::to_string(idle);
    const pid_t liar = startRecorder({}, {{"PULSE_PROP", "application.process.id=" + claimed}});
    const Json report = onceWithStreams(c.sandboxed ? 2 : 1);
    for (const auto& input : report["inputs"]) {
      EXPECT_NE(input["pid"], idle) << c.what << report;
      EXPECT_NE(parentOf(input["pid"].get<std::int64_t>()), idle) << c.what << report;
    }
    support::stopProcess(liar, SIGKILL, 5s);
    support::stopProcess(idle, SIGKILL, 5s);
    awaitServer(0);
  }
}

TEST_F(KernelPids, RecorderOnAFurtherSocketOfTheServerIsListed) {
  const std::string socket = dir_ + "/shared-socket";
  ASSERT_EQ(loadModule({"module-native-protocol-unix", "socket=" + socket, "auth-anonymous=1"}), 0);
  const pid_t recorder = startRecorder({}, {{"PULSE_SERVER", "unix:" + socket}});
  const Json report = onceWithStreams(1);
  EXPECT_EQ(pidsIn(report), std::set<std::int64_t>{recorder}) << report;
}

TEST_F(KernelPids, RecorderOverTcpIsListedWithItsPid) {
  const std::string port = std::to_string(freeLoopbackPort());
  ASSERT_EQ(
      loadModule({"module-native-protocol-tcp", "listen=127.0.0.1", "port=" + port, "auth-anonymous=1"}), 0);
  const std::string tcp = "tcp:127.0.0.1:" + port;
  // Watch mode, there before the recorders: a client's claim comes a
  // moment after the client, and must still be checked.
  support::Child watch = startTool({"micwatch"});
  ASSERT_TRUE(support::readLine(watch, 10s));
  const pid_t local = startRecorder();
  awaitServer(1, 1);
  const pid_t recorder = startRecorder({}, {{"PULSE_SERVER", tcp}});
  awaitServer(2, 2);
  std::set<std::int64_t> watched;
  for (auto line = support::readLine(watch, 10s); line; line = support::readLine(watch, 10s)) {
    watched = pidsIn(Json::parse(*line));
    if (watched.size() == 2) break;
  }
  EXPECT_EQ(watched, (std::set<std::int64_t>{recorder, local})) << "watch mode";
  support::closeStdin(watch);
  EXPECT_EQ(support::wait(watch, 5s).status, 0);
  struct Case {
    const char* what;
    support::EnvChanges toolEnv;
  };
  const Case cases[] = {
      {"the tool on the Unix socket", {}},
      {"the tool over TCP too", {{"PULSE_SERVER", tcp}}},
  };
  for (const auto& c : cases) {
    const Json report = onceWith(c.toolEnv);
    EXPECT_EQ(pidsIn(report), (std::set<std::int64_t>{recorder, local})) << c.what << report;
  }
}

class KernelPidsUnderPipeWire : public support::PipeWireSessionTest {};

TEST_F(KernelPidsUnderPipeWire, NativeRecorderWithoutAPulseClientIsListedWithItsPid) {
  if (support::runQuiet("sh", {"sh", "-c", "command -v pw-loopback"}) != 0) {
    GTEST_SKIP() << "pw-loopback is not installed";
  }
  // The loopback's capture stream is made by a module inside the client:
  // over the PulseAudio protocol it has no client of its own.
  const pid_t loopback = startClient({"pw-loopback", "--capture", "mic", "--playback", "s"});
  const pid_t recorder = startClient({"parecord", "--device=mic", "/dev/null"});
  Json report;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    report = once();
    if (pidsIn(report).size() >= 2) break;
  }
  EXPECT_EQ(pidsIn(report), (std::set<std::int64_t>{loopback, recorder})) << report;
  for (const auto& input : report["inputs"]) {
    EXPECT_EQ(input["name"], input["pid"] == loopback ? "pw-loopback" : "parecord") << report;
  }
}

// Recorders whose claims nothing backs, under each kind of server: what is
// left over after the backed claims is decided by elimination.
template <typename Fixture>
class Elimination : public Fixture {
 protected:
  // kind: source-outputs (recording streams) or sink-inputs (playing ones).
  std::size_t streams(const std::string& kind = "source-outputs") {
    const std::string countFile = this->dir_ + "/streams";
    support::runQuiet("sh", {"sh", "-c", "pactl list short " + kind + " | wc -l > " + countFile},
                      Fixture::ServerKind::env(this->dir_));
    std::ifstream in(countFile);
    std::size_t lines = 0;
    in >> lines;
    return lines;
  }

  // The pids listed once the server holds `recording` recording streams and
  // the tool lists `listed` processes, or after ten seconds.
  std::set<std::int64_t> listedOnce(std::size_t recording, std::size_t listed) {
    std::set<std::int64_t> pids;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (streams() < recording) continue;
      pids = pidsIn(this->once());
      if (pids.size() >= listed) break;
    }
    return pids;
  }

  pid_t startRecorder(std::vector<std::string> prefix = {}, const support::EnvChanges& env = {}) {
    prefix.insert(prefix.end(), {"parecord", "--device=mic", "/dev/null"});
    return this->startClient(prefix, env);
  }

  // The pids one run of --once lists over the PulseAudio protocol: where a
  // PipeWire daemon answers, the tool would read its graph instead.
  std::set<std::int64_t> listedOverThePulseAudioProtocol() {
    support::EnvChanges env = Fixture::ServerKind::env(this->dir_);
    env["PIPEWIRE_REMOTE"] = "/nonexistent/pipewire-0";
    support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, env);
    const auto exit = support::wait(tool, 10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    return pidsIn(Json::parse(exit.out, nullptr, false));
  }

  void stopAll() {
    for (const pid_t pid : this->clients_) support::stopProcess(pid, SIGKILL, 5s);
    this->clients_.clear();
    for (const auto until = Clock::now() + 10s; Clock::now() < until && streams() > 0;) {
      std::this_thread::sleep_for(50ms);
    }
  }
};

TYPED_TEST_SUITE(Elimination, support::SoundServerTests, support::SoundServerNames);

TYPED_TEST(Elimination, RecordersClaimingPidsNotTheirsAreListedUnderTheirOwn) {
  const bool sandboxes = sandboxRefusal(kRootlessSandbox).empty();
  struct Case {
    const char* what;
    bool sandboxed;
  };
  const Case cases[] = {
      {"a liar claiming pid 1", false},
      {"a liar beside a sandboxed recorder, both claiming pid 1", true},
  };
  for (const Case& c : cases) {
    if (c.sandboxed && !sandboxes) continue;
    std::set<std::int64_t> expected = {this->startRecorder({}, {{"PULSE_PROP", "application.process.id=1"}})};
    pid_t unshare = 0;
    if (c.sandboxed) unshare = this->startRecorder(kRootlessSandbox);
    const std::size_t recorders = c.sandboxed ? 2 : 1;
    const auto listed = this->listedOnce(recorders, recorders);
    if (c.sandboxed) {
      // The sandboxed recorder is unshare's child, pid 1 inside.
      std::int64_t sandboxed = 0;
      for (const std::int64_t pid : listed) {
        if (parentOf(pid) == unshare) sandboxed = pid;
      }
      EXPECT_NE(sandboxed, 0) << c.what;
      expected.insert(sandboxed);
    }
    EXPECT_EQ(listed, expected) << c.what;
    EXPECT_EQ(this->listedOverThePulseAudioProtocol(), expected) << c.what;
    this->stopAll();
  }
  if (!sandboxes)
    GTEST_SKIP() << "liar only; no pid namespace can be made here: " << sandboxRefusal(kRootlessSandbox);
}

TYPED_TEST(Elimination, AClientFramingAnIdleOneListsOnlyTheRealRecorder) {
  const pid_t idle = this->startClient({"pactl", "subscribe"});
  std::this_thread::sleep_for(300ms);  // connected before its pid is claimed
  this->startRecorder({}, {{"PULSE_PROP", "application.process.id=" + std::to_string(idle)}});
  const pid_t honest = this->startRecorder();
  this->listedOnce(2, 1);
  // Which of the framer and the idle client captures is unknown: neither.
  for (int survey = 0; survey < 2; ++survey) {
    EXPECT_EQ(pidsIn(this->once()), std::set<std::int64_t>{honest});
  }
}

// Two sandboxes made like Flatpak's (bubblewrap, pid 2 inside, a
// /.flatpak-info naming the app) of two apps running the same binary: one
// records, one plays. PipeWire's pipewire-pulse reads each peer's app id
// itself; PulseAudio gives none, so there each app declares its own.
TYPED_TEST(Elimination, TwoSandboxedAppsAlikeAreToldApartByTheirAppIds) {
  const std::string dir = this->dir_;
  const std::vector<std::string> box = {"bwrap",
                                        "--unshare-pid",
                                        "--die-with-parent",
                                        "--ro-bind",
                                        "/usr",
                                        "/usr",
                                        "--symlink",
                                        "usr/lib",
                                        "/lib",
                                        "--symlink",
                                        "usr/lib64",
                                        "/lib64",
                                        "--symlink",
                                        "usr/bin",
                                        "/bin",
                                        "--ro-bind",
                                        "/etc",
                                        "/etc",
                                        "--proc",
                                        "/proc",
                                        "--dev",
                                        "/dev",
                                        "--tmpfs",
                                        "/tmp",
                                        "--bind",
                                        dir,
                                        dir};
  if (support::runQuiet("bwrap", [&] {
        auto argv = box;
        argv.push_back("true");
        return argv;
      }()) != 0) {
    GTEST_SKIP() << "bubblewrap is not installed or cannot make a sandbox here";
  }
  constexpr bool kDeclared = std::is_same_v<typename TypeParam::ServerKind, support::PulseKind>;
  const auto sandboxed = [&](const std::string& appId, std::vector<std::string> command) {
    const std::string info = dir + "/" + appId + ".info";
    std::ofstream(info) << "[Application]\nname=" << appId << "\n";
    auto argv = box;
    argv.insert(argv.end(), {"--ro-bind", info, "/.flatpak-info"});
    argv.insert(argv.end(), command.begin(), command.end());
    support::EnvChanges env;
    if (kDeclared) env["PULSE_PROP"] = "application.id=" + appId;
    return this->startClient(argv, env);
  };
  const pid_t recorderBox = sandboxed("org.example.Recorder", {"parecord", "--device=mic", "/dev/null"});
  sandboxed("org.example.Player", {"paplay", "--raw", "--device=s", "/dev/zero"});
  // Both connected: with the recorder alone, elimination would name it anyway.
  for (const auto until = Clock::now() + 10s; Clock::now() < until && this->streams("sink-inputs") < 1;) {
    std::this_thread::sleep_for(50ms);
  }
  const auto listed = this->listedOnce(1, 1);
  ASSERT_EQ(listed.size(), 1U) << "the recorder only";
  // bwrap forks: the app is the grandchild of the bwrap started.
  EXPECT_EQ(parentOf(parentOf(*listed.begin())), recorderBox);
}

TEST_F(KernelPidsUnderPipeWire, RecorderOverTcpIsListedWithItsPid) {
  const std::string port = std::to_string(freeLoopbackPort());
  if (support::runQuiet("pactl",
                        {"pactl", "load-module", "module-native-protocol-tcp", "listen=127.0.0.1",
                         "port=" + port, "auth-anonymous=1"},
                        support::pipeWireEnv(dir_)) != 0) {
    GTEST_SKIP() << "pipewire-pulse refused module-native-protocol-tcp";
  }
  const support::EnvChanges tcp = {{"PULSE_SERVER", "tcp:127.0.0.1:" + port}};
  // An idle client over TCP beside it: counted, never listed.
  startClient({"pactl", "subscribe"}, tcp);
  const pid_t recorder = startClient({"parecord", "--device=mic", "/dev/null"}, tcp);
  Json report;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    report = once();
    if (!pidsIn(report).empty()) break;
  }
  EXPECT_EQ(pidsIn(report), std::set<std::int64_t>{recorder}) << report;
}

}  // namespace
