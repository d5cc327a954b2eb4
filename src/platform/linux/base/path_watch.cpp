#include "platform/linux/base/path_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/linux/base/inotify_events.h"
#include "platform/linux/base/split.h"

namespace micwatch::platform_linux {
namespace {

// As many links as the kernel follows resolving one path.
constexpr int kMostLinks = 40;

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kContentEvents = kEntryEvents | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;

// Which directories to watch, by path, and for what.
struct Needs {
  struct Directory {
    std::uint32_t mask = 0;
    bool anyName = false;
    std::map<std::string, std::uint32_t> names;
    bool operator==(const Directory&) const = default;
  };
  std::map<std::string, Directory> directories;
  bool unwatchable = false;
  bool operator==(const Needs&) const = default;

  void name(const std::string& directory, const std::string& entry, std::uint32_t events) {
    Directory& watched = directories[directory];
    watched.mask |= events;
    watched.names[entry] |= events;
  }
  void everyName(const std::string& directory) {
    Directory& watched = directories[directory];
    watched.mask |= kEntryEvents;
    watched.anyName = true;
  }
};

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentOf(const std::string& directory) {
  const auto slash = directory.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
}

std::uint32_t eventsFor(PathMatter matter) {
  return matter == PathMatter::kContents ? kContentEvents : kEntryEvents;
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::array<char, 4096> target{};
  const ssize_t size = readlink(path.c_str(), target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(size));
}

// The names on the way to path, resolved one at a time from the root, as
// the kernel resolves them: "at" is always a real directory, so ".." on it
// is its parent, whatever links led there.
void addNeeds(const std::string& path, PathMatter matter, int linksLeft, Needs& needs) {
  if (!path.starts_with('/')) {
    needs.unwatchable = true;
    return;
  }
  std::vector<std::string> names;
  for (const auto piece : split(path, '/')) {
    if (!piece.empty() && piece != ".") names.emplace_back(piece);
  }
  std::string at = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "..") {
      at = parentOf(at);
      continue;
    }
    const bool last = i + 1 == names.size();
    const std::string next = joined(at, names[i]);
    struct stat status {};
    if (lstat(next.c_str(), &status) != 0) {
      // Missing (or out of reach): its coming is an event here.
      needs.name(at, names[i], last ? eventsFor(matter) : kEntryEvents);
      return;
    }
    if (S_ISLNK(status.st_mode)) {
      // The link itself may be turned elsewhere; where it leads now is
      // watched as the path would be.
      needs.name(at, names[i], last ? eventsFor(matter) : kEntryEvents);
      const auto target = linkTarget(next);
      if (!target || linksLeft == 0) return;
      std::string rest = target->starts_with('/') ? *target : joined(at, *target);
      for (std::size_t j = i + 1; j < names.size(); ++j) rest += "/" + names[j];
      addNeeds(rest, matter, linksLeft - 1, needs);
      return;
    }
    if (last) {
      needs.name(at, names[i], eventsFor(matter));
      if (matter == PathMatter::kEntries && S_ISDIR(status.st_mode)) needs.everyName(next);
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      // Nothing can stand below a file; a directory in its place comes as
      // an event here.
      needs.name(at, names[i], kEntryEvents);
      return;
    }
    at = next;
  }
  // The path is "/" itself, or ends in "..": never one looked at.
  needs.unwatchable = true;
}

std::string_view eventName(const inotify_event& event) {
  if (event.len == 0) return {};
  return {event.name, strnlen(event.name, event.len)};
}

}  // namespace

void PathWatch::drop() {
  if (inotify_) {
    for (const auto& entry : directories_) inotify_rm_watch(inotify_->get(), entry.first);
  }
  directories_.clear();
}

bool PathWatch::setUp(const std::vector<WatchedPath>& paths) {
  Needs needs;
  for (const WatchedPath& watched : paths) addNeeds(watched.path, watched.matter, kMostLinks, needs);
  if (!inotify_) inotify_.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (needs.unwatchable || !*inotify_) {
    drop();
    return false;
  }
  // A directory watched already keeps its watch descriptor: only the
  // mask is replaced, and no event of its is lost meanwhile.
  std::map<int, Directory> standing;
  for (const auto& [path, need] : needs.directories) {
    const int wd = inotify_add_watch(inotify_->get(), path.c_str(),
                                     need.mask | kSelfEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      // Those added so far are dropped with the rest.
      directories_.merge(standing);
      drop();
      return false;
    }
    // Two paths may reach one directory (a bind mount): one descriptor,
    // and each add replaces its mask, so the later path's add asks for
    // what both need.
    const bool reachedBefore = standing.contains(wd);
    Directory& directory = standing[wd];
    directory.mask |= need.mask;
    if (reachedBefore &&
        inotify_add_watch(inotify_->get(), path.c_str(),
                          directory.mask | kSelfEvents | IN_ONLYDIR | IN_DONT_FOLLOW) != wd) {
      directories_.merge(standing);
      drop();
      return false;
    }
    directory.anyName = directory.anyName || need.anyName;
    for (const auto& [name, events] : need.names) directory.names[name] |= events;
  }
  for (const auto& entry : directories_) {
    if (!standing.contains(entry.first)) inotify_rm_watch(inotify_->get(), entry.first);
  }
  directories_ = std::move(standing);
  // A name made between the look at the paths above and the watches'
  // adding (a session's directory, say) is in a directory that may not be
  // watched for what comes into it: the paths are looked at again now the
  // watches stand, and a difference fails the set-up, so the caller looks
  // again at its next survey.
  Needs now;
  for (const WatchedPath& watched : paths) addNeeds(watched.path, watched.matter, kMostLinks, now);
  if (now != needs) {
    drop();
    return false;
  }
  return true;
}

bool PathWatch::takeChanges() {
  if (!inotify_ || !*inotify_) return false;
  bool changed = false;
  takeInotifyEvents(inotify_->get(), [&](const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      changed = true;
      return;
    }
    const auto directory = directories_.find(event.wd);
    if (directory == directories_.end()) return;
    const std::string_view name = eventName(event);
    if (name.empty()) {
      changed = true;  // the directory itself: removed, moved, unmounted
      return;
    }
    if (directory->second.anyName && (event.mask & kEntryEvents) != 0) {
      changed = true;
      return;
    }
    const auto named = directory->second.names.find(std::string(name));
    if (named != directory->second.names.end() && (event.mask & named->second) != 0) changed = true;
  });
  return changed;
}

}  // namespace micwatch::platform_linux
