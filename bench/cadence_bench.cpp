// Watch mode at its real cadence (one survey every 1.5 s), against private
// PulseAudio and PipeWire servers, beside two floors: a client of the
// benchmark's own that holds a connection and makes one round trip every
// 1.5 s, and a process that only wakes as often (poll on its standard
// input, nothing else). CPU is the whole process's, read from outside (each
// thread's scheduler time), in rounds at different phases of the cadence;
// memory is RSS and Pss from /proc/PID/smaps_rollup of a tool that has
// watched for 60 s. Then what the server itself spends on the tool's
// behalf and on the round-trip floor's (its CPU and voluntary context
// switches, against windows with neither), and micwatch --once against the
// pactl calls that answer the same question.
//
//   bench/run-cadence [window-seconds]   (default 60)
//   bench/run-cadence --no-server [window-seconds]   (no server in reach)
//   bench/run-cadence once               (only --once beside pactl)
//
// MICWATCH_UNDER_TEST=/path/to/micwatch measures another build in the
// tool's place; MICWATCH_BESIDE=/path/to/micwatch runs another build beside
// it in the same runs (every round of the windows, --once, --no-server), to
// compare two builds in one run. MICWATCH_BENCH_STEADY=1 measures only the
// windows with nothing capturing.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/pipewire_session.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The tool measured: the one built beside the benchmark, or another build
// named by MICWATCH_UNDER_TEST (to compare with an older one).
std::string toolBinary() {
  const char* other = std::getenv("MICWATCH_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : MICWATCH_BINARY;
}

// Another build run beside the tool, as a column of its own; empty: none.
std::string besideBinary() {
  const char* beside = std::getenv("MICWATCH_BESIDE");
  return beside != nullptr ? beside : "";
}

bool steadyOnly() {
  const char* steady = std::getenv("MICWATCH_BENCH_STEADY");
  return steady != nullptr && std::string_view(steady) == "1";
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
  support::PipeWireSession pipewire;
};

// The floor clients run beside the tool. Under PipeWire the tool reads the
// graph natively, so its round-trip floor is a native connection's core
// sync; the PulseAudio protocol's round trip through pipewire-pulse is
// shown beside. "wake only" talks to no server; "wake, libs" is the same
// loop with libpulse and libpipewire mapped, as they are in the tool. The
// last is always the stat client, an idle connected libpulse client whose
// memory is shown beside the tool's.
std::vector<const char*> floorNames(const Server& server) {
  std::vector<const char*> names;
  if (!besideBinary().empty()) names.push_back("other build");
  if (server.pipewire.pid > 0) names.push_back("core sync");
  for (const char* name : {"wake only", "wake, libs", "stat"}) names.push_back(name);
  return names;
}

// The floor whose round trip is the one the tool would make.
const char* roundTripFloor(const Server& server) { return server.pipewire.pid > 0 ? "core sync" : "stat"; }

support::Child startFloor(const Server& server, std::string_view name) {
  if (name == "stat") return support::spawn(STAT_FLOOR, {"stat_floor"}, server.env);
  if (name == "core sync") return support::spawn(PIPEWIRE_FLOOR, {"pipewire_floor"}, server.env);
  if (name == "wake, libs") return support::spawn(WAKE_FLOOR_MAPPED, {"wake_floor_mapped"}, server.env);
  if (name == "other build") return support::spawn(besideBinary(), {"micwatch"}, server.env);
  // An idle connected client: it subscribes to the server's events, and
  // nothing changes. Its server's part is what any client costs it.
  if (name == "idle client" && server.pipewire.pid > 0)
    return support::spawn("pw-mon", {"pw-mon"}, server.env);
  if (name == "idle client") return support::spawn("pactl", {"pactl", "subscribe"}, server.env);
  return support::spawn(WAKE_FLOOR, {"wake_floor"}, server.env);
}

std::vector<support::Child> startFloors(const Server& server) {
  std::vector<support::Child> floors;
  for (const std::string_view name : floorNames(server)) floors.push_back(startFloor(server, name));
  return floors;
}

void stopFloor(support::Child& floor) {
  support::closeStdin(floor);  // the native and wake-only floors end with their input
  kill(floor.pid, SIGTERM);    // the stat floor runs until stopped
  support::wait(floor, 5s);    // reaped, its pipes closed
}

void stopFloors(std::vector<support::Child>& floors) {
  for (support::Child& floor : floors) stopFloor(floor);
}

// The server process a watcher's requests reach: the PulseAudio server, or
// under PipeWire the daemon (the tool reads its graph, the core-sync floor
// asks it), found by name in the session's process group.
pid_t serverPid(const Server& server) {
  if (server.pipewire.pid <= 0) return server.pulse.pid;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (getpgid(pid) == server.pipewire.pid && std::getline(comm, command) && command == "pipewire")
      return pid;
  }
  return -1;
}

