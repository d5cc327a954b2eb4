/*
 * Turns a daemon's events into the plain values of Mirror::graph and keeps count of what they
 * cost. takeGlobal stores a port at once but only queues a client, node or link; the info
 * functions later fill in those entries by id, and takeGlobalRemove takes an id out of the queue
 * and the graph alike. Two totals run alongside, heldObjects and keptBytes, and passing either cap
 * sets mirror.overrun. Nothing here clears that flag, and the take functions return at once when
 * it is set. The caller reports its bindings through proxyMade and proxyGone, since the graph's
 * own clients, nodes and links are not counted.
 */
#include "platform/linux/pipewire/graph_mirror.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/linux/identity/pid_text.h"

namespace micwatch::platform_linux {
namespace {

constexpr const char* kPortNode = "node.id";
constexpr const char* kPortDirection = "port.direction";
constexpr const char* kPortMonitor = "port.monitor";

// A property missing from these lists never reaches the graph, so a rule that reads a new one
// needs its key added here. Each key added also makes changes of its value advance the graph's
// version and count towards kMaxKeptBytes.
constexpr const char* kClientKeys[] = {kPropVerifiedPid, kPropProcessId, kPropProcessBinary,
                                       kPropPortalAppId, kPropAppId,     kPropServerType};
constexpr const char* kNodeKeys[] = {kPropMakerClientId, kPropMediaClass,  kPropProcessId,
                                     kPropProcessBinary, kPropPortalAppId, kPropAppId};

constexpr const char* kClientType = "PipeWire:Interface:Client";
constexpr const char* kNodeType = "PipeWire:Interface:Node";
constexpr const char* kPortType = "PipeWire:Interface:Port";
constexpr const char* kLinkType = "PipeWire:Interface:Link";

// A value as long as it is, or, past the cap, one longer: a daemon's text
// of megabytes is never measured to its end.
std::size_t boundedLength(const char* value) { return strnlen(value, kMaxKeptValue + 1); }

// The first usable value of key in the list, or null.
const char* valueOf(RawProperties properties, const char* key) {
  // An entry with a null value does not end the search: a later entry of the same key can still
  // answer.
  for (const RawProperty& property : properties) {
    if (property.key != nullptr && property.value != nullptr && std::strcmp(property.key, key) == 0) {
      return property.value;
    }
  }
  return nullptr;
}

// Keys count as well as values, so an entry with an empty value still costs the length of its key.
std::size_t bytesOf(const Properties& properties) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : properties) bytes += key.size() + value.size();
  return bytes;
}

// Accounts for an object's kept properties replaced by others.
void replaceKept(Mirror& mirror, const Properties& before, const Properties& after) {
  // The subtraction is capped at the total because an unsigned count would wrap below zero. With
  // 100 bytes held, replacing 40 by 70 gives 130.
  mirror.keptBytes = mirror.keptBytes - std::min(mirror.keptBytes, bytesOf(before)) + bytesOf(after);
  if (mirror.keptBytes > kMaxKeptBytes) mirror.overrun = true;
}

// Called after the object was added: 10000 objects fit, and the one that makes 10001 is held but
// sets the flag.
void checkHeld(Mirror& mirror) {
  if (heldObjects(mirror) > kMaxMirroredObjects) mirror.overrun = true;
}

GraphPort portFrom(RawProperties properties) {
  GraphPort port;
  const char* node = valueOf(properties, kPortNode);
  // The id is read with the pid parser; text it refuses leaves the port with kNoIndex, just as a
  // missing id does.
  const auto parsed = node != nullptr ? parsePid(std::string_view(node, boundedLength(node))) : std::nullopt;
  port.node = parsed ? static_cast<std::uint32_t>(*parsed) : kNoIndex;
  const char* direction = valueOf(properties, kPortDirection);
  // Any other direction, a missing one included, reads as an input port.
  port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
  const char* monitor = valueOf(properties, kPortMonitor);
  port.monitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
  return port;
}

struct Interface {
  const char* type;
  Bindable kind;
};
// Ports are absent because takeGlobal handles them before it searches this table.
constexpr Interface kBindable[] = {
    {kClientType, Bindable::kClient}, {kNodeType, Bindable::kNode}, {kLinkType, Bindable::kLink}};

std::uint32_t versionOf(Bindable kind, const BindableVersions& versions) {
  switch (kind) {
    case Bindable::kClient:
      return versions.client;
    case Bindable::kNode:
      return versions.node;
    case Bindable::kLink:
      break;
  }
  return versions.link;
}

}  // namespace

Properties keptProperties(RawProperties properties, std::span<const char* const> keys) {
  Properties kept;
  std::vector<bool> decided(keys.size(), false);
  for (const RawProperty& property : properties) {
    if (property.key == nullptr || property.value == nullptr) continue;
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const char* wanted) { return std::strcmp(wanted, property.key) == 0; });
    if (key == keys.end()) continue;
    const auto index = static_cast<std::size_t>(key - keys.begin());
    if (decided[index]) continue;
    // Settled before the length is known: if the first usable value is too long, the key stays
    // absent and a later, shorter entry does not take its place.
    decided[index] = true;
    const std::size_t length = boundedLength(property.value);
    if (length <= kMaxKeptValue) kept.emplace(*key, std::string(property.value, length));
  }
  return kept;
}

