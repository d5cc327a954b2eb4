/*
 * Test double for the audio property, process name and string reference calls of the macOS layer.
 * Three function-local statics hold its state: the script to answer from, the log of calls, and
 * the strings handed out. An entry point logs its call first and then looks up the answer, so
 * calls that fail are logged too. A test fills a Script, passes it to reset, runs the code under
 * test, then inspects calls and handedOutStrings. Nothing here locks, so calls must not overlap
 * between threads.
 */
#include "fake/fake_core_audio.h"

#include <algorithm>
#include <cstring>

namespace fake {
namespace {

// Returned when the script has no answer for a property, and when the buffer for a string
// reference is too small.
constexpr OSStatus kUnknownProperty = fourCharCode("who?");

Script& script() {
  static Script current;
  return current;
}

std::vector<Call>& recorded() {
  static std::vector<Call> calls;
  return calls;
}

// A deque, since push_back leaves existing elements where they are; callers hold pointers to them,
// which a growing vector would invalidate.
std::deque<ScriptedString>& strings() {
  static std::deque<ScriptedString> handed;
  return handed;
}

// Reads through address, so it must not be null. Of the qualifier only its size and nullness are
// kept.
Call propertyCall(CallKind kind, AudioObjectID object, const AudioObjectPropertyAddress* address,
                  UInt32 qualifierSize, const void* qualifier, UInt32 byteCount) {
  Call call;
  call.kind = kind;
  call.object = object;
  call.address = *address;
  call.qualifierSize = qualifierSize;
  call.qualifierNull = qualifier == nullptr;
  call.byteCount = byteCount;
  return call;
}

// Scope and element play no part in the match; a test can check them in the recorded address.
bool isList(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  return object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyProcessObjectList;
}

OSStatus answerList(UInt32 capacity, void* out) {
  const Script& s = script();
  if (s.listStatus != 0) return s.listStatus;
  const auto available = static_cast<UInt32>(s.list.size() * sizeof(AudioObjectID));
  // The smallest limit wins: three listed objects give 12 bytes, so a capacity of 8 writes two
  // ids, and listBytesWritten of 4 writes one.
  const UInt32 written = std::min({capacity, s.listBytesWritten.value_or(available), available});
  if (written > 0) std::memcpy(out, s.list.data(), written);
  return 0;
}

OSStatus answerProperty(const Answer& answer, UInt32 capacity, void* out) {
  if (answer.status != 0) return answer.status;
  if (answer.string) {
    // Checked before the string is stored, so a refused request leaves nothing in
    // handedOutStrings.
    if (capacity < sizeof(CFStringRef)) return kUnknownProperty;
    // Each request gets its own entry, even for the same property, so reads and releases are
    // counted per reference handed out.
    strings().push_back(ScriptedString{*answer.string});
    const CFStringRef ref = &strings().back();
    std::memcpy(out, &ref, sizeof ref);
    return 0;
  }
  // An empty answer writes nothing (its data() may be null).
  if (!answer.bytes.empty()) {
    // A short buffer gets a truncated value and still status 0.
    std::memcpy(out, answer.bytes.data(), std::min<std::size_t>(capacity, answer.bytes.size()));
  }
  return 0;
}

template <typename T>
Answer bytesOf(T value, OSStatus status) {
  Answer answer;
  answer.status = status;
  answer.bytes.resize(sizeof value);
  std::memcpy(answer.bytes.data(), &value, sizeof value);
  return answer;
}

}  // namespace

Answer u32(UInt32 value, OSStatus status) { return bytesOf(value, status); }
Answer i32(std::int32_t value, OSStatus status) { return bytesOf(value, status); }
Answer text(std::string value) {
  Answer answer;
  answer.string = std::move(value);
  return answer;
}
Answer failure(OSStatus status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// A second process with the same pid replaces the first one's name, as names are keyed by pid and
// not by object.
void addCapturingProcess(Script& s, AudioObjectID object, std::int32_t pid,
                         std::optional<std::string> bundleId, std::string name) {
  s.list.push_back(object);
  s.properties[{object, kAudioProcessPropertyIsRunningInput}] = u32(1);
  s.properties[{object, kAudioProcessPropertyPID}] = i32(pid);
  // A null reference: success with nothing written.
  s.properties[{object, kAudioProcessPropertyBundleID}] = bundleId ? text(std::move(*bundleId)) : Answer{};
  // proc_name copies just the scripted bytes, so the terminator has to be among them: "abc" is
  // stored as four bytes.
  name.push_back('\0');
  s.names[pid] = {NameAnswer{1, std::move(name)}};
}

// String references obtained earlier dangle after this, because their storage is cleared.
void reset(Script s) {
  script() = std::move(s);
  recorded().clear();
  strings().clear();
}

const std::vector<Call>& calls() { return recorded(); }
const std::deque<ScriptedString>& handedOutStrings() { return strings(); }

}  // namespace fake

using fake::Call;
using fake::CallKind;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* outDataSize) {
  // *outDataSize is read here, before it is overwritten, so the caller must have set it.
  fake::recorded().push_back(fake::propertyCall(CallKind::DataSize, objectId, address, qualifierDataSize,
                                                qualifierData, *outDataSize));
  const fake::Script& s = fake::script();
  // Only the process list has a scripted size; other properties get the unknown status even if
  // they have an answer for their data.
  if (!fake::isList(objectId, address)) return fake::kUnknownProperty;
  if (s.listSizeStatus != 0) return s.listSizeStatus;
  *outDataSize = s.listByteCount.value_or(static_cast<UInt32>(s.list.size() * sizeof(AudioObjectID)));
  return 0;
}

