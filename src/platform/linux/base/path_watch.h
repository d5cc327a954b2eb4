#pragma once

// Tells when what stands at some paths may have changed, from inotify
// watches on the directories that hold them, so that a look at those paths
// is taken again only then. A path whose directory is not there yet is
// watched from its nearest existing ancestor, for the next name on the way
// (and set up again, deeper, once that name comes); a symbolic link on the
// way, or as the last name, is watched in the directory that holds it, and
// its target is watched as the path itself is. Events for names nothing
// looks at are passed over: a home directory or /run changes all day.
//
// The watches say nothing of a parent renamed above the deepest directory
// watched, nor of changes made on a network filesystem from elsewhere: the
// caller looks again from time to time anyway (kept_look.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

// What of a path decides the look at it.
enum class PathMatter {
  kPresence,  // what stands there: nothing, a socket, a directory
  kContents,  // that, and a file's contents or mode (a configuration file)
  kEntries,   // that, and the names a directory holds
};

struct WatchedPath {
  std::string path;  // absolute; a relative one cannot be watched
  PathMatter matter = PathMatter::kPresence;

  bool operator==(const WatchedPath&) const = default;
};

class PathWatch {
 public:
  // Watches these paths from now on, in place of those before. False when
  // one of them cannot be watched (no inotify instance to be had, a
  // relative path, a directory gone while it was set up): then none stands.
  bool setUp(const std::vector<WatchedPath>& paths);

  // Takes every event waiting, without waiting: true when one may concern
  // a path watched, or events were lost. A watch ended (its directory
  // removed, moved or unmounted) counts as a change; a watch dropped by an
  // earlier set-up, whose end is still queued, concerns nothing.
  bool takeChanges();

  bool standing() const { return !directories_.empty(); }

 private:
  struct Directory {
    std::uint32_t mask = 0;
    bool anyName = false;  // every name's coming and going matters
    std::map<std::string, std::uint32_t> names;
  };

  void drop();

  std::optional<UniqueFd> inotify_;
  std::map<int, Directory> directories_;  // by watch descriptor
};

}  // namespace micwatch::platform_linux
