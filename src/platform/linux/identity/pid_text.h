#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace micwatch::platform_linux {

// A decimal pid above 0 that fits 32 bits, and nothing else: pids come as
// text from other processes.
std::optional<std::int32_t> parsePid(std::string_view text);

}  // namespace micwatch::platform_linux
