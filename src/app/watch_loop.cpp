#include "app/watch_loop.h"

#include <utility>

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
  } while (pause());
}

}  // namespace micwatch
