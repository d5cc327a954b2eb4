#pragma once

// A survey of every user's session at once. Each session's server is asked
// on a thread of its own, all together, so that a slow, hung or hostile
// one costs a survey the deadline once, however many there are, and never
// keeps the others' answers out: a session still busy when the deadline
// passes is taken as it last answered, and finishes in the background.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/input_user.h"
#include "platform/linux/sessions/session_places.h"

namespace micwatch::platform_linux {

// One session's survey, run on its session's thread: the capturing
// processes its view shows, each named and given its application id there.
// It owns the session's connections, and is destroyed there when the
// session goes.
using SessionSurvey = std::function<std::vector<InputUser>()>;

struct EverySessionSources {
  // The sessions there now.
  std::function<std::vector<SessionPlace>()> places;
  // The survey of a session newly found.
  std::function<SessionSurvey(const SessionPlace& place)> open;
  // Surveys that stand for the tool's whole run (the server the
  // environment names), each on a thread of its own.
  std::vector<SessionSurvey> standing;
  // Asked on the survey's own thread while the sessions answer (what the
  // kernel shows of devices opened directly).
  SessionSurvey local;
  // How long a survey waits for the sessions, once the first has passed.
  std::chrono::milliseconds deadline{0};
  // How long the first waits: for every session's first answer, as the
  // tool's first line must be whole, within the longest a server may take
  // to greet the tool while at work, but not for one stuck for good.
  std::chrono::milliseconds firstDeadline{0};
};

class EverySession {
 public:
  explicit EverySession(EverySessionSources sources);
  // Sessions still at work finish on their own threads, then end.
  ~EverySession();
  EverySession(const EverySession&) = delete;
  EverySession& operator=(const EverySession&) = delete;

  // The union of every session's answer, one entry per pid, by pid.
  std::vector<InputUser> survey();

  // How many sessions are followed now, the standing ones included.
  std::size_t sessions() const { return workers_.size() + standing_.size(); }

 private:
  struct Board;
  struct Worker;

  std::shared_ptr<Worker> start(SessionSurvey survey);
  void followPlaces();

  EverySessionSources sources_;
  std::shared_ptr<Board> board_;
  std::map<std::string, std::pair<SessionPlace, std::shared_ptr<Worker>>> workers_;
  std::vector<std::shared_ptr<Worker>> standing_;
  std::vector<SessionSurvey> standingSurveys_;  // not started yet
  bool first_ = true;
};

}  // namespace micwatch::platform_linux
