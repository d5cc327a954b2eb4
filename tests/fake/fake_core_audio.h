#pragma once

// A scripted stand-in for Core Audio, Core Foundation and libproc: answers every call from a
// script and records what it was asked.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/core_audio.h"

struct ScriptedString {
  std::string text;
  int reads = 0;
  int releases = 0;
};

namespace fake {

enum class CallKind { DataSize, Data, ProcName, StringText, Release };

struct Call {
  CallKind kind{};
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  UInt32 qualifierSize = 0;
  bool qualifierNull = true;
  UInt32 byteCount = 0;  // the in/out byte count as the caller passed it
  int pid = 0;
  std::uint32_t bufferSize = 0;
  const ScriptedString* string = nullptr;
};

struct Answer {
  OSStatus status = 0;
  std::vector<std::uint8_t> bytes;    // written into the caller's storage, never past its capacity
  std::optional<std::string> string;  // hand out a new string reference holding this text
};

Answer u32(UInt32 value, OSStatus status = 0);
Answer i32(std::int32_t value, OSStatus status = 0);
Answer text(std::string value);
Answer failure(OSStatus status);

struct NameAnswer {
  int result = 1;
  std::string bytes;  // copied into the buffer, never past its size; no zero byte is added
};

struct Script {
  OSStatus listSizeStatus = 0;
  std::optional<UInt32> listByteCount;  // unset: 4 bytes per listed object
  OSStatus listStatus = 0;
  std::vector<AudioObjectID> list;
  std::optional<UInt32> listBytesWritten;  // unset: as many as fit
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, Answer> properties;
  // By pid, one answer per call in turn, the last one repeating; a pid not
  // here gets result 0.
  std::map<int, std::vector<NameAnswer>> names;
};

// A listed process object whose input runs, with its pid, bundle id and name.
void addCapturingProcess(Script& script, AudioObjectID object, std::int32_t pid,
                         std::optional<std::string> bundleId, std::string name);

// Replaces the script and forgets every call and string handed out before.
void reset(Script script);
const std::vector<Call>& calls();
const std::deque<ScriptedString>& handedOutStrings();

}  // namespace fake
