#pragma once

// The Core Audio, Core Foundation and libproc calls the Core Audio survey
// makes. On macOS they are the system's own. Elsewhere this header declares
// look-alikes with the same names and shapes, answered by the scripted fake
// in tests/fake, so that the survey's rules are tested on every machine the
// project builds on.

#include <cstdint>
#include <string>

// A four-character code: the big-endian number of its four ASCII bytes.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(code[3])};
}

#if defined(__APPLE__)

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <libproc.h>

#else

using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using OSStatus = SInt32;
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// A text owned by the fake and handed to the caller, who reads it with
// stringRefText and gives it back once with releaseStringRef.
struct ScriptedString;
using CFStringRef = const ScriptedString*;

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");

// Status 0 and *outDataSize set to the byte size of the property's value, or
// another status on failure.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* outDataSize);

// *ioDataSize holds the capacity of outData on entry. Status 0 means outData
// holds the value; any other status means its content is not to be used.
OSStatus AudioObjectGetPropertyData(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData);

// Above 0: buffer holds the process's name followed by a zero byte.
int proc_name(int pid, void* buffer, std::uint32_t bufferSize);

#endif

// The UTF-8 text of a string reference handed out by Core Audio.
std::string stringRefText(CFStringRef text);

// Gives back a reference Core Audio handed out; called once per reference.
void releaseStringRef(CFStringRef text);
