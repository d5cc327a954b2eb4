#pragma once

// A private PulseAudio server for end-to-end tests: its own runtime and home
// directory, a null sink "s" and a null source "mic" as the microphone.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace support {

struct PulseServer {
  std::string dir;  // XDG_RUNTIME_DIR and HOME of the server and its clients
  pid_t pid = -1;
  // Whose session it is when not the caller's: the server and its clients
  // run as that user, with its home in place of dir.
  std::optional<OtherUser> owner{};
};

// Whether the server and its client tools are installed.
bool pulseaudioInstalled();

// The environment that points a client at the server in dir, and at nothing else.
EnvChanges pulseEnv(const std::string& dir);

// Starts a server in dir and waits until it answers; pid stays -1 on
// failure. With an owner, the server is that user's: dir must be the
// owner's to write in. program is the server's executable: a copy of it
// under another file name runs under that name.
PulseServer startPulseServer(const std::string& dir, const std::optional<OtherUser>& owner = std::nullopt,
                             const std::string& program = "pulseaudio");

// Stops the server by its pid. SIGKILL leaves its pid file behind, which
// would block a restart in the same directory: it is removed.
void stopPulseServer(PulseServer& server, int signal);

// A client program (pactl, parecord...) run against the server; its pid.
pid_t startClient(const PulseServer& server, const std::vector<std::string>& argv,
                  const EnvChanges& extraEnv = {});

}  // namespace support
