#pragma once

// A descriptor on /proc/PID/comm kept for each process the survey lists.
// Opened while the pid is known to name that process, it keeps naming that
// very process: a read gives its current name, and fails once it has
// exited, so a pid the kernel has handed to another process since never
// answers for it. One read a survey then tells both whether the process is
// still there and its name, where opening the file by pid took three
// system calls and a kill(pid, 0) more.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace micwatch::platform_linux {

// How handles are opened, read and closed: the real /proc, or a fake.
struct CommFiles {
  std::function<int(std::int32_t pid)> open;                   // below 0: no such process
  std::function<std::optional<std::string>(int handle)> read;  // nothing: the process is gone
  std::function<void(int handle)> close;
};

// Non-blocking, close-on-exec, no symlink followed, and at most a short
// read: comm holds 15 bytes and a line feed.
CommFiles realCommFiles();

struct ProcessHandle {
  int handle = -1;  // below 0: closed
  // The process it was opened for has exited: the pid answers nothing
  // until it is verified again (see commOf).
  bool gone = false;
  std::uint64_t goneAt = 0;  // the generation it was found gone in
  std::string name;          // as last read
  // What only depends on the process, kept as long as its handle.
  std::optional<std::optional<std::string>> unitAppId;
};

// The handles of the listed processes, owned: closed when a process leaves
// the list, on clear and when the table goes.
class ProcessHandles {
 public:
  explicit ProcessHandles(CommFiles files = realCommFiles()) : files_(std::move(files)) {}
  ~ProcessHandles() { clear(); }
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;

  // The process's current name read through its handle, opened now when
  // there is none. Nothing once the process has exited: a pid found gone
  // is opened again only after a new generation (new claims of pids were
  // checked with the kernel) or when verifiedNow (the caller has just
  // learnt the pid from the kernel).
  std::optional<std::string> commOf(std::int32_t pid, bool verifiedNow = false);

  // The entry of a listed pid (live or found gone), without reading.
  ProcessHandle* find(std::int32_t pid);

  // Closes the handles of every process not in listed.
  void keepOnly(const std::set<std::int32_t>& listed);

  // Pids seen gone may name new processes from now on.
  void newGeneration() { ++generation_; }

  void clear();
  std::size_t size() const { return handles_.size(); }

 private:
  void close(ProcessHandle& entry);

  CommFiles files_;
  std::map<std::int32_t, ProcessHandle> handles_;
  std::uint64_t generation_ = 0;
};

}  // namespace micwatch::platform_linux
