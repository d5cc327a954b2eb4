#include "platform/linux/pulse/stream_rules.h"

#include "platform/linux/alsa/capture_owners.h"
#include "platform/linux/identity/pid_text.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace micwatch::platform_linux {
namespace {

std::string_view property(const Properties& properties, std::string_view key) {
  const auto found = properties.find(key);
  return found == properties.end() ? std::string_view() : std::string_view(found->second);
}

// The stream's own value first, then its client's.
std::string_view streamProperty(const PulseRecording& recording, const PulseClient* client,
                                std::string_view key) {
  const auto own = property(recording.properties, key);
  if (!own.empty() || client == nullptr) return own;
  return property(client->properties, key);
}

const PulseClient* clientOf(const PulseState& pulse, std::uint32_t index) {
  const auto found = pulse.clients.find(index);
  return found == pulse.clients.end() ? nullptr : &found->second;
}

// Recording what a sink plays is not audio input, and a corked stream
// captures nothing.
bool runsInput(const PulseState& pulse, const PulseRecording& recording) {
  return !recording.corked && !pulse.monitorSources.contains(recording.source);
}

// Who a stream belongs to: a client of the server, or, for a stream seen
// without one, the pid it claims (its own object when it claims none).
struct Owner {
  enum Kind { kClient, kClaimedPid, kStream } kind = kClient;
  std::uint32_t id = 0;  // client index, claimed pid, or stream index

  bool operator<(const Owner& other) const { return std::tie(kind, id) < std::tie(other.kind, other.id); }
};

struct Owners {
  std::map<std::uint32_t, Owner> of;            // by stream index
  std::map<Owner, const Properties*> claiming;  // whose properties say the pid
  std::map<Owner, bool> capturing;
};

// Under PipeWire a stream a native client made inside itself shows no
// client, but the daemon names the client that made it.
std::optional<std::uint32_t> makerClient(const PulseState& pulse, const PulseRecording& recording) {
  const auto maker = property(recording.properties, kPropMakerClientId);
  if (maker.empty()) return std::nullopt;
  for (const auto& [index, client] : pulse.clients) {
    if (property(client.properties, kPropObjectId) == maker) return index;
  }
  return std::nullopt;
}

Owners ownersOf(const PulseState& pulse) {
  Owners owners;
  for (const auto& [index, client] : pulse.clients) {
    owners.claiming.emplace(Owner{Owner::kClient, index}, &client.properties);
    owners.capturing.emplace(Owner{Owner::kClient, index}, false);
  }
  for (const auto& [index, recording] : pulse.recordings) {
    Owner owner{Owner::kClient, recording.client};
    if (clientOf(pulse, recording.client) == nullptr) {
      if (const auto maker = makerClient(pulse, recording)) {
        owner.id = *maker;
      } else if (const auto claim = parsePid(property(recording.properties, kPropProcessId))) {
        owner = {Owner::kClaimedPid, static_cast<std::uint32_t>(*claim)};
      } else {
        owner = {Owner::kStream, index};
      }
      owners.claiming.emplace(owner, &recording.properties);
    }
    owners.of.emplace(index, owner);
    owners.capturing[owner] |= runsInput(pulse, recording);
  }
  return owners;
}

// Whether a client came over a connection of its own: the server
// describes its end. Clients a module makes inside the server do not.
bool holdsConnection(const Properties& properties) {
  return !property(properties, kPropPeer).empty() || !property(properties, kPropServerType).empty();
}

struct OwnerPids {
  std::map<Owner, std::optional<std::int32_t>> of;
  std::vector<std::int32_t> capturing;  // proven by elimination, no owner known
};

// The pid of every owner: the one the server verified, else the claimed one
// the kernel backs. All claims go to the kernel together, with the clients
// that declare no pid, which elimination needs counted.
OwnerPids ownerPids(const Owners& owners, const IsSoundServer& isSoundServer, const BackClaims& backClaims,
                    bool servedByPipeWire) {
  OwnerPids pids;
  std::vector<Claim> claims;
  std::vector<Owner> claimants;
  for (const auto& [owner, properties] : owners.claiming) {
    const auto found = clientPid(*properties, isSoundServer, servedByPipeWire);
    const bool client = owner.kind == Owner::kClient;
    if (found && found->verifiedByServer) {
      pids.of.emplace(owner, found->pid);
    } else if (!found && !(client && holdsConnection(*properties))) {
      pids.of.emplace(owner, std::nullopt);
    } else {
      Claim claim{found ? found->pid : kNoDeclaredPid, std::string(property(*properties, kPropProcessBinary)),
                  std::string(property(*properties, kPropPeer)),
                  client ? ClaimPool::kSoundServer : ClaimPool::kPipeWireDaemon, owners.capturing.at(owner)};
      claim.overTcp = property(*properties, kPropServerType) == "tcp";
      claim.connected = !client || holdsConnection(*properties);
      claim.appId = property(*properties, kPropPortalAppId);
      if (claim.appId.empty()) claim.appId = property(*properties, kPropAppId);
      claims.push_back(std::move(claim));
      claimants.push_back(owner);
    }
  }
  if (claims.empty()) return pids;
  // A native client the server vouches for holds a connection to the
  // PipeWire daemon of its own: that one backs no client-less stream.
  if (std::any_of(claims.begin(), claims.end(),
                  [](const Claim& claim) { return claim.pool == ClaimPool::kPipeWireDaemon; })) {
    for (const auto& [owner, pid] : pids.of) {
      if (owner.kind == Owner::kClient && pid) {
        claims.push_back(Claim{*pid, {}, {}, ClaimPool::kPipeWireDaemon, false, true});
      }
    }
  }
  Backing backed = backClaims(claims);
  for (std::size_t i = 0; i < claimants.size(); ++i) {
    pids.of.emplace(claimants[i], i < backed.pids.size() ? backed.pids[i] : std::nullopt);
  }
  pids.capturing = std::move(backed.capturing);
  return pids;
}

}  // namespace

