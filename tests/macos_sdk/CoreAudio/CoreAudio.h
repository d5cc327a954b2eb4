#pragma once

// Stand-in for the compiler only (see ../CMakeLists.txt): the part of Core
// Audio the tool uses, declared as the macOS 14.2 SDK declares it. The
// constants are anonymous enumerations with a fixed underlying type and
// four-character literals, as the SDK's CF_ENUM spells them.

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
typedef struct AudioObjectPropertyAddress AudioObjectPropertyAddress;

enum : AudioObjectPropertyScope { kAudioObjectPropertyScopeGlobal = 'glob' };
enum : AudioObjectPropertyElement { kAudioObjectPropertyElementMain = 0 };
enum : int { kAudioObjectSystemObject = 1 };

enum : AudioObjectPropertySelector { kAudioHardwarePropertyProcessObjectList = 'prs#' };

enum : AudioObjectPropertySelector {
  kAudioProcessPropertyPID = 'ppid',
  kAudioProcessPropertyBundleID = 'pbid',
  kAudioProcessPropertyIsRunningInput = 'piri',
};

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

#ifdef __cplusplus
}
#endif
