/*
 * Builds a socket path from variables read through the caller's function; it touches no file, so a
 * returned path may lead to nothing.
 */
#include "platform/linux/pipewire/pipewire_socket.h"

namespace micwatch::platform_linux {

std::optional<std::string> pipeWireSocketPath(
    const std::function<std::optional<std::string>(const char* name)>& environment) {
  auto nonEmpty = [&](const char* name) {
    auto value = environment(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  const std::string name = nonEmpty("PIPEWIRE_REMOTE").value_or("pipewire-0");
  // front() needs a non-empty name: nonEmpty drops a blank PIPEWIRE_REMOTE, and the default fills
  // in.
  if (name.front() == '/') return name;
  for (const char* directory : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    if (const auto value = nonEmpty(directory)) return *value + "/" + name;
  }
  return std::nullopt;
}

}  // namespace micwatch::platform_linux
