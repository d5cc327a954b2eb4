#pragma once

// A private PipeWire session for end-to-end tests: PipeWire, WirePlumber and
// pipewire-pulse under their own D-Bus session bus, with their own runtime,
// home, configuration and state directories; a virtual microphone "mic" and
// a null sink "s", as the private PulseAudio server has.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace support {

struct PipeWireSession {
  std::string dir;      // XDG_RUNTIME_DIR and HOME of the session and its clients
  pid_t pid = -1;       // dbus-run-session, leader of a process group of its own
  pid_t pulsePid = -1;  // pipewire-pulse, the server clients reach over the PulseAudio protocol
  // Whose session it is when not the caller's: the daemons and their
  // clients run as that user, with its home.
  std::optional<OtherUser> owner{};
};

// Whether the programs a session needs are installed.
bool pipeWireInstalled();

// The environment that points a client at the session in dir, and at nothing else.
EnvChanges pipeWireEnv(const std::string& dir);

// Starts a session in dir and waits until pipewire-pulse answers and
// WirePlumber is linking streams; pid stays -1 on failure. With an owner,
// the session is that user's: dir must be the owner's, and what the
// session's set-up makes in it is given to the owner.
PipeWireSession startPipeWireSession(const std::string& dir,
                                     const std::optional<OtherUser>& owner = std::nullopt);

// Ends every process of the session: the daemons by their pids, then the
// session's own process group, and reaps its leader.
void stopPipeWireSession(PipeWireSession& session);

// A client program (pactl, parecord...) run against the session; its pid.
pid_t startClient(const PipeWireSession& session, const std::vector<std::string>& argv,
                  const EnvChanges& extraEnv = {});

}  // namespace support
