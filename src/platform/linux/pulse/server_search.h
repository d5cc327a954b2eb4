#pragma once

// Where the user's own server is reached over the PulseAudio protocol,
// looked for again only when a watch on what decided the last look saw a
// change (and once a minute): with no server in reach each survey would
// otherwise read the client configuration again and look at every socket
// path it names. Only an answer with no socket at any of those paths is
// kept: a socket that stands there may get or lose its listener, or its
// server may be started by the service manager holding it, without a word
// in any directory.

#include <functional>
#include <string>

#include "platform/linux/base/kept_look.h"
#include "platform/linux/base/path_watch.h"
#include "platform/linux/pulse/server_address.h"

namespace micwatch::platform_linux {

// One look: the server string serverAddress finds, less the Unix sockets
// at which served says no server answers, with the paths the look read
// (each configuration file and directory, the runtime link, each socket).
Looked<std::string> lookForServer(const AddressSources& sources,
                                  const std::function<bool(const std::string& path)>& served);

class ServerSearch {
 public:
  explicit ServerSearch(AddressSources sources) : sources_(std::move(sources)) {}

  // The server string to connect to; empty when none is in reach.
  std::string address(const std::function<bool(const std::string& path)>& served) {
    return kept_.ask(watch_, [&] { return lookForServer(sources_, served); });
  }

  const AddressSources& sources() const { return sources_; }

 private:
  AddressSources sources_;
  PathWatch watch_;
  KeptLook<std::string> kept_;
};

}  // namespace micwatch::platform_linux
