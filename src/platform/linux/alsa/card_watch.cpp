#include "platform/linux/alsa/card_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/linux/base/inotify_events.h"
#include "platform/linux/base/split.h"

namespace micwatch::platform_linux {
namespace {

// 40 asks: a minute or more at the 1.5 s cadence.
constexpr std::uint64_t kRenewEvery = 40;

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kEnding = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

struct MountLine {
  std::string_view id;
  std::string_view device;  // "major:minor"
  std::string_view root;
  std::string_view mountPoint;
  std::string_view type;
};

// "id parent major:minor root mount-point options [optional...] - type ...".
// Names with spaces come escaped, and are never the ones looked for.
std::optional<MountLine> parseMountLine(std::string_view line) {
  std::vector<std::string_view> fields;
  for (const auto field : split(line, ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  if (fields.size() < 8) return std::nullopt;
  for (std::size_t at = 6; at + 1 < fields.size(); ++at) {
    if (fields[at] == "-") return MountLine{fields[0], fields[2], fields[3], fields[4], fields[at + 1]};
  }
  return std::nullopt;
}

std::optional<dev_t> parseDevice(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0;
  unsigned minor = 0;
  const auto majorText = text.substr(0, colon);
  const auto minorText = text.substr(colon + 1);
  const char* const majorLast = majorText.data() + majorText.size();
  const char* const minorLast = minorText.data() + minorText.size();
  const auto [majorEnd, majorError] = std::from_chars(majorText.data(), majorLast, major);
  const auto [minorEnd, minorError] = std::from_chars(minorText.data(), minorLast, minor);
  if (majorError != std::errc{} || minorError != std::errc{} || majorEnd != majorLast ||
      minorEnd != minorLast) {
    return std::nullopt;
  }
  return makedev(major, minor);
}

void dropWatches(CardWatch& watch) {
  if (watch.inotify && *watch.inotify) {
    if (watch.directoryWatch >= 0) inotify_rm_watch(watch.inotify->get(), watch.directoryWatch);
    if (watch.sndWatch >= 0) inotify_rm_watch(watch.inotify->get(), watch.sndWatch);
  }
  watch.directoryWatch = -1;
  watch.sndWatch = -1;
  watch.quietWalks = 0;
}

// The inode of the directory at path, where it is on the device found
// (and, once known, the same directory as before).
std::optional<ino_t> shownInode(const std::string& path, dev_t device, ino_t inode) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_dev != device ||
      (inode != 0 && status.st_ino != inode)) {
    return std::nullopt;
  }
  return status.st_ino;
}

// The watch on the directory holds only while the path shows devtmpfs's
// root: a mount over /dev made later would hide the kernel's new nodes. The
// mount table is read again only when the path changed, as reading it cost
// more than a lookup, and a watch standing on the same directory is left in
// place (adding it again gives the same one).
void renewWatches(CardWatch& watch, const FindDeviceDirectory& findDevices) {
  // An instance that could not be had is asked for again here.
  if (watch.inotify && !*watch.inotify) watch.inotify.reset();
  if (!watch.inotify) {
    watch.inotify.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (*watch.inotify && watch.ready != nullptr)
      watch.inotifyReady.emplace(*watch.ready, watch.inotify->get());
  }
  if (!*watch.inotify) return;
  if (!watch.devices || !shownInode(watch.devices->path, watch.devices->device, watch.directoryInode)) {
    dropWatches(watch);
    watch.devices = findDevices();
    watch.directoryInode = 0;
    if (!watch.devices) return;
  }
  const int added = inotify_add_watch(watch.inotify->get(), watch.devices->path.c_str(), kWatchMask);
  const auto inode = added >= 0 ? shownInode(watch.devices->path, watch.devices->device, watch.directoryInode)
                                : std::nullopt;
  if (!inode) {
    if (added >= 0 && added != watch.directoryWatch) inotify_rm_watch(watch.inotify->get(), added);
    dropWatches(watch);
    watch.devices.reset();
    return;
  }
  watch.directoryInode = *inode;
  if (watch.directoryWatch >= 0 && watch.directoryWatch != added) {
    inotify_rm_watch(watch.inotify->get(), watch.directoryWatch);
  }
  watch.directoryWatch = added;
}

// Watched before each walk: a card may have come since the last one, and
// its nodes go into snd, which may be new. Only devtmpfs's own snd counts:
// a directory mounted there would hide them.
void coverSnd(CardWatch& watch) {
  watch.sndCovered = false;
  if (watch.directoryWatch < 0) return;
  const std::string snd = watch.devices->path + "/snd";
  struct stat status {};
  if (lstat(snd.c_str(), &status) != 0) {
    // Not there: its making is an event in the directory.
    watch.sndCovered = errno == ENOENT;
    return;
  }
  if (!S_ISDIR(status.st_mode) || status.st_dev != watch.devices->device) return;
  const int added = inotify_add_watch(watch.inotify->get(), snd.c_str(), kWatchMask);
  if (added < 0) return;
  if (watch.sndWatch >= 0 && watch.sndWatch != added) inotify_rm_watch(watch.inotify->get(), watch.sndWatch);
  watch.sndWatch = added;
  watch.sndCovered = true;
}

// Any event in a watched directory may be a card's node; one that ends a
// watch leaves it gone, and a directory moved away is no longer watched.
// Ends of watches dropped earlier are still queued, and concern no watch
// standing now.
void takeEvents(CardWatch& watch) {
  takeInotifyEvents(watch.inotify->get(), [&watch](const inotify_event& event) {
    const bool current = event.wd == watch.directoryWatch || event.wd == watch.sndWatch;
    if (current || (event.mask & IN_Q_OVERFLOW) != 0) watch.quietWalks = 0;
    if (!current || (event.mask & kEnding) == 0) return;
    if (event.wd == watch.directoryWatch) dropWatches(watch);
    if (event.wd == watch.sndWatch) {
      if ((event.mask & IN_MOVE_SELF) != 0) inotify_rm_watch(watch.inotify->get(), watch.sndWatch);
      watch.sndWatch = -1;
    }
  });
}

}  // namespace

std::optional<DeviceDirectory> devtmpfsAtDev(std::string_view mountinfo, std::uint64_t devMountId) {
  const std::string id = std::to_string(devMountId);
  std::optional<MountLine> dev;
  for (const auto line : split(mountinfo, '\n')) {
    const auto mount = parseMountLine(line);
    if (!mount) continue;
    if (mount->mountPoint == "/dev/snd" || mount->mountPoint.starts_with("/dev/snd/")) return std::nullopt;
    if (mount->id == id) dev = mount;
  }
  if (!dev || dev->mountPoint != "/dev" || dev->type != "devtmpfs" || dev->root != "/") return std::nullopt;
  const auto device = parseDevice(dev->device);
  if (!device) return std::nullopt;
  return DeviceDirectory{"/dev", *device};
}

bool cardsToWalk(CardWatch& watch, const FindDeviceDirectory& findDevices) {
  const bool quiet = watch.inotifyReady && watch.inotifyReady->quiet();
  if (watch.directoryWatch >= 0 && !quiet) takeEvents(watch);
  ++watch.asks;
  // Nothing is set up on the first ask: closing an inotify instance waits
  // for the kernel's grace period, which a single survey would pay at exit.
  // Every 40th ask after checks the watch afresh, as /dev may have been
  // mounted over since, and walks whatever the watch says: that bounds
  // anything that could bring a card unheard.
  if (watch.asks >= 2 && (watch.asks - 2) % kRenewEvery == 0) {
    renewWatches(watch, findDevices);
    watch.quietWalks = 0;
  }
  if (watch.quietWalks >= 2) return false;
  // While a card is there every survey walks anyway: snd is watched again
  // only from the first walk that finds none.
  if (watch.cardSeen)
    watch.sndCovered = false;
  else
    coverSnd(watch);
  return true;
}

void cardsWalked(CardWatch& watch, bool anyCard) {
  watch.cardSeen = anyCard;
  const bool quiet = !anyCard && watch.directoryWatch >= 0 && watch.sndCovered;
  watch.quietWalks = quiet ? watch.quietWalks + 1 : 0;
}

}  // namespace micwatch::platform_linux
