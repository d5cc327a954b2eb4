// Watch mode started with no sound server in reach, then a server started
// later: its recorder is listed within two surveys of the server's socket
// appearing. In between, a survey answers from its last look at where a
// server could be and looks again only when a watch on those places saw a
// change: a change the watch missed would keep the server unseen until the
// once-a-minute look.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/other_users.h"
#include "support/report_expectations.h"
#include "support/report_lines.h"
#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::EnvChanges;

constexpr auto kSurvey = 1500ms;
// What a survey itself may take on a busy machine, and a recorder to start
// streaming, beyond the two surveys: still far short of the minute a
// missed change would cost.
constexpr auto kSlack = 4000ms;

// When the first of a server's sockets came, seen by a thread that looks
// every few milliseconds while the server starts.
class SocketClock {
 public:
  explicit SocketClock(std::vector<std::string> paths)
      : paths_(std::move(paths)), looker_([this] { look(); }) {}
  ~SocketClock() {
    done_ = true;
    if (looker_.joinable()) looker_.join();
  }
  SocketClock(const SocketClock&) = delete;
  SocketClock& operator=(const SocketClock&) = delete;

  std::optional<Clock::time_point> came() {
    done_ = true;
    if (looker_.joinable()) looker_.join();
    return came_;
  }

 private:
  void look() {
    while (!done_) {
      for (const std::string& path : paths_) {
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
          came_ = Clock::now();
          return;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::vector<std::string> paths_;
  std::atomic<bool> done_{false};
  std::optional<Clock::time_point> came_;
  std::thread looker_;
};

std::vector<std::string> socketsIn(const std::string& runtimeDir) {
  return {runtimeDir + "/pulse/native", runtimeDir + "/pipewire-0"};
}

template <typename Kind>
class ServerComesLater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Kind::installed()) GTEST_SKIP() << Kind::kMissing;
  }

  void TearDown() override {
    for (const pid_t pid : clients_) support::stopProcess(pid, SIGKILL, 5s);
    if (server_.pid > 0) Kind::stop(server_);
    if (tool_.pid > 0) {
      support::closeStdin(tool_);
      support::wait(tool_, 10s);
    }
    for (const std::string& dir : dirs_) support::removeTree(dir);
    if (usersNamed_) support::unnameUsers();
  }

  // The tool in watch mode, as given (setpriv's arguments first, or none),
  // through its first surveys: their answers are kept from then on.
  void startWatching(const EnvChanges& env, std::vector<std::string> runner = {}) {
    const std::string program = runner.empty() ? MICWATCH_BINARY : "/usr/bin/setpriv";
    runner.push_back(MICWATCH_BINARY);
    if (runner.size() == 1) runner.front() = "micwatch";
    tool_ = support::spawn(program, runner, env);
    ASSERT_EQ(support::readLine(tool_, 10s), support::kEmptyLine);
    std::this_thread::sleep_for(3 * kSurvey);
  }

  // Starts the server in runtimeDir (as owner, when given) and a recorder,
  // then expects the recorder listed within two surveys of the first
  // socket's coming, or of the recorder's start when that is later.
  void expectFoundInTime(const std::string& runtimeDir, const std::optional<support::OtherUser>& owner) {
    SocketClock sockets(socketsIn(runtimeDir));
    server_ = owner ? Kind::start(runtimeDir, *owner) : Kind::start(runtimeDir);
    ASSERT_GT(server_.pid, 0) << "the private " << Kind::kName << " server did not start";
    const auto recorderStarted = Clock::now();
    clients_.push_back(Kind::startClient(server_, {"parecord", "--device=mic", "/dev/null"}, {}));
    const auto came = sockets.came();
    ASSERT_TRUE(came.has_value()) << "no socket in " << runtimeDir;
    const auto deadline = std::max(*came + 2 * kSurvey, recorderStarted + kSurvey) + kSlack;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::vector<std::string> seen;
    const auto listed = support::awaitLineListing(tool_, clients_.back(), std::max(left, 1ms), &seen);
    EXPECT_TRUE(listed.has_value()) << "not listed within two surveys of the socket; lines: "
                                    << ::testing::PrintToString(seen);
  }

  // A user no one else is, named in a mount namespace of the test's own in
  // which /run/user is empty: nothing when that cannot be had.
  std::optional<support::OtherUser> isolatedUser() {
    if (geteuid() != 0 || support::isolateRuntimeDirectories()) return std::nullopt;
    const auto uids = support::unusedUids(1);
    if (uids.empty()) return std::nullopt;
    const std::string homes = support::makeTempDir("micwatch-homes");
    dirs_.push_back(homes);
    if (chmod(homes.c_str(), 0711) != 0 || support::nameUsers(uids, homes)) return std::nullopt;
    usersNamed_ = true;
    const std::string home = homes + "/" + std::to_string(uids.front());
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uids.front(), uids.front()) != 0) {
      return std::nullopt;
    }
    return support::OtherUser{uids.front(), home, {}};
  }

  support::Child tool_;
  typename Kind::Server server_;
  std::vector<pid_t> clients_;
  std::vector<std::string> dirs_;
  bool usersNamed_ = false;
};

using Kinds = support::EachSoundServerKind<::testing::Types>;
TYPED_TEST_SUITE(ServerComesLater, Kinds, support::KindNames);

// The runtime directory the environment names, empty at the start: a
// user's own run, or root's when its environment names one.
TYPED_TEST(ServerComesLater, InTheRuntimeDirectoryTheEnvironmentNames) {
  const std::string dir = support::makeTempDir();
  this->dirs_.push_back(dir);
  ASSERT_NO_FATAL_FAILURE(this->startWatching(TypeParam::env(dir)));
  this->expectFoundInTime(dir, std::nullopt);
}

// A user's own run as a login leaves it: an empty runtime directory under
// /run/user, a home with nothing of the sound servers in it.
TYPED_TEST(ServerComesLater, InAUsersOwnEmptyRuntimeDirectory) {
  const auto owner = this->isolatedUser();
  if (!owner) GTEST_SKIP() << "needs the superuser, a mount namespace and a uid no one uses";
  const std::string runtime = support::makeRuntimeDir(owner->uid);
  ASSERT_FALSE(runtime.empty());
  if (support::runQuiet("setpriv", support::asUser(*owner, {"test", "-x", MICWATCH_BINARY})) != 0) {
    GTEST_SKIP() << "the user cannot reach the built tool";
  }
  EnvChanges env = TypeParam::env(runtime);
  env["HOME"] = owner->home;
  ASSERT_NO_FATAL_FAILURE(this->startWatching(env, support::asUser(*owner, {})));
  this->expectFoundInTime(runtime, owner);
}

// A root run with no user session: the session, its runtime directory and
// its server all come later.
TYPED_TEST(ServerComesLater, InASessionThatBeginsAfterARootRunStarted) {
  const auto owner = this->isolatedUser();
  if (!owner) GTEST_SKIP() << "needs the superuser, a mount namespace and a uid no one uses";
  ASSERT_NO_FATAL_FAILURE(this->startWatching(support::withoutOwnSession()));
  const std::string runtime = support::makeRuntimeDir(owner->uid);
  ASSERT_FALSE(runtime.empty());
  this->dirs_.push_back(runtime);
  this->expectFoundInTime(runtime, owner);
}

}  // namespace
