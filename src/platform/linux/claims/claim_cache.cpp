#include "platform/linux/claims/claim_cache.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/kernel/inet_sockets.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

ClaimKeys keysOf(const std::vector<Claim>& claims) {
  ClaimKeys keys;
  for (const Claim& claim : claims) keys.emplace(claim.pid, claim.binary, claim.peer, claim.pool);
  return keys;
}

bool allKnown(const ClaimKeys& known, const std::vector<Claim>& claims) {
  return std::all_of(claims.begin(), claims.end(), [&](const Claim& claim) {
    return known.find(std::tuple<std::int32_t, std::string_view, std::string_view, ClaimPool>(
               claim.pid, claim.binary, claim.peer, claim.pool)) != known.end();
  });
}

}  // namespace

KernelFacts realKernelFacts(std::function<ServerPlace()> place) {
  const auto placeNow = [place = std::move(place)] { return place ? place() : ServerPlace{}; };
  return {
      [placeNow](ServerProcess& server) { lookForServerProcess(server, placeNow()); },
      [placeNow](ServerProcess& server, bool withTcp) {
        return readServerConnections(server, withTcp, placeNow());
      },
      [](ProcessFacts& facts, const NameOf& nameOf) { return procView(facts, nameOf); },
      [](std::int32_t pid) {
        std::array<char, 64> name{};
        return processName(pid, name.data(), name.size()) > 0 ? std::string(name.data()) : std::string();
      },
  };
}

Backing ClaimCache::back(ServerProcess& server, const std::set<std::uint64_t>& clients,
                         const std::vector<Claim>& claims, const KernelFacts& kernel, const NameOf& nameOf,
                         const OwnPids& ownPids) {
  // The TCP table is dear to read, and read only for a capturing client
  // whose end is a TCP address. Without it no TCP connection backs any
  // claim; an idle client's claim then fails, which lists nothing less.
  // A client over TCP that does not name its end is counted with the
  // others, capturing or not, so the table is read while one is there.
  const bool withTcp = std::any_of(claims.begin(), claims.end(), [](const Claim& claim) {
    return claim.overTcp || (claim.capturing && isTcpPeer(claim.peer));
  });
  if (!clients_ || *clients_ != clients || (withTcp && !withTcp_) || !allKnown(claims_, claims)) {
    withTcp_ = withTcp;
    connections_ = kernel.serverConnections(server, withTcp);
    ++reads_;
    facts_ = ProcessFacts{};
    clients_ = clients;
    claims_ = keysOf(claims);
    // A table the kernel did not give shows no connections, and so backs
    // no claim: read again on the next call rather than keep that.
    if (!connections_.complete) clients_.reset();
  }
  return decideClaims(claims, connections_, kernel.processView(facts_, nameOf), isSoundServerName, ownPids);
}

}  // namespace micwatch::platform_linux
