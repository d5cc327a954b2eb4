#pragma once

#include <span>

namespace micwatch {

// Once mode when any element, the program name included, is exactly "--once".
bool isOnceMode(std::span<const char* const> args);

}  // namespace micwatch
