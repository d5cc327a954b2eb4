#include "platform/linux/sessions/worker_targets.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace micwatch::platform_linux {
namespace {

// A system account (below the first uid login tools give people) may run
// the system-wide server; only then does its worker keep what reading every
// user's clients needs.
constexpr std::uint32_t kFirstPersonUid = 1000;

std::optional<WorkerTarget> targetFor(const TargetSources& sources, std::string key, std::uint32_t uid,
                                      std::vector<std::pair<std::string, std::string>> environment) {
  const auto account = sources.account(uid);
  if (!account) return std::nullopt;
  environment.emplace_back("HOME", account->home);
  environment.emplace_back("USER", account->name);
  environment.emplace_back("LOGNAME", account->name);
  WorkerJob job{uid, account->gid, static_cast<std::int32_t>(getpid()), false, std::move(environment)};
  return WorkerTarget{std::move(key), std::move(job), uid};
}

void addSessions(const TargetSources& sources, const std::vector<SessionPlace>& places,
                 std::vector<WorkerTarget>& targets) {
  for (const SessionPlace& place : places) {
    // A session whose server is gone leaves its socket file behind: no
    // worker is started until one listens there again.
    const bool listened =
        sources.listenerOwner(pipeWireSocketIn(place)) || sources.listenerOwner(pulseSocketIn(place));
    if (!listened) continue;
    std::string key =
        place.runtimeDir + ":" + std::to_string(place.device) + ":" + std::to_string(place.inode);
    if (auto target =
            targetFor(sources, std::move(key), place.owner, {{"XDG_RUNTIME_DIR", place.runtimeDir}})) {
      targets.push_back(std::move(*target));
    }
  }
}

void addSystemServer(const TargetSources& sources, std::vector<WorkerTarget>& targets) {
  const auto owner = sources.listenerOwner(kSystemPulseSocket);
  if (!owner || *owner >= kFirstPersonUid) return;
  auto target =
      targetFor(sources, "system", *owner, {{"PULSE_SERVER", std::string("unix:") + kSystemPulseSocket}});
  if (!target) return;
  target->job.readsEveryProcess = true;
  target->vouchesFor.reset();
  targets.push_back(std::move(*target));
}

}  // namespace

Targets workerTargets(const TargetSources& sources, const OwnServers& own) {
  Targets targets;
  const auto places = sources.places();
  addSessions(sources, places, targets.workers);
  addSystemServer(sources, targets.workers);
  // Root's environment may name a user's session (sudo -E, su): that one
  // is read as every session is.
  const auto sessionSocket = [&](const std::string& path) {
    return path == kSystemPulseSocket ||
           std::any_of(places.begin(), places.end(), [&](const SessionPlace& place) {
             return path == pulseSocketIn(place) || path == pipeWireSocketIn(place);
           });
  };
  for (const std::string& path : own.pulse) {
    if (sessionSocket(path)) break;
    const auto owner = sources.listenerOwner(path);
    if (!owner) continue;
    if (*owner == 0) {
      targets.roots.pulse = path;
    } else if (!path.starts_with("/")) {
      // A worker opens no TCP socket: another user's server reached so is
      // not read.
    } else if (auto target = targetFor(sources, "own:" + path, *owner, {{"PULSE_SERVER", "unix:" + path}})) {
      targets.workers.push_back(std::move(*target));
    }
    break;  // the client library stops at the first server that answers
  }
  if (own.pipeWire && !sessionSocket(*own.pipeWire)) {
    if (const auto owner = sources.listenerOwner(*own.pipeWire)) {
      if (*owner == 0) {
        targets.roots.pipeWire = own.pipeWire;
      } else if (auto target = targetFor(sources, "own:" + *own.pipeWire, *owner,
                                         {{"PIPEWIRE_REMOTE", *own.pipeWire}})) {
        targets.workers.push_back(std::move(*target));
      }
    }
  }
  return targets;
}

std::optional<Account> accountOf(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return Account{entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : "",
                 entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

}  // namespace micwatch::platform_linux
