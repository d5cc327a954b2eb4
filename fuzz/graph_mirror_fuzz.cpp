// Fuzz target: the PipeWire mirror fed any events libpipewire could hand its
// listeners (graph_mirror.h), nulls where strings belong, any counts and
// lengths, then the graph's capture rules over what it holds.
//
// Input, read from the front (missing bytes read as 0), a step per byte:
//   step % 8  0 global         id, type (see kTypes), version, properties
//             1 global removed id
//             2 client info    id, properties, or none when bit 3 of the step is set
//             3 node info      id, state (a signed byte), properties or none as above
//             4 link info      id, output node, output port, input node, input port, state
//             5 proxies made   64 times the next byte
//             6 proxy gone
//             7 ports          64 times the next byte announced, ids from the next byte up
//   properties: a count byte (at most 32), then each entry's key (see kKeys; 0 null) and value:
//     a byte 0 null, 1 a text (a length byte and as many bytes), 2 a long text,
//     kMaxKeptValue plus the next byte less 128, 3 a small number as text
//
// Property: the mirror never holds more than its caps allow (objects, the
// bytes kept) unless it says it is overrun, and once overrun takes nothing
// more in; what it counts as kept is what it keeps; only the keys the rules
// read are kept, each at most kMaxKeptValue long; states are the daemon's
// own; the capture rules then run over the graph, and list no pid that no
// kept property names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "input_reader.h"
#include "platform/linux/pipewire/graph.h"
#include "platform/linux/pipewire/graph_mirror.h"
#include "property.h"

