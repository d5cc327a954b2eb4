// The platform calls the survey makes, answered from the live sound stack
// by the one LinuxPlatform of the process.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "model/text.h"
#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/process/proc_files.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/linux/session_surveys.h"
#include "platform/linux/sessions/every_session.h"
#include "platform/linux/sessions/session_places.h"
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
// or watch, and the platform reading them. A run as root surveys every
// user's session besides: then the platform reads the devices alone, and
// the sessions' answers are what the entry points hand out.
struct LiveStack {
  PulseSource pulse;
  GraphSource graph;
  CardWatch cards;
  std::optional<LinuxPlatform> platform;
  std::optional<EverySession> everySession;
  std::vector<ListedProcess> listed;  // the last root survey's, by pid
};

// What a survey of every session waits for sessions still at work, beyond
// a server's own deadline: the time to sort what the server said.
constexpr std::chrono::milliseconds kSortingTime{250};
// The first survey waits for every session's first answer: a server at work
// greeting the tool is given up to 10 s, as in a user's run.
constexpr std::chrono::milliseconds kFirstAnswers{12000};

std::vector<SessionPlace> usersSessions() { return sessionPlaces(kUserRuntimeBase); }

LiveStack* makeLiveStack() {
  auto* stack = new LiveStack;
  const bool everyUser = geteuid() == 0;
  stack->platform.emplace(Sources{
      [stack] { return alsaCaptures(stack->cards); },
      [stack, everyUser](std::chrono::milliseconds timeout) {
        return everyUser ? std::nullopt : stack->graph.query(timeout);
      },
      [stack, everyUser](std::chrono::milliseconds timeout) {
        return everyUser ? nullptr : stack->pulse.query(timeout);
      },
      realKernelFacts(),
      realProcessFiles(),
      {},
  });
  if (everyUser) {
    std::vector<SessionSurvey> standing;
    standing.push_back(systemServerSurvey());
    if (environmentNamesAServer()) standing.push_back(ownServerSurvey());
    stack->everySession.emplace(EverySessionSources{
        usersSessions,
        userSessionSurvey,
        std::move(standing),
        [stack] {
          stack->platform->refresh();
          return listedProcesses(*stack->platform);
        },
        kServerTimeout + kSortingTime,
        kFirstAnswers,
    });
  }
  return stack;
}

// Made at the first survey and deliberately never destroyed: the stdin
// watcher may end the process while a survey is inside it, or inside a
// sound server's client library.
LiveStack& live() {
  static LiveStack* const stack = makeLiveStack();
  return *stack;
}

LinuxPlatform& platform() { return *live().platform; }

bool everyUser() { return live().everySession.has_value(); }

const ListedProcess* findListed(std::int32_t pid) {
  const auto& listed = live().listed;
  const auto at =
      std::lower_bound(listed.begin(), listed.end(), pid,
                       [](const ListedProcess& entry, std::int32_t of) { return entry.pid < of; });
  return at != listed.end() && at->pid == pid ? &*at : nullptr;
}

std::size_t objectCount() { return everyUser() ? live().listed.size() : platform().objects().size(); }

// A survey: one fresh answer from the sound stack.
bool refresh() {
  if (!everyUser()) return platform().refresh();
  live().listed = live().everySession->survey();
  return true;
}

// The index an object id stands for; nothing for an id the survey handed
// out no object under.
std::optional<std::size_t> indexOf(AudioObjectID id) {
  if (id < kFirstProcessObject || id - kFirstProcessObject >= objectCount()) return std::nullopt;
  return id - kFirstProcessObject;
}

template <typename Value>
OSStatus writeValue(const Value& value, UInt32* ioDataSize, void* outData) {
  if (*ioDataSize < sizeof value) return kBadPropertySize;
  std::memcpy(outData, &value, sizeof value);
  *ioDataSize = sizeof value;
  return 0;
}

