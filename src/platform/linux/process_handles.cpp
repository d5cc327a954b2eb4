/*
 * Keeps one descriptor for each pid on its comm file and reads names through it, so an answer
 * belongs to the process opened and not to a later holder of the pid. commOf takes an entry from
 * unopened to open to gone, and a new generation or a verified pid starts it afresh.
 */
#include "platform/linux/process_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace micwatch::platform_linux {
namespace {

// comm holds at most 15 bytes and a line feed; the cap only bounds a surprise.
constexpr std::size_t kCommCap = 64;

int openComm(std::int32_t pid) {
  if (pid <= 0) return -1;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::optional<std::string> readComm(int handle) {
  std::array<char, kCommCap> text{};
  ssize_t got = 0;
  do {
    // Reading at offset 0 ignores the file position, so one descriptor gives the whole name on
    // each call.
    got = pread(handle, text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  // The kernel fails the read once the task has exited (ESRCH).
  if (got < 0) return std::nullopt;
  std::string name(text.data(), static_cast<std::size_t>(got));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

}  // namespace

CommFiles realCommFiles() {
  return {openComm, readComm, [](int handle) { ::close(handle); }};
}

std::optional<std::string> ProcessHandles::commOf(std::int32_t pid, bool verifiedNow) {
  auto [at, added] = handles_.try_emplace(pid);
  ProcessHandle& entry = at->second;
  // A pid found gone in generation 3 stays gone until generation 4. Its handle was closed when it
  // was marked, so overwriting the entry leaks nothing.
  if (entry.gone && (verifiedNow || entry.goneAt != generation_)) entry = ProcessHandle{};
  if (entry.gone) return std::nullopt;
  if (entry.handle < 0) entry.handle = files_.open(pid);
  auto name = entry.handle >= 0 ? files_.read(entry.handle) : std::nullopt;
  // A failed open ends like a failed read: the entry stays as gone, which spares repeated opens.
  if (!name) {
    close(entry);
    entry.gone = true;
    entry.goneAt = generation_;
    entry.unitAppId.reset();
    entry.name.clear();
    return std::nullopt;
  }
  entry.name = *name;
  return name;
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
      // Closed before the erase, as an entry does not close its own descriptor.
      close(at->second);
      at = handles_.erase(at);
    }
  }
}

void ProcessHandles::clear() {
  for (auto& [pid, entry] : handles_) close(entry);
  handles_.clear();
}

void ProcessHandles::close(ProcessHandle& entry) {
  if (entry.handle >= 0) files_.close(entry.handle);
  entry.handle = -1;
}

}  // namespace micwatch::platform_linux
