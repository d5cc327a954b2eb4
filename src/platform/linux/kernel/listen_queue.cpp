/*
 * Splits a server string into entries and asks the kernel about the Unix sockets they name.
 * unixSocketPaths and withoutUnservedSockets share one splitter, so they agree on which entries
 * are Unix sockets. The two questions put to a listener share one non-blocking connect: its errno
 * tells a full queue, and its success lets the listener's credentials be read.
 */
#include "platform/linux/kernel/listen_queue.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

namespace {

// The server string's entries in order, separated by blanks, each with the
// Unix socket path it names, if it names one.
template <typename Visit>
void forEachEntry(std::string_view serverString, Visit visit) {
  std::size_t at = 0;
  while (at < serverString.size()) {
    // With no blank left find_first_of gives npos, and min turns that into the end of the string.
    // Blanks in a row give empty entries, skipped below.
    const std::size_t end = std::min(serverString.find_first_of(" \t\n\r", at), serverString.size());
    const std::string_view entry = serverString.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    std::string_view address = entry;
    if (address.starts_with('{')) {
      const auto close = address.find('}');
      // An unclosed brace leaves an empty address, so the entry names no path but is still
      // visited.
      address = close == std::string_view::npos ? std::string_view() : address.substr(close + 1);
    }
    if (address.starts_with("unix:")) address.remove_prefix(5);
    // The visitor gets the entry untouched: "{x}unix:/p" arrives whole beside the path "/p". A
    // relative path counts as none.
    visit(entry, address.starts_with('/') ? std::optional<std::string>(address) : std::nullopt);
  }
}

}  // namespace

std::vector<std::string> unixSocketPaths(std::string_view serverString) {
  std::vector<std::string> paths;
  forEachEntry(serverString, [&](std::string_view, const std::optional<std::string>& path) {
    if (path) paths.push_back(*path);
  });
  return paths;
}

std::string withoutUnservedSockets(std::string_view serverString,
                                   const std::function<bool(const std::string& path)>& served) {
  std::string kept;
  forEachEntry(serverString, [&](std::string_view entry, const std::optional<std::string>& path) {
    // Entries that name no Unix path are kept without asking served.
    if (path && !served(*path)) return;
    if (!kept.empty()) kept += ' ';
    kept += entry;
  });
  return kept;
}

namespace {

// Connects the probe, a non-blocking Unix stream socket, to the listener
// at path without waiting: 0 when it connected, else the errno.
int connectProbe(const UniqueFd& probe, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared address provides. A probe
  // that could not be created ends here too.
  if (path.size() >= sizeof address.sun_path || !probe) return EINVAL;
  std::memcpy(address.sun_path, path.data(), path.size());
  int result = 0;
  do {
    result = connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

UniqueFd newProbe() { return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

}  // namespace

// Only EAGAIN means a full queue; a missing or refusing socket gives another errno and so false.
bool listenQueueFull(const std::string& path) { return connectProbe(newProbe(), path) == EAGAIN; }

std::optional<ListenerCredentials> listenerAt(const std::string& path) {
  const UniqueFd probe = newProbe();
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The credentials are read only after the connect succeeded, as before that the probe has no
  // peer.
  if (connectProbe(probe, path) != 0 ||
      getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return ListenerCredentials{credentials.pid, credentials.uid};
}

}  // namespace micwatch::platform_linux
