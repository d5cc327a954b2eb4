#pragma once

// Whether a socket file stands at a path, asked on every survey. Looking a
// path up walks every directory on it, from the root, and after the tool
// has slept that walk costs more than reading a watch's descriptor. An inotify watch on the
// path's directory tells when the answer may have changed, so the path is
// looked at again only then, and at least once a minute, when the watch is
// set up afresh. Without a watch (the first ask, no inotify, no such
// directory, a symbolic link or ".." on the way) the path is looked at
// every time. A directory on a network filesystem changed from elsewhere
// tells nothing: there the answer may be a minute late.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

struct SocketWatch {
  // Where the inotify instance is looked at once a survey with the others;
  // none: it is read on every ask.
  ReadySet* ready = nullptr;
  std::string path;
  std::optional<UniqueFd> inotify;
  std::optional<ReadyWatch> inotifyReady;  // let go before the instance closes
  int watch = -1;                          // on the path's directory; below 0: none
  std::optional<bool> present;             // as last looked at, while the watch vouches for it
  std::uint64_t asks = 0;                  // of this path
};

// A socket, or a symbolic link to one, is there now.
bool socketPresent(SocketWatch& watch, const std::string& path);

}  // namespace micwatch::platform_linux
