// Fuzz target: what libpulse's answers and events could hand the
// PulseAudio client, field by field (nulls, long values, any index, any
// order), through the item builders (pulse_items.h) and into the mirror
// (pulse_mirror.h), as pulse_source.cpp's callbacks do.
//
// Input, read from the front until it ends (missing bytes read as 0), one
// step at a time, each a byte whose low 3 bits say what:
//   0 a client     1 a recording (client, source: words; corked: a byte less 128)
//   2 a source (monitor of: a word)    3 an item the library left out
//   4 an answer's end (kind, how)      5 a request sent (list or item)
//   6 a change event (kind, change, index)    7 a barrier, a subscription, or a new connection
// Bit 3 of the step byte: the answer is to a whole list, not one item.
// An item's index is the next byte (small, so items repeat). Its
// properties: a count byte, then per property a key byte (one of the keys
// the survey reads, or another) and a value: a byte 0 for null, 1..0xEF
// that many bytes of text, 0xF0..0xFF the next byte repeated
// ((b & 0x01) << 16 | next two bytes) * 2 times. A value stops at its
// first zero byte, as a C string does.
//
// Property: every item built keeps only the properties the survey reads,
// each the value the lookup gave, cut at its zero byte, when that is
// within kMaxPropertyValue, and none other; the mirror never holds more
// than kMaxPulseItems items of a kind nor more than kMaxKeptBytes of
// properties; it fails for its bounds only when the items it was given
// since the last connection could pass them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "input_reader.h"
#include "platform/linux/objects/properties.h"
#include "platform/linux/pulse/pulse_items.h"
#include "platform/linux/pulse/pulse_mirror.h"
#include "property.h"

namespace {

using fuzz::Reader;
using micwatch::platform_linux::AnswerEnd;
using micwatch::platform_linux::kMaxKeptBytes;
using micwatch::platform_linux::kMaxPropertyValue;
using micwatch::platform_linux::kMaxPulseItems;
using micwatch::platform_linux::Properties;
using micwatch::platform_linux::PulseChange;
using micwatch::platform_linux::PulseKind;
using micwatch::platform_linux::PulseMirror;
using micwatch::platform_linux::PulseRequest;
using micwatch::platform_linux::PulseState;

constexpr const char* kKeys[] = {micwatch::platform_linux::kPropProcessId,
                                 micwatch::platform_linux::kPropVerifiedPid,
                                 micwatch::platform_linux::kPropPortalAppId,
                                 micwatch::platform_linux::kPropAppId,
                                 micwatch::platform_linux::kPropProcessBinary,
                                 micwatch::platform_linux::kPropPeer,
                                 micwatch::platform_linux::kPropServerType,
                                 micwatch::platform_linux::kPropMakerClientId,
                                 micwatch::platform_linux::kPropObjectId,
                                 "application.name",
                                 "media.name",
                                 ""};
constexpr std::size_t kReadKeys = 9;

// A property's value, as the input format above spells it.
std::optional<std::string> valueFrom(Reader& in) {
  const std::uint8_t lead = in.byte();
  if (lead == 0) return std::nullopt;
  if (lead >= 0xF0) {
    const std::uint8_t fill = in.byte();
    const std::size_t count =
        ((std::size_t{lead} & 0x01U) << 16 | std::size_t{in.byte()} << 8 | in.byte()) * 2;
    return std::string(count, static_cast<char>(fill));
  }
  return in.bytes(lead);
}

// An item's properties as the library holds them: null values among them.
using Sent = std::map<std::string, std::optional<std::string>>;

Sent sentFrom(Reader& in) {
  Sent sent;
  for (std::uint8_t count = in.byte() % 12; count > 0; --count) {
    const char* key = kKeys[in.byte() % std::size(kKeys)];
    sent[key] = valueFrom(in);
  }
  return sent;
}

micwatch::platform_linux::PropertyLookup lookupIn(const Sent& sent) {
  return [&sent](const char* key) -> const char* {
    const auto found = sent.find(key);
    return found == sent.end() || !found->second ? nullptr : found->second->c_str();
  };
}

// What the builders must keep of what was sent.
Properties expectedKept(const Sent& sent) {
  Properties kept;
  for (std::size_t i = 0; i < kReadKeys; ++i) {
    const auto found = sent.find(kKeys[i]);
    if (found == sent.end() || !found->second) continue;
    // What a C string of the value holds: up to its first zero byte.
    const std::string value = found->second->substr(0, found->second->find('\0'));
    if (value.size() <= kMaxPropertyValue) kept.emplace(kKeys[i], value);
  }
  return kept;
}

std::size_t keptBytes(const Properties& properties) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : properties) bytes += key.size() + value.size();
  return bytes;
}