struct ServerUse {
  double cpuMs = 0;
  double wakeUps = 0;     // voluntary context switches: the times it slept waiting, so was woken
  double allWakeUps = 0;  // the same, every thread of the process counted
};

double voluntarySwitches(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stod(line.substr(line.find(':') + 1));
  }
  return 0;
}

// The server's main thread, which serves clients' requests; its audio
// threads wake on their own schedule for every recording stream, and would
// bury one request every 1.5 s in their noise.
ServerUse serverUse(pid_t pid) {
  const std::string thread = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  ServerUse use;
  std::ifstream schedstat(thread + "/schedstat");
  double ns = 0;
  if (schedstat >> ns) use.cpuMs = ns / 1e6;
  use.wakeUps = voluntarySwitches(thread + "/status");
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    use.allWakeUps += voluntarySwitches(task.path() / "status");
  }
  return use;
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

// A window is measured in kRounds rounds, each with fresh floors and a
// fresh tool started a different fraction of the cadence after them, and
// each round in kPartsPerRound parts. How much a survey costs depends on
// what else the two cores do at that moment (the recorders and the server
// wake on their own schedules), so no single phase stands for all; the
// rounds' own ratios are printed too, to show how far one round alone may
// be off, from its phase or from the machine's noise (the two are not
// told apart: each phase has one round, in the same order). A virtual
// machine's host also now and then charges a few milliseconds to whichever
// process runs, the tool or a floor: the median of the parts shows the
// steady cost beside the whole window's means.
//
// A part lasts a whole number of cadences and is read midway in the longer
// gap between the floors' round trips and the tool's surveys, so every part
// holds the same number of each (a 10 s part read at a random moment holds
// 6 or 7, and its figure is off by up to a seventh). The tool drifts from
// the floors by the length of a survey each cadence, a few milliseconds a
// round, well inside the gaps these offsets leave (0.375 s or more).
constexpr double kOffsets[] = {0.5, 0.75, 1.0};
constexpr int kRounds = std::size(kOffsets);
constexpr int kPartsPerRound = 2;
constexpr int kParts = kRounds * kPartsPerRound;

