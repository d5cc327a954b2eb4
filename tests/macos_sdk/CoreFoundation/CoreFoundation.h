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

typedef UInt32 CFStringEncoding;

enum CFStringBuiltInEncodings : CFStringEncoding {
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16 = 0x0100,
};
typedef enum CFStringBuiltInEncodings CFStringBuiltInEncodings;

CFIndex CFStringGetLength(CFStringRef theString);

CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen);

#ifdef __cplusplus
}
#endif
