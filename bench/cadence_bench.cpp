// Watch mode at its real cadence (one survey every 1.5 s), against private
// PulseAudio and PipeWire servers, beside the cost floor: a client of the
// benchmark's own that holds a connection and makes one round trip every
// 1.5 s. CPU is the whole process's, read from outside (each thread's
// scheduler time); memory is RSS and Pss from
// /proc/PID/smaps_rollup at the end of each window. Then micwatch --once
// against the pactl calls that answer the same question.
//
//   bench/run-cadence [window-seconds]   (default 60)

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pipewire_session.h"
#include "support/pulse_server.h"

namespace {

using namespace std::chrono_literals;

// The tool measured: the one built beside the benchmark, or another build
// named by MICWATCH_UNDER_TEST (to compare with an older one).
std::string toolBinary() {
  const char* other = std::getenv("MICWATCH_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : MICWATCH_BINARY;
}
using Clock = std::chrono::steady_clock;

constexpr double kCadenceSeconds = 1.5;
constexpr int kOnceRuns = 40;
constexpr int kStreamsInOneProcess = 101;

// Every thread's time on a CPU so far, from the scheduler's account.
double cpuMsOf(pid_t pid) {
  double ms = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) ms += ns / 1e6;
  }
  return ms;
}

struct Memory {
  double rssKiB = 0;
  double pssKiB = 0;
  double pssAnonKiB = 0;
};

Memory memoryOf(pid_t pid) {
  Memory memory;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") memory.rssKiB = value;
    if (key == "Pss:") memory.pssKiB = value;
    if (key == "Pss_Anon:") memory.pssAnonKiB = value;
  }
  return memory;
}

struct Server {
  const char* name = "";
  support::EnvChanges env;
  support::PulseServer pulse;
  support::PipewireSession pipewire;
};

// A floor client kept running beside the tool. Under PipeWire the tool reads
// the graph natively, so its floor is a native connection's core sync; the
// PulseAudio protocol's round trip through pipewire-pulse is shown beside.
struct Floor {
  const char* name = "";
  support::Child child;
};

std::vector<Floor> startFloors(const Server& server) {
  std::vector<Floor> floors;
  if (server.pipewire.pid > 0) {
    floors.push_back({"core sync", support::spawn(PIPEWIRE_FLOOR, {"pipewire_floor"}, server.env)});
  }
  floors.push_back({"stat", support::spawn(STAT_FLOOR, {"stat_floor"}, server.env)});
  return floors;
}

void stopFloors(std::vector<Floor>& floors) {
  for (Floor& floor : floors) {
    support::closeStdin(floor.child);
    support::stopProcess(floor.child.pid, SIGTERM, 5s);
  }
}

