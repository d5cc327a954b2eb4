#pragma once

// For tests: a view of /proc in which no process holds a socket, each pid is
// its own innermost one and none has a name.

#include "platform/linux/claims/claim_rules.h"

namespace micwatch::platform_linux {

inline ProcessView emptyProcessView() {
  return ProcessView{
      [](std::int32_t, const std::set<std::uint32_t>&, std::size_t) { return ProcessSockets{}; },
      [] { return std::vector<std::int32_t>{}; },
      [](std::int32_t pid) { return std::optional<std::int32_t>(pid); },
      [](std::int32_t) { return std::string(); },
      [](std::int32_t) { return std::string(); },
      [] { return std::vector<std::int32_t>{}; },
      [](std::int32_t) { return std::string(); }};
}

}  // namespace micwatch::platform_linux
