#include "platform/linux/kernel/listen_queue.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/kernel/unique_fd.h"

namespace micwatch::platform_linux {

std::vector<std::string> unixSocketPaths(std::string_view serverString) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < serverString.size()) {
    const std::size_t end = std::min(serverString.find_first_of(" \t\n", at), serverString.size());
    std::string_view entry = serverString.substr(at, end - at);
    at = end + 1;
    if (entry.starts_with('{')) {
      const auto close = entry.find('}');
      entry = close == std::string_view::npos ? std::string_view() : entry.substr(close + 1);
    }
    if (entry.starts_with("unix:")) entry.remove_prefix(5);
    if (entry.starts_with('/')) paths.emplace_back(entry);
  }
  return paths;
}

bool listenQueueFull(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int result = 0;
  do {
    result = connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result != 0 && errno == EAGAIN;
}

}  // namespace micwatch::platform_linux
