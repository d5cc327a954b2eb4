// The built tool run by the superuser surveys the session of every user
// under /run/user, beside the one its own environment names; run by anyone
// else, only the session its environment names. The users are two uids
// that are nobody else on the machine, each with a private server of its
// own run as that user, in a /run/user that only the test and what it
// starts can see.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/child_process.h"
#include "support/local_sockets.h"
#include "support/other_users.h"
#include "support/process_status.h"
#include "support/report_expectations.h"
#include "support/sound_server_kinds.h"
#include "support/stand_in_manager.h"
#include "support/temp_dir.h"
#include "support/tool_watch.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

using support::EnvChanges;
using support::inputWithPid;
using support::kEmptyLine;
using support::lists;
using support::statusOf;
using support::Watch;
using support::withoutOwnSession;
using support::workerOfUser;

// How long the tool waits on one server in a survey, and what a loaded
// machine, or a build instrumented by a sanitizer, may add to a run.
constexpr Milliseconds kDeadline = 1s;
constexpr Milliseconds kSlack = 3s;
// A few surveys of watch mode.
constexpr Milliseconds kFewSurveys = 10s;

// setpriv's arguments for the system service's restrictions that apply
// without systemd: the unit's capability bounding set, nothing inheritable,
// no new privileges.
std::vector<std::string> serviceRestrictions() {
  std::ifstream unit(MICWATCH_SERVICE_UNIT);
  std::string bounding = "--bounding-set=-all";
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("CapabilityBoundingSet=")) continue;
    std::istringstream names(line.substr(line.find('=') + 1));
    for (std::string name; names >> name;) {
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      bounding.append(",+").append(name.substr(name.find('_') + 1));
    }
  }
  return {"setpriv", bounding, "--inh-caps=-all", "--no-new-privs"};
}

// One run of --once in env: exactly one line of a well-formed report, and
// how long the run took when asked. Run after the arguments of a program
// that then executes it (setpriv), where those are given.
Json once(const EnvChanges& env, Milliseconds* took = nullptr, std::vector<std::string> runner = {}) {
  const auto start = Clock::now();
  const std::string program = runner.empty() ? MICWATCH_BINARY : "/usr/bin/" + runner.front();
  runner.insert(runner.end(), {MICWATCH_BINARY, "--once"});
  if (runner.size() == 2) runner.front() = "micwatch";
  support::Child child = support::spawn(program, runner, env);
  const auto exit = support::wait(child, 20s);
  if (took != nullptr) *took = std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_TRUE(!exit.out.empty() && exit.out.find('\n') == exit.out.size() - 1) << exit.out;
  return support::expectReport(exit.out.substr(0, exit.out.find('\n')));
}

// Runs --once until every pid is listed (or the time is up): the last report.
Json onceListing(const EnvChanges& env, const std::vector<pid_t>& pids,
                 const std::vector<std::string>& runner = {}) {
  Json report;
  for (const auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    report = once(env, nullptr, runner);
    if (support::listsAll(report, pids)) break;
  }
  return report;
}

// Sessions of other users, surveyed by the tool run as the superuser. Each
// test runs in a mount namespace of its own with an empty /run/user, picks
// users no one else is, and ends every process it started.
template <typename Kind>
class UserSessionsAsRoot : public ::testing::Test {
 protected:
  static constexpr std::size_t kUsers = 2;

