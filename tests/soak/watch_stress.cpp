// Stress: many runs of watch mode against a private PulseAudio server with
// two steady recorders and others starting and stopping, each run's
// standard input closed after a random delay of 0 to 2 s, several runs at a
// time. Every run must exit with status 0 and nothing on standard error, and
// its output must be whole lines of valid report JSON, except possibly a
// last line cut short by the exit, and the first line of each run lists the
// steady recorders. Prints the count of each.
//
//   watch_stress [runs [parallel]]     (default 300 runs, 10 at a time)

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/report_lines.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxChurning = 3;
// Inclusive: the draw in work() is modulo 2001.
constexpr int kMaxDelayMs = 2000;
// Later failures still count in the totals but are not printed.
constexpr int kFailuresShown = 5;

// Used twice: for a single run, where most fields are 0 or 1, and for the sum over the runs. In
// both, lines equals wholeJsonLines + badLines + cutLastLines.
struct Counts {
  int runs = 0;
  int exitedZero = 0;
  int emptyStderr = 0;
  int lines = 0;
  int wholeJsonLines = 0;
  int cutLastLines = 0;
  int badLines = 0;
  int noOutput = 0;
  int withWholeLine = 0;
  int firstLineListsSteady = 0;
};

// Call start, run and stop in that order. The workers share next_, which deals out run numbers,
// and steady_, which is filled in start() and only read while they run. mutex_ guards counts_ and
// shown_.
class Stress {
 public:
  Stress(std::string dir, int runs, int parallel) : dir_(std::move(dir)), runs_(runs), parallel_(parallel) {}

  // False when the server does not start or the recorders are not listed within about 10 s. Some
  // recorders may be running by then, so stop() is needed after a failure as well.
  bool start() {
    server_ = support::startPulseServer(dir_);
    if (server_.pid <= 0) return false;
    for (int i = 0; i < 2; ++i) steady_.push_back(startRecorder());
    // Every run's first report must list the steady recorders: they are
    // there before the first run starts.
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      // Asks the tool itself, since a recorder's process can exist before the tool lists it.
      support::Child once = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, support::pulseEnv(dir_));
      const auto exit = support::wait(once, std::chrono::seconds(10));
      // Without a newline find returns npos, and substr then takes the whole output.
      const std::string line = exit.out.substr(0, exit.out.find('\n'));
      if (support::isReport(line) && support::listsAll(support::parseReport(line), steady_)) return true;
    }
    return false;
  }

  void run() {
    std::thread churner([this] { churn(); });
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(parallel_));
    for (int i = 0; i < parallel_; ++i) workers.emplace_back([this] { work(); });
    for (auto& worker : workers) worker.join();
    // Set only after the workers have joined, so recorders keep coming and going until the last
    // run ends. It must precede the join below, or churn() would loop forever.
    done_ = true;
    churner.join();
  }

  void stop() {
    for (const pid_t pid : steady_) support::stopProcess(pid, SIGTERM, std::chrono::seconds(5));
    support::stopPulseServer(server_, SIGTERM);
  }

  // Takes no lock, so read it only once run() has returned.
  const Counts& counts() const { return counts_; }

 private:
  pid_t startRecorder() { return support::startClient(server_, {"parecord", "--device=mic", "/dev/null"}); }

  void churn() {
    std::mt19937 random(7);
    std::vector<pid_t> churning;
    while (!done_) {
      // With none running it must start one, and with three it must stop one; in between a random
      // draw decides. The else branch therefore always has a front() to stop.
      if (churning.size() < kMaxChurning && (churning.empty() || random() % 2 == 0)) {
        churning.push_back(startRecorder());
      } else {
        support::stopProcess(churning.front(), SIGTERM, std::chrono::seconds(5));
        churning.erase(churning.begin());
      }
      // Pauses 100 to 499 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    }
    for (const pid_t pid : churning) support::stopProcess(pid, SIGTERM, std::chrono::seconds(5));
  }

  void work() {
    // The atomic increment gives each index to one worker. Each worker leaves on its first index
    // past the end, so 300 runs with 10 workers leave next_ at 310.
    for (int index = next_++; index < runs_; index = next_++) {
      // Seeded by the run's index, so its delay is the same whichever worker takes it and however
      // many run in parallel.
      std::mt19937 random(static_cast<unsigned>(index));
      const auto delay = std::chrono::milliseconds(random() % (kMaxDelayMs + 1));
      support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch"}, support::pulseEnv(dir_));
      std::this_thread::sleep_for(delay);
      // The delay counts from the spawn, so a short one can close the input before the tool has
      // written anything; such a run goes into noOutput and is no failure in itself.
      support::closeStdin(tool);
      record(index, delay, support::wait(tool, std::chrono::seconds(15)));
    }
  }

  // Judges the output into a local Counts without the lock, so workers hold each other up only
  // while adding and printing.
  void record(int index, std::chrono::milliseconds delay, const support::Exit& exit) {
    Counts run;
    run.runs = 1;
    run.exitedZero = exit.exited && exit.status == 0 ? 1 : 0;
    run.emptyStderr = exit.err.empty() ? 1 : 0;
    run.noOutput = exit.out.empty() ? 1 : 0;
    run.withWholeLine = exit.out.find('\n') != std::string::npos ? 1 : 0;
    std::size_t at = 0;
    // at is the start of the current line. For "A\nB\nC" it goes 0, 2, 4, and the remaining "C" is
    // a cut line; for "A\nB\n" it ends at the size and nothing is cut.
    for (std::size_t eol; (eol = exit.out.find('\n', at)) != std::string::npos; at = eol + 1) {
      const std::string line = exit.out.substr(at, eol - at);
      ++run.lines;
      if (support::isReport(line)) {
        ++run.wholeJsonLines;
        if (at == 0 && support::listsAll(support::parseReport(line), steady_)) ++run.firstLineListsSteady;
      } else {
        ++run.badLines;
      }
    }
    if (at < exit.out.size()) {
      ++run.lines;
      ++run.cutLastLines;
    }
    // A run without a whole line has 0 on both sides of the last comparison and passes it; a first
    // whole line lacking a steady recorder gives 0 against 1 and fails.
    const bool failed = run.exitedZero == 0 || run.emptyStderr == 0 || run.badLines != 0 ||
                        run.firstLineListsSteady != run.withWholeLine;

    const std::lock_guard<std::mutex> lock(mutex_);
    counts_.runs += run.runs;
    counts_.exitedZero += run.exitedZero;
    counts_.emptyStderr += run.emptyStderr;
    counts_.lines += run.lines;
    counts_.wholeJsonLines += run.wholeJsonLines;
    counts_.cutLastLines += run.cutLastLines;
    counts_.badLines += run.badLines;
    counts_.noOutput += run.noOutput;
    counts_.withWholeLine += run.withWholeLine;
    counts_.firstLineListsSteady += run.firstLineListsSteady;
    // shown_ advances only for failed runs, and printing under the lock keeps their reports from
    // mixing.
    if (failed && shown_++ < kFailuresShown) {
      std::printf(
          "FAILED run %d (stdin closed after %lld ms): exited %d status %d signal %d\n  stdout: %s\n  "
          "stderr: %s\n",
          index, static_cast<long long>(delay.count()), exit.exited ? 1 : 0, exit.status, exit.signal,
          exit.out.c_str(), exit.err.c_str());
    }
  }

  std::string dir_;
  int runs_;
  int parallel_;
  support::PulseServer server_;
  std::vector<pid_t> steady_;
  std::atomic<int> next_{0};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  Counts counts_;
  int shown_ = 0;
};

