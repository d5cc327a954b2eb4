#pragma once

// The PipeWire graph as the survey takes it: from a daemon that is there
// and has accepted connections, over the tool's kept native connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/pipewire/graph.h"
#include "platform/linux/pipewire/pipewire_client.h"
#include "platform/linux/pipewire/socket_watch.h"

namespace micwatch::platform_linux {

struct GraphView {
  const Graph* graph = nullptr;  // valid until the next query
  // pipewire-pulse is one of the daemon's clients: the daemon is the user's
  // sound server. Otherwise a PipeWire daemon may run beside PulseAudio (for
  // screen sharing, as Debian sets it up) and its graph holds none of the
  // audio clients.
  bool servesPulseClients = false;
};

// Whether pipewire-pulse is among the graph's clients, each client's
// process asked once while it stays connected.
class PulseRelayMemo {
 public:
  bool present(const Graph& graph);

 private:
  bool anyRelay(const Graph& graph);

  std::uint64_t connection_ = 0;
  std::uint64_t version_ = 0;  // of the graph last asked about
  bool present_ = false;
  std::map<std::uint64_t, bool> isRelay_;  // by client arrival
};

class GraphSource {
 public:
  // The socket is named once: the tool's environment never changes while
  // it runs. With a ready set, the socket watch and the kept connection
  // are looked at there once a survey with the rest.
  explicit GraphSource(ReadySet* ready = nullptr);
  // A daemon's socket named by the caller: one user's of several, connected
  // to only while mayConnect says so.
  GraphSource(std::string socketPath, std::function<bool()> mayConnect);

  // The graph as of now; nothing when no PipeWire daemon is there or none
  // answers, and the PulseAudio protocol is to be asked instead.
  std::optional<GraphView> query(std::chrono::milliseconds timeout);

 private:
  std::optional<std::string> socketPath_;
  std::function<bool()> mayConnect_;
  SocketWatch watch_;
  PipeWireClient client_;
  PulseRelayMemo relay_;
};

}  // namespace micwatch::platform_linux
