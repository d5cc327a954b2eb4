// Soak: many surveys in one process against a private PulseAudio server or
// PipeWire session, with recorders starting and stopping throughout and the
// server killed and restarted twice. Under PipeWire the recorders reach the
// daemon through pipewire-pulse, so their pids are checked as the relayed
// clients' are. Prints resident memory, heap in use and open descriptors
// at checkpoints; fails when memory or descriptors grow, or when a survey
// lists a process that is not one of our recorders or misses a steady one.
// Run under LeakSanitizer (scripts/soak) it also fails on any leak. Under
// AddressSanitizer resident memory is the sanitizer's (quarantine, shadow
// memory) and is printed only; heap in use, counted by its allocator, is
// judged. Without a sanitizer both are judged.
//
//   survey_soak [surveys] [pulseaudio|pipewire]     (default 10000, pulseaudio)

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"
#include "survey/survey.h"

// Heap in use as the sanitizer allocator counts it; absent without one.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChurnEvery = 20;  // surveys between a recorder starting or stopping
constexpr std::size_t kMaxChurning = 4;
constexpr int kCheckpoints = 10;
// Growth allowed from the first checkpoint after warm-up to the last.
constexpr long kMaxRssGrowthKiB = 1024;
constexpr long long kMaxHeapGrowthBytes = 64LL * 1024;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool underSanitizer() { return __sanitizer_get_current_allocated_bytes != nullptr; }

long long heapBytes() {
  if (underSanitizer()) {
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
  }
  return static_cast<long long>(mallinfo2().uordblks);
}

long openDescriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct Checkpoint {
  int survey = 0;
  long rssKiB = 0;
  long long heap = 0;
  long fds = 0;
};

Checkpoint checkpoint(int survey) { return {survey, residentKiB(), heapBytes(), openDescriptors()}; }

// Kind says how the server is started, killed and reached (PulseKind or
// PipeWireKind).
template <typename Kind>
class Soak {
 public:
  // Room for every recorder the run starts, reserved up front so that the
  // soak's own bookkeeping does not show as heap growth.
  Soak(std::string dir, int surveys) : dir_(std::move(dir)) {
    started_.reserve(static_cast<std::size_t>(surveys / kChurnEvery) + 16U);
  }

  bool startServer() {
    server_ = Kind::start(dir_);
    if (server_.pid <= 0) return false;
    steady_.clear();
    for (int i = 0; i < 2; ++i) steady_.push_back(startRecorder());
    return true;
  }

  void killServer() {
    Kind::kill(server_);
    // Recorders end with their server; reap them.
    for (const pid_t pid : steady_) support::stopProcess(pid, SIGKILL, std::chrono::seconds(5));
    for (const pid_t pid : churning_) support::stopProcess(pid, SIGKILL, std::chrono::seconds(5));
    steady_.clear();
    churning_.clear();
  }

  void stopAll() {
    for (const pid_t pid : churning_) support::stopProcess(pid, SIGTERM, std::chrono::seconds(5));
    churning_.clear();
    for (const pid_t pid : steady_) support::stopProcess(pid, SIGTERM, std::chrono::seconds(5));
    steady_.clear();
    Kind::stop(server_);
  }

  // Starts or stops one of the churning recorders.
  void churn(std::mt19937& random) {
    const bool start = churning_.empty() || (churning_.size() < kMaxChurning && random() % 2 == 0);
    if (start) {
      churning_.push_back(startRecorder());
      return;
    }
    const auto victim = churning_.begin() + static_cast<std::ptrdiff_t>(random() % churning_.size());
    support::stopProcess(*victim, SIGTERM, std::chrono::seconds(5));
    churning_.erase(victim);
    ++stopped_;
  }

