/*
 * Works out which sockets lead to the sound server and to the PipeWire daemon by matching the two
 * ends of connections in the kernel's socket lists. One path follows this process's own connection
 * to the server's end and from there to the pid holding it. The other takes such a pid, or none,
 * and gathers the inodes of the client sockets connected to that server. Both need this process's
 * connection to be open while the lists are read, the second only when the pid yields no sockets.
 */
#include "platform/linux/server_connections.h"

#include <unistd.h>

#include <cstdlib>

namespace micwatch::platform_linux {
namespace {

// pipewire-pulse's own connection to the daemon is to a socket named so.
constexpr std::string_view kPipeWireSocketPrefix = "pipewire-";

std::set<std::uint32_t> asSet(const std::vector<std::uint32_t>& inodes) {
  return {inodes.begin(), inodes.end()};
}

// Empty when the variable is unset or empty; serverConnections then adds no default daemon socket.
std::string defaultPipeWireSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/pipewire-0" : std::string();
}

// The TCP socket at the other end of one of ours.
std::optional<std::uint32_t> tcpServerEnd(const std::vector<TcpSocket>& tcpSockets,
                                          const std::set<std::uint32_t>& own) {
  for (const TcpSocket& mine : tcpSockets) {
    if (!own.contains(mine.inode)) continue;
    for (const TcpSocket& other : tcpSockets) {
      // The two ends of a connection mirror each other: if ours is local A, remote B, the server's
      // is local B, remote A. An inode of 0 identifies no socket, so such an entry is passed over.
      if (other.local == mine.remote && other.remote == mine.local && other.inode != 0) return other.inode;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> serverEndOfOwnConnection(const std::vector<UnixSocket>& unixSockets,
                                                      const std::vector<TcpSocket>& tcpSockets,
                                                      const std::vector<std::uint32_t>& ownSockets) {
  // TCP is tried only when no Unix socket of ours has a server end.
  if (const auto unixEnd = serverEndOf(unixSockets, ownSockets)) return unixEnd;
  return tcpServerEnd(tcpSockets, asSet(ownSockets));
}

ServerConnections serverConnections(const std::vector<UnixSocket>& unixSockets,
                                    std::vector<TcpSocket> tcpSockets,
                                    const std::vector<std::uint32_t>& ownSockets,
                                    const std::set<std::uint32_t>& serverSockets,
                                    const std::string& pipeWireSocket) {
  ServerConnections connections;
  std::set<std::string> daemonSockets;
  if (!pipeWireSocket.empty()) daemonSockets.insert(pipeWireSocket);
  // With no server sockets known, clients are found through our own connections instead, and no
  // TCP client is added.
  if (serverSockets.empty()) {
    connections.soundServer = serverClientSockets(unixSockets, ownSockets);
  } else {
    connections.soundServer = clientsOfServerProcess(unixSockets, serverSockets);
    daemonSockets.merge(listenersConnectedTo(unixSockets, serverSockets, kPipeWireSocketPrefix));
    for (const TcpSocket& serverEnd : tcpSockets) {
      if (!serverSockets.contains(serverEnd.inode)) continue;
      for (const TcpSocket& clientEnd : tcpSockets) {
        if (clientEnd.local == serverEnd.remote && clientEnd.remote == serverEnd.local &&
            clientEnd.inode != 0) {
          connections.soundServer.insert(clientEnd.inode);
        }
      }
    }
  }
  // Runs after the merge above, so clients of daemon sockets the server itself uses count too, not
  // just those of the default one.
  connections.pipeWireDaemon = clientsOfListeners(unixSockets, daemonSockets);
  connections.tcp = std::move(tcpSockets);
  connections.serverSockets = serverSockets;
  return connections;
}

std::optional<std::int32_t> soundServerPid() {
  const auto unixSockets = connectedUnixSockets();
  const auto tcpSockets = establishedTcpSockets();
  const auto serverEnd = serverEndOfOwnConnection(unixSockets.value_or(std::vector<UnixSocket>{}),
                                                  tcpSockets.value_or(std::vector<TcpSocket>{}),
                                                  socketInodesOf(static_cast<std::int32_t>(getpid())));
  if (!serverEnd) return std::nullopt;
  // A socket shared by several processes (one forked after accepting)
  // names no single server.
  const auto holders = pidsHolding(*serverEnd, 2);
  // No holder found also ends here, so front() is reached with exactly one entry.
  if (holders.size() != 1) return std::nullopt;
  return holders.front();
}

ServerConnections readServerConnections(std::optional<std::int32_t> serverPid) {
  const auto unixSockets = connectedUnixSockets();
  auto tcpSockets = establishedTcpSockets();
  const auto own = socketInodesOf(static_cast<std::int32_t>(getpid()));
  // An absent pid and a pid without sockets both give an empty set, which selects the fallback in
  // serverConnections.
  const auto serverSockets = serverPid ? asSet(socketInodesOf(*serverPid)) : std::set<std::uint32_t>{};
  return serverConnections(unixSockets.value_or(std::vector<UnixSocket>{}),
                           std::move(tcpSockets).value_or(std::vector<TcpSocket>{}), own, serverSockets,
                           defaultPipeWireSocket());
}

}  // namespace micwatch::platform_linux