  struct Session {
    std::string dir;  // /run/user/<uid>
    typename Kind::Server server;
    std::vector<pid_t> clients;
  };

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser's run surveys other users' sessions";
    if (!Kind::installed()) GTEST_SKIP() << Kind::kMissing;
    if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    uids_ = support::unusedUids(kUsers);
    ASSERT_EQ(uids_.size(), kUsers) << "no uids left that no one uses";
    homes_ = support::makeTempDir("micwatch-homes");
    // Each user reaches its own home through it, and nothing else there.
    ASSERT_EQ(chmod(homes_.c_str(), 0711), 0);
    if (const auto why = support::nameUsers(uids_, homes_)) GTEST_SKIP() << *why;
    usersNamed_ = true;
  }

  void TearDown() override {
    while (!sessions_.empty()) stopSession(sessions_.begin()->first);
    for (const pid_t pid : others_) support::stopProcess(pid, SIGKILL, 5s);
    if (usersNamed_) support::unnameUsers();
    if (!homes_.empty()) support::removeTree(homes_);
  }

  // The user numbered user (0 or 1) and its home, made on first use.
  support::OtherUser user(std::size_t number, const EnvChanges& env = {}) {
    const uid_t uid = uids_.at(number);
    const std::string home = homes_ + "/" + std::to_string(uid);
    if (mkdir(home.c_str(), 0700) == 0) EXPECT_EQ(chown(home.c_str(), uid, uid), 0);
    return {uid, home, env};
  }

  // Variables with which a user's PulseAudio server keeps its cookie in a
  // place of the user's choosing: XDG_CONFIG_HOME, not under HOME's
  // .config. PipeWire keeps its WirePlumber settings there and asks no
  // cookie: nothing changes.
  EnvChanges cookieElsewhere(std::size_t number) {
    if constexpr (std::is_same_v<Kind, support::PulseKind>) {
      return {{"XDG_CONFIG_HOME", user(number).home}};
    } else {
      return {};
    }
  }

  // Starts the user's session: its runtime directory, as a login makes it,
  // and its server run as the user. False when the server did not start.
  bool startSession(std::size_t number, const EnvChanges& env = {}) {
    const support::OtherUser owner = user(number, env);
    Session& session = sessions_[number];
    session.dir = support::makeRuntimeDir(owner.uid);
    if (session.dir.empty()) {
      ADD_FAILURE() << "no runtime directory for uid " << owner.uid;
      return false;
    }
    session.server = Kind::start(session.dir, owner);
    EXPECT_GT(session.server.pid, 0) << "the private " << Kind::kName << " server of uid " << owner.uid
                                     << " did not start";
    return session.server.pid > 0;
  }

  // A recorder of the user on its session's microphone.
  pid_t startRecorder(std::size_t number) {
    Session& session = sessions_.at(number);
    session.clients.push_back(
        Kind::startClient(session.server, {"parecord", "--device=mic", "/dev/null"}, {}));
    return session.clients.back();
  }

  // SIGSTOP freezes every process of the session's server, SIGCONT resumes it.
  void signalSession(std::size_t number, int signal) {
    Kind::signalEvery(sessions_.at(number).server, signal);
  }

  void killSession(std::size_t number) {
    Session& session = sessions_.at(number);
    Kind::signalEvery(session.server, SIGCONT);
    Kind::kill(session.server);
  }

  // Ends the session's clients and server, and removes its runtime directory.
  void stopSession(std::size_t number) {
    Session& session = sessions_.at(number);
    if (session.server.pid > 0) Kind::signalEvery(session.server, SIGCONT);
    for (const pid_t pid : session.clients) support::stopProcess(pid, SIGKILL, 5s);
    if (session.server.pid > 0) Kind::stop(session.server);
    if (!session.dir.empty()) support::removeTree(session.dir);
    sessions_.erase(number);
  }

  // A process of the user that does nothing.
  pid_t startIdle(std::size_t number) {
    others_.push_back(support::spawnQuiet("setpriv", support::asUser(user(number), {"sleep", "1000"})));
    return others_.back();
  }

  std::vector<uid_t> uids_;
  std::string homes_;
  std::map<std::size_t, Session> sessions_;
  std::vector<pid_t> others_;  // processes of the users outside their sessions
  bool usersNamed_ = false;
};

using Kinds = support::EachSoundServerKind<::testing::Types>;
TYPED_TEST_SUITE(UserSessionsAsRoot, Kinds, support::KindNames);

