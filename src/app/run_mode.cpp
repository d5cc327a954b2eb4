/*
 * Scans the arguments for the once flag, testing for null before string_view would read the
 * pointer.
 */
#include "app/run_mode.h"

#include <algorithm>
#include <string_view>

namespace micwatch {

bool isOnceMode(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const char* arg) { return arg != nullptr && std::string_view(arg) == "--once"; });
}

}  // namespace micwatch
