#include "support/pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;

bool answers(const std::string& dir) { return runQuiet("pactl", {"pactl", "info"}, pulseEnv(dir)) == 0; }

}  // namespace

bool pulseaudioInstalled() {
  return runQuiet("sh", {"sh", "-c", "command -v pulseaudio && command -v pactl && command -v parecord"}) ==
         0;
}

EnvChanges pulseEnv(const std::string& dir) { return privateSessionEnv(dir); }

PulseServer startPulseServer(const std::string& dir) {
  PulseServer server{dir, -1};
  const pid_t pid =
      spawnQuiet("pulseaudio",
                 {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=s",
                  "--load=module-null-source source_name=mic"},
                 pulseEnv(dir));
  for (int tries = 0; tries < 200; ++tries) {
    if (answers(dir)) {
      server.pid = pid;
      return server;
    }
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
  EnvChanges env = pulseEnv(server.dir);
  for (const auto& [name, value] : extraEnv) env[name] = value;
  return spawnQuiet(argv.front(), argv, env);
}

}  // namespace support
