/*
 * Remembers for each pid whether it is a sound server's. follow has to run first, as it creates
 * the entries and sets their carriers; isSoundServer calls decide only when those include a client
 * the last answer did not cover.
 */
#include "platform/linux/claims/verified_pids.h"

#include <algorithm>
#include <utility>

namespace micwatch::platform_linux {

void VerifiedPidMemo::follow(std::map<std::int32_t, std::set<std::uint64_t>> carriers) {
  version_ += std::erase_if(entries_, [&](const auto& entry) { return !carriers.contains(entry.first); });
  for (auto& [pid, clients] : carriers) entries_[pid].carriers = std::move(clients);
}

std::optional<bool> VerifiedPidMemo::isSoundServer(std::int32_t pid,
                                                   const std::function<bool(std::int32_t)>& decide) {
  const auto found = entries_.find(pid);
  if (found == entries_.end()) return std::nullopt;
  Entry& entry = found->second;
  // An answer for clients {1, 2} still holds for {1}, but {1, 3} is asked again.
  const bool known = entry.soundServer && std::includes(entry.decidedFor.begin(), entry.decidedFor.end(),
                                                        entry.carriers.begin(), entry.carriers.end());
  if (!known) {
    entry.soundServer = decide(pid);
    // Replaced, not merged: a client that left before this decision counts as new if it returns.
    entry.decidedFor = entry.carriers;
    ++version_;
  }
  return entry.soundServer;
}

}  // namespace micwatch::platform_linux
