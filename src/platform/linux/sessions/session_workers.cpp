#include "platform/linux/sessions/session_workers.h"

#include <unistd.h>

#include <algorithm>

#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/sessions/worker_channel.h"

namespace micwatch::platform_linux {

struct SessionWorkers::Slot {
  WorkerTarget target;
  std::unique_ptr<WorkerProcess> process;
  std::uint64_t asked = 0;     // surveys asked of the worker now running
  std::uint64_t answered = 0;  // the last of them it answered
  // The last survey the worker now running answered in full (not as a
  // repeat), and what it said: the one answer a repeat may stand for. 0:
  // none yet.
  std::uint64_t answeredInFull = 0;
  std::vector<InputUser> inFull;
  Clock::time_point askedAt{};
  // The last answer any of the session's workers gave, and when.
  std::optional<std::vector<InputUser>> answer;
  // Whether the server answered the worker in the last answer taken.
  std::optional<bool> served;
  Clock::time_point answeredAt{};
  bool fresh = false;  // answered in this survey
  Clock::time_point startAt{};
  std::chrono::milliseconds restartWait{0};

  bool busy() const { return process && answered != asked; }
};

SessionWorkers::SessionWorkers(SessionWorkersSources sources)
    : sources_(std::move(sources)), handles_(sources_.processFiles) {}

SessionWorkers::~SessionWorkers() = default;

std::set<std::int32_t> SessionWorkers::workerPids() const {
  std::set<std::int32_t> pids;
  for (const auto& [key, slot] : slots_) {
    if (slot->process) pids.insert(slot->process->pid());
  }
  return pids;
}

// Sessions found get a slot, sessions gone lose theirs and their worker.
void SessionWorkers::followTargets(Clock::time_point now) {
  std::map<std::string, WorkerTarget> found;
  for (WorkerTarget& target : sources_.targets()) found.emplace(target.key, std::move(target));
  std::erase_if(slots_, [&](const auto& entry) {
    const auto target = found.find(entry.first);
    return target == found.end() || target->second != entry.second->target;
  });
  for (auto& [key, target] : found) {
    if (slots_.contains(key)) continue;
    auto slot = std::make_unique<Slot>();
    slot->target = std::move(target);
    slot->startAt = now;
    slot->restartWait = sources_.restartAfter;
    slots_.emplace(key, std::move(slot));
  }
}

// A worker hung past its limit is let go; a slot without one gets one when
// its wait is over; a worker not at work on an earlier survey is asked
// this one.
void SessionWorkers::startAndAsk(Slot& slot, Clock::time_point now) {
  slot.fresh = false;
  // A worker that ended shows at its channel: an ask it cannot take, or
  // its end read where its answer was awaited. Its owner reaps it then.
  if (slot.busy() && now - slot.askedAt > sources_.hangLimit) end(slot, now);
  if (!slot.process && now >= slot.startAt) {
    slot.process = sources_.start(slot.target.job);
    slot.asked = slot.answered = slot.answeredInFull = 0;
    if (!slot.process) end(slot, now);
  }
  if (!slot.process || slot.busy()) return;
  if (!sendMessage(slot.process->channel(), encodeAsk(slot.asked + 1))) {
    end(slot, now);
    return;
  }
  ++slot.asked;
  slot.askedAt = now;
}

// The worker is ended (its owner kills and reaps it), and the session
// waits before the next: longer each time one ends without answering.
void SessionWorkers::end(Slot& slot, Clock::time_point now) {
  const bool answeredAny = slot.process && slot.answered > 0;
  slot.process.reset();
  slot.asked = slot.answered = slot.answeredInFull = 0;
  slot.restartWait =
      answeredAny ? sources_.restartAfter : std::min(slot.restartWait * 2, sources_.restartAtMost);
  slot.startAt = now + (answeredAny ? sources_.restartAfter : slot.restartWait);
}

// Whatever the worker sent: its answer to the survey asked, or its end. A
// repeat stands only for this same worker's last answer in full; the
// answer is then checked again as if it had come whole.
void SessionWorkers::take(Slot& slot, Clock::time_point now) {
  std::string message;
  const Received received = receiveMessage(slot.process->channel(), kMaxWorkerMessage, false, message);
  if (received == Received::kNothing) return;
  auto answer = received == Received::kMessage ? parseAnswer(message) : std::nullopt;
  const bool repeats = answer && answer->sameAs;
  if (!answer || answer->survey != slot.asked || (repeats && *answer->sameAs != slot.answeredInFull)) {
    end(slot, now);
    return;
  }
  slot.answered = slot.asked;
  if (!repeats) {
    slot.answeredInFull = answer->survey;
    // A server that began or stopped answering may have begun or stopped
    // listening; a session's first answer is a change unless it was served.
    if (answer->served != slot.served.value_or(true) && sources_.serverChanged) sources_.serverChanged();
    slot.served = answer->served;
    slot.inFull = std::move(answer->inputs);
  }
  // The standing answer is the worker's last in full, unless it was
  // dropped as stale while the worker was slow.
  if (!repeats || !slot.answer) slot.answer = slot.inFull;
  slot.answeredAt = now;
  slot.fresh = true;
}

void SessionWorkers::waitForAnswers(Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<Slot*> waiting;
    for (auto& [key, slot] : slots_) {
      if (!slot->busy()) continue;
      waits.push_back({slot->process->channel(), POLLIN, 0});
      waiting.push_back(slot.get());
    }
    const auto now = sources_.now();
    if (waits.empty() || now >= until) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (poll(waits.data(), waits.size(), static_cast<int>(left)) < 0 && errno != EINTR) return;
    for (std::size_t at = 0; at < waits.size(); ++at) {
      if (waits[at].revents != 0) take(*waiting[at], sources_.now());
    }
  }
}

