#include "platform/linux/claims/claim_rules.h"

#include <algorithm>
#include <map>
#include <utility>

namespace micwatch::platform_linux {
namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps at most this much of a name
// Claimants of one pid are few (a sandbox pid such as 1 or 2, or one
// process's connections), and so are the sandboxes sharing a pid; pairing
// more than this many is not attempted, and then none of them is believed.
constexpr std::size_t kMaxClaimantsOfOnePid = 8;
constexpr std::size_t kMaxCandidates = 64;
constexpr std::size_t kMaxPairings = 4096;
// Sandboxes can be made so that nearly every partial pairing fails only at
// its last claimant: the search also stops after this many steps.
constexpr std::size_t kMaxSearchSteps = std::size_t{1} << 17;

const std::set<std::uint32_t>& poolSockets(const ServerConnections& connections, ClaimPool pool) {
  return pool == ClaimPool::kSoundServer ? connections.soundServer : connections.pipeWireDaemon;
}

struct Candidate {
  std::int32_t pid = 0;
  std::size_t connections = 0;  // not yet taken by exactly matched claims
  std::string name;
  std::string executable;
  std::string appId;  // empty: not known, or not asked
};

// The connections a claim may be backed by: the tool's own are none of
// them, whoever else the kernel shows holding them (a server can pass
// descriptors to its clients, and a process of the user can take them).
ServerConnections othersConnections(const ServerConnections& connections) {
  ServerConnections others = connections;
  for (const std::uint32_t inode : connections.ownSockets) {
    others.soundServer.erase(inode);
    others.pipeWireDaemon.erase(inode);
  }
  return others;
}

// Reads what the claims need of processes, each thing once. The tool's own
// processes hold nothing here: they are never anyone's candidate.
class Processes {
 public:
  Processes(const ProcessView& view, const std::function<bool(std::string_view)>& isSoundServer,
            const OwnPids& ownPids)
      : view_(view), isSoundServer_(isSoundServer), ownPids_(ownPids) {}

  bool isOwn(std::int32_t pid) const { return ownPids_.contains(pid); }

  // The host pid itself, then every process in another pid namespace known
  // there by this pid. Finding the latter reads every process's namespace.
  std::vector<std::int32_t> knownAs(std::int32_t claim) {
    if (!otherNamespaces_) otherNamespaces_ = view_.pidsInOtherPidNamespaces();
    std::vector<std::int32_t> pids = {claim};
    for (const std::int32_t pid : *otherNamespaces_) {
      if (pid != claim && view_.innermostPid(pid) == claim) pids.push_back(pid);
    }
    return pids;
  }

  // How many of these sockets the process holds; when enough is not 0, the
  // count may stop at enough, never below it while the process holds more.
  std::size_t held(std::int32_t pid, const std::set<std::uint32_t>& sockets, std::size_t enough = 0) {
    if (isOwn(pid)) return 0;
    auto found = sockets_.find(pid);
    if (found == sockets_.end() || !answers(found->second, sockets, enough)) {
      found = sockets_.insert_or_assign(pid, view_.socketsOf(pid, sockets, enough)).first;
    }
    return countAmong(found->second, sockets);
  }

  // Every one of these sockets the process holds.
  std::vector<std::uint32_t> heldAmong(std::int32_t pid, const std::set<std::uint32_t>& sockets) {
    std::vector<std::uint32_t> among;
    if (held(pid, sockets) == 0) return among;
    for (const std::uint32_t inode : sockets_.at(pid).inodes) {
      if (sockets.contains(inode)) among.push_back(inode);
    }
    return among;
  }

  std::vector<std::int32_t> allPids() const {
    return view_.allPids ? view_.allPids() : std::vector<std::int32_t>{};
  }

  bool isSoundServer(std::int32_t pid) { return isSoundServer_(view_.nameOf(pid)); }

  // The pid a process in another pid namespace is known by there.
  std::optional<std::int32_t> innerPid(std::int32_t pid) {
    const auto inner = view_.innermostPid(pid);
    return inner && *inner != pid ? inner : std::nullopt;
  }

