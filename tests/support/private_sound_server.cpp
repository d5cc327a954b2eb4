// Starts the private sound server of the end-to-end tests for a program that
// is not a test (scripts/demo): a PulseAudio server, or a PipeWire session
// reached through pipewire-pulse, each with a virtual microphone "mic" and a
// null sink "s", in a new temporary directory.
//
//   private_sound_server pulseaudio|pipewire
//
// Once the server answers, prints the environment that reaches it and
// nothing else, as shell commands (export NAME='VALUE' / unset NAME), and
// closes its standard output: a reader that reads to the end knows the
// server is ready. Stops the server and removes the directory when its
// standard input closes (also when whoever holds it is killed) or on SIGINT,
// SIGTERM or SIGHUP. Exit status 1, with the reason on standard error, when
// the server is not installed or did not start; 2 on a wrong argument.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/child_process.h"
#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

std::string shellQuoted(const std::string& value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Returns at the end of standard input or on a stop signal. The signals are
// let through only inside ppoll, so one that comes between two looks at the
// flag is not lost.
void waitForStop() {
  sigset_t stopSignals;
  sigset_t whileWaiting;
  sigemptyset(&stopSignals);
  for (const int signal : kStopSignals) sigaddset(&stopSignals, signal);
  sigprocmask(SIG_BLOCK, &stopSignals, &whileWaiting);
  for (const int signal : kStopSignals) sigdelset(&whileWaiting, signal);
  char buffer[256];
  while (stopRequested == 0) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (ppoll(&input, 1, nullptr, &whileWaiting) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

// Daemons of a session whose parent ended first come to this program, a
// subreaper: reaped here, as pid 1 may not reap them. Returns when none is
// left, or after 2 s.
void reapOrphans() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    pid_t pid = 0;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (pid < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
}

template <typename Kind>
int serve() {
  if (!Kind::installed()) {
    std::cerr << "private_sound_server: " << Kind::kMissing << '\n';
    return 1;
  }
  // Caught rather than fatal while the server starts: it is stopped, not
  // left running. SA_RESTART keeps the start's own waits whole.
  struct sigaction action {};
  action.sa_handler = requestStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);

  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string dir = support::makeTempDir();
  typename Kind::Server server = Kind::start(dir);
  if (server.pid <= 0) {
    reapOrphans();
    support::removeTree(dir);
    std::cerr << "private_sound_server: the private " << Kind::kName << " server did not start\n";
    return 1;
  }
  // A reader gone before the environment is written must not end this
  // program with the server still running.
  signal(SIGPIPE, SIG_IGN);
  for (const auto& [name, value] : Kind::env(dir)) {
    if (value) {
      std::cout << "export " << name << '=' << shellQuoted(*value) << '\n';
    } else {
      std::cout << "unset " << name << '\n';
    }
  }
  std::cout.flush();
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  close(devNull);

  waitForStop();
  Kind::stop(server);
  reapOrphans();
  support::removeTree(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc == 2 ? argv[1] : "";
  if (kind == "pulseaudio") return serve<support::PulseKind>();
  if (kind == "pipewire") return serve<support::PipeWireKind>();
  std::cerr << "usage: private_sound_server pulseaudio|pipewire\n";
  return 2;
}
