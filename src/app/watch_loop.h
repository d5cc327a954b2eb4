#pragma once

#include <functional>
#include <optional>

#include "model/input_user.h"

namespace micwatch {

using Survey = std::function<InputUserSet()>;
using Emit = std::function<void(const InputUserSet&)>;
// Suspends between passes; the real one always answers true. Tests answer
// false to end the loop after a scripted number of passes.
using Pause = std::function<bool()>;

// One pass without its pause: reports the snapshot when last is absent or
// differs, and then makes it last whatever emit managed to write.
void reportIfChanged(std::optional<InputUserSet>& last, InputUserSet snapshot, const Emit& emit);

// Survey, report if changed, pause; again and again.
void watchLoop(const Survey& survey, const Emit& emit, const Pause& pause);

}  // namespace micwatch