TYPED_TEST(UserSessionsAsRoot, EachUsersRecorderIsListedUnderItsOwnPid) {
  ASSERT_TRUE(this->startSession(0));
  ASSERT_TRUE(this->startSession(1, this->cookieElsewhere(1)));
  const pid_t first = this->startRecorder(0);
  const pid_t second = this->startRecorder(1);

  // As run by hand, and under the system service's restrictions.
  for (const auto& runner : {std::vector<std::string>{}, serviceRestrictions()}) {
    SCOPED_TRACE(runner.empty() ? "as it is" : runner[1]);
    const Json report = onceListing(withoutOwnSession(), {first, second}, runner);
    ASSERT_EQ(report["inputs"].size(), 2U) << report;
    for (const pid_t recorder : {first, second}) {
      const Json* input = inputWithPid(report, recorder);
      ASSERT_NE(input, nullptr) << recorder << " not listed: " << report;
      EXPECT_EQ((*input)["name"], "parecord") << report;
    }
  }
}

TYPED_TEST(UserSessionsAsRoot, RootsEnvironmentNamingOneSessionHidesNoOther) {
  // sudo -E from the first user's desktop keeps that user's runtime
  // directory: it is root's own then, and every other session is still
  // reached at its own socket, not at the one the environment names.
  ASSERT_TRUE(this->startSession(0));
  ASSERT_TRUE(this->startSession(1));
  const pid_t first = this->startRecorder(0);
  const pid_t second = this->startRecorder(1);
  EnvChanges env = withoutOwnSession();
  env["XDG_RUNTIME_DIR"] = this->sessions_.at(0).dir;

  const Json report = onceListing(env, {first, second});
  EXPECT_NE(inputWithPid(report, first), nullptr) << report;
  EXPECT_NE(inputWithPid(report, second), nullptr) << report;
  EXPECT_EQ(report["inputs"].size(), 2U) << report;
}

TYPED_TEST(UserSessionsAsRoot, ASessionFrozenOrKilledHidesNothingOfTheOther) {
  ASSERT_TRUE(this->startSession(0));
  ASSERT_TRUE(this->startSession(1));
  const pid_t healthy = this->startRecorder(0);
  const pid_t other = this->startRecorder(1);
  ASSERT_TRUE(support::listsAll(onceListing(withoutOwnSession(), {healthy, other}), {healthy, other}));

  // Frozen before the tool starts: its first connection to that server hangs.
  this->signalSession(1, SIGSTOP);
  Milliseconds took{};
  const Json frozen = once(withoutOwnSession(), &took);
  std::cout << "--once with one of two sessions frozen: " << took.count() << " ms\n";
  EXPECT_TRUE(lists(frozen, healthy)) << frozen;
  EXPECT_LT(took, kDeadline + kSlack) << "the frozen session cost more than one deadline";

  Watch watch(withoutOwnSession());
  ASSERT_TRUE(watch.untilListed(healthy, kFewSurveys)) << "the healthy session's recorder never showed";
  const pid_t added = this->startRecorder(0);
  EXPECT_TRUE(watch.untilListed(added, kFewSurveys))
      << "a recorder added beside the frozen session never showed";
  for (const auto& line : watch.lines()) EXPECT_TRUE(lists(support::parseReport(line), healthy)) << line;

  // Answering again, the session is surveyed again.
  this->signalSession(1, SIGCONT);
  EXPECT_TRUE(watch.untilListed(other, kFewSurveys)) << "the resumed session's recorder never showed";

  const std::size_t killedAt = watch.mark();
  this->killSession(1);
  EXPECT_TRUE(watch.until([&](const Json& report) { return !lists(report, other); }, kFewSurveys))
      << "the killed session's recorder stayed";
  const pid_t last = this->startRecorder(0);
  EXPECT_TRUE(watch.untilListed(last, kFewSurveys))
      << "a recorder added after the other session died never showed";
  for (const auto& line : watch.linesSince(killedAt)) {
    EXPECT_TRUE(support::listsAll(support::parseReport(line), {healthy, added})) << line;
  }
  watch.finish();
}

bool mapsLibrary(pid_t pid, const std::string& library) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find(library) != std::string::npos;
}

