#include "platform/linux/sessions/session_listeners.h"

namespace micwatch::platform_linux {

void SessionListeners::read(const std::vector<std::string>& paths) {
  files_.clear();
  bool anyFile = false;
  for (const std::string& path : paths) {
    if (files_.contains(path)) continue;
    const auto found = files_.emplace(path, sources_.socketFileAt(path)).first;
    anyFile = anyFile || found->second.has_value();
  }
  if (!anyFile) {
    listening_ = std::set<SocketFile>{};
    dumpedWith_.reset();
    return;
  }
  ++surveysSinceDump_;
  const bool kept = dumpedWith_ && *dumpedWith_ == files_ && !stale_ && surveysSinceDump_ < dumpEvery_;
  if (kept) return;
  listening_ = sources_.listening();
  ++dumps_;
  stale_ = false;
  surveysSinceDump_ = 0;
  // A dump that failed is tried again at the next survey.
  if (listening_) {
    dumpedWith_ = files_;
  } else {
    dumpedWith_.reset();
  }
}

std::optional<std::uint32_t> SessionListeners::ownerAt(const std::string& path) const {
  const auto looked = files_.find(path);
  const auto file = looked != files_.end() ? looked->second : sources_.socketFileAt(path);
  if (!file || !listening_ || !listening_->contains(file->file)) return std::nullopt;
  return file->owner;
}

}  // namespace micwatch::platform_linux
