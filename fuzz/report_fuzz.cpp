// Fuzz target: raw Core Audio answers (tests/fake scripted from the input)
// through coreAudioInputUsers() and reportLine().
//
// Input, read from the front (missing bytes read as 0):
//   header byte  0x01 list size query fails   0x02 list data query fails
//                0x04 list byte count: next byte   0x08 list bytes written: next byte
//   then per process object, until the input ends (at most kMaxObjects):
//     flags byte   bits 0-1 running:   0 value 1, 1 value: next 4 bytes, 2 fails, 3 unknown
//                  bits 2-3 pid:       0 from kPids[next byte % 8], 1 next 4 bytes, 2 fails, 3 unknown
//                  bits 4-5 bundle id: 0 text, 1 null reference, 2 fails, 3 unknown
//                  bits 6-7 name:      0 text + zero byte, 1 result: next byte - 128, raw text,
//                                      2 none, 3 raw text (no zero byte; may exceed the buffer)
//     object byte  the object id (small, so lists repeat objects)
//     texts        a length byte (0xF0-0xFF: (b - 0xF0) * 256 + next byte) and as many bytes
//
// Property: the report is always exactly one line ending in its only line feed, valid UTF-8,
// parsing back to {"inputs":[...]} whose elements have exactly pid, bundleId
// and name in that order, sorted by pid, with the members the script gives:
// every capturing object's (pid, bundle id, name), the name cut at its zero
// byte or the buffer's end, both texts passed through
// withReplacementCharacters (the fake hands over ill-formed bundle ids as
// they are), canonically equivalent duplicates folded into one of them.
// Every string reference handed out is given back exactly once.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake/fake_core_audio.h"
#include "input_reader.h"
#include "model/text.h"
#include "platform/macos/core_audio_survey.h"
#include "property.h"
#include "report/report.h"

namespace {

using fuzz::check;
using fuzz::fail;
using fuzz::Reader;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxObjects = 32;
constexpr OSStatus kFails = fourCharCode("!dev");
constexpr std::int32_t kPids[] = {1, 2, 100, 4242, -1, 0, INT32_MAX, INT32_MIN};

// A text, as the input format above spells it.
std::string textFrom(Reader& in) {
  const std::uint8_t lead = in.byte();
  std::size_t length = lead;
  if (lead >= 0xF0) length = (std::size_t{lead} - 0xF0U) * 256U + in.byte();
  return in.bytes(length);
}

fake::Answer nullReference() {
  // Success with a null reference written out: as many zero bytes as a
  // reference takes.
  fake::Answer answer;
  answer.bytes.assign(sizeof(std::uintptr_t), 0);
  return answer;
}

fake::Script scriptFrom(Reader& in) {
  fake::Script s;
  const std::uint8_t header = in.byte();
  if ((header & 0x01U) != 0) s.listSizeStatus = kFails;
  if ((header & 0x02U) != 0) s.listStatus = kFails;
  const bool countSet = (header & 0x04U) != 0;
  const UInt32 count = countSet ? in.byte() : 0;
  const bool writtenSet = (header & 0x08U) != 0;
  const UInt32 written = writtenSet ? in.byte() : 0;

  while (!in.empty() && s.list.size() < kMaxObjects) {
    const unsigned flags = in.byte();
    const AudioObjectID object = in.byte();
    s.list.push_back(object);
    auto& properties = s.properties;

    switch (flags & 3U) {
      case 0:
        properties[{object, kAudioProcessPropertyIsRunningInput}] = fake::u32(1);
        break;
      case 1:
        properties[{object, kAudioProcessPropertyIsRunningInput}] = fake::u32(in.word());
        break;
      case 2:
        properties[{object, kAudioProcessPropertyIsRunningInput}] = fake::u32(1, kFails);
        break;
      default:
        properties.erase({object, kAudioProcessPropertyIsRunningInput});
        break;
    }

    std::optional<std::int32_t> pid;
    switch ((flags >> 2) & 3U) {
      case 0:
        pid = kPids[in.byte() % std::size(kPids)];
        break;
      case 1:
        pid = static_cast<std::int32_t>(in.word());
        break;
      case 2:
        properties[{object, kAudioProcessPropertyPID}] = fake::failure(kFails);
        break;
      default:
        properties.erase({object, kAudioProcessPropertyPID});
        break;
    }
    if (pid) properties[{object, kAudioProcessPropertyPID}] = fake::i32(*pid);

    switch ((flags >> 4) & 3U) {
      case 0:
        properties[{object, kAudioProcessPropertyBundleID}] = fake::text(textFrom(in));
        break;
      case 1:
        properties[{object, kAudioProcessPropertyBundleID}] = nullReference();
        break;
      case 2:
        properties[{object, kAudioProcessPropertyBundleID}] = fake::failure(kFails);
        break;
      default:
        properties.erase({object, kAudioProcessPropertyBundleID});
        break;
    }

    const unsigned nameKind = (flags >> 6) & 3U;
    if (nameKind == 2 || !pid) continue;
    fake::NameAnswer name;
    if (nameKind == 1) name.result = int{in.byte()} - 128;
    name.bytes = textFrom(in);
    if (nameKind == 0) name.bytes.push_back('\0');
    s.names[*pid] = {std::move(name)};
  }
  // A byte count is only scripted for a list with something in it: the
  // fake copies from the list's storage, which an empty list does not have.
  if (countSet && !s.list.empty()) s.listByteCount = count;
  if (writtenSet) s.listBytesWritten = written;
  return s;
}

// Well-formed UTF-8 as RFC 3629 has it, written out independently of the
// library the tool uses.
bool isUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0U) != 0x80U) return false;
    }
    at += length;
  }
  return true;
}

