#include "platform/linux/card_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/linux/proc_facts.h"

namespace micwatch::platform_linux {
namespace {

// 40 asks at the 1.5 s cadence.
constexpr std::uint64_t kRenewEvery = 40;

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kEnding = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

struct MountLine {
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
    if (fields[at] == "-") return MountLine{fields[2], fields[3], fields[4], fields[at + 1]};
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
  const auto [majorEnd, majorError] = std::from_chars(majorText.begin(), majorText.end(), major);
  const auto [minorEnd, minorError] = std::from_chars(minorText.begin(), minorText.end(), minor);
  if (majorError != std::errc{} || minorError != std::errc{} || majorEnd != majorText.end() ||
      minorEnd != minorText.end()) {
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
  watch.noCardSeen = false;
}

// The directory's inode where the path shows the device directory found
// (and, once known, the same directory as before).
std::optional<ino_t> shownInode(const DeviceDirectory& devices, ino_t inode) {
  struct stat status {};
  if (lstat(devices.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_dev != devices.device || (inode != 0 && status.st_ino != inode)) {
    return std::nullopt;
  }
  return status.st_ino;
}

// The watch on the directory holds only while the path shows devtmpfs's
// root: a mount over /dev made later would hide the kernel's new nodes. The
// mount table is read again only when the path changed, as reading it cost
// more than a lookup; and a watch is never removed only to be added again,
// as removing one makes the kernel wait for a grace period.
void renewWatches(CardWatch& watch, const FindDeviceDirectory& findDevices) {
  if (!watch.inotify) watch.inotify.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!*watch.inotify) return;
  if (!watch.devices || !shownInode(*watch.devices, watch.directoryInode)) {
    dropWatches(watch);
    watch.devices = findDevices();
    watch.directoryInode = 0;
    if (!watch.devices) return;
  }
  watch.path = watch.devices->path;
  const int added = inotify_add_watch(watch.inotify->get(), watch.path.c_str(), kWatchMask);
  const auto inode = added >= 0 ? shownInode(*watch.devices, watch.directoryInode) : std::nullopt;
  if (!inode) {
    if (added >= 0 && added != watch.directoryWatch) inotify_rm_watch(watch.inotify->get(), added);
    dropWatches(watch);
    watch.devices.reset();
    return;
  }
  watch.directoryInode = *inode;
  if (watch.directoryWatch >= 0 && watch.directoryWatch != added) {
    inotify_rm_watch(watch.inotify->get(), watch.directoryWatch);
    watch.noCardSeen = false;
  }
  watch.directoryWatch = added;
}

// Watched before each walk: a card may have come since the last one, and
// its nodes go into snd, which may be new.
void coverSnd(CardWatch& watch) {
  watch.sndCovered = false;
  if (watch.directoryWatch < 0) return;
  const std::string snd = watch.path + "/snd";
  const int added = inotify_add_watch(watch.inotify->get(), snd.c_str(), kWatchMask);
  if (added >= 0) {
    watch.sndWatch = added;
    watch.sndCovered = true;
    return;
  }
  // Not there: its making is an event in the directory.
  watch.sndCovered = errno == ENOENT;
}

// Any event in a watched directory may be a card's node; one that ends a
// watch leaves it gone. Ends of watches dropped earlier are still queued,
// and concern no watch standing now.
void takeEvents(CardWatch& watch) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(watch.inotify->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      const bool current = event->wd == watch.directoryWatch || event->wd == watch.sndWatch;
      if (current || (event->mask & IN_Q_OVERFLOW) != 0) watch.noCardSeen = false;
      if (current && (event->mask & kEnding) != 0) {
        if (event->wd == watch.directoryWatch) dropWatches(watch);
        if (event->wd == watch.sndWatch) watch.sndWatch = -1;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

std::optional<DeviceDirectory> devtmpfsAtDev(std::string_view mountinfo) {
  std::optional<MountLine> dev;
  for (const auto line : split(mountinfo, '\n')) {
    const auto mount = parseMountLine(line);
    if (!mount) continue;
    if (mount->mountPoint == "/dev/snd" || mount->mountPoint.starts_with("/dev/snd/")) return std::nullopt;
    if (mount->mountPoint == "/dev") dev = mount;  // the last one there is the one seen
  }
  if (!dev || dev->type != "devtmpfs" || dev->root != "/") return std::nullopt;
  const auto device = parseDevice(dev->device);
  if (!device) return std::nullopt;
  return DeviceDirectory{"/dev", *device};
}

bool cardsToWalk(CardWatch& watch, const FindDeviceDirectory& findDevices) {
  if (watch.directoryWatch >= 0) takeEvents(watch);
  ++watch.asks;
  // Nothing is set up on the first ask: closing an inotify instance waits
  // for the kernel's grace period, which a single survey would pay at exit.
  // Every 40th ask after checks the watch afresh, as /dev may have been
  // mounted over since.
  if (watch.asks >= 2 && (watch.asks - 2) % kRenewEvery == 0) {
    renewWatches(watch, findDevices);
    // Walked then whatever the watch says: a minute is the most that any
    // way a card could come unheard would go unseen.
    watch.noCardSeen = false;
  }
  if (watch.noCardSeen) return false;
  coverSnd(watch);
  return true;
}

void cardsWalked(CardWatch& watch, bool anyCard) {
  watch.noCardSeen = !anyCard && watch.directoryWatch >= 0 && watch.sndCovered;
}

}  // namespace micwatch::platform_linux