struct Window {
  double toolMs = 0;                            // per survey
  std::vector<double> floorMs;                  // per round trip, one for each floor
  double medianToolMs = 0;                      // of the parts
  std::vector<double> medianFloorMs;            // of the parts, one for each floor
  std::vector<double> medianRatio;              // of the parts' ratios, one for each floor
  std::vector<std::vector<double>> roundRatio;  // each floor's, round by round
  Memory tool;
  Memory floor;  // the last floor's: an idle connected libpulse client
  double memoryAfterSeconds = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// CPU so far of the tool (first) and each floor.
std::vector<double> cpuOf(const support::Child& watch, const std::vector<support::Child>& floors) {
  std::vector<double> cpus{cpuMsOf(watch.pid)};
  cpus.reserve(1 + floors.size());
  for (const support::Child& floor : floors) cpus.push_back(cpuMsOf(floor.pid));
  return cpus;
}

// CPU per survey of each process over each part of every round.
struct Rounds {
  std::vector<std::vector<double>> parts;  // [part][process]
  std::vector<std::vector<double>> whole;  // [round][process]
  Memory tool;
  Memory floor;
  double memoryAfterSeconds = 0;  // of watching
};

// Memory is read from a tool that has watched this long.
constexpr double kMemoryAfterSeconds = 60;

void runRound(const Server& server, double offset, int surveysPerPart, bool readMemory, Rounds& rounds) {
  const auto started = Clock::now();
  const auto at = [started](double seconds) {
    return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  std::vector<support::Child> floors = startFloors(server);
  std::this_thread::sleep_until(at(offset));
  support::Child watch = support::spawn(toolBinary(), {"micwatch"}, server.env);
  const auto watching = Clock::now();
  // Read from 3 s on: under PipeWire the tool's second and third surveys
  // take the graph in and settle its objects, and cost more than later ones.
  double readAt = offset < kCadenceSeconds / 2 ? (offset + kCadenceSeconds) / 2 : offset / 2;
  while (readAt < offset + 3) readAt += kCadenceSeconds;
  std::this_thread::sleep_until(at(readAt));
  const std::vector<double> first = cpuOf(watch, floors);
  std::vector<double> last = first;
  for (int i = 0; i < kPartsPerRound; ++i) {
    readAt += surveysPerPart * kCadenceSeconds;
    std::this_thread::sleep_until(at(readAt));
    const std::vector<double> now = cpuOf(watch, floors);
    std::vector<double> part;
    part.reserve(now.size());
    for (std::size_t p = 0; p < now.size(); ++p) part.push_back((now[p] - last[p]) / surveysPerPart);
    rounds.parts.push_back(part);
    last = now;
  }
  std::vector<double> whole;
  whole.reserve(last.size());
  for (std::size_t p = 0; p < last.size(); ++p) {
    whole.push_back((last[p] - first[p]) / (surveysPerPart * kPartsPerRound));
  }
  rounds.whole.push_back(whole);
  if (readMemory) {
    std::this_thread::sleep_until(std::max(Clock::now(), at(offset + kMemoryAfterSeconds)));
    rounds.tool = memoryOf(watch.pid);
    rounds.floor = memoryOf(floors.back().pid);
    rounds.memoryAfterSeconds = std::chrono::duration<double>(Clock::now() - watching).count();
  }
  support::closeStdin(watch);
  // A tool that died during the round would pass for a cheap one.
  const support::Exit exit = support::wait(watch, 5s);
  if (!exit.exited || exit.status != 0) {
    std::printf(
        "  (the tool of the round started %.2f s after the floors did not end cleanly: status %d, signal "
        "%d)\n",
        offset, exit.status, exit.signal);
  }
  stopFloors(floors);
}

Window measureWindow(const Server& server, int seconds, bool readMemory = false) {
  Rounds rounds;
  const int surveysPerPart = std::max(1, static_cast<int>(std::lround(seconds / kCadenceSeconds / kParts)));
  for (int round = 0; round < kRounds; ++round) {
    runRound(server, kOffsets[round], surveysPerPart, readMemory && round == kRounds - 1, rounds);
  }
  const std::size_t processes = rounds.parts.front().size();
  // A process's figures, or the tool's over a floor's, row by row.
  const auto column = [](const std::vector<std::vector<double>>& rows, std::size_t p) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(row[p]);
    return values;
  };
  const auto ratios = [](const std::vector<std::vector<double>>& rows, std::size_t f) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(row[0] / row[f]);
    return values;
  };
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  };
  Window window;
  window.toolMs = mean(column(rounds.whole, 0));
  window.medianToolMs = median(column(rounds.parts, 0));
  for (std::size_t f = 1; f < processes; ++f) {
    window.floorMs.push_back(mean(column(rounds.whole, f)));
    window.medianFloorMs.push_back(median(column(rounds.parts, f)));
    window.medianRatio.push_back(median(ratios(rounds.parts, f)));
    window.roundRatio.push_back(ratios(rounds.whole, f));
  }
  window.tool = rounds.tool;
  window.floor = rounds.floor;
  window.memoryAfterSeconds = rounds.memoryAfterSeconds;
  return window;
}

