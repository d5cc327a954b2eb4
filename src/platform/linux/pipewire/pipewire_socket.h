#pragma once

// Where a PipeWire daemon listens.

#include <functional>
#include <optional>
#include <string>

namespace micwatch::platform_linux {

// The socket a PipeWire client connects to, found as libpipewire finds it:
// PIPEWIRE_REMOTE (a name in the runtime directory, or an absolute path),
// else pipewire-0, in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, else
// USERPROFILE. Nothing when no runtime directory is set.
std::optional<std::string> pipeWireSocketPath(
    const std::function<std::optional<std::string>(const char* name)>& environment);

}  // namespace micwatch::platform_linux
