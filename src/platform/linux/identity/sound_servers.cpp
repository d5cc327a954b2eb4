/*
 * Compares a process name, whole and case-sensitively, with fixed server names.
 */
#include "platform/linux/identity/sound_servers.h"

#include <algorithm>
#include <array>

namespace micwatch::platform_linux {

bool isSoundServerName(std::string_view comm) {
  // "pipewire-pulse" needs its own entry, because "pipewire" does not match it as a prefix.
  constexpr std::array<std::string_view, 6> kServers = {"pulseaudio",  "pipewire", "pipewire-pulse",
                                                        "wireplumber", "jackd",    "jackdbus"};
  return std::find(kServers.begin(), kServers.end(), comm) != kServers.end();
}

bool isPipeWirePulseName(std::string_view comm) { return comm == "pipewire-pulse"; }

}  // namespace micwatch::platform_linux