// Each session is read by a worker of the tool's own that runs as the
// session's user with nothing more, and the root process holds neither
// client library; a worker killed or stopped from outside costs only its
// own session, and only until it is replaced.
TYPED_TEST(UserSessionsAsRoot, EachSessionIsReadByAConfinedWorkerOfItsUserReplacedWhenItFails) {
  ASSERT_TRUE(this->startSession(0));
  ASSERT_TRUE(this->startSession(1));
  const pid_t first = this->startRecorder(0);
  const pid_t second = this->startRecorder(1);
  Watch watch(withoutOwnSession());
  ASSERT_TRUE(watch.until(
      [&](const Json& report) {
        return support::listsAll(report, {first, second});
      },
      kFewSurveys));
  for (std::size_t number = 0; number < 2; ++number) {
    const std::string uid = std::to_string(this->uids_[number]);
    const auto worker = workerOfUser(watch.pid(), this->uids_[number]);
    ASSERT_TRUE(worker) << "no worker runs as " << uid;
    auto status = statusOf(*worker);
    std::string everyId = uid;
    for (int more = 0; more < 3; ++more) everyId.append("\t").append(uid);
    EXPECT_EQ(status["Uid"], everyId);
    EXPECT_EQ(status["Gid"], everyId);
    EXPECT_EQ(status["Groups"], "");
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2");
    // What ps, top and an administrator's kill see it as.
    EXPECT_EQ(status["Name"], "micwatch-worker");
  }
  for (const char* library : {"libpulse", "libpipewire"}) {
    EXPECT_FALSE(mapsLibrary(watch.pid(), library)) << "the root process maps " << library;
  }

  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(signal);
    const auto failing = workerOfUser(watch.pid(), this->uids_[1]);
    ASSERT_TRUE(failing);
    const std::size_t mark = watch.mark();
    ASSERT_EQ(kill(*failing, signal), 0);
    const auto replaced = [&] {
      const auto now = workerOfUser(watch.pid(), this->uids_[1]);
      return now && *now != *failing;
    };
    // Past a hung worker's limit and the wait before the next.
    for (const auto deadline = Clock::now() + 40s; !replaced() && Clock::now() < deadline;) {
      watch.until([](const Json&) { return false; }, 500ms);
    }
    ASSERT_TRUE(replaced()) << "the worker was not replaced";
    const pid_t added = this->startRecorder(1);
    EXPECT_TRUE(watch.untilListed(added, kFewSurveys)) << "the new worker's recorder never showed";
    for (const auto& line : watch.linesSince(mark)) {
      EXPECT_TRUE(lists(support::parseReport(line), first)) << line;
    }
    EXPECT_EQ(kill(*failing, 0), -1) << "the failed worker was not reaped";
  }
  watch.finish();
}

TYPED_TEST(UserSessionsAsRoot, SessionAddedAndRemovedWhileWatching) {
  Watch watch(withoutOwnSession());
  ASSERT_TRUE(watch.until([](const Json& report) { return report.dump() == kEmptyLine; }, kFewSurveys))
      << "no first line";
  // Twice: the same runtime directory, once removed, is watched anew.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(this->startSession(0));
    const pid_t recorder = this->startRecorder(0);
    ASSERT_TRUE(watch.untilListed(recorder, kFewSurveys)) << "the added session's recorder never showed";
    this->stopSession(0);
    EXPECT_TRUE(watch.until([](const Json& report) { return report.dump() == kEmptyLine; }, kFewSurveys))
        << "the removed session's recorder stayed";
  }
  watch.finish();
}

// A server of one user that a client of its own tells another user's pid:
// it is the server of a session, not of the machine, and vouches only for
// its own user's processes.
class UserSessionsHostileServer : public UserSessionsAsRoot<support::PulseKind> {
 protected:
  void TearDown() override {
    if (hostile_.pid > 0) support::stopPulseServer(hostile_, SIGKILL);
    UserSessionsAsRoot<support::PulseKind>::TearDown();
    if (!hostile_.dir.empty()) support::removeTree(hostile_.dir);
  }

  support::PulseServer hostile_;
};