  Candidate candidate(std::int32_t pid, std::size_t connections, bool withAppId) {
    return {pid, connections, view_.nameOf(pid), view_.executableName(pid),
            withAppId && view_.appIdOf ? view_.appIdOf(pid) : std::string()};
  }

 private:
  const ProcessView& view_;
  const std::function<bool(std::string_view)>& isSoundServer_;
  const OwnPids& ownPids_;
  std::optional<std::vector<std::int32_t>> otherNamespaces_;
  std::map<std::int32_t, ProcessSockets> sockets_;
};

using Taken = std::map<std::pair<ClaimPool, std::int32_t>, std::size_t>;
// Indexes of the claims counted by pool and claimed pid.
using Counted = std::map<std::pair<ClaimPool, std::int32_t>, std::vector<std::size_t>>;

struct TcpBacking {
  std::int32_t pid = 0;
  std::uint32_t socket = 0;
};

// The process holding the very connection a TCP peer names.
std::optional<TcpBacking> tcpBacking(const Claim& claim, const ServerConnections& connections,
                                     Processes& processes) {
  const auto peer = tcpPeerEndpoint(claim.peer);
  if (!peer) return std::nullopt;
  const auto socket = tcpClientSocket(connections.tcp, *peer, connections.serverSockets);
  // A peer on another host, or no longer connected; or the tool's own end.
  if (!socket || connections.ownSockets.contains(*socket)) return std::nullopt;
  const auto holds = [&](std::int32_t pid) {
    return processes.held(pid, {*socket}, 1) > 0 && !processes.isSoundServer(pid);
  };
  if (holds(claim.pid)) return TcpBacking{claim.pid, *socket};
  for (const std::int32_t pid : processes.knownAs(claim.pid)) {
    if (holds(pid)) return TcpBacking{pid, *socket};
  }
  return std::nullopt;
}

bool namesMatch(const Candidate& candidate, std::string_view binary) {
  return candidate.name == binary.substr(0, kCommLength) || candidate.executable == binary;
}

// Which candidates a claimant may be: those whose name fits its claimed
// binary, or all of them when the binary fits none (a claimed binary is
// often not the kernel's name: parecord runs as pacat); and of those, none
// known to be another application than the claimant's (two sandboxed apps
// running one binary have the same inner pid alike).
std::vector<bool> fitting(const Claim& claim, const std::vector<Candidate>& candidates) {
  std::vector<bool> fits(candidates.size(), true);
  if (!claim.binary.empty()) {
    bool any = false;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      fits[c] = namesMatch(candidates[c], claim.binary);
      any = any || fits[c];
    }
    if (!any) fits.assign(candidates.size(), true);
  }
  if (!claim.appId.empty()) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (!candidates[c].appId.empty() && candidates[c].appId != claim.appId) fits[c] = false;
    }
  }
  return fits;
}

// Every way to give each claimant a candidate that fits it, no candidate
// taking more claimants than it holds connections.
class Pairings {
 public:
  Pairings(const std::vector<Claim>& claims, std::vector<Candidate> candidates)
      : claims_(claims), candidates_(std::move(candidates)), options_(claims.size()) {
    for (const Claim& claim : claims_) fits_.push_back(fitting(claim, candidates_));
    // When every claimant captures and the candidates hold exactly as many
    // connections as there are claimants, every pairing uses every
    // candidate: one pairing tells the snapshot, however many there are.
    std::size_t capacity = 0;
    for (const Candidate& candidate : candidates_) capacity += candidate.connections;
    allListed_ =
        capacity == claims_.size() &&
        std::all_of(claims_.begin(), claims_.end(), [](const Claim& claim) { return claim.capturing; });
    std::vector<std::size_t> current(claims_.size());
    search(0, current);
  }

  // The host pid for each claimant; nothing where the pairings leave it open.
  std::vector<std::optional<std::int32_t>> decided() const {
    std::vector<std::optional<std::int32_t>> pids(claims_.size());
    if (allListed_ && count_ > 0) {
      for (std::size_t k = 0; k < claims_.size(); ++k) pids[k] = candidates_[first_[k]].pid;
      return pids;
    }
    if (count_ == 0 || overflow_) return pids;
    // Capturing claimants whose pairing is open are listed when every
    // pairing lists the same processes: the snapshot is true either way.
    const bool sameSnapshot = snapshots_.size() == 1;
    for (std::size_t k = 0; k < claims_.size(); ++k) {
      if (options_[k].size() == 1) {
        pids[k] = candidates_[*options_[k].begin()].pid;
      } else if (sameSnapshot && claims_[k].capturing) {
        pids[k] = candidates_[first_[k]].pid;
      }
    }
    return pids;
  }

