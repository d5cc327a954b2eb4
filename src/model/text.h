#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace micwatch {

// Texts are equal when canonically equivalent: a composed "é" and "e" plus a
// combining acute accent name the same application or process.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Equal under canonicallyEqual implies equal hashes.
std::size_t canonicalHash(std::string_view text);

// Ill-formed UTF-8 becomes U+FFFD, one per offending byte, so bytes from
// another process can never make the report line invalid.
std::string withReplacementCharacters(std::string_view bytes);

}  // namespace micwatch
