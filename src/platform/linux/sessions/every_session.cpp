#include "platform/linux/sessions/every_session.h"

#include "platform/linux/process/proc_files.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace micwatch::platform_linux {

// What the survey and the sessions' threads share, under one lock.
struct EverySession::Board {
  std::mutex mutex;
  std::condition_variable changed;
};

struct EverySession::Worker {
  std::uint64_t asked = 0;     // surveys asked of the session
  std::uint64_t answered = 0;  // the last one it answered
  bool stop = false;
  bool hasAnswer = false;
  std::vector<InputUser> answer;

  bool busy() const { return answered != asked; }
};

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

EverySession::EverySession(EverySessionSources sources)
    : sources_(std::move(sources)), board_(std::make_shared<Board>()) {
  for (SessionSurvey& survey : sources_.standing) standingSurveys_.push_back(std::move(survey));
  sources_.standing.clear();
}

EverySession::~EverySession() {
  const std::lock_guard lock(board_->mutex);
  for (auto& entry : workers_) entry.second.second->stop = true;
  for (auto& worker : standing_) worker->stop = true;
  board_->changed.notify_all();
}

// The session's thread answers each survey asked of it until told to stop.
// It holds the board and its own slot, so that both outlive the survey
// object when that ends while the session is at work.
std::shared_ptr<EverySession::Worker> EverySession::start(SessionSurvey survey) {
  auto worker = std::make_shared<Worker>();
  // No thread to be had now (the process's limit reached): the session is
  // not followed, and is tried again at the next survey.
  try {
    std::thread([board = board_, worker, survey = std::move(survey)]() mutable {
      std::unique_lock lock(board->mutex);
      for (;;) {
        board->changed.wait(lock, [&] { return worker->stop || worker->busy(); });
        if (worker->stop) break;
        const std::uint64_t asked = worker->asked;
        lock.unlock();
        auto answer = survey();
        lock.lock();
        worker->answer = std::move(answer);
        worker->hasAnswer = true;
        worker->answered = asked;
        board->changed.notify_all();
      }
      lock.unlock();
      // The session's connections close here, on its own thread.
      survey = nullptr;
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return worker;
}

// Sessions found are followed, sessions gone (or made anew) are let go.
void EverySession::followPlaces() {
  std::map<std::string, SessionPlace> found;
  for (SessionPlace& place : sources_.places()) found.emplace(place.runtimeDir, std::move(place));
  std::vector<std::pair<SessionPlace, SessionSurvey>> opened;
  {
    const std::lock_guard lock(board_->mutex);
    std::erase_if(workers_, [&](auto& entry) {
      const auto now = found.find(entry.first);
      const bool gone = now == found.end() || now->second != entry.second.first;
      if (gone) entry.second.second->stop = true;
      return gone;
    });
    board_->changed.notify_all();
  }
  for (auto& [dir, place] : found) {
    if (workers_.contains(dir)) continue;
    if (auto worker = start(sources_.open(place))) workers_.emplace(dir, std::pair(place, std::move(worker)));
  }
  // The standing servers' threads, started once each.
  for (auto at = standingSurveys_.begin(); at != standingSurveys_.end();) {
    if (auto worker = start(*at)) {
      standing_.push_back(std::move(worker));
      at = standingSurveys_.erase(at);
    } else {
      ++at;
    }
  }
}

std::vector<InputUser> EverySession::survey() {
  followPlaces();
  std::vector<Worker*> all;
  for (auto& entry : workers_) all.push_back(entry.second.second.get());
  for (auto& worker : standing_) all.push_back(worker.get());
  {
    const std::lock_guard lock(board_->mutex);
    // A session still at work on an earlier survey is not asked again.
    for (Worker* worker : all) {
      if (!worker->busy()) ++worker->asked;
    }
    board_->changed.notify_all();
  }
  std::vector<InputUser> listed = sources_.local ? sources_.local() : std::vector<InputUser>{};
  std::unique_lock lock(board_->mutex);
  const auto allAnswered = [&] {
    return std::none_of(all.begin(), all.end(), [](Worker* w) { return w->busy(); });
  };
  board_->changed.wait_until(lock, Clock::now() + (first_ ? sources_.firstDeadline : sources_.deadline),
                             allAnswered);
  first_ = false;
  for (Worker* worker : all) {
    if (!worker->hasAnswer) continue;
    // A session still at work stands as it last answered, less the
    // processes that have exited since: a server stuck for good cannot
    // say so, and they capture nothing.
    const bool stale = worker->busy();
    for (const InputUser& entry : worker->answer) {
      if (!stale || processExists(entry.pid)) listed.push_back(entry);
    }
  }
  lock.unlock();
  // A process connected to several sessions' servers is listed once.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const InputUser& a, const InputUser& b) { return a.pid < b.pid; });
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const InputUser& a, const InputUser& b) { return a.pid == b.pid; }),
               listed.end());
  return listed;
}

}  // namespace micwatch::platform_linux