// The fake only reads *ioDataSize; the platform's signature lets it write.
OSStatus AudioObjectGetPropertyData(AudioObjectID objectId, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32* ioDataSize,  // NOLINT(readability-non-const-parameter)
                                    void* outData) {
  fake::recorded().push_back(
      fake::propertyCall(CallKind::Data, objectId, address, qualifierDataSize, qualifierData, *ioDataSize));
  if (fake::isList(objectId, address)) return fake::answerList(*ioDataSize, outData);
  const auto& properties = fake::script().properties;
  const auto found = properties.find({objectId, address->mSelector});
  if (found == properties.end()) return fake::kUnknownProperty;
  return fake::answerProperty(found->second, *ioDataSize, outData);
}

int proc_name(int pid, void* buffer, std::uint32_t bufferSize) {
  Call call;
  call.kind = CallKind::ProcName;
  call.pid = pid;
  call.bufferSize = bufferSize;
  fake::recorded().push_back(call);
  const auto& names = fake::script().names;
  const auto found = names.find(pid);
  // The buffer is left untouched in this case.
  if (found == names.end() || found->second.empty()) return 0;
  // The call just logged is left out by end() - 1, so the first call for a pid counts 0. With two
  // answers, calls one, two and three use indexes 0, 1 and 1.
  const auto earlierCalls =
      std::count_if(fake::recorded().begin(), fake::recorded().end() - 1,
                    [&](const Call& c) { return c.kind == CallKind::ProcName && c.pid == pid; });
  const fake::NameAnswer& answer =
      found->second[std::min(static_cast<std::size_t>(earlierCalls), found->second.size() - 1)];
  std::memcpy(buffer, answer.bytes.data(), std::min<std::size_t>(bufferSize, answer.bytes.size()));
  return answer.result;
}

std::string stringRefText(CFStringRef text) {
  Call call;
  call.kind = CallKind::StringText;
  call.string = text;
  fake::recorded().push_back(call);
  // The cast is valid because the strings live as non-const objects in the deque.
  ++const_cast<ScriptedString*>(text)->reads;
  return text->text;
}

void releaseStringRef(CFStringRef text) {
  Call call;
  call.kind = CallKind::Release;
  call.string = text;
  fake::recorded().push_back(call);
  // Only counted: the string stays stored until reset, so a test can see a missing or repeated
  // release.
  ++const_cast<ScriptedString*>(text)->releases;
}