int runStress(int runs, int parallel) {
  const std::string dir = support::makeTempDir();
  Stress stress(dir, runs, parallel);
  if (!stress.start()) {
    std::printf("private PulseAudio server or its recorders did not start\n");
    stress.stop();
    support::removeTree(dir);
    return 1;
  }
  const auto began = Clock::now();
  stress.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Stopped before the directory goes, as the server was started on it.
  stress.stop();
  support::removeTree(dir);

  const Counts& c = stress.counts();
  std::printf("runs: %d in %.1f s, %d at a time, standard input closed after 0 to %d ms\n", c.runs, seconds,
              parallel, kMaxDelayMs);
  std::printf("exited with status 0: %d\n", c.exitedZero);
  std::printf("standard error empty: %d\n", c.emptyStderr);
  std::printf("lines: %d (whole JSON lines %d, cut last lines %d, invalid lines %d)\n", c.lines,
              c.wholeJsonLines, c.cutLastLines, c.badLines);
  std::printf("runs ended before any output: %d; first lines listing both steady recorders: %d of %d\n",
              c.noOutput, c.firstLineListsSteady, c.withWholeLine);
  // If 12 of 300 runs end before a whole line, 288 first lines must list both steady recorders.
  // Cut lines and runs without output do not fail the test.
  const bool ok = c.runs == runs && c.exitedZero == runs && c.emptyStderr == runs && c.badLines == 0 &&
                  c.firstLineListsSteady == c.withWholeLine;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 10;
  // atoi turns text that is not a number into 0, so that ends here as well.
  if (runs < 1 || parallel < 1) {
    std::printf("usage: watch_stress [runs [parallel]]\n");
    return 2;
  }
  try {
    return runStress(runs, parallel);
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
}