void printWindow(const char* what, const std::vector<const char*>& floors, const Window& w) {
  std::printf("  %-26s whole window: tool %.3f ms", what, w.toolMs);
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::printf("   floor (%s) %.3f ms, ratio %.2f", floors[i], w.floorMs[i], w.toolMs / w.floorMs[i]);
  }
  std::printf("\n  %-26s median of %d parts: tool %.3f ms", "", kParts, w.medianToolMs);
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::printf("   floor (%s) %.3f ms, ratio %.2f", floors[i], w.medianFloorMs[i], w.medianRatio[i]);
  }
  std::printf("\n  %-26s ratio by round (0.5, 0.75, 1 s):", "");
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::printf("  %s", floors[i]);
    for (const double ratio : w.roundRatio[i]) std::printf(" %.2f", ratio);
    const auto [low, high] = std::minmax_element(w.roundRatio[i].begin(), w.roundRatio[i].end());
    std::printf(" (spread %.2f)", *high - *low);
  }
  std::printf("\n");
}

void printMemory(const char* what, const Window& w) {
  std::printf("  memory after %.0f s, %-13s tool RSS %.0f KiB Pss %.0f KiB (anon %.0f)", w.memoryAfterSeconds,
              what, w.tool.rssKiB, w.tool.pssKiB, w.tool.pssAnonKiB);
  std::printf("   idle client RSS %.0f KiB Pss %.0f KiB (anon %.0f)   tool - client Pss %.0f KiB\n",
              w.floor.rssKiB, w.floor.pssKiB, w.floor.pssAnonKiB, w.tool.pssKiB - w.floor.pssKiB);
}

// What the server spends on the tool's behalf, and on the round-trip
// floor's, per survey: its main thread's CPU and wake-ups over a window with
// one of them running, less those over a window with neither, measured in
// rounds of three windows (neither, the tool, the floor) and taken as the
// median of the rounds. Each process has watched for a few seconds before its window
// opens, past its first surveys.
constexpr int kServerRounds = 5;

// The server's part for one watcher: CPU, its main thread's wake-ups and
// all its threads' (the medians), and all its threads' round by round.
struct ServerPart {
  double cpuUs = 0;
  double wakeUps = 0;
  double allWakeUps = 0;
  std::vector<double> allByRound;
};

struct ServerExtra {
  ServerPart tool;
  std::optional<ServerPart> beside;  // the other build's
  ServerPart idle;                   // an idle connected client's
  ServerPart floor;                  // the round-trip floor's
  double aloneAllWakeUps = 0;        // all threads, neither running
};

// The server's use per cadence over a window of `cadences`, while `watcher`
// (when there is one) runs.
ServerUse serverPerCadence(const Server& server, int cadences, std::optional<support::Child> watcher) {
  std::this_thread::sleep_for(3s);
  const pid_t pid = serverPid(server);
  const ServerUse before = serverUse(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(cadences * kCadenceSeconds));
  const ServerUse after = serverUse(pid);
  if (watcher) stopFloor(*watcher);  // the tool, too, ends with its input
  return {(after.cpuMs - before.cpuMs) / cadences, (after.wakeUps - before.wakeUps) / cadences,
          (after.allWakeUps - before.allWakeUps) / cadences};
}

// A watcher's windows against the windows with neither, round by round.
struct PartRounds {
  std::vector<double> cpuUs, wakeUps, allWakeUps;

