// The platform calls the survey makes, answered from the live sound stack
// by the one LinuxPlatform of the process.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "model/text.h"
#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/process/proc_files.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/platform.h"

struct PlatformString {
  std::string text;
};

namespace micwatch::platform_linux {
namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadPropertySize = fourCharCode("!siz");
constexpr OSStatus kUnavailable = fourCharCode("!dev");
// 0 and 1 never name a process object.
constexpr AudioObjectID kFirstProcessObject = 2;

// The sources over the live sound stack, each keeping its own connection
// or watch, and the platform reading them.
struct LiveStack {
  PulseSource pulse;
  GraphSource graph;
  CardWatch cards;
  std::optional<LinuxPlatform> platform;
};

// Made at the first survey and deliberately never destroyed: the stdin
// watcher may end the process while a survey is inside it, or inside a
// sound server's client library.
LinuxPlatform& platform() {
  static LiveStack* const live = [] {
    auto* stack = new LiveStack;
    stack->platform.emplace(Sources{
        [stack] { return alsaCaptures(stack->cards); },
        [stack](std::chrono::milliseconds timeout) { return stack->graph.query(timeout); },
        [stack](std::chrono::milliseconds timeout) { return stack->pulse.query(timeout); },
        realKernelFacts(),
        realProcessFiles(),
    });
    return stack;
  }();
  return *live->platform;
}

const ProcessObject* findObject(AudioObjectID id) {
  const auto& objects = platform().objects();
  if (id < kFirstProcessObject || id - kFirstProcessObject >= objects.size()) return nullptr;
  return &objects[id - kFirstProcessObject];
}

template <typename Value>
OSStatus writeValue(const Value& value, UInt32* ioDataSize, void* outData) {
  if (*ioDataSize < sizeof value) return kBadPropertySize;
  std::memcpy(outData, &value, sizeof value);
  *ioDataSize = sizeof value;
  return 0;
}

OSStatus writeObjectList(UInt32* ioDataSize, void* outData) {
  const auto& objects = platform().objects();
  const std::size_t fits = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), objects.size());
  auto* ids = static_cast<AudioObjectID*>(outData);
  for (std::size_t i = 0; i < fits; ++i) ids[i] = kFirstProcessObject + static_cast<AudioObjectID>(i);
  *ioDataSize = static_cast<UInt32>(fits * sizeof(AudioObjectID));
  return 0;
}

OSStatus writeProcessProperty(const ProcessObject& object, AudioObjectPropertySelector selector,
                              UInt32* ioDataSize, void* outData) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return writeValue(UInt32{object.runningInput ? 1U : 0U}, ioDataSize, outData);
    case kAudioProcessPropertyPID:
      return object.pid ? writeValue(SInt32{*object.pid}, ioDataSize, outData) : kUnavailable;
    case kAudioProcessPropertyBundleID: {
      if (*ioDataSize < sizeof(CFStringRef)) return kBadPropertySize;
      std::string text = bundleIdOf(object, [](std::int32_t pid) { return platform().cgroupAppId(pid); });
      const CFStringRef ref = text.empty() ? nullptr : new PlatformString{withReplacementCharacters(text)};
      return writeValue(ref, ioDataSize, outData);
    }
    default:
      return kUnknownProperty;
  }
}

UInt32 valueSize(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return sizeof(UInt32);
    case kAudioProcessPropertyPID:
      return sizeof(SInt32);
    case kAudioProcessPropertyBundleID:
      return sizeof(CFStringRef);
    default:
      return 0;
  }
}

bool isObjectList(AudioObjectID objectId, const AudioObjectPropertyAddress* address) {
  return objectId == kAudioObjectSystemObject &&
         address->mSelector == kAudioHardwarePropertyProcessObjectList;
}

}  // namespace
}  // namespace micwatch::platform_linux

using namespace micwatch::platform_linux;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                        UInt32, const void*, UInt32* outDataSize) {
  if (isObjectList(objectId, address)) {
    // Each survey starts here: one fresh answer from the sound stack.
    if (!platform().refresh()) return kUnavailable;
    *outDataSize = static_cast<UInt32>(platform().objects().size() * sizeof(AudioObjectID));
    return 0;
  }
  if (findObject(objectId) == nullptr) return kBadObject;
  const UInt32 size = valueSize(address->mSelector);
  if (size == 0) return kUnknownProperty;
  *outDataSize = size;
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectId, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (isObjectList(objectId, address)) return writeObjectList(ioDataSize, outData);
  const ProcessObject* object = findObject(objectId);
  if (object == nullptr) return kBadObject;
  return writeProcessProperty(*object, address->mSelector, ioDataSize, outData);
}

int proc_name(int pid, void* buffer, std::uint32_t bufferSize) {
  // A listed process's name was read through its handle in this survey; a
  // process found gone has no name, whoever holds its pid now.
  const ProcessHandle* entry = platform().handles().find(pid);
  if (entry == nullptr) return processName(pid, static_cast<char*>(buffer), bufferSize);
  auto* text = static_cast<char*>(buffer);
  if (text == nullptr || bufferSize == 0) return 0;
  const std::size_t length = entry->gone ? 0 : std::min<std::size_t>(entry->name.size(), bufferSize - 1);
  std::memcpy(text, entry->name.data(), length);
  text[length] = '\0';
  return static_cast<int>(length);
}

std::string stringRefText(CFStringRef text) { return text->text; }

void releaseStringRef(CFStringRef text) { delete text; }