void checkKept(const Properties& kept, const Sent& sent) {
  fuzz::check(kept == expectedKept(sent), "an item keeps exactly the read properties within the bound");
}

// What the mirror was given since the last connection began, as far as its
// bounds go: it may fail for them only once these could pass them.
struct Given {
  std::map<PulseKind, std::map<std::uint32_t, std::size_t>> bytesByIndex;
  std::size_t allBytes = 0;
  bool mayFail = false;  // a step that fails the mirror whatever its bounds

  bool couldPassBounds() const {
    for (const auto& [kind, items] : bytesByIndex) {
      if (items.size() > kMaxPulseItems) return true;
    }
    return allBytes > kMaxKeptBytes;
  }
  void took(PulseKind kind, std::uint32_t index, std::size_t bytes) {
    bytesByIndex[kind][index] = bytes;
    allBytes += bytes;
  }
};

void checkMirror(const PulseMirror& mirror, const Given& given) {
  const PulseState& state = mirror.state();
  fuzz::check(state.clients.size() <= kMaxPulseItems && state.recordings.size() <= kMaxPulseItems &&
                  state.monitorSources.size() <= kMaxPulseItems,
              "the mirror holds at most the bound of items of each kind");
  std::size_t bytes = 0;
  for (const auto& [index, client] : state.clients) bytes += keptBytes(client.properties);
  for (const auto& [index, recording] : state.recordings) bytes += keptBytes(recording.properties);
  fuzz::check(bytes <= kMaxKeptBytes, "the mirror keeps at most the bound of property bytes");
  if (mirror.failed() && !given.mayFail) {
    fuzz::check(given.couldPassBounds(), "the mirror fails for its bounds only when they could be passed");
  }
}

PulseKind kindFrom(std::uint8_t byte) { return static_cast<PulseKind>(byte % 4); }

void step(Reader& in, PulseMirror& mirror, Given& given) {
  const std::uint8_t what = in.byte();
  const PulseRequest answer = (what & 0x08U) != 0 ? PulseRequest::kList : PulseRequest::kItem;
  switch (what & 0x07U) {
    case 0: {
      const std::uint32_t index = in.byte();
      const Sent sent = sentFrom(in);
      auto client = micwatch::platform_linux::clientItem(lookupIn(sent));
      checkKept(client.properties, sent);
      given.took(PulseKind::kClients, index, keptBytes(client.properties));
      mirror.take(answer, index, std::move(client));
      return;
    }
    case 1: {
      const std::uint32_t index = in.byte();
      const std::uint32_t client = in.word();
      const std::uint32_t source = in.word();
      const int corked = static_cast<int>(in.byte()) - 128;
      const Sent sent = sentFrom(in);
      auto recording = micwatch::platform_linux::recordingItem(client, source, corked, lookupIn(sent));
      checkKept(recording.properties, sent);
      fuzz::check(
          recording.client == client && recording.source == source && recording.corked == (corked != 0),
          "a recording carries its fields");
      given.took(PulseKind::kRecordings, index, keptBytes(recording.properties));
      mirror.take(answer, index, std::move(recording));
      return;
    }
    case 2: {
      const std::uint32_t index = in.byte();
      const bool monitor = micwatch::platform_linux::isMonitorSource(in.word());
      if (monitor) given.took(PulseKind::kSources, index, 0);
      mirror.takeSource(answer, index, monitor);
      return;
    }
    case 3:
      mirror.takeNothing();
      return;
    case 4: {
      const PulseKind kind = kindFrom(in.byte());
      const auto how = static_cast<AnswerEnd>(in.byte() % 3);
      if (answer == PulseRequest::kList && how != AnswerEnd::kWhole && !mirror.complete())
        given.mayFail = true;
      mirror.end(answer, kind, how);
      return;
    }
    case 5:
      mirror.requested(answer);
      return;
    case 6: {
      const PulseKind kind = kindFrom(in.byte());
      const auto change = static_cast<PulseChange>(in.byte() % 3);
      mirror.changed(kind, change, in.byte());
      return;
    }
    default:
      switch (in.byte() % 6) {
        case 0:
          mirror.barrierReplied(mirror.barrierRequested() % 2 == 0);
          return;
        case 1:
          mirror.subscribed(in.byte() % 2 == 0);
          given.mayFail = given.mayFail || mirror.failed();
          return;
        case 2:
          mirror.takeStale();
          return;
        case 3:
          mirror.setComplete();
          return;
        case 4:
          mirror.requestNotSent();
          given.mayFail = true;
          return;
        default:
          mirror.clear();
          mirror.begin();
          given = Given{};
          return;
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  PulseMirror mirror;
  mirror.begin();
  Given given;
  while (!in.empty()) {
    step(in, mirror, given);
    checkMirror(mirror, given);
  }
  return 0;
}