TEST_F(UserSessionsHostileServer, AServerVouchesOnlyForItsOwnUsersProcesses) {
  const pid_t victim = startIdle(0);
  const pid_t own = startIdle(1);
  const support::OtherUser liar = user(1);
  // A PulseAudio server named as the one whose pids the tool takes as given.
  const std::string program = liar.home + "/pipewire";
  std::filesystem::copy_file("/usr/bin/pulseaudio", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string dir = support::makeRuntimeDir(liar.uid);
  ASSERT_FALSE(dir.empty());
  hostile_ = support::startPulseServer(dir, liar, program);
  ASSERT_GT(hostile_.pid, 0) << "the renamed server did not start";

  // Two recorders of the liar: one tells its own user's idle pid, believed
  // as the server's word; the other the victim's.
  for (const pid_t told : {own, victim}) {
    others_.push_back(support::startClient(
        hostile_,
        {"parecord", "--property=pipewire.sec.pid=" + std::to_string(told), "--device=mic", "/dev/null"}));
  }
  EnvChanges liarsSession = support::pulseEnv(dir);
  liarsSession["HOME"] = liar.home;
  const auto bothRecording = [&] {
    const std::string count = "[ \"$(pactl list short source-outputs | wc -l)\" -eq 2 ]";
    return support::runQuiet("setpriv", support::asUser(liar, {"sh", "-c", count}), liarsSession) == 0;
  };
  for (const auto until = Clock::now() + 10s; Clock::now() < until && !bothRecording();) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bothRecording()) << "the server never held both recorders' streams";

  const Json report = onceListing(withoutOwnSession(), {own});
  ASSERT_TRUE(lists(report, own)) << "the liar's word for its own user's pid was not taken: " << report;
  EXPECT_FALSE(lists(report, victim)) << "another user's pid was taken on the liar's word: " << report;
}

// A user's server whose only client came over another of its sockets: no
// connection has reached the session's own socket, yet the server is at
// work there and must be asked.
using UserSessionsPulse = UserSessionsAsRoot<support::PulseKind>;

TEST_F(UserSessionsPulse, ARecorderOnAnotherSocketOfTheUsersServerIsListed) {
  ASSERT_TRUE(startSession(0));
  const support::OtherUser owner = user(0);
  Session& session = sessions_.at(0);
  const std::string socket = session.dir + "/other-socket";
  EnvChanges env = support::pulseEnv(session.dir);
  env["HOME"] = owner.home;
  ASSERT_EQ(support::runQuiet("setpriv",
                              support::asUser(owner, {"pactl", "load-module", "module-native-protocol-unix",
                                                      "socket=" + socket, "auth-anonymous=1"}),
                              env),
            0);
  session.clients.push_back(support::startClient(session.server, {"parecord", "--device=mic", "/dev/null"},
                                                 {{"PULSE_SERVER", "unix:" + socket}}));
  const pid_t recorder = session.clients.back();
  const Json report = onceListing(withoutOwnSession(), {recorder});
  EXPECT_TRUE(lists(report, recorder)) << report;
}

// A session whose server has not started: the user's service manager holds
// its socket for activation, and connecting would start the server.
TEST_F(UserSessionsPulse, ASocketHeldForActivationIsNotConnectedTo) {
  ASSERT_TRUE(startSession(0));
  const pid_t recorder = startRecorder(0);
  const support::OtherUser held = user(1);
  const std::string dir = support::makeRuntimeDir(held.uid);
  ASSERT_FALSE(dir.empty());
  const std::string socket = dir + "/pulse/native";
  ASSERT_EQ(mkdir((dir + "/pulse").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir + "/pulse").c_str(), held.uid, held.uid), 0);
  const int listener = support::listeningAt(socket);
  EXPECT_EQ(chown(socket.c_str(), held.uid, held.uid), 0);
  const support::StandInManager manager(listener, held.uid);
  close(listener);

  const Json report = onceListing(withoutOwnSession(), {recorder});
  EXPECT_TRUE(lists(report, recorder)) << report;
  EXPECT_FALSE(manager.connectionPending()) << "the tool connected to a socket held for activation";
  support::removeTree(dir);
}

// The machine's id as the PulseAudio client library reads it, which names
// the runtime link in ~/.config/pulse.
std::string machineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream file(path);
    std::string id;
    if (file >> id && !id.empty()) return id;
  }
  std::array<char, 256> host{};
  gethostname(host.data(), host.size() - 1);
  return host.data();
}

