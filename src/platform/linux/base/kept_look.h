#pragma once

// A look at the file system that is taken again only when a watch on the
// paths that decided it saw a change: where a sound server could be found,
// asked on every survey, answers the same until a configuration file,
// a runtime directory or a socket comes or goes, and looking costs several
// times what reading a watch's descriptor does after the tool has slept.
//
// Nothing is set up on the first ask: closing an inotify instance waits for
// the kernel's grace period, which would delay the exit of --once. From the
// second ask on the watch stands before each look it vouches for, so a
// change after the look is an event for the next ask. Every kRenewEvery
// asks the watch is set up afresh and the paths looked at anyway: a
// directory renamed above the deepest one watched, or a network
// filesystem changed from elsewhere, tells the watch nothing.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/base/path_watch.h"

namespace micwatch::platform_linux {

// 40 asks at the 1.5 s cadence: once a minute.
inline constexpr std::uint64_t kRenewEvery = 40;

// Where the asks stand, as the next one starts.
struct LookState {
  std::uint64_t asks = 0;        // this one counted
  std::uint64_t sinceSetUp = 0;  // asks since the watch was last set up, or tried
  bool triedSetUp = false;
  bool standing = false;  // a watch stands
  bool changed = false;   // and saw a change since the last ask
  // The last look's paths are those the watch stands on: a look that read
  // others (a configuration now names another socket) is watched anew.
  bool covered = false;
  bool kept = false;  // the last look's answer may stand while nothing changes
};

enum class LookStep { kAnswerKept, kLook, kSetUpAndLook };

inline LookStep nextLookStep(const LookState& state) {
  if (state.asks < 2) return LookStep::kLook;
  if (!state.triedSetUp || state.sinceSetUp >= kRenewEvery) return LookStep::kSetUpAndLook;
  if (!state.standing) return LookStep::kLook;
  if (state.changed || !state.covered) return LookStep::kSetUpAndLook;
  return state.kept ? LookStep::kAnswerKept : LookStep::kLook;
}

// What one look found, and what decided it.
template <typename Answer>
struct Looked {
  Answer answer;
  std::vector<WatchedPath> decidedBy;
  // Whether the answer may stand while nothing at those paths changes: not
  // where it also rests on what no watch tells (a socket's listener).
  bool keepable = false;
};

// The last look's answer, kept while the watch vouches for it. Watch is
// PathWatch, or a test's stand-in with the same three calls.
template <typename Answer, typename Watch = PathWatch>
class KeptLook {
 public:
  template <typename Look>
  const Answer& ask(Watch& watch, Look look) {
    ++state_.asks;
    ++state_.sinceSetUp;
    state_.standing = watch.standing();
    state_.changed = state_.standing && watch.takeChanges();
    const LookStep step = nextLookStep(state_);
    if (step == LookStep::kAnswerKept) return last_->answer;
    if (step == LookStep::kSetUpAndLook) {
      state_.triedSetUp = true;
      state_.sinceSetUp = 0;
      watched_ = last_ ? last_->decidedBy : std::vector<WatchedPath>{};
      state_.standing = watch.setUp(watched_);
    }
    last_ = look();
    state_.covered = state_.standing && last_->decidedBy == watched_;
    state_.kept = state_.covered && last_->keepable;
    return last_->answer;
  }

  const LookState& state() const { return state_; }

 private:
  LookState state_;
  std::optional<Looked<Answer>> last_;
  std::vector<WatchedPath> watched_;
};

}  // namespace micwatch::platform_linux
