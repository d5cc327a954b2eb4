/*
 * Runs workerTargets against scripted sources instead of the real system: a list of session
 * places, a map from socket path to the uid listening there, and made-up accounts. The tests vary
 * who listens where, then check which workers result, as whom they run and for whom they vouch,
 * and which servers are left to root itself.
 */
#include "platform/linux/sessions/worker_targets.h"

#include <gtest/gtest.h>

#include <map>

namespace micwatch::platform_linux {
namespace {

// Sockets listened on, by path, with the uid that bound each.
TargetSources sourcesWith(const std::vector<SessionPlace>& places,
                          const std::map<std::string, std::uint32_t>& listened) {
  // The lambdas hold copies, so the sources stay usable after the caller's temporaries are gone.
  return {
      .places = [places] { return places; },
      .listenerOwner = [listened](const std::string& path) -> std::optional<std::uint32_t> {
        const auto found = listened.find(path);
        return found == listened.end() ? std::nullopt : std::optional(found->second);
      },
      .account = [](std::uint32_t uid) -> std::optional<Account> {
        if (uid == 4242) return std::nullopt;
        // The gid is the uid plus one, so a job that mixed them up would fail the checks: uid 1000
        // must give gid 1001.
        return Account{uid + 1, "user" + std::to_string(uid), "/home/" + std::to_string(uid)};
      },
  };
}

std::vector<std::string> keys(const Targets& targets) {
  std::vector<std::string> found;
  // Cuts device and inode off a session's key: "/run/user/1000:1:2" becomes "/run/user/1000".
  // Starting at 6 passes the colon in "own:", and a key with no later colon, such as "system",
  // stays whole.
  for (const WorkerTarget& target : targets.workers)
    found.push_back(target.key.substr(0, target.key.find(':', 6)));
  return found;
}

TEST(WorkerTargets, ASessionGetsAWorkerOnlyWhileAServerListensThere) {
  const std::vector<SessionPlace> places{
      {"/run/user/1000", 1000, 1, 2}, {"/run/user/1001", 1001, 1, 3}, {"/run/user/1002", 1002, 1, 4}};
  // Session 1000 has only a PipeWire listener and 1002 only a PulseAudio one, so either is enough;
  // 1001 has neither and is skipped.
  const auto targets = workerTargets(
      sourcesWith(places, {{"/run/user/1000/pipewire-0", 1000}, {"/run/user/1002/pulse/native", 1002}}), {});
  ASSERT_EQ(keys(targets), (std::vector<std::string>{"/run/user/1000", "/run/user/1002"}));
  const WorkerTarget& first = targets.workers.front();
  EXPECT_EQ(first.job.uid, 1000U);
  EXPECT_EQ(first.job.gid, 1001U);
  EXPECT_EQ(first.vouchesFor, 1000U);
  EXPECT_FALSE(first.job.readsEveryProcess);
  // The session's own variable comes first because targetFor appends HOME, USER and LOGNAME after
  // it.
  EXPECT_EQ(first.job.environment.front(),
            (std::pair<std::string, std::string>{"XDG_RUNTIME_DIR", "/run/user/1000"}));
}

TEST(WorkerTargets, TheSystemServerIsReadAsItsSystemAccountAndVouchesForAnyone) {
  // Uid 115 is below kFirstPersonUid; 1000, used further down, is the first uid turned away.
  const auto system = workerTargets(sourcesWith({}, {{kSystemPulseSocket, 115}}), {});
  ASSERT_EQ(system.workers.size(), 1U);
  EXPECT_TRUE(system.workers[0].job.readsEveryProcess);
  // Empty means the worker is not tied to one user's processes.
  EXPECT_FALSE(system.workers[0].vouchesFor);
  EXPECT_EQ(system.workers[0].job.uid, 115U);
  // A person's uid holding that socket is given nothing more than a session.
  EXPECT_TRUE(workerTargets(sourcesWith({}, {{kSystemPulseSocket, 1000}}), {}).workers.empty());
}

TEST(WorkerTargets, RootsOwnServerIsReadHereOnlyWhereRootListens) {
  const OwnServers own{{"/tmp/pulse-x/native", "/root/other"}, "/tmp/pw/pipewire-0"};
  // The first PulseAudio entry has a listener, so the search stops there and "/root/other" is not
  // considered.
  const auto roots =
      workerTargets(sourcesWith({}, {{"/tmp/pulse-x/native", 0}, {"/tmp/pw/pipewire-0", 0}}), own);
  EXPECT_TRUE(roots.workers.empty());
  EXPECT_EQ(roots.roots.pulse, "/tmp/pulse-x/native");
  EXPECT_EQ(roots.roots.pipeWire, "/tmp/pw/pipewire-0");

  // Another user's listener there: read by a worker as that user, vouching
  // for that user's processes only.
  const auto users =
      workerTargets(sourcesWith({}, {{"/root/other", 1000}, {"/tmp/pw/pipewire-0", 1001}}), own);
  EXPECT_FALSE(users.roots.pulse);
  EXPECT_FALSE(users.roots.pipeWire);
  ASSERT_EQ(users.workers.size(), 2U);
  EXPECT_EQ(users.workers[0].vouchesFor, 1000U);
  EXPECT_EQ(users.workers[1].vouchesFor, 1001U);

  // A user's session named by root's environment is read as that session.
  const std::vector<SessionPlace> places{{"/run/user/1000", 1000, 1, 2}};
  // The path matches a known session's socket, so no second worker with an "own:" key is added for
  // the same server.
  const auto session = workerTargets(sourcesWith(places, {{"/run/user/1000/pulse/native", 1000}}),
                                     {{"/run/user/1000/pulse/native"}, std::nullopt});
  EXPECT_EQ(keys(session), (std::vector<std::string>{"/run/user/1000"}));
}

}  // namespace
}  // namespace micwatch::platform_linux
