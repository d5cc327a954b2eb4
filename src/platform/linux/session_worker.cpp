// A root run's session worker: started by the run as a fresh exec of the
// tool's own program, it becomes the session's user before it reads
// anything, then surveys that user's server as the user's own run would,
// keeping its connection between surveys, and answers each survey the
// parent asks over its channel until the channel closes.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/linux/sessions/worker_channel.h"
#include "platform/linux/sessions/worker_confinement.h"
#include "platform/linux/sessions/worker_messages.h"
#include "platform/platform.h"

namespace micwatch::platform_linux {
namespace {

// The job comes first, from the parent, before the worker is anyone.
constexpr std::size_t kMaxJobMessage = std::size_t{64} * 1024;

// The environment the user's own run would have, and nothing of the one
// the worker was started with.
void takeEnvironment(const WorkerJob& job) {
  clearenv();
  for (const auto& [name, value] : job.environment) setenv(name.c_str(), value.c_str(), 1);
}

// The user's view of the sound stack, as the user's own run keeps it: the
// devices opened directly are the parent's to read. The ready set goes
// last, after everything with a descriptor in it.
struct UserRun {
  ReadySet ready;
  PulseSource pulse{&ready};
  GraphSource graph{&ready};
  std::optional<LinuxPlatform> platform;
};

// The worker and the root process that started it are the tool's own: a
// server may name either, and the parent is root, whom the uid the parent
// believes a session's answer by does not rule out for the system-wide
// server's worker.
Sources userRunSources(UserRun& run, std::int32_t parent) {
  UserRun* const at = &run;
  return {
      .captureDevices = [] { return std::vector<AlsaCapture>{}; },
      .graph = [at](std::chrono::milliseconds timeout) { return at->graph.query(timeout); },
      .pulse = [at](std::chrono::milliseconds timeout) { return at->pulse.query(timeout); },
      .kernel = realKernelFacts(),
      .processFiles = realProcessFiles(&run.ready),
      // A worker never forks: its pid is its own for life.
      .ownPids =
          [self = getpid(), parent] {
            return OwnPids{self, parent};
          },
  };
}

void answerSurveys(int channel, std::int32_t parent) {
  UserRun run;
  run.platform.emplace(userRunSources(run, parent));
  std::string message;
  while (receiveMessage(channel, kMaxWorkerMessage, true, message) == Received::kMessage) {
    const auto survey = parseAsk(message);
    if (!survey) return;
    WorkerAnswer answer{*survey, {}};
    run.ready.look();
    if (run.platform->refresh()) answer.inputs = run.platform->inputUsers();
    if (!sendMessage(channel, encodeAnswer(answer))) return;
  }
}

bool selectedAsWorker(int argc, char** argv) {
  return argc == 1 && argv[0] != nullptr && std::strcmp(argv[0], kWorkerProgramName) == 0 &&
         isPacketChannel(kWorkerChannel);
}

}  // namespace
}  // namespace micwatch::platform_linux

namespace micwatch::platform {

bool servedAsWorker(int argc, char** argv) {
  using namespace platform_linux;
  if (!selectedAsWorker(argc, argv)) return false;
  // Started through a descriptor of its program, the kernel names it after
  // that descriptor's number; ps, top and pkill show and match a name.
  prctl(PR_SET_NAME, kWorkerName);
  closeInheritedDescriptors(kWorkerChannel);
  std::string message;
  if (receiveMessage(kWorkerChannel, kMaxJobMessage, true, message) != Received::kMessage) return true;
  const auto job = parseJob(message);
  if (!job || !becomeJobUser(*job)) return true;
  takeEnvironment(*job);
  if (!confineSystemCalls()) return true;
  answerSurveys(kWorkerChannel, job->parent);
  return true;
}

}  // namespace micwatch::platform
