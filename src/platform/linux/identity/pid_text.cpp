/*
 * Reads a pid with std::from_chars, which skips no leading blanks and takes no plus sign.
 */
#include "platform/linux/identity/pid_text.h"

#include <charconv>

namespace micwatch::platform_linux {

std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops without an error at the first non-digit, so "12 " is refused only by the end
  // check.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace micwatch::platform_linux
