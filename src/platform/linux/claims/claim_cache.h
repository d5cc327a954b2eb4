#pragma once

// What the kernel said of a server's connections and of the processes
// holding them, kept between surveys: a claim is only ever decided against
// the connections of the moment, and decided again (cheaply, from what is
// kept) on every survey, as whether it holds depends on the other claims
// and on which clients are capturing.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/linux/claims/claim_rules.h"
#include "platform/linux/claims/proc_view.h"
#include "platform/linux/kernel/server_sockets.h"

namespace micwatch::platform_linux {

// How a claimant's name is read while its claim is checked: through the
// handles the survey keeps, so a claimant that is then listed is read once.
using NameOf = std::function<std::string(std::int32_t pid)>;

// What checking claims asks the kernel: the real one, or a fake.
struct KernelFacts {
  std::function<void(ServerProcess& server)> lookForServer;
  std::function<ServerConnections(ServerProcess& server, bool withTcp)> serverConnections;
  std::function<ProcessView(ProcessFacts& facts, const NameOf& nameOf)> processView;
  // The kernel's name of a process (comm), read by pid; empty when gone.
  std::function<std::string(std::int32_t pid)> processName;
};

// The kernel's answers about the server at place, asked each time; left
// empty, the one the environment names.
KernelFacts realKernelFacts(std::function<ServerPlace()> place = {});

// Claims by pid, binary, peer and pool; looked up with views, so that a
// survey asking whether it knows its claims copies nothing.
struct ClaimKeyLess {
  using is_transparent = void;
  template <typename Left, typename Right>
  bool operator()(const Left& left, const Right& right) const {
    return asViews(left) < asViews(right);
  }

 private:
  template <typename Key>
  static auto asViews(const Key& key) {
    return std::tuple(std::get<0>(key), std::string_view(std::get<1>(key)),
                      std::string_view(std::get<2>(key)), std::get<3>(key));
  }
};
using ClaimKeys = std::set<std::tuple<std::int32_t, std::string, std::string, ClaimPool>, ClaimKeyLess>;

// The claims made through one server, backed from one kept reading of the
// kernel.
class ClaimCache {
 public:
  // The host pids the kernel backs for these claims, in order, and the
  // processes elimination proves to capture (see decideClaims). The kernel is read again only when the
  // server's clients are not those it was read for, a claim came that it was not read for, a capturing
  // client's end is now a TCP address, or the last reading was incomplete: a claim that could not be backed
  // gets its next chance when anything it depends on may have changed. The tool's own processes
  // (ownPids) back nothing.
  Backing back(ServerProcess& server, const std::set<std::uint64_t>& clients,
               const std::vector<Claim>& claims, const KernelFacts& kernel, const NameOf& nameOf,
               const OwnPids& ownPids);

  // Advances with every reading of the kernel: equal counts, equal answers
  // for equal claims.
  std::uint64_t reads() const { return reads_; }

 private:
  std::optional<std::set<std::uint64_t>> clients_;  // nothing: read on the next call
  ClaimKeys claims_;
  bool withTcp_ = false;  // whether the TCP table was read
  ServerConnections connections_;
  ProcessFacts facts_;
  std::uint64_t reads_ = 0;
};

}  // namespace micwatch::platform_linux