 private:
  void search(std::size_t k, std::vector<std::size_t>& current) {
    if (overflow_ || (allListed_ && count_ > 0)) return;
    if (++steps_ > kMaxSearchSteps) {
      overflow_ = true;
      return;
    }
    if (k == claims_.size()) {
      record(current);
      return;
    }
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (!fits_[k][c] || candidates_[c].connections == 0) continue;
      --candidates_[c].connections;
      current[k] = c;
      search(k + 1, current);
      ++candidates_[c].connections;
    }
  }

  void record(const std::vector<std::size_t>& current) {
    if (++count_ > kMaxPairings) {
      overflow_ = true;
      return;
    }
    if (count_ == 1) first_ = current;
    std::set<std::int32_t> listed;
    for (std::size_t k = 0; k < claims_.size(); ++k) {
      options_[k].insert(current[k]);
      if (claims_[k].capturing) listed.insert(candidates_[current[k]].pid);
    }
    snapshots_.insert(std::move(listed));
  }

  const std::vector<Claim>& claims_;
  std::vector<Candidate> candidates_;
  std::vector<std::vector<bool>> fits_;
  std::vector<std::set<std::size_t>> options_;
  std::set<std::set<std::int32_t>> snapshots_;
  std::vector<std::size_t> first_;
  std::size_t count_ = 0;
  std::size_t steps_ = 0;
  bool overflow_ = false;
  bool allListed_ = false;  // every pairing lists every candidate
};

// Claims of one pid over one pool, decided together: counting needs them all.
// A sandboxed process may be claimed by its host pid and by its pid inside
// at once: its connections are counted for both claims, so each
// group of claimants leaves what the other group's claimants could need.
std::vector<std::optional<std::int32_t>> countedPids(std::int32_t claimed, ClaimPool pool,
                                                     const std::vector<Claim>& all,
                                                     const std::vector<std::size_t>& indexes,
                                                     const ServerConnections& connections, const Taken& taken,
                                                     const Counted& counted, Processes& processes) {
  const auto claimantsOf = [&](std::int32_t pid) -> std::size_t {
    const auto found = counted.find({pool, pid});
    return found == counted.end() ? 0 : found->second.size();
  };
  // The connections of a process no other claim has a use for. Asked
  // whether there are `wanted` of them, the count may stop there; wanted 0
  // counts them all.
  const auto freeConnections = [&](std::int32_t pid, std::size_t wanted) -> std::size_t {
    std::size_t used = 0;
    if (const auto found = taken.find({pool, pid}); found != taken.end()) used = found->second;
    std::size_t elsewhere = 0;
    if (pid != claimed) {
      elsewhere = claimantsOf(pid);
    } else if (const auto inner = processes.innerPid(pid)) {
      elsewhere = claimantsOf(*inner);
    }
    // The descriptors are read only until the connections seen cover
    // every use: a count that stops there is as good as the whole.
    std::size_t held =
        processes.held(pid, poolSockets(connections, pool), wanted == 0 ? 0 : wanted + used + elsewhere);
    held -= std::min(held, used);
    held -= std::min(held, elsewhere);
    return held == 0 || processes.isSoundServer(pid) ? 0 : held;
  };
  // The host process holding enough connections for every claimant of its
  // pid is the common case: then no sandbox is looked for. A sandboxed
  // process known by the same pid would have a claimant of its own among
  // them, and so need a connection more than the host process holds,
  // unless the host process holds connections that claim nothing.
  if (const std::size_t host = freeConnections(claimed, indexes.size()); host >= indexes.size()) {
    return std::vector<std::optional<std::int32_t>>(indexes.size(), claimed);
  }
  std::vector<Claim> claims;
  claims.reserve(indexes.size());
  for (const std::size_t i : indexes) claims.push_back(all[i]);
  const bool withAppIds =
      std::any_of(claims.begin(), claims.end(), [](const Claim& claim) { return !claim.appId.empty(); });
  std::vector<Candidate> candidates;
  for (const std::int32_t pid : processes.knownAs(claimed)) {
    // The pairings need every connection each candidate holds.
    if (const std::size_t held = freeConnections(pid, 0); held > 0) {
      candidates.push_back(processes.candidate(pid, held, withAppIds));
    }
  }
  if (claims.size() > kMaxClaimantsOfOnePid || candidates.size() > kMaxCandidates) {
    return std::vector<std::optional<std::int32_t>>(claims.size());
  }
  return Pairings(claims, std::move(candidates)).decided();
}

