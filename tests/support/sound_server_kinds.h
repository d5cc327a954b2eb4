#pragma once

// How each kind of private sound server is found, started, stopped, killed
// and reached: PulseKind a PulseAudio server, PipeWireKind a PipeWire
// session. Used alike by the test fixtures and the soak.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pipewire_session.h"
#include "support/pulse_server.h"

namespace support {

struct PulseKind {
  using Server = PulseServer;
  static constexpr const char* kName = "PulseAudio";
  static constexpr const char* kMissing = "PulseAudio is not installed";

  static bool installed() { return pulseaudioInstalled(); }
  static EnvChanges env(const std::string& dir) { return pulseEnv(dir); }
  static pid_t startClient(const Server& server, const std::vector<std::string>& argv,
                           const EnvChanges& env) {
    return support::startClient(server, argv, env);
  }
  static Server start(const std::string& dir) { return startPulseServer(dir); }
  // The server of another user's session in dir, run as that user.
  static Server start(const std::string& dir, const OtherUser& owner) { return startPulseServer(dir, owner); }
  static void stop(Server& server) { stopPulseServer(server, SIGTERM); }
  static void kill(Server& server) { stopPulseServer(server, SIGKILL); }
  static pid_t protocolPid(const Server& server) { return server.pid; }
  static void signalEvery(const Server& server, int signal) { ::kill(server.pid, signal); }
};

struct PipeWireKind {
  using Server = PipeWireSession;
  static constexpr const char* kName = "PipeWire";
  static constexpr const char* kMissing = "PipeWire, WirePlumber or pipewire-pulse is not installed";

  static bool installed() { return pipeWireInstalled(); }
  static EnvChanges env(const std::string& dir) { return pipeWireEnv(dir); }
  static pid_t startClient(const Server& session, const std::vector<std::string>& argv,
                           const EnvChanges& env) {
    return support::startClient(session, argv, env);
  }
  // Three daemons and a bus start in a race of their own making; a session
  // that did not come up is given one more try before the test fails.
  static Server start(const std::string& dir) {
    Server session = startPipeWireSession(dir);
    return session.pid > 0 ? session : startPipeWireSession(dir);
  }
  // The session of another user in dir, run as that user.
  static Server start(const std::string& dir, const OtherUser& owner) {
    Server session = startPipeWireSession(dir, owner);
    return session.pid > 0 ? session : startPipeWireSession(dir, owner);
  }
  static void stop(Server& session) { stopPipeWireSession(session); }
  // Kills the process clients speak to; the rest of the session goes too.
  static void kill(Server& session) {
    ::kill(session.pulsePid, SIGKILL);
    stopPipeWireSession(session);
  }
  static pid_t protocolPid(const Server& session) { return session.pulsePid; }
  // Every daemon of the session: they run in the process group it leads.
  static void signalEvery(const Server& session, int signal) { ::kill(-session.pid, signal); }
};

// Every kind, in the order tests run against them: List<PulseKind, PipeWireKind>.
template <template <typename...> class List>
using EachSoundServerKind = List<PulseKind, PipeWireKind>;

// Names typed tests over the kinds after each kind.
struct KindNames {
  template <typename Kind>
  static std::string GetName(int) {
    return Kind::kName;
  }
};

}  // namespace support
