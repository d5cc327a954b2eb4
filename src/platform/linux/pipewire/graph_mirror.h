#pragma once

// The mirror of a daemon's graph as its events build it: what libpipewire
// hands the registry's and the bound objects' listeners, taken in as the
// graph's plain values. Everything here comes from the daemon unchecked:
// any text may be null (a None where a string belongs), and the daemon
// chooses every count. So the mirror keeps only the few properties the
// rules read, each at most so long, holds at most so many objects, and says
// when a daemon sent past that: the connection is then dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/linux/pipewire/graph.h"

namespace micwatch::platform_linux {

// One property as libpipewire hands it over; either text may be null.
struct RawProperty {
  const char* key = nullptr;
  const char* value = nullptr;
};
using RawProperties = std::span<const RawProperty>;

// Objects in the mirror, of every kind, counting those announced and not
// bound yet and the proxies the daemon has not yet confirmed gone: many
// times a desktop's graph.
inline constexpr std::size_t kMaxMirroredObjects = 10000;
// A kept property's value: a pid, a binary's name, an application id, a
// media class. A longer one is not kept: the property reads as absent.
inline constexpr std::size_t kMaxKeptValue = std::size_t{64} * 1024;
// Every kept value of the mirror together.
inline constexpr std::size_t kMaxKeptBytes = std::size_t{4} * 1024 * 1024;

// The interfaces the mirror binds to read their info.
enum class Bindable : std::uint8_t { kClient, kNode, kLink };

// An object announced and not bound yet.
struct Unbound {
  std::uint32_t id = 0;
  Bindable kind = Bindable::kClient;
  std::uint32_t version = 0;  // the lower of the daemon's and ours
};

struct Mirror {
  Graph graph;
  std::deque<Unbound> unbound;  // in the order announced
  // Objects bound, and proxies released whose end the daemon has not
  // confirmed: libpipewire holds each until it does.
  std::size_t proxies = 0;
  std::size_t keptBytes = 0;  // of every kept property value
  // The daemon sent past a cap: nothing more is taken in, and the
  // connection is to be dropped.
  bool overrun = false;
};

// The interface versions the mirror speaks (libpipewire's own, at build).
struct BindableVersions {
  std::uint32_t client = 0;
  std::uint32_t node = 0;
  std::uint32_t link = 0;
};

// The properties of keys found in the list, each its first entry's value;
// entries with a null key or value, or a value longer than kMaxKeptValue,
// are passed over.
Properties keptProperties(RawProperties properties, std::span<const char* const> keys);

// A registry global: a port is taken in whole (its node, direction and
// monitor flag never change), a client, node or link queued for binding;
// anything else (a null type included) is not mirrored.
void takeGlobal(Mirror& mirror, std::uint32_t id, const char* type, std::uint32_t version,
                RawProperties properties, const BindableVersions& versions);
void takeGlobalRemove(Mirror& mirror, std::uint32_t id);

// The info of a bound object. Properties are given only when the event
// says they changed (nothing: as they were); the graph's version advances only when something kept
// changed, so that a running stream's other announcements cost the next
// survey nothing.
void takeClientInfo(Mirror& mirror, std::uint32_t id, std::optional<RawProperties> properties);
void takeNodeInfo(Mirror& mirror, std::uint32_t id, std::int32_t state,
                  std::optional<RawProperties> properties);
// A link's states and ends as the daemon numbers them.
struct LinkInfo {
  std::uint32_t outputNode = kNoIndex;
  std::uint32_t outputPort = kNoIndex;
  std::uint32_t inputNode = kNoIndex;
  std::uint32_t inputPort = kNoIndex;
  std::int32_t state = 0;
};
void takeLinkInfo(Mirror& mirror, std::uint32_t id, const LinkInfo& info);

// Objects the mirror holds or holds a proxy for, as kMaxMirroredObjects counts them.
std::size_t heldObjects(const Mirror& mirror);

// A proxy made or confirmed gone; past the cap the mirror is overrun.
void proxyMade(Mirror& mirror);
void proxyGone(Mirror& mirror);

}  // namespace micwatch::platform_linux
