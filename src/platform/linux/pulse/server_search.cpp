#include "platform/linux/pulse/server_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/linux/kernel/listen_queue.h"

namespace micwatch::platform_linux {
namespace {

// The sources, each read noting the path it read and what of it mattered.
AddressSources noting(const AddressSources& sources, std::vector<WatchedPath>& read) {
  AddressSources noted = sources;
  noted.readFile = [&sources, &read](const std::string& path) {
    read.push_back({path, PathMatter::kContents});
    return sources.readFile(path);
  };
  noted.fileNames = [&sources, &read](const std::string& path) {
    read.push_back({path, PathMatter::kEntries});
    return sources.fileNames(path);
  };
  noted.exists = [&sources, &read](const std::string& path) {
    read.push_back({path, PathMatter::kPresence});
    return sources.exists(path);
  };
  // The link's target is watched through the link; its mode and owner are
  // the target's "contents".
  noted.linksToOwnPrivateDirectory = [&sources, &read](const std::string& link) {
    read.push_back({link, PathMatter::kContents});
    return sources.linksToOwnPrivateDirectory(link);
  };
  noted.passwdHome = [&sources, &read] {
    read.push_back({"/etc/passwd", PathMatter::kContents});
    return sources.passwdHome();
  };
  return noted;
}

bool socketAt(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

Looked<std::string> lookForServer(const AddressSources& sources,
                                  const std::function<bool(const std::string& path)>& served) {
  Looked<std::string> looked;
  const std::string address = serverAddress(noting(sources, looked.decidedBy));
  const auto sockets = unixSocketPaths(address);
  for (const std::string& path : sockets) looked.decidedBy.push_back({path, PathMatter::kPresence});
  // A TCP entry, or any other kind, is tried on every survey.
  const bool onlyUnix = withoutUnservedSockets(address, [](const std::string&) { return false; }).empty();
  looked.keepable = onlyUnix && std::none_of(sockets.begin(), sockets.end(), socketAt);
  looked.answer = withoutUnservedSockets(address, served);
  return looked;
}

}  // namespace micwatch::platform_linux
