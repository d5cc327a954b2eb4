#pragma once

// Whether /proc/asound needs walking on this survey. Looking a name up in
// /proc after the tool has slept is a sizeable share of a whole survey,
// and on most servers and virtual machines it only ever finds that
// there is no sound card. ALSA captures only through a card, and a card's
// device nodes are made by the kernel in devtmpfs, the one device
// directory every mount of it shares. So while the last two walks found no
// card, an inotify watch on /dev (and on /dev/snd, where the nodes go)
// tells when one may have come, and /proc/asound is walked again only then,
// and on every 40th survey (a minute or more), when the watch is checked
// afresh. Two walks, as the kernel makes a card's nodes a moment before
// its /proc/asound entry: one walk in between would find no card. Without
// devtmpfs as /dev (most containers), or without a watch, the walk is made
// every time; with a card, too, as its devices open and close without a
// word in /dev.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

// A directory where devtmpfs shows its whole tree, and the device number
// it must have there.
struct DeviceDirectory {
  std::string path;
  dev_t device = 0;
};

// /dev, from the text of /proc/self/mountinfo and the id of the mount the
// path /dev shows (statx), when that mount is devtmpfs from its root and
// nothing is mounted on or below /dev/snd.
std::optional<DeviceDirectory> devtmpfsAtDev(std::string_view mountinfo, std::uint64_t devMountId);

using FindDeviceDirectory = std::function<std::optional<DeviceDirectory>()>;

struct CardWatch {
  // Where the inotify instance is looked at once a survey with the others;
  // none: it is read on every ask.
  ReadySet* ready = nullptr;
  std::optional<UniqueFd> inotify;
  std::optional<ReadyWatch> inotifyReady;  // let go before the instance closes
  std::optional<DeviceDirectory> devices;  // as the mount table showed it
  ino_t directoryInode = 0;                // what its path showed when watched
  int directoryWatch = -1;                 // below 0: none
  int sndWatch = -1;                       // on devices/snd, while it exists
  bool sndCovered = false;                 // snd was watched, or not there, at the last walk
  int quietWalks = 0;                      // in a row, covered, without a card or an event
  bool cardSeen = false;                   // by the last walk
  std::uint64_t asks = 0;
};

// Whether the cards are to be walked now. The watch is set up on the second
// ask and checked on every 40th after: findDevices is asked at the first
// set-up, and again only once the path no longer shows the directory found.
bool cardsToWalk(CardWatch& watch, const FindDeviceDirectory& findDevices);

// What the walk just made found.
void cardsWalked(CardWatch& watch, bool anyCard);

}  // namespace micwatch::platform_linux
