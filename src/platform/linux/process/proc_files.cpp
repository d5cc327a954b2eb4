#include "platform/linux/process/proc_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/linux/base/split.h"
#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

// comm holds at most 15 bytes and a line feed; the cap only bounds a surprise.
constexpr std::size_t kCommCap = 64;

}  // namespace

std::optional<std::string_view> statusLine(std::string_view statusFile, std::string_view key) {
  // Built by appending: g++ 12's -Wrestrict misfires on "\n" + string at -O2.
  std::string start;
  start.reserve(key.size() + 2);
  start.append(1, '\n').append(key).append(1, ':');
  const auto at = statusFile.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const auto line = statusFile.substr(at + start.size());
  return line.substr(0, line.find('\n'));
}

std::optional<std::uint32_t> effectiveUidFromStatus(std::string_view statusFile) {
  const auto line = statusLine(statusFile, "Uid");
  if (!line) return std::nullopt;
  // Real, effective, saved and filesystem uids, tab-separated.
  std::vector<std::string_view> fields;
  for (const std::string_view field : split(*line, '\t')) {
    if (!field.empty()) fields.push_back(field);
  }
  if (fields.size() != 4) return std::nullopt;
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), uid);
  if (error != std::errc() || end != fields[1].data() + fields[1].size()) return std::nullopt;
  return uid;
}

bool processExists(std::int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes) {
  return readBoundedAt(AT_FDCWD, path.c_str(), maxBytes);
}

int procDirectory() {
  // Never closed: the stdin watcher may end the process while a survey uses
  // it. Opened again until it opens: a failure kept (descriptors running
  // out once) would fail every later lookup and show every process gone.
  // Surveys of several servers may ask at once: the first descriptor kept
  // is the one, and one opened in a race lost is closed.
  static std::atomic<int> directory{-1};
  const int kept = directory.load();
  if (kept >= 0) return kept;
  int opened = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return opened;
  int expected = -1;
  if (!directory.compare_exchange_strong(expected, opened)) {
    close(opened);
    opened = expected;
  }
  return opened;
}

namespace {

std::optional<std::string> readOpenFile(int file, std::size_t maxBytes, ReadsUntil until) {
  std::string text;
  std::array<char, 4096> chunk;
  while (text.size() < maxBytes) {
    const std::size_t wanted = std::min(chunk.size(), maxBytes - text.size());
    const ssize_t got = read(file, chunk.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
    // A short read from a file is its end (a /proc file hands over its
    // whole text in one read when it fits). A longer table comes a few
    // whole lines a read, and ends only with a read that gives nothing.
    if (got == 0 || (until == ReadsUntil::kShortRead && static_cast<std::size_t>(got) < wanted)) break;
  }
  return text;
}

}  // namespace

std::optional<std::string> readBoundedAt(int directory, const char* name, std::size_t maxBytes,
                                         ReadsUntil until) {
  // Three system calls and no more: the survey reads a few of these files
  // for every capturing process on every pass. O_NONBLOCK already keeps a
  // FIFO from stalling us, and the cap bounds anything that keeps talking.
  const UniqueFd file(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  return readOpenFile(file.get(), maxBytes, until);
}

std::optional<std::string> readRegularFileAt(int directory, const char* name, std::size_t maxBytes) {
  const UniqueFd found(openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!found || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The file looked at, opened for reading through its descriptor: the
  // name may lead to another by now.
  const std::string looked = "self/fd/" + std::to_string(found.get());
  const UniqueFd file(openat(procDirectory(), looked.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  return readOpenFile(file.get(), maxBytes, ReadsUntil::kEnd);
}

int processName(const std::string& procRoot, int pid, char* buffer, std::uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  buffer[0] = '\0';
  if (pid <= 0) return 0;
  auto name = readBounded(procRoot + "/" + std::to_string(pid) + "/comm", kCommCap);
  if (!name) return 0;
  if (name->ends_with('\n')) name->pop_back();
  const std::size_t length = std::min<std::size_t>(name->size(), bufferSize - 1);
  std::memcpy(buffer, name->data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int processName(int pid, char* buffer, std::uint32_t bufferSize) {
  return processName("/proc", pid, buffer, bufferSize);
}

}  // namespace micwatch::platform_linux
