#pragma once

// A pid a sound-server client claims for itself is only a claim: a
// sandboxed app claims its pid inside its own pid namespace, and any client
// can claim any number, the pid of an innocent process included. These
// functions decide which claims the kernel's view of the connections backs,
// and as which host pid.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/server_sockets.h"

namespace micwatch::platform_linux {

// The sockets a process holds, in the order of its descriptors, as far as
// they were read: a read may stop once it has seen what a decision needs.
struct ProcessSockets {
  std::vector<std::uint32_t> inodes;  // empty and complete: gone or not inspectable
  bool complete = true;               // every descriptor was read
};

// How many of the sockets read are among these.
std::size_t countAmong(const ProcessSockets& read, const std::set<std::uint32_t>& sockets);

// Whether a read answers a question: it is complete, or already shows
// `enough` of the sockets (enough 0 asks for every one).
bool answers(const ProcessSockets& read, const std::set<std::uint32_t>& sockets, std::size_t enough);

// What /proc shows of processes, as far as checking a claim needs.
struct ProcessView {
  // Reading may stop once `enough` of the sockets read are in `among`;
  // enough 0 reads every descriptor.
  std::function<ProcessSockets(std::int32_t pid, const std::set<std::uint32_t>& among, std::size_t enough)>
      socketsOf;
  std::function<std::vector<std::int32_t>()> pidsInOtherPidNamespaces;
  std::function<std::optional<std::int32_t>(std::int32_t pid)> innermostPid;  // NSpid's last
  std::function<std::string(std::int32_t pid)> nameOf;                        // the kernel's name (comm)
  std::function<std::string(std::int32_t pid)> executableName;                // base name of /proc/PID/exe
  // Every process this user may inspect, in any pid namespace: read only
  // to find who holds the connections no claim accounts for.
  std::function<std::vector<std::int32_t>()> allPids;
  // The application a process belongs to as its own side shows it: the
  // /.flatpak-info in its root, else its systemd unit. Empty: not known.
  std::function<std::string(std::int32_t pid)> appIdOf;
};

// Which of the server's connections a claimant came over.
enum class ClaimPool {
  kSoundServer,     // a client of the server we talk to
  kPipeWireDaemon,  // a native PipeWire client's stream, seen without a client
};

// The pid of a claim whose client declares none.
inline constexpr std::int32_t kNoDeclaredPid = 0;

struct Claim {
  std::int32_t pid = kNoDeclaredPid;
  std::string binary;  // the claimed application.process.binary
  std::string peer;    // the server's own description of the client's end
  ClaimPool pool = ClaimPool::kSoundServer;
  bool capturing = false;  // holds a recording stream that is running
  // The server vouches for this pid (a native PipeWire client): nothing is
  // decided, the claim only uses up one of the process's connections.
  bool vouched = false;
  // Came over TCP though its peer is not named (pipewire-pulse's TCP
  // clients): counted against the server's connections like the rest, for
  // which the TCP table must be read.
  bool overTcp = false;
  // The application the client is: the id the server read from the peer
  // (pipewire-pulse's portal app id) or, weaker, the one it declares.
  std::string appId{};
  // Holds a connection of its own to the server. A client the server made
  // for itself (pipewire-pulse's own, a module's) holds none, and is not
  // counted when eliminating.
  bool connected = true;
};

// The pids of the tool's own processes: this one, and its workers (a root
// run) or its parent (a worker). The tool captures nothing, so a server
// that leaves its client out of its lists, or hands its connections to
// other processes, must not get it listed: these pids back no claim and
// are never found by elimination, and the sockets this process holds
// (ServerConnections::ownSockets) are no client's connection, whoever else
// the kernel shows holding them.
using OwnPids = std::set<std::int32_t>;

// The host pid the kernel backs for each claim, in order; nothing where a
// claim is not believed. A claim whose peer is a TCP address is believed
// only for the process holding that very connection (a peer on another
// host: never). Others are counted: a process that holds k connections of
// the pool backs at most k claimants of its pid; claimants of a pid
// inside a sandbox (another pid namespace) are matched one to one with the
// sandboxed processes that have that pid and hold connections, by name and
// connection counts, and by application where both sides know it. Where several pairings fit, capturing
// claimants are still believed when every pairing lists the same processes. Sound servers back no claims.
std::vector<std::optional<std::int32_t>> backedPids(
    const std::vector<Claim>& claims, const ServerConnections& connections, const ProcessView& view,
    const std::function<bool(std::string_view name)>& isSoundServer, const OwnPids& ownPids);

struct Backing {
  std::vector<std::optional<std::int32_t>> pids;  // for each claim, as backedPids
  // Processes proven to capture by elimination though no claim of theirs
  // holds: host pids, never a sound server's.
  std::vector<std::int32_t> capturing;
};

// backedPids, then elimination over what is left of the server's clients:
// those whose claims are not backed or who declare no pid, against the
// server's connections no backed claim uses and the processes holding them.
// Every server client that holds a connection must be among the claims,
// with pid kNoDeclaredPid where it declares none. Where as many
// connections as clients are left and n of those clients are not
// capturing, a process holding more than n of the left connections (held
// by it alone) captures, whichever client is whose. Nothing else is
// decided: left-over counts that differ (a client connecting while the
// kernel was read) prove nothing. The tool's own clients (those naming one
// of its sockets as their end, else those declaring one of its pids, idle
// ones first) are set against its own sockets and left out of the count.
Backing decideClaims(const std::vector<Claim>& claims, const ServerConnections& connections,
                     const ProcessView& view, const std::function<bool(std::string_view name)>& isSoundServer,
                     const OwnPids& ownPids);

}  // namespace micwatch::platform_linux
