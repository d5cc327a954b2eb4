#pragma once

// Handles kept on each process the survey lists: a descriptor on its
// /proc/PID/comm and, where the kernel has them, a pidfd. Opened while the
// pid is known to name that process, they keep naming that very process: a
// read of comm gives its current name and fails once it has exited, and the
// pidfd turns readable then, so a pid the kernel has handed to another
// process since never answers for it. One look at an epoll set holding
// every pidfd a survey then tells which listed processes are still there,
// where opening comm by pid took three system calls for each and a
// kill(pid, 0) more.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/base/ready_set.h"

namespace micwatch::platform_linux {

// How handles are opened, read, polled and closed: the real /proc, or a fake.
struct ProcessFiles {
  std::function<int(std::int32_t pid)> openComm;                 // below 0: no such process
  std::function<std::optional<std::string>(int comm)> readComm;  // nothing: the process is gone
  std::function<int(std::int32_t pid)> openPidfd;                // below 0: none to be had
  std::function<std::vector<bool>(const std::vector<int>& pidfds)> exited;
  std::function<void(int handle)> close;
  // The effective uid in /proc/PID/status; read by pid, so believed only
  // while the process's handle still answers after the read.
  std::function<std::optional<std::uint32_t>(std::int32_t pid)> effectiveUid;
  // /proc/PID/cgroup, at most a bounded size; read by pid like the uid.
  std::function<std::optional<std::string>(std::int32_t pid)> cgroupFile;
};

// comm opened non-blocking, close-on-exec, no symlink followed, and read
// at most a few bytes (it holds 15 and a line feed); pidfds watched in an
// epoll set asked without waiting (a poll over them where there is none).
// With a ready set, that epoll set is looked at there once a survey with
// the rest, and asked only when the look found one of its pidfds ready.
ProcessFiles realProcessFiles(ReadySet* ready = nullptr);

struct ProcessHandle {
  int comm = -1;   // below 0: closed
  int pidfd = -1;  // below 0: none; then comm is read on every survey
  // The process it was opened for has exited: the pid answers nothing
  // until it is verified again (see commOf).
  bool gone = false;
  std::uint64_t goneAt = 0;  // the generation it was found gone in
  std::string name;          // as last read
  std::uint64_t readAt = 0;  // the generation name was read in
  // What only depends on the process, kept as long as its handles.
  std::optional<std::optional<std::string>> unitAppId;
  std::optional<std::optional<std::uint32_t>> owner;  // effective uid
};

// The handles of the listed processes, owned: closed when a process leaves
// the list or exits, on clear and when the table goes.
class ProcessHandles {
 public:
  explicit ProcessHandles(ProcessFiles files = realProcessFiles()) : files_(std::move(files)) {}
  ~ProcessHandles() { clear(); }
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;

  // The process's name, its handles opened now when there are none.
  // Nothing once the process has exited: a pid found gone is opened again
  // only after a new generation (new claims of pids were checked with the
  // kernel) or when verifiedNow (the caller has just learnt the pid from the
  // kernel). The name is read again at each new generation, and on every
  // call for a process without a pidfd.
  std::optional<std::string> commOf(std::int32_t pid, bool verifiedNow = false);

  // Whether commOf would give a name, without copying it: asked of every
  // listed process on every survey.
  bool answers(std::int32_t pid);

  // Whether the process is there now: its comm read through the handle,
  // whatever was read before. False for a pid without live handles.
  bool stillThere(std::int32_t pid);

  // Asks the kernel once which processes with a pidfd have exited since.
  void noteExits();

  // The entry of a pid (live or found gone), without reading.
  ProcessHandle* find(std::int32_t pid);

  // Closes the handles of every process not in listed.
  void keepOnly(const std::set<std::int32_t>& listed);

  // Pids seen gone may name new processes from now on, and names may have
  // changed.
  void newGeneration() {
    ++generation_;
    ++changes_;
  }

  void clear();
  std::size_t size() const { return handles_.size(); }

  // Advances whenever what the handles answer may differ: a handle opened,
  // closed or found gone, a name read anew, a new generation. Equal counts,
  // equal answers.
  std::uint64_t changes() const { return changes_; }

 private:
  ProcessHandle* answering(std::int32_t pid, bool verifiedNow);
  void close(ProcessHandle& entry);
  void markGone(ProcessHandle& entry);

  ProcessFiles files_;
  std::map<std::int32_t, ProcessHandle> handles_;
  std::uint64_t generation_ = 1;
  std::uint64_t changes_ = 0;
};

}  // namespace micwatch::platform_linux
