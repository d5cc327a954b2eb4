#include "app/watch_loop.h"

#include <thread>
#include <utility>

#include "app/stdin_watcher.h"

namespace micwatch {

void reportIfChanged(std::optional<InputUserSet>& last, InputUserSet snapshot, const Emit& emit) {
  if (last && *last == snapshot) return;
  emit(snapshot);
  last = std::move(snapshot);
}

void watchLoop(const Survey& survey, const Emit& emit, const Pause& pause) {
  // A local of a frame that never returns in the tool: exit from the stdin
  // watcher cannot destroy it while this thread still uses it.
  std::optional<InputUserSet> last;
  do {
    reportIfChanged(last, survey(), emit);
  } while (pause(kPauseAfterEachPass));
}

bool sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

void runWatchMode(const Survey& survey, const Emit& emit) {
  startStdinWatcher();
  watchLoop(survey, emit, sleepFor);
}

}  // namespace micwatch
