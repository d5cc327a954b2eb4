#pragma once

// The application id of a desktop app, from the systemd unit it was
// started in.

#include <optional>
#include <string>
#include <string_view>

namespace micwatch::platform_linux {

// The reverse-DNS application id from the contents of /proc/PID/cgroup,
// taken from the innermost desktop application unit:
// app[-LAUNCHER]-APPID-RANDOM.scope or app[-LAUNCHER]-APPID[@RANDOM].service.
// Nothing when the process runs in no such unit or the id is unusable.
std::optional<std::string> appIdFromCgroup(std::string_view cgroupFile);

// The application id Flatpak writes into a sandbox's /.flatpak-info: the
// name key of its [Application] group. Nothing when there is none.
std::optional<std::string> appIdFromFlatpakInfo(std::string_view infoFile);

}  // namespace micwatch::platform_linux
