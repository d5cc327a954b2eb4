#include "platform/linux/pipewire/socket_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/linux/base/inotify_events.h"

namespace micwatch::platform_linux {
namespace {

// 40 asks at the 1.5 s cadence.
constexpr std::uint32_t kRenewEvery = 40;

// Whether a socket is at a path, and whether the answer may be kept while
// a watch on its directory stands.
struct Presence {
  bool present = false;
  bool keepable = false;  // nothing but the directory's entries decided it
};

Presence presenceAt(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return {false, errno == ENOENT};
  // A link's target can change without a word in the watched directory.
  if (S_ISLNK(status.st_mode)) return {stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode), false};
  return {S_ISSOCK(status.st_mode), true};
}

// The directory the path reaches, when its name as given is already the
// plain one: a link on the way could be turned elsewhere without a word
// from the directory watched, and "link/.." leads where the name's text
// does not say.
std::optional<std::string> plainDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path.front() != '/') return std::nullopt;
  const std::string given = slash == 0 ? "/" : path.substr(0, slash);
  std::string normal = std::filesystem::path(given).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(given.c_str(), nullptr), &std::free);
  if (!real || normal != real.get()) return std::nullopt;
  return normal;
}

void dropWatch(SocketWatch& watch) {
  if (watch.watch >= 0 && watch.inotify) inotify_rm_watch(watch.inotify->get(), watch.watch);
  watch.watch = -1;
  watch.present.reset();
}

void startWatch(SocketWatch& watch) {
  watch.present.reset();
  if (!watch.inotify) {
    watch.inotify.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (*watch.inotify && watch.ready != nullptr)
      watch.inotifyReady.emplace(*watch.ready, watch.inotify->get());
  }
  if (!*watch.inotify) return;
  const auto directory = plainDirectoryOf(watch.path);
  if (!directory) return;
  watch.watch = inotify_add_watch(watch.inotify->get(), directory->c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
}

// Reads every event waiting. Any event may concern the path; one that ends
// the watch (the directory removed, moved or unmounted, or events lost)
// has it started again. The end of a watch dropped earlier (its path
// changed) is still queued, and concerns no watch standing now: taken for
// the current one, each new watch would end the next, on every ask.
void takeEvents(SocketWatch& watch) {
  takeInotifyEvents(watch.inotify->get(), [&watch](const inotify_event& event) {
    watch.present.reset();
    const bool ending = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
    if ((ending && event.wd == watch.watch) || (event.mask & IN_Q_OVERFLOW) != 0) dropWatch(watch);
  });
}

}  // namespace

bool socketPresent(SocketWatch& watch, const std::string& path) {
  if (watch.path != path) {
    dropWatch(watch);
    watch.path = path;
    watch.asks = 0;
  }
  const bool quiet = watch.inotifyReady && watch.inotifyReady->quiet();
  if (watch.watch >= 0 && !quiet) takeEvents(watch);
  ++watch.asks;
  // Nothing is set up on the first ask: closing an inotify instance waits
  // for the kernel's grace period, which would delay the exit of --once.
  // From the second on, every 40th ask sets the watch up afresh, as it
  // may stand on a directory no longer at the path (one mounted over, a
  // parent renamed), and tries again where none could be set up.
  if (watch.asks >= 2 && (watch.asks - 2) % kRenewEvery == 0) {
    dropWatch(watch);
    startWatch(watch);
  }
  // The watch stands before the path is looked at: a change after the look
  // is an event for the next ask.
  if (watch.watch >= 0 && watch.present) return *watch.present;
  const Presence presence = presenceAt(path);
  watch.present =
      presence.keepable && watch.watch >= 0 ? std::optional<bool>(presence.present) : std::nullopt;
  return presence.present;
}

}  // namespace micwatch::platform_linux
