/*
 * Merges ALSA capture owners into a grouping by pid, skipping the pids that the caller's predicate
 * takes for sound servers.
 */
#include "platform/linux/alsa/capture_owners.h"

namespace micwatch::platform_linux {

void addCaptureOwners(Grouping& grouping, const std::vector<AlsaCapture>& alsa,
                      const IsSoundServer& isSoundServer) {
  for (const AlsaCapture& capture : alsa) {
    if (isSoundServer(capture.ownerPid)) continue;
    // Or-ed, not assigned: an idle device must not clear input already seen running, from the view
    // or another device.
    grouping.objectFor(capture.ownerPid).runningInput |= capture.running;
  }
}

}  // namespace micwatch::platform_linux
