#include "platform/linux/process/process_handles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

// comm holds at most 15 bytes and a line feed; the cap only bounds a surprise.
constexpr std::size_t kCommCap = 64;
// A process in a few nested units has a line of a few hundred bytes.
constexpr std::size_t kCgroupFileLimit = 8192;

int openComm(std::int32_t pid) {
  if (pid <= 0) return -1;
  const std::string path = std::to_string(pid) + "/comm";
  return ::openat(procDirectory(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::optional<std::string> readComm(int comm) {
  std::array<char, kCommCap> text{};
  ssize_t got = 0;
  do {
    got = pread(comm, text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  // The kernel fails the read once the task has exited (ESRCH).
  if (got < 0) return std::nullopt;
  std::string name(text.data(), static_cast<std::size_t>(got));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

int openPidfd(std::int32_t pid) {
  // A pidfd is close-on-exec from the start. Kernels before 5.3 have none:
  // comm is read instead.
  return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

std::vector<bool> exitedByPoll(const std::vector<int>& pidfds) {
  std::vector<pollfd> polled;
  polled.reserve(pidfds.size());
  for (const int pidfd : pidfds) polled.push_back({pidfd, POLLIN, 0});
  std::vector<bool> gone(pidfds.size(), false);
  int ready = 0;
  do {
    ready = poll(polled.data(), polled.size(), 0);
  } while (ready < 0 && errno == EINTR);
  // A failed poll tells nothing: each is taken as alive, and comm reads
  // still fail for the gone ones at the next generation.
  if (ready <= 0) return gone;
  for (std::size_t i = 0; i < polled.size(); ++i)
    gone[i] = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return gone;
}

// The pidfds in one epoll set, each added as it is opened: asking the set
// costs the same however many processes are listed, where a poll over
// every pidfd costs more with each process listed. A
// pidfd leaves the set when it is closed (it is never duplicated), so a new
// pidfd given a closed one's number is simply added anew.
struct ExitWatch {
  UniqueFd epoll{epoll_create1(EPOLL_CLOEXEC)};
  bool holdsEvery = true;  // false once a pidfd could not be added: then all are polled
  ReadySet* readySet = nullptr;
  std::optional<ReadyWatch> inLook;  // the set among the survey's, from its first ask on; before it closes

  int open(std::int32_t pid) {
    const int pidfd = openPidfd(pid);
    if (pidfd < 0 || !holdsEvery) return pidfd;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = pidfd;
    holdsEvery = epoll && epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pidfd, &event) == 0;
    return pidfd;
  }

  std::vector<bool> exited(const std::vector<int>& pidfds) {
    if (!holdsEvery) return exitedByPoll(pidfds);
    if (readySet != nullptr && epoll && !inLook) inLook.emplace(*readySet, epoll.get());
    // Nothing ready in the set at the survey's look: none has exited since
    // the last ask, which found them all as they are.
    if (inLook && inLook->quiet()) return std::vector<bool>(pidfds.size(), false);
    std::vector<epoll_event> events(pidfds.size());
    int ready = 0;
    do {
      ready = epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return exitedByPoll(pidfds);
    std::vector<bool> gone(pidfds.size(), false);
    if (ready == 0) return gone;
    std::set<int> readable;
    for (int i = 0; i < ready; ++i) readable.insert(events[static_cast<std::size_t>(i)].data.fd);
    for (std::size_t i = 0; i < pidfds.size(); ++i) gone[i] = readable.contains(pidfds[i]);
    return gone;
  }
};

constexpr std::size_t kStatusFileLimit = 16384;

std::optional<std::uint32_t> effectiveUidOf(std::int32_t pid) {
  const auto status =
      readBoundedAt(procDirectory(), (std::to_string(pid) + "/status").c_str(), kStatusFileLimit);
  return status ? effectiveUidFromStatus(*status) : std::nullopt;
}

std::optional<std::string> cgroupFileOf(std::int32_t pid) {
  return readBoundedAt(procDirectory(), (std::to_string(pid) + "/cgroup").c_str(), kCgroupFileLimit);
}

}  // namespace

ProcessFiles realProcessFiles(ReadySet* ready) {
  auto watch = std::make_shared<ExitWatch>();
  watch->readySet = ready;
  return {
      .openComm = openComm,
      .readComm = readComm,
      .openPidfd = [watch](std::int32_t pid) { return watch->open(pid); },
      .exited = [watch](const std::vector<int>& pidfds) { return watch->exited(pidfds); },
      .close = [](int handle) { ::close(handle); },
      .effectiveUid = effectiveUidOf,
      .cgroupFile = cgroupFileOf,
  };
}

std::optional<std::string> ProcessHandles::commOf(std::int32_t pid, bool verifiedNow) {
  const ProcessHandle* entry = answering(pid, verifiedNow);
  return entry ? std::optional<std::string>(entry->name) : std::nullopt;
}

bool ProcessHandles::answers(std::int32_t pid) { return answering(pid, false) != nullptr; }

ProcessHandle* ProcessHandles::answering(std::int32_t pid, bool verifiedNow) {
  ProcessHandle& entry = handles_[pid];
  if (entry.gone && (verifiedNow || entry.goneAt != generation_)) {
    entry = ProcessHandle{};
    ++changes_;
  }
  if (entry.gone) return nullptr;
  if (entry.comm < 0) {
    entry.comm = files_.openComm(pid);
    if (entry.comm >= 0) entry.pidfd = files_.openPidfd(pid);
    // comm read after the pidfd was opened: when it still reads, its
    // process was alive then, and the pidfd is that process's.
    entry.readAt = 0;
    ++changes_;
  }
  if (entry.pidfd >= 0 && entry.readAt == generation_) return &entry;
  auto name = entry.comm >= 0 ? files_.readComm(entry.comm) : std::nullopt;
  if (!name) {
    markGone(entry);
    return nullptr;
  }
  if (entry.name != *name) {
    ++changes_;
    entry.name = std::move(*name);
  }
  entry.readAt = generation_;
  return &entry;
}

bool ProcessHandles::stillThere(std::int32_t pid) {
  ProcessHandle* entry = find(pid);
  if (entry == nullptr || entry->gone || entry->comm < 0) return false;
  if (files_.readComm(entry->comm)) return true;
  markGone(*entry);
  return false;
}

void ProcessHandles::noteExits() {
  std::vector<int> pidfds;
  std::vector<ProcessHandle*> entries;
  for (auto& [pid, entry] : handles_) {
    if (entry.pidfd < 0) continue;
    pidfds.push_back(entry.pidfd);
    entries.push_back(&entry);
  }
  if (pidfds.empty()) return;
  const auto gone = files_.exited(pidfds);
  for (std::size_t i = 0; i < entries.size() && i < gone.size(); ++i) {
    if (gone[i]) markGone(*entries[i]);
  }
}

ProcessHandle* ProcessHandles::find(std::int32_t pid) {
  const auto found = handles_.find(pid);
  return found == handles_.end() ? nullptr : &found->second;
}

void ProcessHandles::keepOnly(const std::set<std::int32_t>& listed) {
  for (auto at = handles_.begin(); at != handles_.end();) {
    if (listed.contains(at->first)) {
      ++at;
    } else {
      close(at->second);
      at = handles_.erase(at);
      ++changes_;
    }
  }
}

void ProcessHandles::clear() {
  for (auto& [pid, entry] : handles_) close(entry);
  if (!handles_.empty()) ++changes_;
  handles_.clear();
}

void ProcessHandles::markGone(ProcessHandle& entry) {
  ++changes_;
  close(entry);
  entry.gone = true;
  entry.goneAt = generation_;
  entry.unitAppId.reset();
  entry.name.clear();
}

void ProcessHandles::close(ProcessHandle& entry) {
  if (entry.comm >= 0) files_.close(entry.comm);
  if (entry.pidfd >= 0) files_.close(entry.pidfd);
  entry.comm = -1;
  entry.pidfd = -1;
}

}  // namespace micwatch::platform_linux
