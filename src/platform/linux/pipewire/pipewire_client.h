#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/base/ready_set.h"
#include "platform/linux/pipewire/graph.h"

namespace micwatch::platform_linux {

struct PipeWireConnection;

// Whether an error event the daemon sends about object id (errno res,
// negated) means the connection is lost, rather than one object.
bool coreErrorEndsConnection(std::uint32_t id, int res);

// The tool's own native connection to a PipeWire daemon, kept between
// surveys and relayed to libpipewire (daemon_relay.h), and its mirror of
// the daemon's graph (graph_mirror.h).
class PipeWireClient {
 public:
  // The daemon's socket, an absolute path. With a ready set, a kept
  // connection's loop is looked at there once a survey with the rest.
  explicit PipeWireClient(std::string socketPath, ReadySet* ready = nullptr);
  ~PipeWireClient();
  PipeWireClient(const PipeWireClient&) = delete;
  PipeWireClient& operator=(const PipeWireClient&) = delete;

  // The graph as of now: the first call mirrors the registry and binds its
  // clients, nodes and links (ports come whole with the registry); later
  // calls take one round trip (a core sync), and one more for every 64
  // objects that appeared since. Null when no daemon answers in time and no
  // complete mirror is held (a first mirror is waited for past the timeout
  // while the daemon keeps sending); the next call connects afresh. A daemon that
  // stands but answers late leaves the last complete mirror in place. The
  // graph stays valid until the next call. A new connection is made only
  // when daemonRunning says so. A daemon that sent past what the mirror or
  // the relay takes is dropped, null answered, and connected to again only
  // at the next call.
  const Graph* query(std::chrono::milliseconds timeout, const std::function<bool()>& daemonRunning);

 private:
  std::string socketPath_;
  ReadySet* ready_;
  std::unique_ptr<PipeWireConnection> connection_;
};

}  // namespace micwatch::platform_linux