  void add(const ServerUse& with, const ServerUse& alone) {
    cpuUs.push_back((with.cpuMs - alone.cpuMs) * 1000);
    wakeUps.push_back(with.wakeUps - alone.wakeUps);
    allWakeUps.push_back(with.allWakeUps - alone.allWakeUps);
  }
  ServerPart median() const { return {::median(cpuUs), ::median(wakeUps), ::median(allWakeUps), allWakeUps}; }
};

ServerExtra measureServerExtra(const Server& server, int seconds) {
  const int cadences = std::max(2, static_cast<int>(std::lround(seconds / kCadenceSeconds)));
  PartRounds tool, beside, idle, floor;
  std::vector<double> aloneAll;
  for (int round = 0; round < kServerRounds; ++round) {
    const ServerUse alone = serverPerCadence(server, cadences, std::nullopt);
    aloneAll.push_back(alone.allWakeUps);
    tool.add(serverPerCadence(server, cadences, support::spawn(toolBinary(), {"micwatch"}, server.env)),
             alone);
    if (!besideBinary().empty()) {
      beside.add(serverPerCadence(server, cadences, startFloor(server, "other build")), alone);
    }
    idle.add(serverPerCadence(server, cadences, startFloor(server, "idle client")), alone);
    floor.add(serverPerCadence(server, cadences, startFloor(server, roundTripFloor(server))), alone);
  }
  ServerExtra extra{tool.median(), std::nullopt, idle.median(), floor.median(), median(aloneAll)};
  if (!besideBinary().empty()) extra.beside = beside.median();
  return extra;
}

