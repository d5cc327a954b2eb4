/*
 * Compares, hashes and repairs text with the help of utf8proc. Equality and hashing both take
 * ASCII as it stands and other text through its NFC form, which keeps them in agreement. The two
 * converters walk their input from the front and put U+FFFD wherever a byte or unit cannot be
 * decoded.
 */
#include "model/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace micwatch {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const utf8proc_uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

// The NFC form, or nothing when the text is not well-formed UTF-8.
std::optional<std::string> nfc(std::string_view text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map allocates its result with malloc, so free must release it; on failure the pointer
  // is null and nothing is freed.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Also the one way ill-formed text can equal anything, since nfc gives nothing for it.
  if (a == b) return true;
  // ASCII is its own NFC form, so differing ASCII bytes are different texts.
  if (isAscii(a) && isAscii(b)) return false;
  const auto normalA = nfc(a);
  const auto normalB = nfc(b);
  return normalA && normalB && *normalA == *normalB;
}

std::size_t canonicalHash(std::string_view text) {
  // Must match the NFC path below: the Kelvin sign normalises to K and has to hash like a plain K.
  if (isAscii(text)) return std::hash<std::string_view>{}(text);
  const auto normal = nfc(text);
  // Ill-formed text equals only its own bytes, so hashing those bytes keeps equal texts on equal
  // hashes.
  return std::hash<std::string_view>{}(normal ? std::string_view(*normal) : text);
}

std::string withReplacementCharacters(std::string_view bytes) {
  if (isAscii(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(
        bytesOf(bytes.substr(at)), static_cast<utf8proc_ssize_t>(bytes.size() - at), &codepoint);
    if (used > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(used)));
      at += static_cast<std::size_t>(used);
    } else {
      text.append("\xEF\xBF\xBD");
      // A single step lets decoding resume at the very next byte: in 80 78 the first is replaced
      // and the x survives.
      ++at;
    }
  }
  return text;
}

std::string utf8FromUtf16(std::u16string_view units) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto isHigh = [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto isLow = [](char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string text;
  text.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    char32_t codepoint = units[at];
    if (isHigh(codepoint) && at + 1 < units.size() && isLow(units[at + 1])) {
      // For D83C DFA4: 0x10000 + (0x3C << 10) + 0x3A4 = 0x1F3A4. The extra step then skips the low
      // half.
      codepoint = 0x10000 + ((codepoint - 0xD800) << 10) + (units[at + 1] - 0xDC00);
      ++at;
    } else if (isHigh(codepoint) || isLow(codepoint)) {
      codepoint = kReplacement;
    }
    utf8proc_uint8_t bytes[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), bytes);
    text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return text;
}

}  // namespace micwatch
