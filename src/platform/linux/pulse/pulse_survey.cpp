/*
 * Fixes the order of a survey's steps and what each outcome leads to; the steps themselves are
 * taken through the PulseSteps passed in. surveyServer goes one of two ways: surveyKept on a kept
 * connection, or connectWhileQueueFull and then startMirror without one. Each way makes one
 * deadline and hands it on by reference, so what a step does to it holds for the steps after.
 */
#include "platform/linux/pulse/pulse_survey.h"

namespace micwatch::platform_linux {

bool greetingServer(PulseStage stage) {
  return stage == PulseStage::kAuthorizing || stage == PulseStage::kSettingName;
}

bool serverAtWork(const PulseProgress& before, const PulseProgress& now) {
  const bool answered =
      now.stage != before.stage && (now.stage == PulseStage::kSettingName || now.stage == PulseStage::kReady);
  const bool connecting = before.stage == PulseStage::kUnconnected || before.stage == PulseStage::kConnecting;
  // With a count before, fewer must be left: 120 to 40 is reading, 40 to 80 is not. Without one,
  // only zero counts, and only if the step began before the socket connected.
  const bool read =
      now.unread && (before.unread ? *now.unread < *before.unread : connecting && *now.unread == 0);
  return answered || now.heard != before.heard || read;
}

Wait surveyKept(PulseSteps& steps, PulseDeadline& deadline) {
  const Wait drained = steps.drainArrived();
  if (drained == Wait::kFailed) return drained;
  if (drained == Wait::kTimedOut) {
    const Wait announced = steps.awaitBarrier(deadline);
    if (announced != Wait::kDone) return announced;
  }
  if (!steps.asking()) return Wait::kDone;
  steps.relistStale();
  return steps.awaitBarrier(deadline);
}

bool connectWhileQueueFull(PulseSteps& steps, PulseDeadline& deadline) {
  if (!steps.serverAccepting()) return false;
  steps.chooseServer();
  for (;;) {
    if (steps.connect(deadline)) return true;
    // Gives up when the pause would reach the deadline: with exactly 10 ms left there is no
    // further attempt.
    if (steps.now() + kQueueFullPause >= deadline.at || !steps.listenQueueFull()) return false;
    steps.pause(kQueueFullPause);
  }
}

bool surveyServer(PulseSteps& steps, std::chrono::milliseconds timeout) {
  const auto start = steps.now();
  if (steps.kept()) {
    auto deadline = PulseDeadline::firm(start + timeout);
    // A wait that timed out returns true too; only kFailed goes on to the disconnect, with no new
    // attempt in this survey.
    if (surveyKept(steps, deadline) != Wait::kFailed) return true;
  } else if (auto deadline = PulseDeadline::patient(start, timeout);
             connectWhileQueueFull(steps, deadline) && steps.startMirror(deadline) == Wait::kDone) {
    steps.setComplete();
    return true;
  }
  steps.disconnect();
  return false;
}

}  // namespace micwatch::platform_linux
