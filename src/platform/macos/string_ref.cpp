#include <string>
#include <vector>

#include "model/text.h"
#include "platform/macos/core_audio.h"

// The UTF-16 units are copied as they are (CFStringGetCharacters), the
// embedded U+0000 and an unpaired surrogate too; the conversion to UTF-8
// then puts U+FFFD exactly where an unpaired surrogate stands. Core
// Foundation's conversion to a byte encoding may instead stop at a unit it
// cannot convert, or put one chosen byte in its place.
std::string stringRefText(CFStringRef text) {
  const CFIndex length = CFStringGetLength(text);
  if (length <= 0) return {};
  std::vector<UniChar> units(static_cast<std::size_t>(length));
  CFStringGetCharacters(text, CFRangeMake(0, length), units.data());
  const std::u16string utf16(units.begin(), units.end());
  return micwatch::utf8FromUtf16(utf16);
}

void releaseStringRef(CFStringRef text) { CFRelease(text); }
