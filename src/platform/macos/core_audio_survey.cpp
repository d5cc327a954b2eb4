#include "platform/macos/core_audio_survey.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "model/text.h"
#include "platform/macos/core_audio.h"

namespace micwatch {
namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

struct FreeMemory {
  void operator()(AudioObjectID* memory) const { std::free(memory); }
};

struct ObjectList {
  std::unique_ptr<AudioObjectID[], FreeMemory> slots;
  UInt32 count = 0;
  std::span<const AudioObjectID> all() const { return {slots.get(), count}; }
};

// Every slot is visited, also those the data query left at 0.
ObjectList processObjects() {
  const auto address = globalAddress(kAudioHardwarePropertyProcessObjectList);
  UInt32 byteCount = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &byteCount) != 0) {
    return {};
  }
  const UInt32 count = byteCount / UInt32{sizeof(AudioObjectID)};
  if (count == 0) return {};
  // Every slot starts at 0. A size no memory can hold (up to 4 GiB) is a
  // failed query like any other, and no smaller cap could tell it from a
  // real list: calloc answers null instead of throwing, and its large blocks
  // are untouched zero pages until the platform writes to them.
  ObjectList list{std::unique_ptr<AudioObjectID[], FreeMemory>(
                      static_cast<AudioObjectID*>(std::calloc(count, sizeof(AudioObjectID)))),
                  count};
  if (!list.slots) return {};
  UInt32 capacity = count * UInt32{sizeof(AudioObjectID)};
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &capacity,
                                 list.slots.get()) != 0) {
    return {};
  }
  return list;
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

// A string reference the survey was handed, given back once when the owner
// goes: after its text is read, and also when reading it fails to allocate.
class OwnedStringRef {
 public:
  explicit OwnedStringRef(CFStringRef ref) : ref_(ref) {}
  ~OwnedStringRef() { releaseStringRef(ref_); }
  OwnedStringRef(const OwnedStringRef&) = delete;
  OwnedStringRef& operator=(const OwnedStringRef&) = delete;

  CFStringRef get() const { return ref_; }

 private:
  CFStringRef ref_;
};

std::string bundleIdOf(AudioObjectID object) {
  const auto ref = readProperty<CFStringRef>(object, kAudioProcessPropertyBundleID);
  if (!ref || *ref == nullptr) return {};
  const OwnedStringRef owned(*ref);
  // Whatever Core Audio hands over, the report line must be writable: one
  // ill-formed identifier would otherwise keep every member unreported.
  return withReplacementCharacters(stringRefText(owned.get()));
}

std::string processName(SInt32 pid) {
  std::array<char, 256> buffer{};
  if (proc_name(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size())) <= 0) return {};
  // The zero byte decides the length; without one, the whole buffer and no more.
  return withReplacementCharacters({buffer.data(), strnlen(buffer.data(), buffer.size())});
}

}  // namespace

InputUserSet coreAudioInputUsers() {
  InputUserSet users;
  const ObjectList list = processObjects();
  for (const AudioObjectID object : list.all()) {
    if (!isRunningInput(object)) continue;
    const auto pid = readProperty<SInt32>(object, kAudioProcessPropertyPID);
    if (!pid) continue;
    std::string bundleId = bundleIdOf(object);
    users.insert(InputUser{*pid, std::move(bundleId), processName(*pid)});
  }
  return users;
}

}  // namespace micwatch
