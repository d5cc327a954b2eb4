#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/pipewire/pipewire_socket.h"

namespace micwatch::platform_linux {

std::optional<std::string> pipeWireSocketPath(
    const std::function<std::optional<std::string>(const char* name)>& environment) {
  auto nonEmpty = [&](const char* name) {
    auto value = environment(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  const std::string name = nonEmpty("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (name.front() == '/') return name;
  for (const char* directory : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    if (const auto value = nonEmpty(directory)) return *value + "/" + name;
  }
  return std::nullopt;
}

bool pipeWireDaemonAccepting(const std::vector<UnixSocket>& connectedSockets, const std::string& path) {
  const std::string wanted = std::filesystem::path(path).lexically_normal().string();
  return std::any_of(connectedSockets.begin(), connectedSockets.end(), [&](const UnixSocket& socket) {
    // The kernel gives the name as bound, with its terminating zero byte
    // when the binder counted it.
    const std::string name = socket.name.substr(0, socket.name.find('\0'));
    return !name.empty() && std::filesystem::path(name).lexically_normal().string() == wanted;
  });
}

}  // namespace micwatch::platform_linux
