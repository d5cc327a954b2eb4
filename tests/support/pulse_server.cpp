/*
 * Runs a PulseAudio daemon as a child process and drives programs against it. Daemon, probe and
 * clients are spawned through one helper, so they share an environment and a user. Starting spawns
 * the daemon, then repeats pactl until a run succeeds; only then does the returned struct carry a
 * pid, which stopping uses and resets to -1.
 */
#include "support/pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;

// The environment of a program in the server's session, and its command
// line: run as the session's owner when it has one.
EnvChanges sessionEnv(const PulseServer& server, const EnvChanges& extraEnv = {}) {
  // The qualifier selects the three-argument function of the enclosing namespace, which this one's
  // name hides.
  return support::sessionEnv(pulseEnv(server.dir), server.owner, extraEnv);
}

pid_t spawnInSession(const PulseServer& server, const std::vector<std::string>& argv,
                     const EnvChanges& extraEnv = {}) {
  return spawnAsOwner(server.owner, argv, sessionEnv(server, extraEnv));
}

bool answers(const PulseServer& server) {
  const pid_t pid = spawnInSession(server, {"pactl", "info"});
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool pulseaudioInstalled() {
  return runQuiet("sh", {"sh", "-c", "command -v pulseaudio && command -v pactl && command -v parecord"}) ==
         0;
}

EnvChanges pulseEnv(const std::string& dir) { return privateSessionEnv(dir); }

PulseServer startPulseServer(const std::string& dir, const std::optional<OtherUser>& owner,
                             const std::string& program) {
  PulseServer server{dir, -1, owner};
  // -n skips the default startup script, so the modules come from this command line alone.
  const pid_t pid =
      spawnInSession(server, {program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                              "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=s",
                              "--load=module-null-source source_name=mic"});
  // 200 tries with 50 ms pauses allow about 10 s, plus the time each pactl run takes.
  for (int tries = 0; tries < 200; ++tries) {
    if (answers(server)) {
      server.pid = pid;
      return server;
    }
    // A daemon that has already exited is reaped here, leaving nothing to kill; pid is still -1.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return server;
    std::this_thread::sleep_for(50ms);
  }
  stopProcess(pid, SIGKILL, 5s);
  return server;
}

void stopPulseServer(PulseServer& server, int signal) {
  stopProcess(server.pid, signal, 5s);
  server.pid = -1;
  unlink((server.dir + "/pulse/pid").c_str());
}

pid_t startClient(const PulseServer& server, const std::vector<std::string>& argv,
                  const EnvChanges& extraEnv) {
  return spawnInSession(server, argv, extraEnv);
}

}  // namespace support