// A listed process is believed only while it is there (its handle
// answers), runs as the user the session's server may vouch for, is no
// sound server and is none of the tool's own.
bool SessionWorkers::believed(const InputUser& input, const WorkerTarget& target,
                              const std::set<std::int32_t>& workers) {
  if (input.pid == self_ || workers.contains(input.pid)) return false;
  const auto name = handles_.commOf(input.pid, true);
  if (!name || isSoundServerName(*name)) return false;
  if (!target.vouchesFor) return true;
  return ownerOf(input.pid) == target.vouchesFor;
}

// Read by pid, once per handle: believed only if the handle still answers
// for the same process afterwards. A process is taken for the user it was
// when first listed, for as long as it stays listed.
std::optional<std::uint32_t> SessionWorkers::ownerOf(std::int32_t pid) {
  ProcessHandle* entry = handles_.find(pid);
  if (entry != nullptr && entry->owner) return *entry->owner;
  const auto owner = sources_.processFiles.effectiveUid(pid);
  if (!handles_.stillThere(pid)) return std::nullopt;
  handles_.find(pid)->owner = owner;
  return owner;
}

void SessionWorkers::addAnswers(std::vector<InputUser>& listed, Clock::time_point now) {
  const auto workers = workerPids();
  for (auto& [key, slot] : slots_) {
    if (!slot->answer) continue;
    if (!slot->fresh && now - slot->answeredAt > sources_.staleLimit) {
      slot->answer.reset();
      continue;
    }
    for (const InputUser& input : *slot->answer) {
      // A session's answer from an earlier survey stands only for the very
      // processes that were believed then: their handles tell.
      const bool standing = slot->fresh
                                ? believed(input, slot->target, workers)
                                : handles_.find(input.pid) != nullptr && handles_.stillThere(input.pid);
      if (standing) listed.push_back(input);
    }
  }
}

std::vector<InputUser> SessionWorkers::survey() {
  auto now = sources_.now();
  followTargets(now);
  for (auto& [key, slot] : slots_) startAndAsk(*slot, now);
  std::vector<InputUser> listed = sources_.local ? sources_.local() : std::vector<InputUser>{};
  waitForAnswers(now + (first_ ? sources_.firstDeadline : sources_.deadline));
  first_ = false;
  now = sources_.now();
  handles_.noteExits();
  const std::size_t local = listed.size();
  addAnswers(listed, now);
  std::set<std::int32_t> kept;
  for (std::size_t at = local; at < listed.size(); ++at) kept.insert(listed[at].pid);
  handles_.keepOnly(kept);
  // A process connected to several sessions' servers is listed once.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const InputUser& a, const InputUser& b) { return a.pid < b.pid; });
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const InputUser& a, const InputUser& b) { return a.pid == b.pid; }),
               listed.end());
  return listed;
}

}  // namespace micwatch::platform_linux