struct Member {
  std::int32_t pid = 0;
  std::string bundleId;
  std::string name;
};

std::string describe(const Member& m) {
  return Json({{"pid", m.pid}, {"bundleId", m.bundleId}, {"name", m.name}})
      .dump(-1, ' ', true, Json::error_handler_t::replace);
}

const fake::Answer* answerFor(const fake::Script& s, AudioObjectID object,
                              AudioObjectPropertySelector selector) {
  const auto found = s.properties.find({object, selector});
  return found == s.properties.end() ? nullptr : &found->second;
}

template <typename Value>
std::optional<Value> scriptedValue(const fake::Script& s, AudioObjectID object,
                                   AudioObjectPropertySelector selector) {
  const fake::Answer* answer = answerFor(s, object, selector);
  if (answer == nullptr || answer->status != 0 || answer->string) return std::nullopt;
  Value value{};
  std::memcpy(&value, answer->bytes.data(), std::min(sizeof value, answer->bytes.size()));
  return value;
}

// The buffer size the survey offered for each pid's name.
std::map<int, std::uint32_t> nameBufferSizes() {
  std::map<int, std::uint32_t> sizes;
  for (const fake::Call& call : fake::calls()) {
    if (call.kind == fake::CallKind::ProcName) sizes[call.pid] = call.bufferSize;
  }
  return sizes;
}

// What the script says is capturing: one entry per listed slot that runs
// and has a pid, duplicates included.
std::vector<Member> scriptedMembers(const fake::Script& s) {
  if (s.listSizeStatus != 0 || s.listStatus != 0) return {};
  const auto available = static_cast<UInt32>(s.list.size() * sizeof(AudioObjectID));
  const UInt32 slots = s.listByteCount.value_or(available) / UInt32{sizeof(AudioObjectID)};
  // Slots the list query leaves unwritten hold object 0.
  std::vector<AudioObjectID> objects(slots, 0);
  const UInt32 written =
      std::min({slots * UInt32{sizeof(AudioObjectID)}, s.listBytesWritten.value_or(available), available});
  if (written > 0) std::memcpy(objects.data(), s.list.data(), written);

  const auto bufferSizes = nameBufferSizes();
  std::vector<Member> members;
  for (const AudioObjectID object : objects) {
    if (scriptedValue<UInt32>(s, object, kAudioProcessPropertyIsRunningInput) != UInt32{1}) continue;
    const auto pid = scriptedValue<std::int32_t>(s, object, kAudioProcessPropertyPID);
    if (!pid) continue;
    Member member;
    member.pid = *pid;
    const fake::Answer* bundle = answerFor(s, object, kAudioProcessPropertyBundleID);
    if (bundle != nullptr && bundle->status == 0 && bundle->string) {
      member.bundleId = micwatch::withReplacementCharacters(*bundle->string);
      check(isUtf8(member.bundleId), "withReplacementCharacters left ill-formed UTF-8", member.bundleId);
    }
    const auto name = s.names.find(*pid);
    if (name != s.names.end() && name->second.front().result > 0) {
      const auto buffer = bufferSizes.find(*pid);
      check(buffer != bufferSizes.end(), "the name of a capturing pid was not asked for",
            std::to_string(*pid));
      std::string_view raw(name->second.front().bytes);
      raw = raw.substr(0, std::min<std::size_t>(raw.size(), buffer->second));
      raw = raw.substr(0, raw.find('\0'));
      member.name = micwatch::withReplacementCharacters(raw);
      check(isUtf8(member.name), "withReplacementCharacters left ill-formed UTF-8", member.name);
    }
    members.push_back(std::move(member));
  }
  return members;
}