OSStatus writeObjectList(UInt32* ioDataSize, void* outData) {
  const std::size_t fits = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), objectCount());
  auto* ids = static_cast<AudioObjectID*>(outData);
  for (std::size_t i = 0; i < fits; ++i) ids[i] = kFirstProcessObject + static_cast<AudioObjectID>(i);
  *ioDataSize = static_cast<UInt32>(fits * sizeof(AudioObjectID));
  return 0;
}

OSStatus writeText(const std::string& text, UInt32* ioDataSize, void* outData) {
  if (*ioDataSize < sizeof(CFStringRef)) return kBadPropertySize;
  const CFStringRef ref = text.empty() ? nullptr : new PlatformString{withReplacementCharacters(text)};
  return writeValue(ref, ioDataSize, outData);
}

OSStatus writeProcessProperty(const ProcessObject& object, AudioObjectPropertySelector selector,
                              UInt32* ioDataSize, void* outData) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return writeValue(UInt32{object.runningInput ? 1U : 0U}, ioDataSize, outData);
    case kAudioProcessPropertyPID:
      return object.pid ? writeValue(SInt32{*object.pid}, ioDataSize, outData) : kUnavailable;
    case kAudioProcessPropertyBundleID:
      return writeText(bundleIdOf(object, [](std::int32_t pid) { return platform().cgroupAppId(pid); }),
                       ioDataSize, outData);
    default:
      return kUnknownProperty;
  }
}

// Every process a root survey lists captures.
OSStatus writeListedProperty(const ListedProcess& listed, AudioObjectPropertySelector selector,
                             UInt32* ioDataSize, void* outData) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return writeValue(UInt32{1U}, ioDataSize, outData);
    case kAudioProcessPropertyPID:
      return writeValue(SInt32{listed.pid}, ioDataSize, outData);
    case kAudioProcessPropertyBundleID:
      return writeText(listed.bundleId, ioDataSize, outData);
    default:
      return kUnknownProperty;
  }
}

OSStatus writeProperty(std::size_t index, AudioObjectPropertySelector selector, UInt32* ioDataSize,
                       void* outData) {
  if (everyUser()) return writeListedProperty(live().listed[index], selector, ioDataSize, outData);
  return writeProcessProperty(platform().objects()[index], selector, ioDataSize, outData);
}

int copyName(const std::string& name, char* text, std::uint32_t bufferSize) {
  if (text == nullptr || bufferSize == 0) return 0;
  const std::size_t length = std::min<std::size_t>(name.size(), bufferSize - 1);
  std::memcpy(text, name.data(), length);
  text[length] = '\0';
  return static_cast<int>(length);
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
    if (!refresh()) return kUnavailable;
    *outDataSize = static_cast<UInt32>(objectCount() * sizeof(AudioObjectID));
    return 0;
  }
  if (!indexOf(objectId)) return kBadObject;
  const UInt32 size = valueSize(address->mSelector);
  if (size == 0) return kUnknownProperty;
  *outDataSize = size;
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectId, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (isObjectList(objectId, address)) return writeObjectList(ioDataSize, outData);
  const auto index = indexOf(objectId);
  if (!index) return kBadObject;
  return writeProperty(*index, address->mSelector, ioDataSize, outData);
}

int proc_name(int pid, void* buffer, std::uint32_t bufferSize) {
  auto* text = static_cast<char*>(buffer);
  // A process a root survey lists was named on its session's thread.
  if (everyUser()) {
    const ListedProcess* listed = findListed(pid);
    return listed ? copyName(listed->name, text, bufferSize) : processName(pid, text, bufferSize);
  }
  // A listed process's name was read through its handle in this survey; a
  // process found gone has no name, whoever holds its pid now.
  const ProcessHandle* entry = platform().handles().find(pid);
  if (entry == nullptr) return processName(pid, text, bufferSize);
  return copyName(entry->gone ? std::string() : entry->name, text, bufferSize);
}

std::string stringRefText(CFStringRef text) { return text->text; }

void releaseStringRef(CFStringRef text) { delete text; }
