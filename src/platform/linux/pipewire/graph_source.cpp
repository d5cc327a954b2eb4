/*
 * Answers a survey's request for the PipeWire graph and says whether its daemon also serves
 * PulseAudio clients. A query first checks that the socket is present, then has the kept client
 * bring its graph up to date, and last looks for a pulse relay among the graph's clients. That
 * last answer is remembered per graph version, and per client arrival within one connection.
 */
#include "platform/linux/pipewire/graph_source.h"

#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "platform/linux/identity/pid_text.h"
#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/pipewire/pipewire_socket.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

std::optional<std::string> fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A client with no verified pid, or one that does not parse, is no relay; a process whose name
// cannot be read stays false in byPid.
bool isPulseRelay(const GraphClient& client, std::map<std::int32_t, bool>& byPid) {
  const auto found = client.properties.find(kPropVerifiedPid);
  const auto pid = found == client.properties.end() ? std::nullopt : parsePid(found->second);
  if (!pid) return false;
  const auto [at, added] = byPid.try_emplace(*pid, false);
  if (added) {
    char name[64];
    at->second = processName(*pid, name, sizeof name) > 0 && isPipeWirePulseName(name);
  }
  return at->second;
}

}  // namespace

bool PulseRelayMemo::present(const Graph& graph) {
  if (connection_ == graph.connection && version_ == graph.version) return present_;
  // A new connection numbers its graph anew, so arrivals kept from the old one could match other
  // clients.
  if (connection_ != graph.connection) {
    connection_ = graph.connection;
    isRelay_.clear();
  }
  version_ = graph.version;
  present_ = anyRelay(graph);
  return present_;
}

bool PulseRelayMemo::anyRelay(const Graph& graph) {
  const auto arrivals = clientArrivals(graph);
  std::erase_if(isRelay_, [&](const auto& entry) { return !arrivals.contains(entry.first); });
  // Every client pipewire-pulse relays carries its pid: its name is read
  // once however many arrived together.
  std::map<std::int32_t, bool> byPid;
  bool any = false;
  for (const auto& [id, client] : graph.clients) {
    auto known = isRelay_.find(client.arrival);
    if (known == isRelay_.end()) known = isRelay_.emplace(client.arrival, isPulseRelay(client, byPid)).first;
    // No early exit: every client is classified now, so the next version reads names only for new
    // arrivals.
    any = any || known->second;
  }
  return any;
}

GraphSource::GraphSource(ReadySet* ready)
    : socketPath_(pipeWireSocketPath(fromEnvironment)), client_(socketPath_.value_or(std::string()), ready) {
  watch_.ready = ready;
}

// client_ is declared after socketPath_, so the path is copied before it is moved from.
GraphSource::GraphSource(std::string socketPath, std::function<bool()> mayConnect)
    : socketPath_(socketPath), mayConnect_(std::move(mayConnect)), client_(std::move(socketPath)) {}

std::optional<GraphView> GraphSource::query(std::chrono::milliseconds timeout) {
  // Where there is no socket, libpipewire is never loaded.
  if (!socketPath_ || !socketPresent(watch_, *socketPath_)) return std::nullopt;
  // Asked only before a fresh connection, not while the kept one answers; an unreadable socket
  // list counts as no daemon.
  const Graph* graph = client_.query(timeout, [this] {
    if (mayConnect_ && !mayConnect_()) return false;
    const auto sockets = connectedUnixSockets();
    return sockets && acceptedConnectionsAt(*sockets, *socketPath_);
  });
  if (graph == nullptr) return std::nullopt;
  return GraphView{graph, relay_.present(*graph)};
}

}  // namespace micwatch::platform_linux
