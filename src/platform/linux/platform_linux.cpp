#include "platform/platform.h"

// Placeholder until the sound stack is read: no process objects, so every
// survey yields the empty set.
namespace {
constexpr OSStatus kUnavailable = fourCharCode("!obj");
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, UInt32,
                                        const void*, UInt32*) {
  return kUnavailable;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, UInt32,
                                    const void*, UInt32*, void*) {
  return kUnavailable;
}

int proc_name(int, void*, std::uint32_t) { return 0; }

std::string stringRefText(CFStringRef) { return {}; }

void releaseStringRef(CFStringRef) {}
