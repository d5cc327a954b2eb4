#pragma once

// What the sound server said in one answer, as plain values: nothing of the
// client library leaves src/platform/linux/pulse_connection.cpp.

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace micwatch::platform_linux {

// Only the properties the survey uses are kept.
using Properties = std::map<std::string, std::string, std::less<>>;

inline constexpr const char* kPropProcessId = "application.process.id";
inline constexpr const char* kPropVerifiedPid = "pipewire.sec.pid";
inline constexpr const char* kPropPortalAppId = "pipewire.access.portal.app_id";
inline constexpr const char* kPropAppId = "application.id";
inline constexpr const char* kPropProcessBinary = "application.process.binary";
// How the server describes the client's end of its connection ("TCP/IP
// client from 127.0.0.1:4242").
inline constexpr const char* kPropPeer = "native-protocol.peer";
// Under PipeWire: the PipeWire id of the client that made a stream, set by
// the daemon, and a client's own PipeWire id.
inline constexpr const char* kPropMakerClientId = "client.id";
inline constexpr const char* kPropObjectId = "object.id";

inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

struct PulseClient {
  Properties properties;
};

struct PulseRecording {
  std::uint32_t client = kNoIndex;
  std::uint32_t source = kNoIndex;
  bool corked = false;
  Properties properties;
};

struct PulseState {
  std::uint64_t connection = 0;                        // changes with every new connection: indexes restart
  std::uint64_t version = 0;                           // advances with every change taken in
  std::map<std::uint32_t, PulseClient> clients;        // by client index
  std::map<std::uint32_t, PulseRecording> recordings;  // by source output index
  std::set<std::uint32_t> monitorSources;              // sources that record what a sink plays
};

}  // namespace micwatch::platform_linux
