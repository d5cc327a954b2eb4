#pragma once

// ALSA capture devices open right now, as the kernel lists them under
// /proc/asound, and the processes that opened them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/alsa/card_watch.h"

namespace micwatch::platform_linux {

// An open ALSA capture substream and the process that opened it.
struct AlsaCapture {
  int ownerPid = 0;
  bool running = false;  // state RUNNING, as opposed to prepared, paused, ...

  bool operator==(const AlsaCapture&) const = default;
};

// The text of /proc/asound/cardN/pcmMc/subK/status. Nothing for a closed
// substream or one whose owner is not shown (kernels before owner_pid).
std::optional<AlsaCapture> parseAlsaStatus(std::string_view statusFile);

struct AlsaWalk {
  std::vector<AlsaCapture> captures;
  // No card list, or one without cards: what only a walk that could look
  // everywhere may say.
  bool noCard = false;
};

// The open capture substreams under the card list named name in parent (an
// open directory, or AT_FDCWD), and whether the walk proved there is no card.
AlsaWalk walkCards(int parent, const char* name);

// One entry per open capture substream with a known owner, in path order.
// Empty when there is no sound card. The card list is the directory name
// in parent (an open directory, or AT_FDCWD).
std::vector<AlsaCapture> alsaCaptures(int parent, const char* name);
std::vector<AlsaCapture> alsaCaptures(const std::string& asoundRoot);
// Under /proc, walked only when the watch says a card may be there.
std::vector<AlsaCapture> alsaCaptures(CardWatch& watch);

}  // namespace micwatch::platform_linux