std::optional<ClientPid> clientPid(const Properties& client, const IsSoundServer& isSoundServer,
                                   bool servedByPipeWire) {
  if (servedByPipeWire) {
    const auto verified = parsePid(property(client, kPropVerifiedPid));
    if (verified && !isSoundServer(*verified)) return ClientPid{*verified, true};
  }
  const auto claimed = parsePid(property(client, kPropProcessId));
  if (!claimed) return std::nullopt;
  return ClientPid{*claimed, false};
}

std::vector<ProcessObject> processObjects(const PulseState& pulse, const std::vector<AlsaCapture>& alsa,
                                          const IsSoundServer& isSoundServer, const BackClaims& backClaims,
                                          bool servedByPipeWire) {
  const Owners owners = ownersOf(pulse);
  const OwnerPids owned = ownerPids(owners, isSoundServer, backClaims, servedByPipeWire);
  const std::map<Owner, std::optional<std::int32_t>>& pids = owned.of;
  Grouping grouping;
  for (const auto& [index, recording] : pulse.recordings) {
    const Owner owner = owners.of.at(index);
    const PulseClient* client = owner.kind == Owner::kClient ? clientOf(pulse, owner.id) : nullptr;
    const auto pid = pids.find(owner);
    ProcessObject& object = grouping.objectFor(pid == pids.end() ? std::nullopt : pid->second);
    object.runningInput |= runsInput(pulse, recording);
    adoptIfEmpty(object.portalAppId, streamProperty(recording, client, kPropPortalAppId));
    adoptIfEmpty(object.declaredAppId, streamProperty(recording, client, kPropAppId));
  }
  for (const std::int32_t pid : owned.capturing) grouping.objectFor(pid).runningInput = true;
  addCaptureOwners(grouping, alsa, isSoundServer);
  return grouping.objects;
}

}  // namespace micwatch::platform_linux
