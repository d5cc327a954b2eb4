#pragma once

// A root run's survey of every session it reads through a worker: one
// process per session, running as that session's user, asked once per
// survey, all at once, and waited for at most one deadline together. The
// parent believes a worker's answer only as far as the kernel backs it, and
// a worker that crashes, hangs, floods or garbles is ended, reaped and
// started again later, while every other session's answer goes on.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/input_user.h"
#include "platform/linux/process/process_handles.h"
#include "platform/linux/sessions/worker_messages.h"
#include "platform/linux/sessions/worker_process.h"

namespace micwatch::platform_linux {

// A session read through a worker, and what the parent then believes.
struct WorkerTarget {
  // Names the session for as long as it stands: a runtime directory made
  // anew is another session.
  std::string key;
  WorkerJob job;
  // Whose processes its answer may list: the session's user; nothing for
  // the system-wide server, which serves every user.
  std::optional<std::uint32_t> vouchesFor;

  bool operator==(const WorkerTarget&) const = default;
};

struct SessionWorkersSources {
  using Clock = std::chrono::steady_clock;

  // The sessions whose servers are there to read now.
  std::function<std::vector<WorkerTarget>()> targets;
  // A worker started on a job; null when none can be had now.
  std::function<std::unique_ptr<WorkerProcess>(const WorkerJob& job)> start;
  // Asked while the workers are at work: what the parent reads itself.
  std::function<std::vector<InputUser>()> local;
  // Told when a worker's server began or stopped answering it (and when a
  // worker's first answer says it does not): what listens where may have
  // changed. Unset: nobody is told.
  std::function<void()> serverChanged{};
  // How the parent looks at the processes a worker lists.
  ProcessFiles processFiles;
  std::function<Clock::time_point()> now = Clock::now;

  // How long a survey waits for the workers; the first waits longer, for
  // every worker's first answer, as a server at work may take long to greet
  // a new client.
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds firstDeadline{0};
  // A worker still busy this long after it was asked is taken for hung.
  std::chrono::milliseconds hangLimit{0};
  // A session's last answer stands this long while its worker cannot
  // answer, less the processes that exited; then it is dropped.
  std::chrono::milliseconds staleLimit{0};
  // The least wait before a session's worker is started again, doubled
  // while starts keep failing, up to the most.
  std::chrono::milliseconds restartAfter{0};
  std::chrono::milliseconds restartAtMost{0};
};

class SessionWorkers {
 public:
  explicit SessionWorkers(SessionWorkersSources sources);
  ~SessionWorkers();
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  // The local answer and every session's, one entry per pid, by pid.
  std::vector<InputUser> survey();

  // No session is read through a worker, nor waits for one.
  bool idle() const { return slots_.empty(); }

  // The pids of the workers running now.
  std::set<std::int32_t> workerPids() const;

 private:
  using Clock = SessionWorkersSources::Clock;
  struct Slot;

  void followTargets(Clock::time_point now);
  void startAndAsk(Slot& slot, Clock::time_point now);
  void waitForAnswers(Clock::time_point until);
  void take(Slot& slot, Clock::time_point now);
  void end(Slot& slot, Clock::time_point now);
  bool believed(const InputUser& input, const WorkerTarget& target, const std::set<std::int32_t>& workers);
  std::optional<std::uint32_t> ownerOf(std::int32_t pid);
  void addAnswers(std::vector<InputUser>& listed, Clock::time_point now);

  SessionWorkersSources sources_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
  ProcessHandles handles_;
  const std::int32_t self_ = getpid();
  bool first_ = true;
};

}  // namespace micwatch::platform_linux
