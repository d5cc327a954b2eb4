#pragma once

// Which servers a root run reads through workers, and as whom: each
// user's session whose socket a server listens on, the system-wide server,
// and a server root's own environment names that another user runs. A
// socket is known by its file (device and inode), never by the name its
// listener bound: that name is only the text the binder chose.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sessions/session_places.h"
#include "platform/linux/sessions/session_workers.h"

namespace micwatch::platform_linux {

// What the user database says of a user.
struct Account {
  std::uint32_t gid = 0;
  std::string name;
  std::string home;
};

struct TargetSources {
  std::function<std::vector<SessionPlace>()> places;
  // The owner of the socket file at path (the uid that bound it) while a
  // listener is bound to that very file, or of the TCP listener a server
  // string's TCP entry reaches; nothing while none is.
  std::function<std::optional<std::uint32_t>(const std::string& path)> listenerOwner;
  std::function<std::optional<Account>(std::uint32_t uid)> account;
};

// Where the system-wide PulseAudio server listens.
inline constexpr const char* kSystemPulseSocket = "/var/run/pulse/native";

// Root's own servers, as its environment names them: for the PulseAudio
// protocol the entries of the server string in order, each a Unix
// socket's path or a TCP address ("tcp:127.0.0.1:4713").
struct OwnServers {
  std::vector<std::string> pulse;
  std::optional<std::string> pipeWire;
};

// Which of root's own servers a root listens on: those the parent reads.
struct OwnServersOfRoot {
  std::optional<std::string> pulse;
  std::optional<std::string> pipeWire;
};

struct Targets {
  std::vector<WorkerTarget> workers;
  OwnServersOfRoot roots;
};

Targets workerTargets(const TargetSources& sources, const OwnServers& own);

// The user database's entry (getpwuid_r).
std::optional<Account> accountOf(std::uint32_t uid);

}  // namespace micwatch::platform_linux
