#pragma once

// What both views (the PulseAudio server's streams, the PipeWire graph)
// add last: the processes holding an ALSA capture device open themselves.

#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/objects/process_object.h"

namespace micwatch::platform_linux {

// Joins each capture's owner to the view's objects: a process the view
// already lists is running input too while its device runs, another one
// becomes an object of its own. A sound server's own devices are the
// hardware side of the streams the view counted, and are left out.
void addCaptureOwners(Grouping& grouping, const std::vector<AlsaCapture>& alsa,
                      const IsSoundServer& isSoundServer);

}  // namespace micwatch::platform_linux
