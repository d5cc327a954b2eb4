#pragma once

#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// The pieces of text between separators ("a,,b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace micwatch::platform_linux