std::string streamCount(const Server& server, const std::string& dir) {
  const std::string file = dir + "/streams";
  support::runQuiet("sh", {"sh", "-c", "pactl list short source-outputs | wc -l > " + file}, server.env);
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool streamsReach(const Server& server, const std::string& dir, int count, std::chrono::seconds within) {
  for (const auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    if (streamCount(server, dir) == std::to_string(count)) return true;
  }
  return false;
}

void waitForStreams(const Server& server, const std::string& dir, int count) {
  if (!streamsReach(server, dir, count, 30s)) {
    std::printf("  (the server holds %s streams, not %d)\n", streamCount(server, dir).c_str(), count);
  }
}

// A window is measured whole and in kParts equal parts. A virtual machine's
// host now and then charges a few milliseconds to whichever process runs,
// the tool or a floor: one such moment moves a whole window's mean by a
// tenth, and the median of the parts shows the steady cost beside it.
constexpr int kParts = 6;

struct Window {
  double toolMs = 0;                  // per survey
  std::vector<double> floorMs;        // per round trip, one for each floor
  double medianToolMs = 0;            // of the parts
  std::vector<double> medianFloorMs;  // of the parts, one for each floor
  std::vector<double> medianRatio;    // of the parts' ratios, one for each floor
  Memory tool;
  Memory floor;  // the last floor's: an idle connected libpulse client
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Window measureWindow(const Server& server, const std::vector<Floor>& floors, int seconds) {
  support::Child watch = support::spawn(toolBinary(), {"micwatch"}, server.env);
  std::this_thread::sleep_for(3s);  // connected and past its first survey
  const auto sample = [&] {
    std::vector<double> cpus{cpuMsOf(watch.pid)};
    for (const Floor& floor : floors) cpus.push_back(cpuMsOf(floor.child.pid));
    return cpus;
  };
  std::vector<std::vector<double>> samples{sample()};
  const auto part = std::chrono::milliseconds(seconds * 1000 / kParts);
  for (int i = 0; i < kParts; ++i) {
    std::this_thread::sleep_for(part);
    samples.push_back(sample());
  }
  const double surveys = seconds / kCadenceSeconds;
  const double partSurveys = surveys / kParts;
  const auto perSurvey = [&](std::size_t from, std::size_t to, std::size_t who, double count) {
    return (samples[to][who] - samples[from][who]) / count;
  };
  Window window;
  window.toolMs = perSurvey(0, kParts, 0, surveys);
  std::vector<double> toolParts;
  for (std::size_t i = 0; i < kParts; ++i) toolParts.push_back(perSurvey(i, i + 1, 0, partSurveys));
  window.medianToolMs = median(toolParts);
  for (std::size_t f = 1; f <= floors.size(); ++f) {
    window.floorMs.push_back(perSurvey(0, kParts, f, surveys));
    std::vector<double> floorParts;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < kParts; ++i) {
      floorParts.push_back(perSurvey(i, i + 1, f, partSurveys));
      ratios.push_back(toolParts[i] / floorParts.back());
    }
    window.medianFloorMs.push_back(median(floorParts));
    window.medianRatio.push_back(median(ratios));
  }
  window.tool = memoryOf(watch.pid);
  window.floor = memoryOf(floors.back().child.pid);
  support::closeStdin(watch);
  support::wait(watch, 5s);
  return window;
}

void printWindow(const char* what, const std::vector<Floor>& floors, const Window& w) {
  std::printf("  %-26s whole window: tool %.3f ms", what, w.toolMs);
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::printf("   floor (%s) %.3f ms, ratio %.2f", floors[i].name, w.floorMs[i], w.toolMs / w.floorMs[i]);
  }
  std::printf("\n  %-26s median of %d parts: tool %.3f ms", "", kParts, w.medianToolMs);
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::printf("   floor (%s) %.3f ms, ratio %.2f", floors[i].name, w.medianFloorMs[i], w.medianRatio[i]);
  }
  std::printf("\n");
}

void printMemory(const char* what, const Window& w) {
  std::printf(
      "  memory, %-18s tool RSS %.0f KiB Pss %.0f KiB (anon %.0f)   idle client RSS %.0f KiB Pss %.0f KiB "
      "(anon %.0f)   tool - client Pss %.0f KiB\n",
      what, w.tool.rssKiB, w.tool.pssKiB, w.tool.pssAnonKiB, w.floor.rssKiB, w.floor.pssKiB,
      w.floor.pssAnonKiB, w.tool.pssKiB - w.floor.pssKiB);
}

using Cost = support::RunCost;

Cost runOnce(const Server& server, const std::vector<std::string>& argv) {
  return support::runCost(argv[0] == "micwatch" ? toolBinary() : argv[0], argv, server.env);
}

// Interleaved, so that a busy moment of the machine falls on all three.
void compareOnce(const Server& server, int recorders) {
  Cost tool, list, both;
  for (int i = 0; i < kOnceRuns; ++i) {
    const Cost t = runOnce(server, {"micwatch", "--once"});
    const Cost l = runOnce(server, {"pactl", "-f", "json", "list", "source-outputs"});
    const Cost c = runOnce(server, {"pactl", "-f", "json", "list", "clients"});
    tool.wallMs += t.wallMs, tool.cpuMs += t.cpuMs;
    list.wallMs += l.wallMs, list.cpuMs += l.cpuMs;
    both.wallMs += l.wallMs + c.wallMs, both.cpuMs += l.cpuMs + c.cpuMs;
  }
  std::printf("  --once, mean of %d runs, %d recorders:\n", kOnceRuns, recorders);
  std::printf("    micwatch --once                          wall %6.2f ms  cpu %6.2f ms\n",
              tool.wallMs / kOnceRuns, tool.cpuMs / kOnceRuns);
  std::printf(
      "    pactl -f json list source-outputs        wall %6.2f ms  cpu %6.2f ms   ratio wall %.2f  cpu "
      "%.2f\n",
      list.wallMs / kOnceRuns, list.cpuMs / kOnceRuns, tool.wallMs / list.wallMs, tool.cpuMs / list.cpuMs);
  std::printf(
      "    the same + pactl -f json list clients    wall %6.2f ms  cpu %6.2f ms   ratio wall %.2f  cpu "
      "%.2f\n",
      both.wallMs / kOnceRuns, both.cpuMs / kOnceRuns, tool.wallMs / both.wallMs, tool.cpuMs / both.cpuMs);
}

