#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "model/input_user.h"

namespace micwatch {

using Survey = std::function<InputUserSet()>;
using Emit = std::function<void(const InputUserSet&)>;
// Suspends for the given time between passes; the real one always answers
// true. Tests answer false to end the loop after a scripted number of passes.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Ends every pass, whether a line was written or not: it sets the polling
// rate, and a survey's own time comes on top of it.
inline constexpr std::chrono::milliseconds kPauseAfterEachPass{1500};

// One pass without its pause: reports the snapshot when last is absent or
// differs, and then makes it last whatever emit managed to write.
void reportIfChanged(std::optional<InputUserSet>& last, InputUserSet snapshot, const Emit& emit);

// Survey, report if changed, pause; again and again.
void watchLoop(const Survey& survey, const Emit& emit, const Pause& pause);

// Suspends the calling thread for at least the given time; answers true.
bool sleepFor(std::chrono::milliseconds duration);

// Watch mode: the standard-input watcher first, so that the end of input ends
// the process even while the first survey hangs, then the loop with real
// pauses. Does not return; the watcher ends the process.
void runWatchMode(const Survey& survey, const Emit& emit);

}  // namespace micwatch
