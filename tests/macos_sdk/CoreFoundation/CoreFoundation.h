#pragma once

// Stand-in for the compiler only (see ../CMakeLists.txt): the part of Core
// Foundation the tool uses, declared as the macOS 14.2 SDK declares it.

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef signed long CFIndex;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex loc, CFIndex len) {
  CFRange range;
  range.location = loc;
  range.length = len;
  return range;
}

void CFRelease(CFTypeRef cf);

CFIndex CFStringGetLength(CFStringRef theString);

void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);

#ifdef __cplusplus
}
#endif