// One at a time, and again for any the server turned away: PulseAudio
// listens with a backlog of 5, and recorders started at once overflow it.
void startRecorders(const Server& server, const std::string& dir, std::vector<pid_t>& recorders, int count) {
  for (int round = 0; round < 3; ++round) {
    const std::string held = streamCount(server, dir);
    const int missing = count - (held.empty() ? 0 : std::stoi(held));
    for (int i = 0; i < missing; ++i) {
      recorders.push_back(
          support::spawnQuiet("parecord", {"parecord", "--device=mic", "/dev/null"}, server.env));
      std::this_thread::sleep_for(50ms);
    }
    if (missing <= 0 || streamsReach(server, dir, count, 10s)) return;
  }
  std::printf("  (the server holds %s streams, not %d)\n", streamCount(server, dir).c_str(), count);
}

void stopAll(std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) support::stopProcess(pid, SIGTERM, 5s);
  pids.clear();
}

void benchServer(Server& server, const std::string& dir, int windowSeconds) {
  std::printf("\n%s, watch mode over %d s windows after 3 s, CPU per survey (1.5 s apart):\n", server.name,
              windowSeconds);
  std::vector<Floor> floors = startFloors(server);
  std::vector<pid_t> recorders;
  std::vector<Window> byProcesses;
  const int counts[] = {0, 20, 50};
  for (const int count : counts) {
    startRecorders(server, dir, recorders, count);
    if (count == 20) compareOnce(server, count);
    byProcesses.push_back(measureWindow(server, floors, windowSeconds));
    const std::string what = std::to_string(count) + " capturing processes";
    printWindow(what.c_str(), floors, byProcesses.back());
  }
  std::printf("  per-process slope (20 to 50): %.2f us (medians of the parts: %.2f us)\n",
              (byProcesses[2].toolMs - byProcesses[1].toolMs) * 1000.0 / 30.0,
              (byProcesses[2].medianToolMs - byProcesses[1].medianToolMs) * 1000.0 / 30.0);
  printMemory("20 processes:", byProcesses[1]);
  printMemory("50 processes:", byProcesses[2]);
  stopAll(recorders);

  std::vector<Window> byStreams;
  for (const int streams : {1, kStreamsInOneProcess}) {
    std::vector<pid_t> holder = {
        support::spawnQuiet(MANY_STREAMS, {"many_streams", std::to_string(streams)}, server.env)};
    waitForStreams(server, dir, streams);
    byStreams.push_back(measureWindow(server, floors, windowSeconds));
    const std::string what = "1 process, " + std::to_string(streams) + " streams";
    printWindow(what.c_str(), floors, byStreams.back());
    stopAll(holder);
  }
  std::printf("  per-stream slope: %.3f us (medians of the parts: %.3f us)\n",
              (byStreams[1].toolMs - byStreams[0].toolMs) * 1000.0 / (kStreamsInOneProcess - 1),
              (byStreams[1].medianToolMs - byStreams[0].medianToolMs) * 1000.0 / (kStreamsInOneProcess - 1));
  stopFloors(floors);
}

}  // namespace

int main(int argc, char** argv) {
  const int windowSeconds = argc > 1 ? std::stoi(argv[1]) : 60;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
  if (support::pulseaudioInstalled()) {
    const std::string dir = support::makeTempDir();
    Server server;
    server.name = "PulseAudio";
    server.pulse = support::startPulseServer(dir);
    server.env = support::pulseEnv(dir);
    if (server.pulse.pid > 0) benchServer(server, dir, windowSeconds);
    support::stopPulseServer(server.pulse, SIGTERM);
    support::removeTree(dir);
  }
  if (support::pipewireInstalled()) {
    const std::string dir = support::makeTempDir();
    Server server;
    server.name = "PipeWire (graph read natively)";
    server.pipewire = support::startPipewireSession(dir);
    server.env = support::pipewireEnv(dir);
    if (server.pipewire.pid > 0) benchServer(server, dir, windowSeconds);
    support::stopPipewireSession(server.pipewire);
    support::removeTree(dir);
  }
  return 0;
}