std::size_t heldObjects(const Mirror& mirror) {
  // Clients, nodes and links in the graph are left out of the sum: a bound object already counts
  // as its proxy and would count twice.
  return mirror.graph.ports.size() + mirror.unbound.size() + mirror.proxies;
}

void proxyMade(Mirror& mirror) {
  ++mirror.proxies;
  checkHeld(mirror);
}

void proxyGone(Mirror& mirror) {
  // Keeps a surplus call from wrapping the unsigned count, which would read as far past the cap.
  if (mirror.proxies > 0) --mirror.proxies;
}

void takeGlobal(Mirror& mirror, std::uint32_t id, const char* type, std::uint32_t version,
                RawProperties properties, const BindableVersions& versions) {
  if (mirror.overrun || type == nullptr) return;
  if (std::strcmp(type, kPortType) == 0) {
    ++mirror.graph.version;
    // A port announced again under the same id replaces the earlier one and is counted once.
    mirror.graph.ports[id] = portFrom(properties);
    checkHeld(mirror);
    return;
  }
  const auto bindable =
      std::find_if(std::begin(kBindable), std::end(kBindable),
                   [&](const Interface& interface) { return std::strcmp(type, interface.type) == 0; });
  if (bindable == std::end(kBindable)) return;
  // The graph's version stands still here, as a queued object changes nothing in the graph until
  // its info arrives.
  mirror.unbound.push_back({id, bindable->kind, std::min(version, versionOf(bindable->kind, versions))});
  checkHeld(mirror);
}

void takeGlobalRemove(Mirror& mirror, std::uint32_t id) {
  if (mirror.overrun) return;
  if (!mirror.unbound.empty()) {
    // An object that goes before it was bound must leave the queue too, or it would still be
    // waiting there to be bound.
    std::erase_if(mirror.unbound, [id](const Unbound& object) { return object.id == id; });
  }
  Graph& graph = mirror.graph;
  // The event gives only an id, not a kind, so every map is tried, and the version advances even
  // when none holds it. The proxy count is untouched; proxyGone lowers it.
  ++graph.version;
  if (const auto client = graph.clients.find(id); client != graph.clients.end()) {
    // Has to come before the erase, since the bytes to give back are measured from the entry
    // itself.
    replaceKept(mirror, client->second.properties, {});
    graph.clients.erase(client);
  }
  if (const auto node = graph.nodes.find(id); node != graph.nodes.end()) {
    replaceKept(mirror, node->second.properties, {});
    graph.nodes.erase(node);
  }
  graph.ports.erase(id);
  graph.links.erase(id);
}

void takeClientInfo(Mirror& mirror, std::uint32_t id, std::optional<RawProperties> properties) {
  if (mirror.overrun || !properties) return;
  Graph& graph = mirror.graph;
  auto kept = keptProperties(*properties, kClientKeys);
  const auto [client, added] = graph.clients.try_emplace(id);
  // Arrivals start at 1 and go to new entries only: later info for the same client keeps its
  // number, while an id removed and used again gets the next one.
  if (added) client->second.arrival = ++graph.arrivals;
  // A new client goes on even when none of its properties were kept, so its arrival still advances
  // the version.
  if (!added && client->second.properties == kept) return;
  // Measures kept before the next line moves it away. If this passes the byte cap, the properties
  // are still stored; it is the following event that is refused.
  replaceKept(mirror, client->second.properties, kept);
  client->second.properties = std::move(kept);
  ++graph.version;
}

void takeNodeInfo(Mirror& mirror, std::uint32_t id, std::int32_t state,
                  std::optional<RawProperties> properties) {
  if (mirror.overrun) return;
  Graph& graph = mirror.graph;
  GraphNode seen;
  // Clamped before the cast so that the enum holds only states it names.
  seen.state = static_cast<NodeState>(std::clamp<std::int32_t>(state, -1, 3));
  const auto [node, added] = graph.nodes.try_emplace(id);
  // For a node just added, the stored properties are still empty, so a first event without
  // properties gives an empty set.
  seen.properties = properties ? keptProperties(*properties, kNodeKeys) : node->second.properties;
  if (!added && node->second.state == seen.state && node->second.properties == seen.properties) return;
  replaceKept(mirror, node->second.properties, seen.properties);
  node->second = std::move(seen);
  ++graph.version;
}

void takeLinkInfo(Mirror& mirror, std::uint32_t id, const LinkInfo& info) {
  if (mirror.overrun) return;
  Graph& graph = mirror.graph;
  const GraphLink seen{info.outputNode, info.outputPort, info.inputNode, info.inputPort,
                       static_cast<LinkState>(std::clamp<std::int32_t>(info.state, -2, 4))};
  // Links hold no text, so no bytes are accounted for; a new link is stored here and the
  // assignment below matters only for a known one.
  const auto [link, added] = graph.links.try_emplace(id, seen);
  if (!added && link->second == seen) return;
  link->second = seen;
  ++graph.version;
}

}  // namespace micwatch::platform_linux
