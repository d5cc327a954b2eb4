#include "platform/linux/sessions/session_cookie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/base/split.h"
#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/listen_queue.h"
#include "platform/linux/process/proc_files.h"
#include "platform/linux/pulse/server_address.h"

namespace micwatch::platform_linux {
namespace {

constexpr std::size_t kEnvironmentLimit = 65536;

// The first entry with this name decides: if its value is empty or relative the result is nothing,
// and later entries are not tried.
std::optional<std::string> variable(std::string_view environment, std::string_view name) {
  for (const std::string_view entry : split(environment, '\0')) {
    // The length test comes first so that the index of the '=' lies inside the entry.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      const std::string_view value = entry.substr(name.size() + 1);
      return value.starts_with('/') ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> cookiePathsFromEnvironment(std::string_view environment) {
  std::vector<std::string> paths;
  const auto home = variable(environment, "HOME");
  // A relative XDG_CONFIG_HOME counts as unset here, so XDG_CONFIG_HOME=cfg with HOME=/home/a
  // still gives /home/a/.config/pulse/cookie.
  if (const auto config = variable(environment, "XDG_CONFIG_HOME")) {
    paths.push_back(*config + "/pulse/cookie");
  } else if (home) {
    paths.push_back(*home + "/.config/pulse/cookie");
  }
  if (home) paths.push_back(*home + "/.pulse-cookie");
  return paths;
}

std::optional<std::string> ownedCookie(const std::string& path, std::uint32_t owner) {
  // Looked at before it is opened for reading: opening a device node may
  // act on the device.
  const UniqueFd found(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // With O_PATH and O_NOFOLLOW a link opens as the link itself, and the regular-file test then
  // refuses it. A longer file is accepted, but only its first kCookieSize bytes are read.
  if (!found || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
      status.st_size < static_cast<off_t>(kCookieSize)) {
    return std::nullopt;
  }
  // The file looked at, opened for reading through its descriptor: the
  // path may name another by now.
  const std::string reopened = "/proc/self/fd/" + std::to_string(found.get());
  const UniqueFd file(open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  std::string cookie(kCookieSize, '\0');
  std::size_t filled = 0;
  // A read may return less than asked. An end of file before the cookie is full, as when the file
  // shrank after the size check, gives nothing rather than a partial cookie.
  while (filled < cookie.size()) {
    const ssize_t got = read(file.get(), cookie.data() + filled, cookie.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  return cookie;
}

std::string sessionCookie(const std::string& socketPath, std::optional<std::uint32_t> owner) {
  std::string none(kCookieSize, '\0');
  const auto listener = listenerAt(socketPath);
  if (!listener || (owner && listener->uid != *owner) || listener->pid <= 0) return none;
  const auto environment =
      readBoundedAt(procDirectory(), (std::to_string(listener->pid) + "/environ").c_str(), kEnvironmentLimit,
                    ReadsUntil::kEnd);
  if (!environment) return none;
  for (const std::string& path : cookiePathsFromEnvironment(*environment)) {
    if (auto cookie = ownedCookie(path, listener->uid)) return *cookie;
  }
  return none;
}

}  // namespace micwatch::platform_linux
