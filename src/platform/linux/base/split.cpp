/*
 * Cuts text into views that copy nothing: they stay valid only while the caller's characters do;
 * empty text gives one empty piece.
 */
#include "platform/linux/base/split.h"

namespace micwatch::platform_linux {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace micwatch::platform_linux
