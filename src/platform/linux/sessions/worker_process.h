#pragma once

// A session worker as its parent, the root run, holds it: the process,
// started by a fresh exec of the tool's own program, and the parent's end
// of its channel. Whatever becomes of the worker, its owner ends it
// (SIGKILL) and reaps it when let go, so no zombie is left.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/sessions/worker_messages.h"

namespace micwatch::platform_linux {

// The tool's own program, opened when the run starts (O_PATH): a program
// replaced on disk since (an upgrade) is not the one a worker execs. Below
// 0 when it cannot be opened.
UniqueFd openOwnProgram();

class WorkerProcess {
 public:
  // Starts a worker of program (openOwnProgram) and hands it its job; nothing
  // when no process or channel can be had now.
  static std::unique_ptr<WorkerProcess> start(int program, const WorkerJob& job);

  // Owns a child process and the parent's end of its channel.
  WorkerProcess(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int channel() const { return channel_.get(); }

 private:
  pid_t pid_;
  UniqueFd channel_;
};

}  // namespace micwatch::platform_linux