std::size_t floorIndex(const Server& server, std::string_view name) {
  const auto names = floorNames(server);
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The server's part, and the goals as ratios: the tool's own CPU over the
// round-trip floor's, the tool and the server's part for it over the floor
// and the server's part for the floor, the tool over the wake-only floor.
void printServerExtra(const Server& server, const Window& w, const ServerExtra& extra) {
  const char* floor = roundTripFloor(server);
  const std::size_t rt = floorIndex(server, floor);
  const std::size_t wake = floorIndex(server, "wake only");
  const std::size_t mapped = floorIndex(server, "wake, libs");
  const auto part = [](const char* what, const ServerPart& p) {
    std::printf("%s %+.0f us CPU, %+.2f wake-ups (all threads %+.2f; by round", what, p.cpuUs, p.wakeUps,
                p.allWakeUps);
    for (const double round : p.allByRound) std::printf(" %+.2f", round);
    std::printf(")");
  };
  std::printf(
      "  %-26s the server's part per survey (median of %d rounds; with neither, all threads wake %.2f "
      "times):\n  %-26s ",
      "", kServerRounds, extra.aloneAllWakeUps, "");
  part("for the tool", extra.tool);
  if (extra.beside) part(";  for the other build", *extra.beside);
  part(server.pipewire.pid > 0 ? ";  for an idle client (pw-mon)" : ";  for an idle client (pactl subscribe)",
       extra.idle);
  std::printf(";  for the floor (%s)", floor);
  part("", extra.floor);
  std::printf("\n");
  const double toolUs = w.medianToolMs * 1000;
  const double floorUs = w.medianFloorMs[rt] * 1000;
  std::printf(
      "  %-26s ratios: tool / floor (%s) %.2f;  (tool + server) / (floor + server) %.2f;  tool / wake only "
      "%.2f;  tool / wake, libs %.2f",
      "", floor, w.medianRatio[rt], (toolUs + extra.tool.cpuUs) / (floorUs + extra.floor.cpuUs),
      w.medianRatio[wake], w.medianRatio[mapped]);
  if (extra.beside)
    std::printf(";  tool / other build %.2f", w.medianRatio[floorIndex(server, "other build")]);
  std::printf("\n");
}

using Cost = support::RunCost;

Cost runOnce(const Server& server, const std::string& program, const std::vector<std::string>& argv) {
  return support::runCost(program, argv, server.env);
}

void add(Cost& sum, const Cost& run) { sum.wallMs += run.wallMs, sum.cpuMs += run.cpuMs; }

void printOnce(const char* what, const Cost& tool, const Cost& list, const Cost& both) {
  std::printf("    %-40s wall %6.2f ms  cpu %6.2f ms", what, tool.wallMs / kOnceRuns, tool.cpuMs / kOnceRuns);
  std::printf("   / source-outputs: wall %.2f cpu %.2f   / both: wall %.2f cpu %.2f\n",
              tool.wallMs / list.wallMs, tool.cpuMs / list.cpuMs, tool.wallMs / both.wallMs,
              tool.cpuMs / both.cpuMs);
}

// Interleaved, so that a busy moment of the machine falls on every program,
// and in turns, each run starting one program further on: the run after a
// pactl costs more under PipeWire (pipewire-pulse still busy with the
// client that left), and would otherwise always fall on the same program.
void compareOnce(const Server& server, int recorders) {
  const std::string beside = besideBinary();
  std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {toolBinary(), {"micwatch", "--once"}},
      {"pactl", {"pactl", "-f", "json", "list", "source-outputs"}},
      {"pactl", {"pactl", "-f", "json", "list", "clients"}},
  };
  if (!beside.empty()) programs.push_back({beside, {"micwatch", "--once"}});
  std::vector<Cost> costs(programs.size());
  for (int i = 0; i < kOnceRuns; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const std::size_t p = (k + static_cast<std::size_t>(i)) % programs.size();
      add(costs[p], runOnce(server, programs[p].first, programs[p].second));
    }
  }
  const Cost& tool = costs[0];
  const Cost& list = costs[1];
  Cost both = costs[1];
  add(both, costs[2]);
  const Cost& other = costs.back();
  std::printf("  --once, mean of %d runs, %d recorders:\n", kOnceRuns, recorders);
  std::printf("    %-40s wall %6.2f ms  cpu %6.2f ms\n", "pactl -f json list source-outputs",
              list.wallMs / kOnceRuns, list.cpuMs / kOnceRuns);
  std::printf("    %-40s wall %6.2f ms  cpu %6.2f ms\n", "the same + pactl -f json list clients",
              both.wallMs / kOnceRuns, both.cpuMs / kOnceRuns);
  printOnce(("micwatch --once (" + toolBinary() + ")").c_str(), tool, list, both);
  if (!beside.empty()) printOnce(("micwatch --once (" + beside + ")").c_str(), other, list, both);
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

// Only the --once comparison, with the same recorders as the full run's.
void benchOnce(const Server& server, const std::string& dir) {
  std::printf("\n%s:\n", server.name);
  std::vector<pid_t> recorders;
  startRecorders(server, dir, recorders, 20);
  compareOnce(server, 20);
  stopAll(recorders);
}

void benchServer(Server& server, const std::string& dir, int windowSeconds) {
  std::printf(
      "\n%s, watch mode over about %d s windows (%d rounds of %d parts, each round a fresh tool "
      "started 0.5, 0.75 or 1 s after fresh floors and read from 3 s on), CPU per survey (1.5 s "
      "apart):\n",
      server.name, windowSeconds, kRounds, kPartsPerRound);
  const std::vector<const char*> floors = floorNames(server);
  std::vector<pid_t> recorders;
  std::vector<Window> byProcesses;
  if (steadyOnly()) {
    const Window steady = measureWindow(server, windowSeconds);
    printWindow("0 capturing processes", floors, steady);
    printServerExtra(server, steady, measureServerExtra(server, windowSeconds / 2));
    return;
  }
  const int counts[] = {0, 20, 50};
  for (const int count : counts) {
    startRecorders(server, dir, recorders, count);
    if (count == 20) compareOnce(server, count);
    byProcesses.push_back(measureWindow(server, windowSeconds, count > 0));
    const std::string what = std::to_string(count) + " capturing processes";
    printWindow(what.c_str(), floors, byProcesses.back());
    if (count <= 20)
      printServerExtra(server, byProcesses.back(), measureServerExtra(server, windowSeconds / 2));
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
    byStreams.push_back(measureWindow(server, windowSeconds));
    const std::string what = "1 process, " + std::to_string(streams) + " streams";
    printWindow(what.c_str(), floors, byStreams.back());
    stopAll(holder);
  }
  std::printf("  per-stream slope: %.3f us (medians of the parts: %.3f us)\n",
              (byStreams[1].toolMs - byStreams[0].toolMs) * 1000.0 / (kStreamsInOneProcess - 1),
              (byStreams[1].medianToolMs - byStreams[0].medianToolMs) * 1000.0 / (kStreamsInOneProcess - 1));
}