// Every claim's backing: exact TCP ends first, as a connection matched to
// its process is not there to back another claim, then the counted ones.
// The peer is the client's to say: a connection named by two claims backs
// neither, as only one of them can be its own. The tool's own pids are
// backed by nothing, not even by a server that vouches for them.
std::vector<std::optional<std::int32_t>> backedAmong(const std::vector<Claim>& claims,
                                                     const ServerConnections& connections,
                                                     Processes& processes) {
  std::vector<std::optional<std::int32_t>> pids(claims.size());
  Taken taken;
  Counted counted;
  std::vector<std::optional<TcpBacking>> tcp(claims.size());
  std::map<std::uint32_t, std::size_t> namingSocket;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const Claim& claim = claims[i];
    if (claim.pid == kNoDeclaredPid || processes.isOwn(claim.pid)) continue;  // left to elimination
    if (claim.vouched) {
      pids[i] = claim.pid;
      ++taken[{claim.pool, claim.pid}];
    } else if (!isTcpPeer(claim.peer)) {
      counted[{claim.pool, claim.pid}].push_back(i);
    } else if ((tcp[i] = tcpBacking(claim, connections, processes))) {
      ++namingSocket[tcp[i]->socket];
    }
  }
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (!tcp[i] || namingSocket[tcp[i]->socket] > 1) continue;
    pids[i] = tcp[i]->pid;
    ++taken[{claims[i].pool, tcp[i]->pid}];
  }
  for (const auto& [key, indexes] : counted) {
    const auto decided =
        countedPids(key.second, key.first, claims, indexes, connections, taken, counted, processes);
    for (std::size_t k = 0; k < indexes.size(); ++k) pids[indexes[k]] = decided[k];
  }
  return pids;
}

// The server's clients no backed claim accounts for, as elimination counts
// them against the connections no backed claim uses.
struct LeftOver {
  std::size_t clients = 0;
  std::size_t idle = 0;
  std::size_t backed = 0;                        // claims backed in the pool
  std::map<std::int32_t, std::size_t> backedOf;  // by the process backing them
};

// The socket a client names as its end over TCP: in the pool only when that
// end is here; a client on another host, or one whose end is not in the
// table read, holds no connection of the pool.
std::optional<std::uint32_t> namedTcpSocket(const Claim& claim, const ServerConnections& connections) {
  const auto peer = tcpPeerEndpoint(claim.peer);
  const auto socket =
      peer ? tcpClientSocket(connections.tcp, *peer, connections.serverSockets) : std::nullopt;
  if (!socket || !connections.soundServer.contains(*socket)) return std::nullopt;
  return socket;
}

