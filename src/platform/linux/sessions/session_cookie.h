#pragma once

// The authentication cookie for another user's server, read by root. The
// files read are the user's to name and to replace: a cookie is taken only
// from a regular file that user owns, never through a link at the last
// step and without waiting, so root never sends that user's server a file
// the user could not read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// The files a server with this environment (NUL-separated, as in
// /proc/PID/environ) keeps its cookie in, in the order it looks:
// $XDG_CONFIG_HOME/pulse/cookie, else $HOME/.config/pulse/cookie; then
// $HOME/.pulse-cookie. Only absolute directories count.
std::vector<std::string> cookiePathsFromEnvironment(std::string_view environment);

// The cookie in the file at path, when it is a regular file of owner's
// holding a whole cookie; nothing otherwise.
std::optional<std::string> ownedCookie(const std::string& path, std::uint32_t owner);

// The cookie for the server listening at socketPath, which must run as
// owner (any user, where none is given): read from the files its own
// process names, owned by that user. Zeros where there is none, which
// tells the server nothing.
std::string sessionCookie(const std::string& socketPath, std::optional<std::uint32_t> owner);

}  // namespace micwatch::platform_linux
