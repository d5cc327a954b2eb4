#pragma once

// Where users' sessions are: each logged-in user's runtime directory, in
// which that user's sound server listens.

#include <cstdint>
#include <string>
#include <vector>

namespace micwatch::platform_linux {

struct SessionPlace {
  std::string runtimeDir;  // as "/run/user/1000"
  std::uint32_t owner = 0;
  // A directory made anew (the user logged out and in again) is a new
  // session, with new servers.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const SessionPlace&) const = default;
};

// Where the service manager makes each user's runtime directory.
inline constexpr const char* kUserRuntimeBase = "/run/user";

// The runtime directories under base: entries named by a number that are
// directories themselves, not links (a link there is nobody's session), in
// name order. Empty when base cannot be read.
std::vector<SessionPlace> sessionPlaces(const std::string& base);

// The sockets a session's servers listen on.
std::string pipeWireSocketIn(const SessionPlace& place);
std::string pulseSocketIn(const SessionPlace& place);

}  // namespace micwatch::platform_linux
