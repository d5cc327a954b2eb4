#include <algorithm>
#include <vector>

#include "model/text.h"
#include "platform/platform.h"

// Core Foundation's conversion to UTF-8 stops at a character it cannot
// convert (an unpaired surrogate) or puts one chosen byte in its place, which
// a real character of that byte could not be told from. As UTF-16 units every
// character comes out as it is, the embedded U+0000 too; the conversion to
// UTF-8 then puts U+FFFD exactly where an unpaired surrogate stands.
std::string stringRefText(CFStringRef text) {
  const CFRange whole = CFRangeMake(0, CFStringGetLength(text));
  CFIndex byteCount = 0;
  CFStringGetBytes(text, whole, kCFStringEncodingUTF16, 0, false, nullptr, 0, &byteCount);
  if (byteCount <= 0) return {};
  std::vector<char16_t> units((static_cast<std::size_t>(byteCount) + 1) / 2);
  CFIndex written = 0;
  CFStringGetBytes(text, whole, kCFStringEncodingUTF16, 0, false, reinterpret_cast<UInt8*>(units.data()),
                   byteCount, &written);
  units.resize(static_cast<std::size_t>(std::clamp<CFIndex>(written, 0, byteCount)) / 2);
  return micwatch::utf8FromUtf16({units.data(), units.size()});
}

void releaseStringRef(CFStringRef text) { CFRelease(text); }