// Root without XDG_RUNTIME_DIR, its own server found as a root pactl finds
// it: through the runtime link in its home, and through its client
// configuration. Root listens there, so the root process reads it itself.
TEST_F(UserSessionsPulse, RootsOwnServerIsFoundByTheRulesAUsersRunFollows) {
  const std::string dir = support::makeTempDir("micwatch-roots-server");
  const std::string homes = support::makeTempDir("micwatch-roots-homes");
  support::PulseServer server = support::startPulseServer(dir);
  ASSERT_GT(server.pid, 0) << "root's private server did not start";
  const pid_t recorder = support::startClient(server, {"parecord", "--device=mic", "/dev/null"});
  const std::string runtimeLinkHome = homes + "/link";
  const std::string clientConfHome = homes + "/conf";
  for (const std::string& home : {runtimeLinkHome, clientConfHome}) {
    std::filesystem::create_directories(home + "/.config/pulse");
  }
  std::filesystem::create_directory_symlink(dir + "/pulse",
                                            runtimeLinkHome + "/.config/pulse/" + machineId() + "-runtime");
  std::ofstream(clientConfHome + "/.config/pulse/client.conf")
      << "default-server = unix:" << dir << "/pulse/native\n";
  for (const std::string& home : {runtimeLinkHome, clientConfHome}) {
    SCOPED_TRACE(home);
    EnvChanges env = withoutOwnSession();
    env["HOME"] = home;
    const Json report = onceListing(env, {recorder});
    EXPECT_TRUE(lists(report, recorder)) << report;
  }
  support::stopProcess(recorder, SIGKILL, 5s);
  support::stopPulseServer(server, SIGTERM);
  support::removeTree(dir);
  support::removeTree(homes);
}

// A normal user's run: the session its environment names, and no other.
template <typename Kind>
class UserSessionsOwnOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Kind::installed()) GTEST_SKIP() << Kind::kMissing;
    // The superuser's run looks under /run/user too: an empty one.
    if (geteuid() == 0) {
      if (const auto why = support::isolateRuntimeDirectories()) GTEST_SKIP() << *why;
    }
    for (auto& session : sessions_) {
      session.dir = support::makeTempDir();
      session.server = Kind::start(session.dir);
      ASSERT_GT(session.server.pid, 0) << "private " << Kind::kName << " server did not start";
    }
  }

  void TearDown() override {
    for (auto& session : sessions_) {
      for (const pid_t pid : session.clients) support::stopProcess(pid, SIGKILL, 5s);
      if (session.server.pid > 0) Kind::stop(session.server);
      if (!session.dir.empty()) support::removeTree(session.dir);
    }
  }

  pid_t startRecorder(std::size_t number) {
    auto& session = sessions_.at(number);
    session.clients.push_back(
        Kind::startClient(session.server, {"parecord", "--device=mic", "/dev/null"}, {}));
    return session.clients.back();
  }

  // The tool's environment naming the session, as its user's would.
  EnvChanges namingSession(std::size_t number) const { return Kind::env(sessions_.at(number).dir); }

  struct Session {
    std::string dir;
    typename Kind::Server server;
    std::vector<pid_t> clients;
  };
  std::array<Session, 2> sessions_;
};

TYPED_TEST_SUITE(UserSessionsOwnOnly, Kinds, support::KindNames);

TYPED_TEST(UserSessionsOwnOnly, OnlyTheSessionTheEnvironmentNamesIsSeen) {
  const pid_t first = this->startRecorder(0);
  const pid_t second = this->startRecorder(1);
  // Each recorder is there to be seen by a run that names its session.
  const Json secondSeen = onceListing(this->namingSession(1), {second});
  ASSERT_TRUE(lists(secondSeen, second)) << secondSeen;
  const Json report = onceListing(this->namingSession(0), {first});
  EXPECT_TRUE(lists(report, first)) << report;
  EXPECT_FALSE(lists(report, second)) << report;
}

}  // namespace
