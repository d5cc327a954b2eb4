#include "platform/linux/pulse/pulse_mirror.h"

#include <algorithm>
#include <utility>

namespace micwatch::platform_linux {
namespace {

std::size_t slot(PulseKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

void PulseMirror::clear() {
  const std::uint64_t connections = connections_;
  *this = PulseMirror{};
  connections_ = connections;
}

void PulseMirror::begin() { state_.connection = ++connections_; }

void PulseMirror::requested(PulseRequest request) {
  if (request == PulseRequest::kList) {
    ++listRequests_;
  } else {
    ++itemRequests_;
  }
}

std::uint64_t PulseMirror::barrierRequested() { return ++barriersSent_; }

void PulseMirror::requestNotSent() { failed_ = true; }

void PulseMirror::take(PulseRequest answer, std::uint32_t index, PulseClient client) {
  ++heard_;
  PulseState& state = into(answer);
  ++state.version;
  state.clients[index] = std::move(client);
}

void PulseMirror::take(PulseRequest answer, std::uint32_t index, PulseRecording recording) {
  ++heard_;
  PulseState& state = into(answer);
  ++state.version;
  state.recordings[index] = std::move(recording);
}

void PulseMirror::takeSource(PulseRequest answer, std::uint32_t index, bool monitor) {
  ++heard_;
  PulseState& state = into(answer);
  ++state.version;
  if (monitor) state.monitorSources.insert(index);
}

void PulseMirror::takeNothing() { ++heard_; }

void PulseMirror::adopt(PulseKind kind) {
  ++state_.version;
  switch (kind) {
    case PulseKind::kClients:
      state_.clients = std::exchange(incoming_.clients, {});
      break;
    case PulseKind::kRecordings:
      state_.recordings = std::exchange(incoming_.recordings, {});
      break;
    case PulseKind::kSources:
      state_.monitorSources = std::exchange(incoming_.monitorSources, {});
      break;
    case PulseKind::kUnfollowed:
      break;
  }
}

void PulseMirror::forget(PulseKind kind, std::uint32_t index) {
  ++state_.version;
  switch (kind) {
    case PulseKind::kClients:
      state_.clients.erase(index);
      break;
    case PulseKind::kRecordings:
      state_.recordings.erase(index);
      break;
    case PulseKind::kSources:
      state_.monitorSources.erase(index);
      break;
    case PulseKind::kUnfollowed:
      break;
  }
}

void PulseMirror::end(PulseRequest answer, PulseKind kind, AnswerEnd how) {
  ++heard_;
  if (answer == PulseRequest::kItem) {
    --itemRequests_;
    if (how == AnswerEnd::kFailed && kind != PulseKind::kUnfollowed) stale_[slot(kind)] = true;
    return;
  }
  --listRequests_;
  if (how == AnswerEnd::kWhole) {
    adopt(kind);
    return;
  }
  incoming_ = PulseState{};
  if (!complete_) {
    failed_ = true;
  } else if (kind != PulseKind::kUnfollowed) {
    stale_[slot(kind)] = true;
  }
}

void PulseMirror::subscribed(bool success) {
  ++heard_;
  if (!success) failed_ = true;
}

void PulseMirror::barrierReplied(bool answered) {
  ++heard_;
  ++barriersReplied_;
  if (answered) barriersAnswered_ = barriersReplied_;
}

bool PulseMirror::changed(PulseKind kind, PulseChange change, std::uint32_t index) {
  ++heard_;
  if (kind == PulseKind::kUnfollowed) return false;
  if (change == PulseChange::kRemoved) {
    forget(kind, index);
    return false;
  }
  // Whether a source is a monitor never changes after it appears.
  if (kind == PulseKind::kSources && change != PulseChange::kNew) return false;
  bool& stale = stale_[slot(kind)];
  if (stale || itemRequests_ >= kMaxItemRequests) {
    stale = true;
    return false;
  }
  return true;
}

bool PulseMirror::asking() const {
  return itemRequests_ > 0 || listRequests_ > 0 ||
         std::any_of(stale_.begin(), stale_.end(), [](bool stale) { return stale; });
}

std::vector<PulseKind> PulseMirror::takeStale() {
  std::vector<PulseKind> kinds;
  for (std::size_t kind = 0; kind < kPulseKinds; ++kind) {
    if (!stale_[kind]) continue;
    stale_[kind] = false;
    kinds.push_back(static_cast<PulseKind>(kind));
  }
  return kinds;
}

}  // namespace micwatch::platform_linux
