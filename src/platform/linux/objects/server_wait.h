#pragma once

// How both sound-server clients wait on their server: the clock, the
// deadline of a step and how it is moved on while the server is at work,
// and how what arrived is taken in without waiting. Each client says, over
// its own library's loop, what a pass over the loop is and what shows its
// server at work; the rules of the wait are these.

#include <algorithm>
#include <chrono>
#include <optional>

namespace micwatch::platform_linux {

using Clock = std::chrono::steady_clock;

// How waiting on a server for an answer ended.
enum class Wait {
  kDone,      // the answer is in
  kTimedOut,  // the deadline passed first: the server may still be there
  kFailed,    // the connection failed: connect afresh next time
};

// Until the first picture of the server is in, a server at work on our
// requests (it answered, or read more of them, within the last timeout) is
// waited for past the deadline, a further timeout at a time, up to this
// long in all. Working through a flood of other clients' changes on a busy
// machine, a server can take seconds to greet a new client and list what
// it holds, and giving up on it would report its recordings as none. A
// stopped or hung server leaves our requests unread and is given up at the
// deadline.
inline constexpr std::chrono::seconds kPatienceWhileAtWork{10};

// Passes over the loop that take in what arrived without waiting; a server
// still sending after this many is flooding us, and is caught up with by a
// round trip instead.
inline constexpr int kDrainPasses = 64;

// The deadline of the step under way, moved on only while the server is at
// work on our requests, never past the limit. A step spans every wait made
// in it (greeting the server, then its first answers): what the server did
// since the step began counts, however late in it a wait starts. Progress
// is what shows a server at work, as its client tells it.
template <typename Progress>
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds step{0};
  Clock::time_point limit = at;
  std::optional<Progress> stepStart{};

  // A survey of a kept connection, whose mirror still holds if the server
  // answers late: never moved on.
  static Deadline firm(Clock::time_point at) { return Deadline{at}; }
  // A first survey, which has nothing to show until the server answers.
  static Deadline patient(Clock::time_point start, std::chrono::milliseconds timeout) {
    return Deadline{start + timeout, timeout, start + kPatienceWhileAtWork};
  }

  bool movable() const { return at < limit; }
};

// What a wait asks of a client's connection (Loop):
//   Clock::time_point now()
//   bool failed()                  the connection failed, or its mirror can no longer be trusted
//   bool iterate(Resolution left)  one pass over the loop, blocking at most that long; false on failure
//   int takeArrived()              one pass that does not block: how much it took in, below 0 on failure
//   Progress progress()            what shows the server at work now
//   bool atWork(const Progress&)   whether the server worked since then

// Moves a passed deadline on by a step when the server worked in the step
// that ends, and starts the next step there. False: the deadline stands.
template <typename Loop, typename Progress>
bool moveOnWhileAtWork(Loop& loop, Deadline<Progress>& deadline) {
  if (!deadline.movable() || !deadline.stepStart || !loop.atWork(*deadline.stepStart)) return false;
  deadline.at = std::min(loop.now() + deadline.step, deadline.limit);
  deadline.stepStart = loop.progress();
  return true;
}

// Runs the loop until done() holds, the connection fails or the deadline
// passes: a server that accepts and never answers costs no more than the
// deadline, and one at work on our requests no more than its limit. The
// loop is handed the time left counted in Resolution, its own library's.
template <typename Resolution, typename Loop, typename Progress, typename Done>
Wait waitWhileAtWork(Loop& loop, Deadline<Progress>& deadline, Done done) {
  if (deadline.movable() && !deadline.stepStart) deadline.stepStart = loop.progress();
  while (!done()) {
    if (loop.failed()) return Wait::kFailed;
    const auto left = std::chrono::duration_cast<Resolution>(deadline.at - loop.now());
    if (left.count() <= 0) {
      if (!moveOnWhileAtWork(loop, deadline)) return Wait::kTimedOut;
      continue;
    }
    if (!loop.iterate(left)) return Wait::kFailed;
  }
  return Wait::kDone;
}

// Takes in what the server sent since the last survey without waiting for
// more: change events, answers, a closed connection. kDone once nothing is
// left to read; kTimedOut when the server kept sending.
template <typename Loop>
Wait drainArrived(Loop& loop) {
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    if (loop.failed()) return Wait::kFailed;
    const int taken = loop.takeArrived();
    if (taken < 0) return Wait::kFailed;
    if (taken == 0) return loop.failed() ? Wait::kFailed : Wait::kDone;
  }
  return Wait::kTimedOut;
}

}  // namespace micwatch::platform_linux
