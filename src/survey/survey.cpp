#include "survey/survey.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "model/text.h"
#include "platform/platform.h"

namespace micwatch {
namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Every slot is visited, also those the data query left at 0.
std::vector<AudioObjectID> processObjects() {
  const auto address = globalAddress(kAudioHardwarePropertyProcessObjectList);
  UInt32 byteCount = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &byteCount) != 0) {
    return {};
  }
  const UInt32 count = byteCount / UInt32{sizeof(AudioObjectID)};
  if (count == 0) return {};
  std::vector<AudioObjectID> objects(count, 0);
  UInt32 capacity = count * UInt32{sizeof(AudioObjectID)};
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &capacity, objects.data()) !=
      0) {
    return {};
  }
  return objects;
}

template <typename Value>
std::optional<Value> readProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto address = globalAddress(selector);
  Value value{};
  UInt32 capacity = sizeof value;
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &capacity, &value) != 0) {
    return std::nullopt;
  }
  return value;
}

bool isRunningInput(AudioObjectID object) {
  return readProperty<UInt32>(object, kAudioProcessPropertyIsRunningInput) == UInt32{1};
}

std::string bundleIdOf(AudioObjectID object) {
  const auto ref = readProperty<CFStringRef>(object, kAudioProcessPropertyBundleID);
  if (!ref || *ref == nullptr) return {};
  std::string text = stringRefText(*ref);
  releaseStringRef(*ref);
  return text;
}

std::string processName(SInt32 pid) {
  std::array<char, 256> buffer{};
  if (proc_name(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size())) <= 0) return {};
  // The zero byte decides the length; without one, the whole buffer and no more.
  return withReplacementCharacters({buffer.data(), strnlen(buffer.data(), buffer.size())});
}

}  // namespace

InputUserSet currentInputUsers() {
  InputUserSet users;
  for (const AudioObjectID object : processObjects()) {
    if (!isRunningInput(object)) continue;
    const auto pid = readProperty<SInt32>(object, kAudioProcessPropertyPID);
    if (!pid) continue;
    std::string bundleId = bundleIdOf(object);
    users.insert(InputUser{*pid, std::move(bundleId), processName(*pid)});
  }
  return users;
}

}  // namespace micwatch