// The tool's own connections in the pool stand for its own clients, which
// are left out of the count: first those naming one of them as their end,
// then those declaring one of its pids, idle ones first (the tool captures
// nothing). A server that leaves the tool's client out of its list, or
// gives another client the tool's pid, only gets that client left out.
LeftOver leftOver(const std::vector<Claim>& claims, const std::vector<std::optional<std::int32_t>>& pids,
                  const ServerConnections& connections, const ServerConnections& others,
                  const OwnPids& ownPids) {
  LeftOver left;
  std::size_t ownUnnamed = connections.soundServer.size() - others.soundServer.size();
  std::size_t ownIdle = 0;
  std::size_t ownCapturing = 0;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const Claim& claim = claims[i];
    if (claim.pool != ClaimPool::kSoundServer) continue;
    if (const auto& pid = pids[i]) {
      ++left.backed;
      ++left.backedOf[*pid];
      continue;
    }
    if (!claim.connected) continue;
    if (isTcpPeer(claim.peer)) {
      const auto socket = namedTcpSocket(claim, connections);
      if (!socket) continue;
      if (!others.soundServer.contains(*socket)) {
        if (ownUnnamed > 0) --ownUnnamed;
        continue;
      }
    } else if (ownPids.contains(claim.pid)) {
      ++(claim.capturing ? ownCapturing : ownIdle);
      continue;
    }
    ++left.clients;
    if (!claim.capturing) ++left.idle;
  }
  const std::size_t idleOwn = std::min(ownIdle, ownUnnamed);
  const std::size_t capturingOwn = std::min(ownCapturing, ownUnnamed - idleOwn);
  left.clients += ownIdle - idleOwn + ownCapturing - capturingOwn;
  left.idle += ownIdle - idleOwn;
  return left;
}

// The processes holding more of the left connections than there are idle
// left-over clients: they capture, whichever client is whose. A connection
// shared by several processes (inherited over a fork) is no one's in
// particular; the backed claims are taken to use a process's other
// connections first. The tool's own processes hold none here.
std::vector<std::int32_t> eliminated(const std::set<std::uint32_t>& pool, const LeftOver& left,
                                     Processes& processes) {
  std::map<std::uint32_t, std::size_t> holdersOf;
  std::map<std::int32_t, std::vector<std::uint32_t>> heldBy;
  for (const std::int32_t pid : processes.allPids()) {
    auto held = processes.heldAmong(pid, pool);
    if (held.empty()) continue;
    for (const std::uint32_t inode : held) ++holdersOf[inode];
    heldBy.emplace(pid, std::move(held));
  }
  std::vector<std::int32_t> capturing;
  for (const auto& [pid, held] : heldBy) {
    const auto alone = static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [&](std::uint32_t inode) { return holdersOf[inode] == 1; }));
    const auto found = left.backedOf.find(pid);
    const std::size_t used = found == left.backedOf.end() ? 0 : found->second;
    if (alone > used && alone - used > left.idle && !processes.isSoundServer(pid)) capturing.push_back(pid);
  }
  return capturing;
}

}  // namespace

std::size_t countAmong(const ProcessSockets& read, const std::set<std::uint32_t>& sockets) {
  return static_cast<std::size_t>(std::count_if(
      read.inodes.begin(), read.inodes.end(), [&](std::uint32_t inode) { return sockets.contains(inode); }));
}

bool answers(const ProcessSockets& read, const std::set<std::uint32_t>& sockets, std::size_t enough) {
  return read.complete || (enough > 0 && countAmong(read, sockets) >= enough);
}

std::vector<std::optional<std::int32_t>> backedPids(
    const std::vector<Claim>& claims, const ServerConnections& connections, const ProcessView& view,
    const std::function<bool(std::string_view name)>& isSoundServer, const OwnPids& ownPids) {
  Processes processes(view, isSoundServer, ownPids);
  return backedAmong(claims, othersConnections(connections), processes);
}

Backing decideClaims(const std::vector<Claim>& claims, const ServerConnections& connections,
                     const ProcessView& view, const std::function<bool(std::string_view name)>& isSoundServer,
                     const OwnPids& ownPids) {
  const ServerConnections others = othersConnections(connections);
  Processes processes(view, isSoundServer, ownPids);
  Backing backing{backedAmong(claims, others, processes), {}};
  const LeftOver left = leftOver(claims, backing.pids, connections, others, ownPids);
  // Only the server's own clients are matched one to one with its
  // connections; client-less streams of native PipeWire clients are not.
  const std::set<std::uint32_t>& pool = others.soundServer;
  // Nothing left capturing: nobody to find. Counts that differ: a client
  // came or went while the kernel was read, and nothing is proven.
  if (left.idle == left.clients || left.backed > pool.size() || pool.size() - left.backed != left.clients) {
    return backing;
  }
  backing.capturing = eliminated(pool, left, processes);
  return backing;
}

}  // namespace micwatch::platform_linux
