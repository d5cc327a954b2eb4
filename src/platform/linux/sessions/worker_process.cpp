#include "platform/linux/sessions/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/sessions/worker_channel.h"

namespace micwatch::platform_linux {
namespace {

// A build instrumented by a sanitizer reads its settings from the
// environment; nothing else of the parent's reaches a worker, whose job
// carries the environment it runs in.
std::vector<std::string> workerEnvironment() {
  std::vector<std::string> kept;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) kept.push_back(std::string(name) + "=" + value);
  }
  return kept;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The child's descriptors: its end of the channel at kWorkerChannel and the
// standard three at /dev/null (its standard output must never be the
// report's). Every other descriptor the run holds closes on exec, but for
// one a library might leak the worker closes all others first thing: they
// cannot be closed here, as the program's own is the one exec reads.
bool setDescriptors(SpawnActions& spawn, int channel) {
  posix_spawn_file_actions_t* actions = &spawn.actions;
  return posix_spawn_file_actions_adddup2(actions, channel, kWorkerChannel) == 0 &&
         posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
}

// Every signal at its default and none blocked, whatever the parent set.
bool setSignals(SpawnAttributes& spawn) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  return posix_spawnattr_setsigmask(&spawn.attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&spawn.attributes, &all) == 0 &&
         posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

}  // namespace

UniqueFd openOwnProgram() {
  UniqueFd program(open("/proc/self/exe", O_PATH | O_CLOEXEC));
  // Kept clear of the descriptors a worker's are set to before its exec.
  if (!program || program.get() > kWorkerChannel) return UniqueFd(program.release());
  return UniqueFd(fcntl(program.get(), F_DUPFD_CLOEXEC, kWorkerChannel + 1));
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(int program, const WorkerJob& job) {
  if (program < 0) return nullptr;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  UniqueFd ours(ends[0]);
  // Moved off kWorkerChannel, where a copy onto itself would keep its
  // close-on-exec flag.
  UniqueFd theirs(ends[1] == kWorkerChannel ? fcntl(ends[1], F_DUPFD_CLOEXEC, kWorkerChannel + 1) : ends[1]);
  if (ends[1] == kWorkerChannel) close(ends[1]);
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!theirs || !setDescriptors(actions, theirs.get()) || !setSignals(attributes)) return nullptr;
  const std::string path = "/proc/self/fd/" + std::to_string(program);
  std::vector<std::string> environment = workerEnvironment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string name = kWorkerProgramName;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions.actions, &attributes.attributes, argv, envp.data()) != 0) {
    return nullptr;
  }
  std::unique_ptr<WorkerProcess> worker(new WorkerProcess(pid, ours.release()));
  if (!sendMessage(worker->channel(), encodeJob(job))) return nullptr;
  return worker;
}

WorkerProcess::~WorkerProcess() {
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace micwatch::platform_linux
