#pragma once

// The client and stream properties the views read, by the names both
// sound servers use for them.

#include <cstdint>
#include <functional>
#include <map>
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
// pipewire-pulse's word for how a client reached it ("unix", "tcp"): its
// TCP clients name no peer.
inline constexpr const char* kPropServerType = "pulse.server.type";
// Under PipeWire: the PipeWire id of the client that made a stream, set by
// the daemon, and a client's own PipeWire id.
inline constexpr const char* kPropMakerClientId = "client.id";
inline constexpr const char* kPropObjectId = "object.id";

// No such object: the servers' own "invalid index".
inline constexpr std::uint32_t kNoIndex = UINT32_MAX;

}  // namespace micwatch::platform_linux