bool sameBytes(const Member& a, const Member& b) {
  return a.pid == b.pid && a.bundleId == b.bundleId && a.name == b.name;
}

bool equivalent(const Member& a, const Member& b) {
  return a.pid == b.pid && micwatch::canonicallyEqual(a.bundleId, b.bundleId) &&
         micwatch::canonicallyEqual(a.name, b.name);
}

std::vector<Member> parsedMembers(const std::string& line) {
  check(!line.empty() && line.back() == '\n', "the line does not end in a line feed", line);
  check(line.find('\n') == line.size() - 1, "more than one line feed", line);
  check(isUtf8(line), "the line is not UTF-8", line);
  Json document;
  try {
    document = Json::parse(line);
  } catch (const std::exception& e) {
    fail("the line does not parse", line + e.what());
  }
  check(document.is_object() && document.size() == 1 && document.contains("inputs") &&
            document["inputs"].is_array(),
        "not an object holding only an inputs array", line);
  std::vector<Member> members;
  for (const Json& input : document["inputs"]) {
    check(input.is_object() && input.size() == 3, "an input is not an object of three members", line);
    auto key = input.items().begin();
    check(key.key() == "pid" && (++key).key() == "bundleId" && (++key).key() == "name",
          "members not in the order pid, bundleId, name", line);
    const Json& pid = input["pid"];
    check(pid.is_number_integer() && pid.get<std::int64_t>() >= INT32_MIN &&
              pid.get<std::int64_t>() <= INT32_MAX,
          "pid is not a 32-bit integer", line);
    check(input["bundleId"].is_string() && input["name"].is_string(), "bundleId or name is not a string",
          line);
    members.push_back({static_cast<std::int32_t>(pid.get<std::int64_t>()),
                       input["bundleId"].get<std::string>(), input["name"].get<std::string>()});
  }
  return members;
}

void checkMembers(const std::vector<Member>& reported, const std::vector<Member>& scripted,
                  std::size_t setSize, const std::string& line) {
  check(reported.size() == setSize, "the line does not list every member of the set", line);
  for (std::size_t i = 1; i < reported.size(); ++i) {
    check(reported[i - 1].pid <= reported[i].pid, "not sorted by pid", line);
  }
  for (std::size_t i = 0; i < reported.size(); ++i) {
    check(std::any_of(scripted.begin(), scripted.end(),
                      [&](const Member& m) { return sameBytes(m, reported[i]); }),
          "a reported member is not one the platform gave", describe(reported[i]) + " in " + line);
    for (std::size_t j = i + 1; j < reported.size(); ++j) {
      check(!equivalent(reported[i], reported[j]), "equivalent members reported twice", line);
    }
  }
  for (const Member& m : scripted) {
    check(std::any_of(reported.begin(), reported.end(), [&](const Member& r) { return equivalent(m, r); }),
          "a capturing process is missing", describe(m) + " not in " + line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const fake::Script script = scriptFrom(in);
  fake::reset(script);
  const micwatch::InputUserSet users = micwatch::coreAudioInputUsers();
  for (const ScriptedString& handed : fake::handedOutStrings()) {
    check(handed.releases == 1, "a string reference was not given back exactly once", handed.text);
  }
  const std::vector<Member> scripted = scriptedMembers(script);

  const auto line = micwatch::reportLine(users);
  check(line.has_value(), "no line was written");
  checkMembers(parsedMembers(*line), scripted, users.size(), *line);
  return 0;
}
