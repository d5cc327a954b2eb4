#pragma once

// Whether a pid a server vouches for (the one it took from a client's
// socket) is a sound server's: then the client is a relay, and its streams
// are someone else's.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace micwatch::platform_linux {

// Decided once for the clients that carry a pid, and again only when a
// new client carries it: a pid is reused only after its process has gone,
// and its clients with it.
class VerifiedPidMemo {
 public:
  // The clients of the moment, by the pid each carries (clients by their
  // server's index or arrival). Pids no client carries are forgotten.
  void follow(std::map<std::int32_t, std::set<std::uint64_t>> carriers);

  // Nothing for a pid no client carries; otherwise the answer, asked of
  // decide when it is not known for the clients that carry the pid now.
  std::optional<bool> isSoundServer(std::int32_t pid, const std::function<bool(std::int32_t)>& decide);

  void clear() { *this = VerifiedPidMemo{version_ + 1}; }

  // Advances whenever an answer is decided or forgotten.
  std::uint64_t version() const { return version_; }

  VerifiedPidMemo() = default;

 private:
  explicit VerifiedPidMemo(std::uint64_t version) : version_(version) {}

  struct Entry {
    std::set<std::uint64_t> carriers;    // the clients carrying the pid now
    std::set<std::uint64_t> decidedFor;  // those it was decided for
    std::optional<bool> soundServer;
  };
  std::map<std::int32_t, Entry> entries_;
  std::uint64_t version_ = 0;
};

}  // namespace micwatch::platform_linux
