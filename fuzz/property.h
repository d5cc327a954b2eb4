#pragma once

// What a fuzz target does when its property breaks: says which, with the
// text it broke on shown byte for byte, and aborts, which libFuzzer (and
// the corpus replay's ctest) takes as a failure and keeps the input of.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Text as a C string literal would spell it: printable ASCII as it is,
// every other byte as \xNN, so a report shows what the bytes were; a long
// one only as far as a report is read.
inline std::string escaped(std::string_view text) {
  constexpr std::size_t kShown = 2048;
  std::string out;
  for (const char c : text.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4U];
      out += kHex[byte & 0xFU];
    }
  }
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n%s\n", what, escaped(detail).c_str());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace fuzz
