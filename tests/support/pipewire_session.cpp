#include "support/pipewire_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Runs under dbus-run-session: starts the three daemons, notes their pids
// and waits for them. Without setsid's own fork the session keeps the pid
// we started. WirePlumber and pipewire-pulse quit when the daemon's socket
// is not there yet, so they wait for it.
constexpr const char* kSessionScript = R"(
pipewire & echo $! > "$XDG_RUNTIME_DIR/pipewire.pid"
i=0
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
wireplumber & echo $! > "$XDG_RUNTIME_DIR/wireplumber.pid"
pipewire-pulse & echo $! > "$XDG_RUNTIME_DIR/pipewire-pulse.pid"
wait
)";

const char* const kDaemons[] = {"pipewire-pulse", "wireplumber", "pipewire"};

bool onPath(const std::string& program) { return runQuiet("sh", {"sh", "-c", "command -v " + program}) == 0; }

pid_t pidFromFile(const std::string& path) {
  std::ifstream file(path);
  pid_t pid = -1;
  file >> pid;
  return file ? pid : -1;
}

// The environment of a program in the session, and its command line: run
// as the session's owner when it has one.
EnvChanges sessionEnv(const PipeWireSession& session, const EnvChanges& extraEnv = {}) {
  return support::sessionEnv(pipeWireEnv(session.dir), session.owner, extraEnv);
}

pid_t spawnInSession(const PipeWireSession& session, const std::vector<std::string>& argv,
                     const EnvChanges& extraEnv = {}) {
  return spawnAsOwner(session.owner, argv, sessionEnv(session, extraEnv));
}

int runInSession(const PipeWireSession& session, const std::vector<std::string>& argv) {
  const pid_t pid = spawnInSession(session, argv);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool answersWithWirePlumber(const PipeWireSession& session) {
  // A stream made before WirePlumber is linking stays unlinked: wait for it.
  return runInSession(session,
                      {"sh", "-c", "pactl list clients | grep -q 'application.name = \"WirePlumber\"'"}) == 0;
}

// Gives the owner what was made for it in dir; links are not followed.
// False when something stays another's: the session would fail to start.
bool giveTo(const OtherUser& owner, const std::string& dir) {
  std::error_code error;
  bool given = lchown(dir.c_str(), owner.uid, owner.uid) == 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    given = lchown(entry.path().c_str(), owner.uid, owner.uid) == 0 && given;
  }
  return given && !error;
}

bool leaderExited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether a live process other than the leader is still in its group: a
// daemon still holding its socket would keep the next session from starting.
bool othersInGroup(pid_t leader) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(leader)) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    if (group == leader && state != 'Z') return true;
  }
  return false;
}

}  // namespace

bool pipeWireInstalled() {
  for (const char* program :
       {"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "setsid", "pactl"}) {
    if (!onPath(program)) return false;
  }
  return true;
}

EnvChanges pipeWireEnv(const std::string& dir) {
  EnvChanges env = privateSessionEnv(dir);
  env["XDG_CONFIG_HOME"] = dir + "/config";  // WirePlumber's settings for the session
  env["XDG_STATE_HOME"] = dir + "/state";
  return env;
}

PipeWireSession startPipeWireSession(const std::string& dir, const std::optional<OtherUser>& owner) {
  PipeWireSession session{dir, -1, -1, owner};
  // pulse/ too: the readiness poll's pactl would otherwise race
  // pipewire-pulse to create it, and pipewire-pulse gives up when it loses.
  for (const char* sub : {"/pulse", "/config", "/state", "/config/wireplumber",
                          "/config/wireplumber/bluetooth.lua.d", "/config/wireplumber/main.lua.d"}) {
    mkdir((dir + sub).c_str(), 0700);
  }
  // WirePlumber's Bluetooth monitor needs logind; without it (a container, a
  // chroot, no /run/systemd/seats) WirePlumber quits at once and nothing is
  // ever linked. The tests use no Bluetooth.
  std::ofstream(dir + "/config/wireplumber/bluetooth.lua.d/60-no-bluetooth.lua")
      << "bluez_monitor.enabled = false\n";
  // Nor the machine's sound cards and cameras: on a PipeWire desktop the
  // private session would probe them and could open and configure the
  // user's own devices. The tests use virtual ones only.
  std::ofstream(dir + "/config/wireplumber/main.lua.d/60-no-devices.lua")
      << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
  for (const char* daemon : kDaemons) unlink((dir + "/" + daemon + ".pid").c_str());
  if (owner && !giveTo(*owner, dir)) return session;
  // setsid makes the session the leader of a process group of its own, so
  // that whatever it started can be ended with it.
  session.pid = spawnInSession(session, {"setsid", "dbus-run-session", "--", "sh", "-c", kSessionScript});
  for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (leaderExited(session.pid)) break;
    if (!answersWithWirePlumber(session)) continue;
    session.pulsePid = pidFromFile(dir + "/pipewire-pulse.pid");
    if (session.pulsePid > 0 &&
        runInSession(session, {"pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                               "sink_name=mic"}) == 0 &&
        runInSession(session, {"pactl", "load-module", "module-null-sink", "sink_name=s"}) == 0) {
      return session;
    }
    break;
  }
  stopPipeWireSession(session);
  return session;
}

void stopPipeWireSession(PipeWireSession& session) {
  if (session.pid <= 0) return;
  for (const char* daemon : kDaemons) {
    // A daemon that has ended may have left its pid to another process:
    // only members of the session's group are signalled.
    const pid_t pid = pidFromFile(session.dir + "/" + daemon + ".pid");
    if (pid > 0 && getpgid(pid) == session.pid) kill(pid, SIGTERM);
  }
  // The leader is not reaped before the end, so its group cannot be
  // anyone else's meanwhile.
  kill(-session.pid, SIGTERM);
  for (const auto until = Clock::now() + std::chrono::seconds(5);
       Clock::now() < until && !leaderExited(session.pid);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-session.pid, SIGKILL);
  for (const auto until = Clock::now() + std::chrono::seconds(5);
       Clock::now() < until && othersInGroup(session.pid);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waitpid(session.pid, nullptr, 0);
  session.pid = -1;
  session.pulsePid = -1;
}

pid_t startClient(const PipeWireSession& session, const std::vector<std::string>& argv,
                  const EnvChanges& extraEnv) {
  return spawnInSession(session, argv, extraEnv);
}

}  // namespace support