namespace {

using namespace micwatch::platform_linux;

using fuzz::check;
using fuzz::Reader;

constexpr const char* kTypes[] = {nullptr,
                                  "PipeWire:Interface:Client",
                                  "PipeWire:Interface:Node",
                                  "PipeWire:Interface:Port",
                                  "PipeWire:Interface:Link",
                                  "PipeWire:Interface:Core",
                                  "PipeWire:Interface:Nod",
                                  ""};
constexpr const char* kKeys[] = {
    nullptr,          kPropVerifiedPid, kPropProcessId,     kPropProcessBinary, kPropPortalAppId,
    kPropAppId,       kPropServerType,  kPropMakerClientId, kPropMediaClass,    "node.id",
    "port.direction", "port.monitor",   "media.class.x",    "application.name", ""};
constexpr const char* kKeptKeys[] = {kPropVerifiedPid, kPropProcessId,  kPropProcessBinary, kPropPortalAppId,
                                     kPropAppId,       kPropServerType, kPropMakerClientId, kPropMediaClass};
constexpr BindableVersions kVersions{3, 3, 3};

// One event's properties, the texts they point to held alongside.
struct Event {
  std::vector<std::string> texts;
  std::vector<RawProperty> properties;
};

Event propertiesFrom(Reader& in) {
  Event event;
  const std::size_t count = in.byte() % 33U;
  event.texts.reserve(count);
  std::vector<std::pair<const char*, int>> entries;  // key, text index or -1 for null
  for (std::size_t i = 0; i < count; ++i) {
    const char* key = kKeys[in.byte() % std::size(kKeys)];
    switch (in.byte() % 4U) {
      case 0:
        entries.emplace_back(key, -1);
        continue;
      case 1:
        event.texts.push_back(in.bytes(in.byte()));
        break;
      case 2:
        event.texts.emplace_back(kMaxKeptValue + in.byte() - 128, 'v');
        break;
      default:
        event.texts.push_back(std::to_string(in.byte() % 16U));
        break;
    }
    entries.emplace_back(key, static_cast<int>(event.texts.size() - 1));
  }
  for (const auto& [key, text] : entries) {
    event.properties.push_back(
        {key, text < 0 ? nullptr : event.texts[static_cast<std::size_t>(text)].c_str()});
  }
  return event;
}

std::uint32_t idFrom(Reader& in) {
  const std::uint8_t id = in.byte();
  return id == 0xFF ? kNoIndex : id;
}

void step(Mirror& mirror, Reader& in) {
  const std::uint8_t what = in.byte();
  const bool unchanged = (what & 0x08U) != 0;
  switch (what % 8U) {
    case 0: {
      const std::uint32_t id = idFrom(in);
      const char* type = kTypes[in.byte() % std::size(kTypes)];
      const std::uint32_t version = in.byte();
      const Event event = propertiesFrom(in);
      takeGlobal(mirror, id, type, version, event.properties, kVersions);
      break;
    }
    case 1:
      takeGlobalRemove(mirror, idFrom(in));
      break;
    case 2: {
      const std::uint32_t id = idFrom(in);
      const Event event = propertiesFrom(in);
      takeClientInfo(mirror, id, unchanged ? std::nullopt : std::optional<RawProperties>(event.properties));
      break;
    }
    case 3: {
      const std::uint32_t id = idFrom(in);
      const auto state = static_cast<std::int8_t>(in.byte());
      const Event event = propertiesFrom(in);
      takeNodeInfo(mirror, id, state,
                   unchanged ? std::nullopt : std::optional<RawProperties>(event.properties));
      break;
    }
    case 4: {
      const std::uint32_t id = idFrom(in);
      LinkInfo info{idFrom(in), idFrom(in), idFrom(in), idFrom(in), static_cast<std::int8_t>(in.byte())};
      takeLinkInfo(mirror, id, info);
      break;
    }
    case 5:
      for (int i = 0, n = 64 * in.byte(); i < n; ++i) proxyMade(mirror);
      break;
    case 6:
      proxyGone(mirror);
      break;
    default: {
      const int count = 64 * in.byte();
      const std::uint32_t first = in.byte() * 1000U;
      for (int i = 0; i < count; ++i) {
        takeGlobal(mirror, first + static_cast<std::uint32_t>(i), "PipeWire:Interface:Port", 3, {},
                   kVersions);
      }
      break;
    }
  }
}

std::size_t keptBytesOf(const Graph& graph) {
  std::size_t bytes = 0;
  const auto add = [&](const Properties& properties) {
    for (const auto& entry : properties) {
      const std::string& key = entry.first;
      const std::string& value = entry.second;
      const bool known = std::any_of(std::begin(kKeptKeys), std::end(kKeptKeys),
                                     [&](const char* kept) { return key == kept; });
      check(known, "a key the rules never read is kept", key);
      check(value.size() <= kMaxKeptValue, "a kept value is longer than the cap", key);
      bytes += key.size() + value.size();
    }
  };
  for (const auto& [id, client] : graph.clients) add(client.properties);
  for (const auto& [id, node] : graph.nodes) {
    add(node.properties);
    const auto state = static_cast<int>(node.state);
    check(state >= -1 && state <= 3, "a node state the daemon does not have");
  }
  for (const auto& [id, link] : graph.links) {
    const auto state = static_cast<int>(link.state);
    check(state >= -2 && state <= 4, "a link state the daemon does not have");
  }
  return bytes;
}

// The pids the kept properties name, which are all the rules may list.
std::set<std::int32_t> namedPids(const Graph& graph) {
  std::set<std::int32_t> pids;
  const auto add = [&](const Properties& properties) {
    for (const char* key : {kPropVerifiedPid, kPropProcessId}) {
      const auto found = properties.find(key);
      if (found == properties.end()) continue;
      try {
        std::size_t used = 0;
        const long pid = std::stol(found->second, &used);
        if (used == found->second.size()) pids.insert(static_cast<std::int32_t>(pid));
      } catch (...) {
      }
    }
  };
  for (const auto& [id, client] : graph.clients) add(client.properties);
  for (const auto& [id, node] : graph.nodes) add(node.properties);
  return pids;
}

void checkMirror(const Mirror& mirror) {
  if (!mirror.overrun) {
    check(heldObjects(mirror) <= kMaxMirroredObjects, "more objects held than the cap, not overrun");
    check(mirror.keptBytes <= kMaxKeptBytes, "more bytes kept than the cap, not overrun");
  }
  check(mirror.keptBytes == keptBytesOf(mirror.graph), "the bytes counted as kept are not the bytes kept");
}

void checkRules(const Graph& graph) {
  const IsSoundServer isSoundServer = [](std::int32_t pid) { return pid % 5 == 0; };
  // Every claim is backed as itself, the way the kernel would back an honest one.
  const BackRelayedClaims back = [](std::int32_t, const std::vector<Claim>& claims) {
    Backing backing;
    for (const Claim& claim : claims) {
      backing.pids.push_back(claim.pid == kNoDeclaredPid ? std::nullopt : std::optional(claim.pid));
    }
    return backing;
  };
  const std::set<std::int32_t> named = namedPids(graph);
  for (const ProcessObject& object : graphObjects(graph, {}, isSoundServer, back)) {
    check(!object.pid || named.contains(*object.pid), "a pid no kept property names is listed");
  }
  for (const auto& [id, node] : graph.nodes) capturesInput(graph, id);
}

// What shows that a mirror took something in.
std::vector<std::size_t> sizesOf(const Mirror& mirror) {
  const Graph& graph = mirror.graph;
  return {graph.version,      graph.clients.size(), graph.nodes.size(),   graph.ports.size(),
          graph.links.size(), mirror.keptBytes,     mirror.unbound.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Mirror mirror;
  while (!in.empty()) {
    const bool wasOverrun = mirror.overrun;
    const auto before = sizesOf(mirror);
    step(mirror, in);
    checkMirror(mirror);
    if (wasOverrun) {
      check(mirror.overrun, "an overrun mirror came back");
      check(sizesOf(mirror) == before, "an overrun mirror took more in");
    }
  }
  checkRules(mirror.graph);
  return 0;
}
