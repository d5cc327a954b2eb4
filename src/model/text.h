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

// UTF-16 units as UTF-8: every unit kept (U+0000 included), U+FFFD for each
// surrogate that is not half of a pair.
std::string utf8FromUtf16(std::u16string_view units);

}  // namespace micwatch