// With no server in reach: watch mode beside the wake-only floors, as the
// user running the benchmark with an empty runtime directory and a home
// with nothing of the sound servers in it, or, run as root, as a root run
// with no user session (an empty /run/user in a mount namespace of its
// own, no runtime directory of root's named). MICWATCH_BESIDE names a
// second build measured in the same rounds beside the first: both survey
// nothing but the file system, so neither disturbs the other.
struct NoServerTool {
  std::string name;
  std::string binary;
};

support::Child startNoServerTool(const std::string& binary, const support::EnvChanges& env) {
  if (geteuid() != 0) return support::spawn(binary, {"micwatch"}, env);
  // unshare and sh each execute the next in the same process: the pid is
  // the tool's, and what they spent comes before the first reading.
  return support::spawn(
      "/usr/bin/unshare",
      {"unshare", "--mount", "sh", "-c",
       "mount --make-rprivate / && mount -t tmpfs -o mode=755 tmpfs /run/user && exec \"$0\"", binary},
      env);
}

void benchNoServer(int windowSeconds) {
  const std::string dir = support::makeTempDir();
  Server none;
  none.name = "no server";
  none.env = support::privateSessionEnv(dir);
  if (geteuid() == 0) {
    // Root's environment as sudo leaves it: no session of its own named.
    none.env.erase("HOME");
    none.env["XDG_RUNTIME_DIR"] = std::nullopt;
  }
  std::vector<NoServerTool> tools = {{"this build", toolBinary()}};
  if (const std::string beside = besideBinary(); !beside.empty()) tools.push_back({"other build", beside});
  const std::vector<const char*> floors = {"wake only", "wake, libs"};
  const int surveysPerPart =
      std::max(1, static_cast<int>(std::lround(windowSeconds / kCadenceSeconds / kParts)));
  std::printf(
      "\nNo server in reach, %s, watch mode over about %d s windows (%d rounds of %d parts, the tools "
      "started "
      "0.5, 0.75 or 1 s after fresh floors and read from 3 s on), CPU per survey (1.5 s apart):\n",
      geteuid() == 0 ? "as root with no user session" : "as a user with an empty runtime directory",
      windowSeconds, kRounds, kPartsPerRound);
  std::vector<std::vector<double>> parts;  // [part][floors..., tools...]
  std::vector<std::vector<double>> whole;  // [round][...]
  for (const double offset : kOffsets) {
    const auto started = Clock::now();
    const auto at = [started](double seconds) {
      return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::vector<support::Child> running;
    running.reserve(floors.size() + tools.size());
    for (const char* floor : floors) running.push_back(startFloor(none, floor));
    std::this_thread::sleep_until(at(offset));
    for (const NoServerTool& tool : tools) running.push_back(startNoServerTool(tool.binary, none.env));
    double readAt = offset < kCadenceSeconds / 2 ? (offset + kCadenceSeconds) / 2 : offset / 2;
    while (readAt < offset + 3) readAt += kCadenceSeconds;
    std::this_thread::sleep_until(at(readAt));
    const auto cpus = [&running] {
      std::vector<double> values;
      values.reserve(running.size());
      for (const support::Child& child : running) values.push_back(cpuMsOf(child.pid));
      return values;
    };
    const std::vector<double> first = cpus();
    std::vector<double> last = first;
    for (int i = 0; i < kPartsPerRound; ++i) {
      readAt += surveysPerPart * kCadenceSeconds;
      std::this_thread::sleep_until(at(readAt));
      const std::vector<double> now = cpus();
      std::vector<double> part;
      for (std::size_t p = 0; p < now.size(); ++p) part.push_back((now[p] - last[p]) / surveysPerPart);
      parts.push_back(part);
      last = now;
    }
    std::vector<double> round;
    for (std::size_t p = 0; p < last.size(); ++p)
      round.push_back((last[p] - first[p]) / (surveysPerPart * kPartsPerRound));
    whole.push_back(round);
    for (std::size_t t = floors.size(); t < running.size(); ++t) {
      support::closeStdin(running[t]);
      const support::Exit exit = support::wait(running[t], 5s);
      if (!exit.exited || exit.status != 0)
        std::printf("  (%s did not end cleanly: status %d, signal %d)\n",
                    tools[t - floors.size()].name.c_str(), exit.status, exit.signal);
    }
    for (std::size_t f = 0; f < floors.size(); ++f) stopFloor(running[f]);
  }
  const auto column = [](const std::vector<std::vector<double>>& rows, std::size_t p) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(row[p]);
    return values;
  };
  const auto ratio = [](const std::vector<std::vector<double>>& rows, std::size_t p, std::size_t f) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(row[p] / row[f]);
    return values;
  };
  for (std::size_t f = 0; f < floors.size(); ++f)
    std::printf("  %-12s median of %d parts %.4f ms\n", floors[f], kParts, median(column(parts, f)));
  for (std::size_t t = 0; t < tools.size(); ++t) {
    const std::size_t p = floors.size() + t;
    std::printf(
        "  %-12s median of %d parts %.4f ms: %.2fx wake only, %.2fx wake, libs;  by round (0.5, 0.75, 1 s):",
        tools[t].name.c_str(), kParts, median(column(parts, p)), median(ratio(parts, p, 0)),
        median(ratio(parts, p, 1)));
    for (const double value : ratio(whole, p, 0)) std::printf(" %.2f", value);
    std::printf(" wake only\n");
  }
  support::removeTree(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
  if (argc > 1 && std::string_view(argv[1]) == "--no-server") {
    benchNoServer(argc > 2 ? std::stoi(argv[2]) : 60);
    return 0;
  }
  const bool onceOnly = argc > 1 && std::string_view(argv[1]) == "once";
  const int windowSeconds = argc > 1 && !onceOnly ? std::stoi(argv[1]) : 60;
  const auto bench = [&](Server& server, const std::string& dir) {
    if (onceOnly) {
      benchOnce(server, dir);
    } else {
      benchServer(server, dir, windowSeconds);
    }
  };
  if (support::pulseaudioInstalled()) {
    const std::string dir = support::makeTempDir();
    Server server;
    server.name = "PulseAudio";
    server.pulse = support::startPulseServer(dir);
    server.env = support::pulseEnv(dir);
    if (server.pulse.pid > 0) bench(server, dir);
    support::stopPulseServer(server.pulse, SIGTERM);
    support::removeTree(dir);
  }
  if (support::pipeWireInstalled()) {
    const std::string dir = support::makeTempDir();
    Server server;
    server.name = "PipeWire (graph read natively)";
    server.pipewire = support::startPipeWireSession(dir);
    server.env = support::pipeWireEnv(dir);
    if (server.pipewire.pid > 0) bench(server, dir);
    support::stopPipeWireSession(server.pipewire);
    support::removeTree(dir);
  }
  return 0;
}
