// Figures for the Linux survey against a private PipeWire session, where
// the tool reads the graph natively: micwatch --once against pactl and
// pw-dump as whole processes, and watch mode's CPU against its floor, a
// kept native connection doing one core sync every 1.5 s.
//
//   build-bench/bench/pipewire_bench [watch-seconds]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/pipewire_session.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRecorders = 20;  // half native, half over the PulseAudio protocol
constexpr int kProcessRuns = 40;

support::RunCost runRepeatedly(const std::string& dir, const std::string& program,
                               const std::vector<std::string>& argv) {
  return support::meanRunCost(program, argv, support::pipeWireEnv(dir), kProcessRuns);
}

void compareWholeProcesses(const std::string& dir) {
  const support::RunCost tool = runRepeatedly(dir, MICWATCH_BINARY, {"micwatch", "--once"});
  const support::RunCost pactl =
      runRepeatedly(dir, "pactl", {"pactl", "-f", "json", "list", "source-outputs"});
  const support::RunCost dump = runRepeatedly(dir, "pw-dump", {"pw-dump"});
  std::printf("Whole process under PipeWire, mean of %d runs, %d recorders:\n", kProcessRuns, kRecorders);
  std::printf("  micwatch --once                     wall %7.2f ms  cpu %7.2f ms\n", tool.wallMs, tool.cpuMs);
  std::printf("  pactl -f json list source-outputs   wall %7.2f ms  cpu %7.2f ms\n", pactl.wallMs,
              pactl.cpuMs);
  std::printf("  pw-dump                             wall %7.2f ms  cpu %7.2f ms\n", dump.wallMs, dump.cpuMs);
  std::printf("  ratio micwatch/pactl                wall %7.2f     cpu %7.2f   (goal: at most 1.25)\n",
              tool.wallMs / pactl.wallMs, tool.cpuMs / pactl.cpuMs);
}

// CPU time of every thread of a process so far, in nanoseconds, from the
// scheduler's own account (finer than the clock ticks of getrusage).
double cpuNanoseconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream file(task.path() / "schedstat");
    double running = 0;
    if (file >> running) total += running;
  }
  return total;
}

// CPU per 1.5 s period of a program in its steady state: from a few seconds
// after its start (its start-up is --once's business) to the end.
double steadyCpuPerPeriodMs(const std::string& dir, const std::string& program, int watchSeconds) {
  support::Child child = support::spawn(program, {program}, support::pipeWireEnv(dir));
  std::this_thread::sleep_for(3s);
  const double before = cpuNanoseconds(child.pid);
  std::this_thread::sleep_for(std::chrono::seconds(watchSeconds));
  const double after = cpuNanoseconds(child.pid);
  support::closeStdin(child);
  while (support::readLine(child, 100ms)) {
  }
  waitpid(child.pid, nullptr, 0);
  return (after - before) / 1e6 / (watchSeconds / 1.5);
}

void compareWatchMode(const std::string& dir, int watchSeconds) {
  const double tool = steadyCpuPerPeriodMs(dir, MICWATCH_BINARY, watchSeconds);
  const double floor = steadyCpuPerPeriodMs(dir, PIPEWIRE_FLOOR, watchSeconds);
  std::printf("\nWatch mode under PipeWire, steady state over %d s, %d recorders, CPU per 1.5 s period:\n",
              watchSeconds, kRecorders);
  std::printf("  micwatch (one survey)               %.3f ms\n", tool);
  std::printf("  floor: one core sync                %.3f ms\n", floor);
  std::printf("  ratio micwatch/floor                %.2f\n", floor > 0 ? tool / floor : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int watchSeconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const std::string dir = support::makeTempDir();
  support::PipeWireSession session = support::startPipeWireSession(dir);
  if (session.pid <= 0) {
    std::printf("private PipeWire session did not start\n");
    return 1;
  }
  std::vector<pid_t> recorders;
  recorders.reserve(kRecorders);
  for (int i = 0; i < kRecorders; ++i) {
    recorders.push_back(support::startClient(
        session, i % 2 == 0 ? std::vector<std::string>{"pw-record", "--target", "mic", "/dev/null"}
                            : std::vector<std::string>{"parecord", "--device=mic", "/dev/null"}));
  }
  std::this_thread::sleep_for(2s);
  compareWholeProcesses(dir);
  compareWatchMode(dir, watchSeconds);
  for (const pid_t pid : recorders) support::stopProcess(pid, SIGTERM, 5s);
  support::stopPipeWireSession(session);
  support::removeTree(dir);
  return 0;
}
