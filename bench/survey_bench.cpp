// Figures for the Linux survey against a private PulseAudio server with 20
// recorders: one survey on a kept connection, micwatch --once against
// pactl as whole processes, and watch mode's CPU and peak memory; then
// surveys and watch mode while other clients flood the server with changes.
//
//   bench/run [watch-seconds]

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/claims/claim_rules.h"
#include "platform/linux/claims/proc_view.h"
#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/kernel/server_sockets.h"
#include "platform/linux/kernel/socket_activation.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "survey/survey.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRecorders = 20;
constexpr int kProcessRuns = 40;

std::string gDir;
std::vector<pid_t> gRecorders;
std::vector<pid_t> gTcpClients;
std::vector<std::string> gTcpPeers;
constexpr int kTcpClients = 10;

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void BM_SurveyOnKeptConnection(benchmark::State& state) {
  std::size_t seen = 0;
  for (auto _ : state) {
    const auto users = micwatch::currentInputUsers();
    seen = users.size();
    benchmark::DoNotOptimize(users);
  }
  state.counters["capturing"] = static_cast<double>(seen);
}
BENCHMARK(BM_SurveyOnKeptConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// What checking claimed pids with the kernel costs when nothing is known
// yet (a survey after a client came or went): the socket tables, the
// server's and each claimed process's descriptors, and the processes in
// other pid namespaces. Surveys between such changes reuse what was read.
// Argument 0: ten recorders on the Unix socket, counted; 1: ten clients
// over TCP, each matched through the peer address the server names (the
// kernel's TCP table is read then).
void BM_CheckTenClaimsFromScratch(benchmark::State& state) {
  using namespace micwatch::platform_linux;
  const bool overTcp = state.range(0) == 1;
  std::vector<Claim> claims;
  for (std::size_t i = 0; i < 10; ++i) {
    claims.push_back(
        overTcp ? Claim{gTcpClients[i], "pactl", gTcpPeers[i], ClaimPool::kSoundServer, false}
                : Claim{gRecorders[i], "pacat", "UNIX socket client", ClaimPool::kSoundServer, true});
  }
  ServerProcess server;
  readServerConnections(server, false);  // once per connection, measured below
  std::size_t backed = 0;
  for (auto _ : state) {
    const auto connections = readServerConnections(server, overTcp);
    ProcessFacts facts;
    const auto pids = backedPids(claims, connections, procView(facts), isSoundServerName, {getpid()});
    backed = static_cast<std::size_t>(
        std::count_if(pids.begin(), pids.end(), [](const auto& pid) { return pid.has_value(); }));
  }
  state.counters["backed"] = static_cast<double>(backed);
  state.SetLabel(overTcp ? "over TCP" : "over the Unix socket");
}
BENCHMARK(BM_CheckTenClaimsFromScratch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Finding the server process behind our connection, once per connection:
// the kernel names the peer of a Unix connection, checked against the
// descriptors that process holds.
void BM_FindServerProcess(benchmark::State& state) {
  bool found = false;
  using namespace micwatch::platform_linux;
  for (auto _ : state) {
    const auto unixSockets = connectedUnixSockets().value_or(std::vector<UnixSocket>{});
    found = soundServerPid(unixSockets, socketInodesOf(static_cast<std::int32_t>(getpid()))).has_value();
  }
  state.counters["found"] = found ? 1 : 0;
}
BENCHMARK(BM_FindServerProcess)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// What a user's run adds to each survey while its PulseAudio socket is held
// for activation (a login without sound): the check that keeps the tool
// from starting the server finds no connection and reads the descriptors
// of every process it may look at (0); the survey's watch does that once,
// then again only after the kernel makes a process (1). A child named as
// the service manager holds the socket alone.
void BM_SocketHeldForActivation(benchmark::State& state) {
  using namespace micwatch::platform_linux;
  const support::TempDir dir("micwatch-bench-held");
  const std::string path = dir / "native";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  const pid_t manager = fork();
  if (manager == 0) {
    prctl(PR_SET_NAME, "systemd");
    pause();
    _exit(0);
  }
  close(listener);
  std::this_thread::sleep_for(100ms);
  bool held = false;
  ActivationWatch watch;
  for (auto _ : state) held = state.range(0) == 0 ? heldForActivation(path) : watch.held(path);
  state.counters["held"] = held ? 1 : 0;
  kill(manager, SIGKILL);
  waitpid(manager, nullptr, 0);
}
BENCHMARK(BM_SocketHeldForActivation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The peer address the server names for each TCP recorder, from the
// kernel's table: "TCP/IP client from 127.0.0.1:PORT".
bool findTcpPeers() {
  using namespace micwatch::platform_linux;
  gTcpPeers.clear();
  const auto sockets = establishedTcpSockets().value_or(std::vector<TcpSocket>{});
  for (const pid_t pid : gTcpClients) {
    std::string peer;
    for (const std::uint32_t inode : socketInodesOf(pid)) {
      for (const TcpSocket& socket : sockets) {
        if (socket.inode == inode) {
          peer = "TCP/IP client from 127.0.0.1:" + std::to_string(socket.local.port);
        }
      }
    }
    if (peer.empty()) return false;  // not connected yet
    gTcpPeers.push_back(peer);
  }
  return true;
}

// Runs a command to completion kProcessRuns times; mean wall and CPU time.
support::RunCost runRepeatedly(const std::string& program, const std::vector<std::string>& argv) {
  return support::meanRunCost(program, argv, support::pulseEnv(gDir), kProcessRuns);
}

void compareWholeProcesses() {
  const support::RunCost tool = runRepeatedly(MICWATCH_BINARY, {"micwatch", "--once"});
  const support::RunCost pactl = runRepeatedly("pactl", {"pactl", "-f", "json", "list", "source-outputs"});
  std::printf("\nWhole process, mean of %d runs, %d recorders:\n", kProcessRuns, kRecorders);
  std::printf("  micwatch --once                     wall %7.2f ms  cpu %7.2f ms\n", tool.wallMs, tool.cpuMs);
  std::printf("  pactl -f json list source-outputs   wall %7.2f ms  cpu %7.2f ms\n", pactl.wallMs,
              pactl.cpuMs);
  std::printf("  ratio micwatch/pactl                wall %7.2f     cpu %7.2f\n", tool.wallMs / pactl.wallMs,
              tool.cpuMs / pactl.cpuMs);
  std::printf(
      "  pactl cpu / 20                      %7.3f ms (goal: a kept-connection survey costs no more)\n",
      pactl.cpuMs / 20);
}

void measureWatchMode(int watchSeconds) {
  support::Child watch = support::spawn(MICWATCH_BINARY, {"micwatch"}, support::pulseEnv(gDir));
  std::this_thread::sleep_for(std::chrono::seconds(watchSeconds));
  support::closeStdin(watch);
  rusage usage{};
  int status = 0;
  // wait() in the support code reports only peak memory; the CPU figure
  // needs the child's full usage.
  while (support::readLine(watch, 100ms)) {
  }
  wait4(watch.pid, &status, 0, &usage);
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::printf("\nWatch mode for %d s, %d recorders:\n", watchSeconds, kRecorders);
  std::printf("  cpu %.3f s (%.4f %% of one core)   peak RSS %.2f MiB\n", cpu, 100.0 * cpu / watchSeconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}

double cpuSecondsOfThisProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Surveys a watch loop would make (one every 1.5 s, the server's change
// events piling up between them) while clients create and delete record
// streams as fast as the server lets them.
void measureSurveysUnderFlood(bool busyCores) {
  constexpr int kSurveys = 8;
  std::vector<pid_t> helpers;
  helpers.reserve(2 + std::thread::hardware_concurrency());
  for (int i = 0; i < 2; ++i)
    helpers.push_back(support::spawnQuiet(STREAM_FLOOD, {"stream_flood"}, support::pulseEnv(gDir)));
  if (busyCores) {
    for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
      helpers.push_back(support::spawnQuiet("sh", {"sh", "-c", "while :; do :; done"}));
    }
  }
  std::this_thread::sleep_for(1s);
  double wallTotal = 0, wallMax = 0, cpuTotal = 0;
  std::size_t fewest = kRecorders;
  for (int i = 0; i < kSurveys; ++i) {
    std::this_thread::sleep_for(1500ms);
    const double cpuBefore = cpuSecondsOfThisProcess();
    const auto start = Clock::now();
    const auto users = micwatch::currentInputUsers();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpuTotal += (cpuSecondsOfThisProcess() - cpuBefore) * 1000;
    wallTotal += wall;
    wallMax = std::max(wallMax, wall);
    std::size_t steady = 0;
    for (const auto& user : users) steady += std::count(gRecorders.begin(), gRecorders.end(), user.pid);
    fewest = std::min(fewest, steady);
  }
  std::printf("\nSurveys 1.5 s apart under a flood of stream changes (2 clients)%s, %d surveys:\n",
              busyCores ? " with every core busy" : "", kSurveys);
  std::printf(
      "  wall mean %.2f ms, max %.2f ms   cpu mean %.2f ms per survey   steady recorders seen: at least %zu "
      "of %d\n",
      wallTotal / kSurveys, wallMax, cpuTotal / kSurveys, fewest, kRecorders);
  for (const pid_t pid : helpers) support::stopProcess(pid, SIGKILL, 5s);
}

void measureWatchModeUnderFlood(int watchSeconds) {
  std::vector<pid_t> floods;
  floods.reserve(2);
  for (int i = 0; i < 2; ++i)
    floods.push_back(support::spawnQuiet(STREAM_FLOOD, {"stream_flood"}, support::pulseEnv(gDir)));
  support::Child watch = support::spawn(MICWATCH_BINARY, {"micwatch"}, support::pulseEnv(gDir));
  std::this_thread::sleep_for(std::chrono::seconds(watchSeconds));
  support::closeStdin(watch);
  int lines = 0;
  while (support::readLine(watch, 100ms)) ++lines;
  rusage usage{};
  int status = 0;
  wait4(watch.pid, &status, 0, &usage);
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::printf("\nWatch mode for %d s under the flood: cpu %.3f s (%.2f %% of one core), %d lines\n",
              watchSeconds, cpu, 100.0 * cpu / watchSeconds, lines);
  for (const pid_t pid : floods) support::stopProcess(pid, SIGKILL, 5s);
}

}  // namespace

int main(int argc, char** argv) {
  int watchSeconds = 60;
  if (argc > 1 && std::string(argv[argc - 1]).find_first_not_of("0123456789") == std::string::npos) {
    watchSeconds = std::stoi(argv[--argc]);
  }
  gDir = support::makeTempDir();
  support::PulseServer server = support::startPulseServer(gDir);
  if (server.pid <= 0) {
    std::printf("private PulseAudio server did not start\n");
    return 1;
  }
  for (const auto& [name, value] : support::pulseEnv(gDir)) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  for (int i = 0; i < kRecorders; ++i) {
    gRecorders.push_back(support::startClient(server, {"parecord", "--device=mic", "/dev/null"}));
  }
  // Ten idle clients over TCP, on a port of their own: their claims are
  // decided on every survey, and checked from scratch below.
  const std::string port = std::to_string(20000 + getpid() % 20000);
  support::runQuiet("pactl",
                    {"pactl", "load-module", "module-native-protocol-tcp", "listen=127.0.0.1", "port=" + port,
                     "auth-anonymous=1"},
                    support::pulseEnv(gDir));
  for (int i = 0; i < kTcpClients; ++i) {
    gTcpClients.push_back(
        support::startClient(server, {"pactl", "subscribe"}, {{"PULSE_SERVER", "tcp:127.0.0.1:" + port}}));
  }
  for (const auto until = Clock::now() + 10s;
       micwatch::currentInputUsers().size() < kRecorders && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // A recorder that did not start would make the figures look better than
  // they are: the server's own count of streams tells.
  const std::string streams = gDir + "/streams";
  support::runQuiet("sh", {"sh", "-c", "pactl list short source-outputs | wc -l > " + streams},
                    support::pulseEnv(gDir));
  std::printf(
      "capturing: %zu of %d recorders visible (the server holds %s streams), %d idle clients over TCP\n",
      micwatch::currentInputUsers().size(), kRecorders, readFirstLine(streams).c_str(), kTcpClients);
  for (const auto until = Clock::now() + 10s; !findTcpPeers() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The figures below are for the 20 recorders alone.
  for (const pid_t pid : gTcpClients) support::stopProcess(pid, SIGTERM, 5s);
  compareWholeProcesses();
  measureWatchMode(watchSeconds);
  measureSurveysUnderFlood(false);
  measureSurveysUnderFlood(true);
  measureWatchModeUnderFlood(std::min(watchSeconds, 20));

  for (const pid_t pid : gRecorders) support::stopProcess(pid, SIGTERM, 5s);
  support::stopPulseServer(server, SIGTERM);
  support::removeTree(gDir);
  return 0;
}
