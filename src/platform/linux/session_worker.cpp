// A root run's session worker: started by the run as a fresh exec of the
// tool's own program, it becomes the session's user before it reads
// anything, then surveys that user's server as the user's own run would,
// keeping its connection between surveys, and answers each survey the
// parent asks over its channel until the channel closes.

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

bool sameBytes(const std::vector<InputUser>& a, const std::vector<InputUser>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const InputUser& x, const InputUser& y) {
    return x.pid == y.pid && x.bundleId == y.bundleId && x.name == y.name;
  });
}

// Each survey asked is answered; an answer the same as the last one sent
// in full (byte for byte, before encoding) is sent as a repeat of it, which
// the parent takes only from the worker that sent that answer.
void answerSurveys(int channel, std::int32_t parent) {
  UserRun run;
  run.platform.emplace(userRunSources(run, parent));
  std::string message;
  std::optional<WorkerAnswer> sent;
  while (receiveMessage(channel, kMaxWorkerMessage, true, message) == Received::kMessage) {
    const auto survey = parseAsk(message);
    if (!survey) return;
    WorkerAnswer answer{.survey = *survey, .sameAs = std::nullopt, .served = false, .inputs = {}};
    run.ready.look();
    answer.served = run.platform->refresh();
    if (answer.served) answer.inputs = run.platform->inputUsers();
    if (sent && sent->served == answer.served && sameBytes(sent->inputs, answer.inputs)) {
      if (!sendMessage(
              channel,
              encodeAnswer({.survey = *survey, .sameAs = sent->survey, .served = false, .inputs = {}})))
        return;
      continue;
    }
    if (!sendMessage(channel, encodeAnswer(answer))) return;
    // What setting up took (the job, the filter, the library and its first
    // picture of the server) is handed back once, the first picture made.
    if (!sent) malloc_trim(0);
    sent = std::move(answer);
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
