#pragma once

// Which socket files a root run's servers listen on, kept between surveys.
// The files at the paths where a server may listen are looked at on every
// survey; the kernel's listening sockets are dumped again only when that
// can have changed what listens there:
// - a socket file made, gone, replaced or given to another owner at one of
//   the paths: bind() makes a new file for every new listener, so a server
//   that starts shows here at once;
// - a worker's server began or stopped answering it (a server that exits
//   and leaves its file behind, nobody listening);
// - and in any case every dumpEvery-th survey, for what neither shows: a
//   socket that listens long after it was bound, or a listener closed
//   while its server goes on.
// With no socket file at any path there is nothing to dump.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/kernel/socket_files.h"

namespace micwatch::platform_linux {

struct ListenerSources {
  // The socket file at a path (socketFileAt).
  std::function<std::optional<SocketFileAndOwner>(const std::string& path)> socketFileAt;
  // The files of every listening Unix socket; nothing when the kernel will
  // not say (listeningSocketFiles).
  std::function<std::optional<std::set<SocketFile>>()> listening;
};

class SessionListeners {
 public:
  SessionListeners(ListenerSources sources, std::uint32_t dumpEvery)
      : sources_(std::move(sources)), dumpEvery_(dumpEvery) {}

  // This survey's look at the paths, each once, and at the listeners when
  // the rule above asks for it.
  void read(const std::vector<std::string>& paths);

  // A worker's server began or stopped answering: the next read dumps.
  void serverChanged() { stale_ = true; }

  // The owner of the socket file at a path while a listener is bound to
  // that very file, as this survey's read found it; a path it did not look
  // at is looked at now.
  std::optional<std::uint32_t> ownerAt(const std::string& path) const;

  // The paths this survey's read looked at, and whether a socket file
  // stood at any of them.
  std::vector<std::string> paths() const {
    std::vector<std::string> looked;
    for (const auto& entry : files_) looked.push_back(entry.first);
    return looked;
  }
  bool anyFileThere() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](const auto& entry) { return entry.second.has_value(); });
  }

  // How many dumps were taken: for tests.
  std::uint64_t dumps() const { return dumps_; }

 private:
  using Files = std::map<std::string, std::optional<SocketFileAndOwner>>;

  ListenerSources sources_;
  std::uint32_t dumpEvery_;
  // What was found at each path in this survey: its socket file, or none.
  Files files_;
  // What the kept dump was taken beside: the files then, and how many
  // surveys ago. Nothing while there is no dump to keep.
  std::optional<Files> dumpedWith_;
  std::uint32_t surveysSinceDump_ = 0;
  std::optional<std::set<SocketFile>> listening_;
  bool stale_ = false;
  std::uint64_t dumps_ = 0;
};

}  // namespace micwatch::platform_linux
