/*
 * Keeps a local copy of the server's clients, recordings and monitor sources from its answers and
 * change events. Items of a listing gather in incoming_ and replace the kind's part of state_ only
 * when the listing ends whole, so a broken one leaves the old part standing. An event either
 * removes an item at once, has the caller ask for that item, or marks the kind stale to be listed
 * again. Requests are counted when sent and when ended, and failed_ records what the mirror cannot
 * recover from.
 */
#include "platform/linux/pulse/pulse_mirror.h"

#include <algorithm>
#include <utility>

namespace micwatch::platform_linux {
namespace {

// The result indexes the arrays kept for each kind, so kUnfollowed has to be sorted out before a
// call.
std::size_t slot(PulseKind kind) { return static_cast<std::size_t>(kind); }

std::size_t keptBytes(const Properties& properties) {
  std::size_t bytes = 0;
  // Text only, without the map's own overhead: key "abc" with value "42" counts 5.
  for (const auto& [key, value] : properties) bytes += key.size() + value.size();
  return bytes;
}

std::size_t keptBytes(const PulseClient& client) { return keptBytes(client.properties); }
std::size_t keptBytes(const PulseRecording& recording) { return keptBytes(recording.properties); }

std::size_t total(const std::array<std::size_t, kPulseKinds>& bytes) {
  std::size_t sum = 0;
  for (const std::size_t kind : bytes) sum += kind;
  return sum;
}

}  // namespace

void PulseMirror::clear() {
  // The count outlives the reset, so the next begin() gives a number no earlier connection had:
  // after 3 comes 4.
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

bool PulseMirror::withinBounds(std::size_t items, std::size_t addedBytes) {
  // The item bound is for one map or set, the byte bound for state_ and incoming_ together, as
  // both are held during a listing. A failure sticks: from then on nothing more is kept.
  if (items > kMaxPulseItems || total(stateBytes_) + total(incomingBytes_) + addedBytes > kMaxKeptBytes) {
    failed_ = true;
  }
  return !failed_;
}

// An item in place of the one of that index, if the mirror's bounds allow.
template <typename Item>
void PulseMirror::keep(PulseRequest answer, PulseKind kind, std::map<std::uint32_t, Item>& items,
                       std::uint32_t index, Item item) {
  std::size_t& bytes = bytesOf(answer)[slot(kind)];
  const auto found = items.find(index);
  const std::size_t replaced = found == items.end() ? 0 : keptBytes(found->second);
  // Taken off before the check, which sums these counters, so that a replacement is not counted
  // twice: 500 bytes in place of 300 need room for only 200 more. If refused, the old item stays
  // and its bytes are put back.
  bytes -= replaced;
  const std::size_t added = keptBytes(item);
  if (!withinBounds(items.size() + (found == items.end() ? 1 : 0), added)) {
    bytes += replaced;
    return;
  }
  bytes += added;
  ++into(answer).version;
  items.insert_or_assign(index, std::move(item));
}

void PulseMirror::take(PulseRequest answer, std::uint32_t index, PulseClient client) {
  ++heard_;
  keep(answer, PulseKind::kClients, into(answer).clients, index, std::move(client));
}

void PulseMirror::take(PulseRequest answer, std::uint32_t index, PulseRecording recording) {
  ++heard_;
  keep(answer, PulseKind::kRecordings, into(answer).recordings, index, std::move(recording));
}

void PulseMirror::takeSource(PulseRequest answer, std::uint32_t index, bool monitor) {
  ++heard_;
  PulseState& state = into(answer);
  ++state.version;
  // Only monitors are stored; a source missing from the set is not known to be one.
  if (!monitor) return;
  if (withinBounds(state.monitorSources.size() + 1, 0)) state.monitorSources.insert(index);
}

void PulseMirror::takeNothing() { ++heard_; }

void PulseMirror::adopt(PulseKind kind) {
  ++state_.version;
  if (kind != PulseKind::kUnfollowed) {
    // The byte count moves along with the items, and the exchange leaves 0 and an empty map for
    // the kind's next listing.
    stateBytes_[slot(kind)] = std::exchange(incomingBytes_[slot(kind)], 0);
  }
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
      if (const auto found = state_.clients.find(index); found != state_.clients.end()) {
        // Counted off before the erase, which ends the life of the item. An index the mirror does
        // not hold changes no count.
        stateBytes_[slot(kind)] -= keptBytes(found->second);
        state_.clients.erase(found);
      }
      break;
    case PulseKind::kRecordings:
      if (const auto found = state_.recordings.find(index); found != state_.recordings.end()) {
        stateBytes_[slot(kind)] -= keptBytes(found->second);
        state_.recordings.erase(found);
      }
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
    // The item may now differ from the server's, so its whole kind is listed again.
    if (how == AnswerEnd::kFailed && kind != PulseKind::kUnfollowed) stale_[slot(kind)] = true;
    return;
  }
  --listRequests_;
  if (how == AnswerEnd::kWhole) {
    adopt(kind);
    return;
  }
  incoming_ = PulseState{};
  incomingBytes_ = {};
  // Before the first complete state there is nothing older to fall back on, so a failed listing
  // fails the mirror. Later the old items stay and the kind is listed again.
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
  // Replies are matched to barriers by their order alone. One that failed is counted but does not
  // move this mark: answered, failed, answered leaves it at 1, 1, then 3.
  if (answered) barriersAnswered_ = barriersReplied_;
}

// True tells the caller to ask for this one item. False means nothing is to be asked now, either
// because the event is dealt with or because a listing will cover it.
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
  // With too many item requests under way, one listing takes the place of further ones, and events
  // that follow are covered by the same mark.
  if (stale || itemRequests_ >= kMaxItemRequests) {
    stale = true;
    return false;
  }
  return true;
}

bool PulseMirror::asking() const {
  // A stale kind counts as well, even before its listing is requested, since the state is known to
  // be behind.
  return itemRequests_ > 0 || listRequests_ > 0 ||
         std::any_of(stale_.begin(), stale_.end(), [](bool stale) { return stale; });
}

std::vector<PulseKind> PulseMirror::takeStale() {
  std::vector<PulseKind> kinds;
  for (std::size_t kind = 0; kind < kPulseKinds; ++kind) {
    if (!stale_[kind]) continue;
    // The mark is cleared as it is handed over, so the caller must list each kind returned or the
    // change is lost.
    stale_[kind] = false;
    kinds.push_back(static_cast<PulseKind>(kind));
  }
  return kinds;
}

}  // namespace micwatch::platform_linux