  // One survey, checked: only our recorders, under their name, and every
  // steady one. A recorder just stopped may still be listed (nameless once
  // it is gone) until the server has seen its connection close.
  micwatch::InputUserSet survey(bool expectSteady) {
    micwatch::InputUserSet users = micwatch::currentInputUsers();
    ++surveys_;
    for (const auto& user : users) {
      const auto has = [&](const std::vector<pid_t>& pids) {
        return std::find(pids.begin(), pids.end(), user.pid) != pids.end();
      };
      if ((has(steady_) || has(churning_)) && user.name == "parecord") continue;
      if (has(started_) && !has(steady_) && !has(churning_)) {
        ++stale_;
        continue;
      }
      ++foreign_;
      std::printf("  unexpected member: pid %d name '%s'\n", user.pid, user.name.c_str());
    }
    if (expectSteady && !listsSteady(users)) ++missedSteady_;
    return users;
  }

  bool listsSteady(const micwatch::InputUserSet& users) const {
    return std::all_of(steady_.begin(), steady_.end(), [&](pid_t pid) {
      return std::any_of(users.begin(), users.end(), [&](const auto& user) { return user.pid == pid; });
    });
  }

  // Surveys until the steady recorders show; false when they never do.
  bool awaitSteady() {
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      if (listsSteady(survey(false))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Surveys until exactly the steady recorders show: stopped ones are gone.
  // The listing drops a recorder as soon as its process is gone; the
  // server's news of its stream, and with it the handle the platform keeps
  // on its process, may follow a few surveys later (a steady survey takes
  // in what the server sent and does not wait for more). Surveys go on a
  // while after, so that what is counted then is what stays.
  bool awaitOnlySteady() {
    std::optional<Clock::time_point> settledAt;
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      const auto users = survey(false);
      if (users.size() != steady_.size() || !listsSteady(users)) {
        settledAt.reset();
      } else if (!settledAt) {
        settledAt = Clock::now();
      } else if (Clock::now() - *settledAt >= std::chrono::milliseconds(500)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stopChurning() {
    for (const pid_t pid : churning_) support::stopProcess(pid, SIGTERM, std::chrono::seconds(5));
    stopped_ += static_cast<int>(churning_.size());
    churning_.clear();
  }

  int surveys() const { return surveys_; }
  int foreign() const { return foreign_; }
  int stale() const { return stale_; }
  int missedSteady() const { return missedSteady_; }
  std::size_t started() const { return started_.size(); }
  int stopped() const { return stopped_; }

 private:
  pid_t startRecorder() {
    const pid_t pid = Kind::startClient(server_, {"parecord", "--device=mic", "/dev/null"}, {});
    started_.push_back(pid);
    return pid;
  }

  std::string dir_;
  typename Kind::Server server_;
  std::vector<pid_t> steady_;
  std::vector<pid_t> churning_;
  std::vector<pid_t> started_;
  int surveys_ = 0;
  int foreign_ = 0;
  int stale_ = 0;
  int missedSteady_ = 0;
  int stopped_ = 0;
};

template <typename Kind>
int run(int total, const std::string& dir) {
  for (const auto& [name, value] : Kind::env(dir)) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  Soak<Kind> soak(dir, total);
  if (!soak.startServer() || !soak.awaitSteady()) {
    std::printf("private %s server or its recorders did not start\n", Kind::kName);
    soak.stopAll();
    return 1;
  }
  // The platform's own descriptors are all open from its second survey on
  // (the socket watch starts then), however soon the recorders were seen.
  soak.survey(true);
  soak.survey(true);
  const long startRssKiB = residentKiB();
  // The platform keeps a descriptor on each listed process: descriptors are
  // compared with the same recorders listed, the steady ones alone.
  const long steadyFds = openDescriptors();
  std::mt19937 random(20261216);
  const auto began = Clock::now();
  // The first checkpoint comes after a warm-up of one checkpoint interval.
  const int interval = std::max(1, total / kCheckpoints);
  std::vector<Checkpoint> checkpoints;
  int restarts = 0;
  std::size_t firstAfterRestart = 0;  // the index of the first checkpoint after the first restart
  int staleAfterKill = 0;             // surveys that listed recorders of a killed server
  bool ok = true;
  for (int i = 1; soak.surveys() < total && ok; ++i) {
    if (i % kChurnEvery == 0) soak.churn(random);
    if (i == total / 3 || i == 2 * total / 3) {
      soak.killServer();
      for (int k = 0; k < 3; ++k) staleAfterKill += soak.survey(false).empty() ? 0 : 1;
      ok = soak.startServer() && soak.awaitSteady();
      if (restarts++ == 0) firstAfterRestart = checkpoints.size();
      continue;
    }
    soak.survey(true);
    if (i % interval == 0) checkpoints.push_back(checkpoint(soak.surveys()));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (checkpoints.empty() || checkpoints.back().survey != soak.surveys()) {
    checkpoints.push_back(checkpoint(soak.surveys()));
  }
  soak.stopChurning();
  const bool settled = soak.awaitOnlySteady();
  const long settledFds = openDescriptors();
  soak.stopAll();

  std::printf("surveys: %d in %.1f s (%.3f ms each), server killed and restarted %d times\n", soak.surveys(),
              seconds, 1000.0 * seconds / soak.surveys(), restarts);
  std::printf("recorders: %zu started, %d stopped while surveying\n", soak.started(), soak.stopped());
  std::printf("%10s %10s %14s %5s\n", "survey", "RSS KiB", "heap bytes", "fds");
  for (const auto& c : checkpoints)
    std::printf("%10d %10ld %14lld %5ld\n", c.survey, c.rssKiB, c.heap, c.fds);

  std::printf("RSS after the first surveys (before warm-up) %ld KiB\n", startRssKiB);
  // libpipewire sets up, once, on the first reconnection what the first
  // connection did not need (resident memory, not heap; the second
  // reconnection adds nothing): under PipeWire growth is judged from the
  // first checkpoint after it.
  constexpr bool kFromFirstReconnection = std::is_same_v<Kind, support::PipeWireKind>;
  const Checkpoint& first = kFromFirstReconnection
                                ? checkpoints[std::min(firstAfterRestart, checkpoints.size() - 1)]
                                : checkpoints.front();
  const Checkpoint& last = checkpoints.back();
  std::printf("RSS first %ld KiB, last %ld KiB (%+ld KiB)\n", first.rssKiB, last.rssKiB,
              last.rssKiB - first.rssKiB);
  std::printf("heap in use first %lld, last %lld bytes (%+lld)\n", first.heap, last.heap,
              last.heap - first.heap);
  std::printf("open descriptors first %ld, last %ld (with recorders coming and going)\n", first.fds,
              last.fds);
  std::printf("open descriptors with the steady recorders alone: at the start %ld, at the end %ld\n",
              steadyFds, settledFds);
  std::printf(
      "members not our running recorders: %d; surveys missing a steady recorder: %d; "
      "surveys listing recorders of a killed server: %d\n",
      soak.foreign(), soak.missedSteady(), staleAfterKill);
  std::printf("listings of a recorder already stopped (the server had not yet seen it go): %d\n",
              soak.stale());

  ok = ok && settled;
  if (!settled) std::printf("FAIL: stopped recorders were still listed at the end\n");
  if (soak.foreign() != 0 || soak.missedSteady() != 0 || staleAfterKill != 0) {
    std::printf("FAIL: surveys listed the wrong processes\n");
    ok = false;
  }
  const bool rssJudged = !underSanitizer();
  if (!rssJudged)
    std::printf("RSS not judged under a sanitizer (its quarantine and shadow memory); heap is\n");
  if ((rssJudged && last.rssKiB - first.rssKiB > kMaxRssGrowthKiB) ||
      last.heap - first.heap > kMaxHeapGrowthBytes || settledFds > steadyFds) {
    std::printf("FAIL: memory or descriptors grew (allowed: %ld KiB RSS, %lld heap bytes, 0 fds)\n",
                kMaxRssGrowthKiB, kMaxHeapGrowthBytes);
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string kind = argc > 2 ? argv[2] : "pulseaudio";
  if (total < 10 || (kind != "pulseaudio" && kind != "pipewire")) {
    std::printf("usage: survey_soak [surveys >= 10] [pulseaudio|pipewire]\n");
    return 2;
  }
  const std::string dir = support::makeTempDir();
  const int status =
      kind == "pipewire" ? run<support::PipeWireKind>(total, dir) : run<support::PulseKind>(total, dir);
  support::removeTree(dir);
  std::fflush(stdout);
  return status;
}
