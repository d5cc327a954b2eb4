/*
 * Works out which process is the sound server from our own connections to it, then which sockets
 * are its clients' and which are clients of the PipeWire daemon. Control runs from
 * readServerConnections: it dumps the Unix sockets, narrows our sockets to those leading to the
 * server, finds the server's pid, reads the sockets that process holds, and hands it all to
 * serverConnections. The caller's ServerProcess carries a found pid from one call to the next.
 * Failed dumps become empty tables, and the result's complete flag records that.
 */
#include "platform/linux/kernel/server_sockets.h"

#include "platform/linux/kernel/socket_files.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace micwatch::platform_linux {
namespace {

// pipewire-pulse's own connection to the daemon is to a socket named so.
constexpr std::string_view kPipeWireSocketPrefix = "pipewire-";

std::set<std::uint32_t> asSet(const std::vector<std::uint32_t>& inodes) {
  return {inodes.begin(), inodes.end()};
}

// Empty when XDG_RUNTIME_DIR is unset or empty, so no path at the file system's root is made up.
std::string defaultPipeWireSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/pipewire-0" : std::string();
}

// The TCP socket at the other end of one of ours.
std::optional<std::uint32_t> tcpServerEnd(const std::vector<TcpSocket>& tcpSockets,
                                          const std::set<std::uint32_t>& own) {
  // The first of our sockets whose mirrored entry is in the table decides. A server on another
  // host has no such entry, and an inode of 0 could not be traced to a process.
  for (const TcpSocket& mine : tcpSockets) {
    if (!own.contains(mine.inode)) continue;
    for (const TcpSocket& other : tcpSockets) {
      if (other.local == mine.remote && other.remote == mine.local && other.inode != 0) return other.inode;
    }
  }
  return std::nullopt;
}

// The pid the kernel gives for the far end of our connection to serverEnd.
std::optional<std::int32_t> peerOfOwnSocket(const std::vector<UnixSocket>& unixSockets,
                                            std::uint32_t serverEnd) {
  const auto mine = std::find_if(unixSockets.begin(), unixSockets.end(),
                                 [&](const UnixSocket& socket) { return socket.peer == serverEnd; });
  if (mine == unixSockets.end()) return std::nullopt;
  // SO_PEERCRED is asked of a descriptor, while the table knows only inodes, so our end's inode is
  // first turned back into one of our descriptors.
  const auto fd = ownDescriptorOf(mine->inode);
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A pid of 0 is what the kernel gives for a process our pid namespace cannot see, so it counts
  // as no answer.
  if (!fd || getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  return credentials.pid;
}

// The pointer leads into the given vector and holds only while that vector is unchanged; nullptr
// when no socket has the inode.
const UnixSocket* socketWithInode(const std::vector<UnixSocket>& unixSockets, std::uint32_t inode) {
  const auto found = std::find_if(unixSockets.begin(), unixSockets.end(),
                                  [&](const UnixSocket& socket) { return socket.inode == inode; });
  return found == unixSockets.end() ? nullptr : &*found;
}

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Only the last part of the path is compared, so "/run/user/1000/pipewire-0" matches by its
// prefix. Without the emptiness check, a socket with no name would equal a remote name that is not
// set.
bool isPipeWireDaemonSocket(const std::string& path, std::string_view remoteName) {
  const std::string_view name = fileName(path);
  return name.starts_with(kPipeWireSocketPrefix) || (!remoteName.empty() && name == remoteName);
}

// Our own sockets for the server: the kernel's dump when it gave one.
// Where the server is one of several, only the connection to its own
// listener leads to it; without the dump that connection is not known.
std::vector<std::uint32_t> ownServerSockets(const std::optional<std::vector<UnixSocket>>& unixSockets,
                                            std::vector<std::uint32_t> own, const ServerPlace& place) {
  if (!place.listeners.empty()) {
    return unixSockets ? ownConnectionsTo(*unixSockets, std::move(own), socketFilesAt(place.listeners))
                       : std::vector<std::uint32_t>{};
  }
  // PIPEWIRE_REMOTE may hold a path or a bare name; fileName reduces either to the part that
  // isPipeWireDaemonSocket compares.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  // With no listeners to tell servers apart, our sockets are still of use without a dump, so they
  // go on unfiltered.
  if (!unixSockets) return own;
  return withoutPipeWireDaemonConnections(*unixSockets, std::move(own),
                                          remote != nullptr ? fileName(remote) : std::string_view());
}

}  // namespace

// The strict filter: a socket stays only if its peer is in the dump, has a file, and that file is
// one of the listeners. Our TCP sockets are not in a Unix dump, so they are dropped as well.
std::vector<std::uint32_t> ownConnectionsTo(const std::vector<UnixSocket>& unixSockets,
                                            std::vector<std::uint32_t> ownSockets,
                                            const std::set<SocketFile>& listeners) {
  std::erase_if(ownSockets, [&](std::uint32_t inode) {
    const UnixSocket* mine = socketWithInode(unixSockets, inode);
    const UnixSocket* peer = mine ? socketWithInode(unixSockets, mine->peer) : nullptr;
    return peer == nullptr || !peer->file || !listeners.contains(*peer->file);
  });
  return ownSockets;
}

// The lenient counterpart of ownConnectionsTo: a socket whose peer is unknown stays, and with it
// our TCP sockets, through which the server may still be found. Only a peer recognised as a
// PipeWire daemon socket is removed.
std::vector<std::uint32_t> withoutPipeWireDaemonConnections(const std::vector<UnixSocket>& unixSockets,
                                                            std::vector<std::uint32_t> ownSockets,
                                                            std::string_view remoteName) {
  std::erase_if(ownSockets, [&](std::uint32_t inode) {
    const UnixSocket* mine = socketWithInode(unixSockets, inode);
    const UnixSocket* peer = mine ? socketWithInode(unixSockets, mine->peer) : nullptr;
    return peer != nullptr && isPipeWireDaemonSocket(peer->name, remoteName);
  });
  return ownSockets;
}

// A Unix connection wins; the TCP table is searched only when our sockets give no Unix server end.
std::optional<std::uint32_t> serverEndOfOwnConnection(const std::vector<UnixSocket>& unixSockets,
                                                      const std::vector<TcpSocket>& tcpSockets,
                                                      const std::vector<std::uint32_t>& ownSockets) {
  if (const auto unixEnd = serverEndOf(unixSockets, ownSockets)) return unixEnd;
  return tcpServerEnd(tcpSockets, asSet(ownSockets));
}

ServerConnections serverConnections(const std::vector<UnixSocket>& unixSockets,
                                    std::vector<TcpSocket> tcpSockets,
                                    const std::vector<std::uint32_t>& ownSockets,
                                    const std::set<std::uint32_t>& serverSockets,
                                    const std::optional<SocketFile>& pipeWireSocket) {
  ServerConnections connections;
  std::set<SocketFile> daemonSockets;
  if (pipeWireSocket) daemonSockets.insert(*pipeWireSocket);
  // Without the server's own sockets its Unix clients are worked out from our connections instead,
  // and no TCP clients are added to soundServer.
  if (serverSockets.empty()) {
    connections.soundServer = serverClientSockets(unixSockets, ownSockets);
  } else {
    connections.soundServer = clientsOfServerProcess(unixSockets, serverSockets);
    // daemonSockets is a set, so a file found here that equals the given pipeWireSocket counts
    // once.
    daemonSockets.merge(listenerFilesConnectedTo(unixSockets, serverSockets, kPipeWireSocketPrefix));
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
  // Comes after both branches because the files found through the server's sockets must be in the
  // set by now.
  connections.pipeWireDaemon = clientsOfListeners(unixSockets, daemonSockets);
  // Moved only here, since the loops above still read the table.
  connections.tcp = std::move(tcpSockets);
  connections.serverSockets = serverSockets;
  return connections;
}

namespace {

// The server's pid, and the sockets it holds when they were read on the way.
std::optional<std::int32_t> soundServerPid(const std::vector<UnixSocket>& unixSockets,
                                           const std::vector<std::uint32_t>& ownSockets,
                                           std::vector<std::uint32_t>& serverSockets) {
  // Two ways lead to the pid. For a Unix connection the kernel's answer is tried first and
  // believed only if that process really holds the server's end. Otherwise, and for TCP, the
  // process holding the end is looked for. serverSockets is filled only in the first case.
  auto serverEnd = serverEndOf(unixSockets, ownSockets);
  if (serverEnd) {
    // The kernel names the process at the other end of a Unix connection:
    // the one that made the listening socket, which is the server unless
    // another process (a service manager) made it and handed it over.
    if (const auto named = peerOfOwnSocket(unixSockets, *serverEnd)) {
      // All of them: the connections are counted from them next.
      serverSockets = socketInodesOf(*named);
      if (std::find(serverSockets.begin(), serverSockets.end(), *serverEnd) != serverSockets.end())
        return named;
      // These belong to a process that does not hold the server's end; left in place, the caller
      // would count that process's connections as the server's.
      serverSockets.clear();
    }
  } else {
    // The TCP table is dear to read: only when we reach the server over TCP.
    serverEnd = tcpServerEnd(establishedTcpSockets().value_or(std::vector<TcpSocket>{}), asSet(ownSockets));
  }
  if (!serverEnd) return std::nullopt;
  // A socket shared by several processes (one forked after accepting)
  // names no single server.
  const auto holders = pidsHolding(*serverEnd, 2);
  // No holder found ends here as well as several.
  if (holders.size() != 1) return std::nullopt;
  return holders.front();
}

}  // namespace

std::optional<std::int32_t> soundServerPid(const std::vector<UnixSocket>& unixSockets,
                                           const std::vector<std::uint32_t>& ownSockets) {
  std::vector<std::uint32_t> serverSockets;
  return soundServerPid(unixSockets, ownSockets, serverSockets);
}

std::vector<std::uint32_t> lookForServerProcess(ServerProcess& server,
                                                const std::optional<std::vector<UnixSocket>>& unixSockets,
                                                const std::vector<std::uint32_t>& ownSockets) {
  std::vector<std::uint32_t> serverSockets;
  // An empty result means only that no sockets were read on the way; whether a server is known is
  // told by server.pid.
  if (server.lookedFor || !unixSockets) return serverSockets;
  server.pid = soundServerPid(*unixSockets, ownSockets, serverSockets);
  // Set only on success, so a look that found nothing is repeated at the next call, while a found
  // pid is kept.
  server.lookedFor = server.pid.has_value();
  return serverSockets;
}

void lookForServerProcess(ServerProcess& server, const ServerPlace& place) {
  // Checked before the dump, so that a server already found costs no reading of the socket tables.
  if (server.lookedFor) return;
  const auto dump = connectedUnixSockets();
  lookForServerProcess(server, dump, ownServerSockets(dump, ownSocketInodes(), place));
}

ServerConnections readServerConnections(ServerProcess& server, bool withTcp, const ServerPlace& place) {
  const auto dump = connectedUnixSockets();
  auto held = ownSocketInodes();
  // held is passed as a copy and stays whole, because the result's ownSockets below lists all our
  // sockets and not just those leading to the server.
  const auto own = ownServerSockets(dump, held, place);
  const auto justRead = lookForServerProcess(server, dump, own);
  const auto unixSockets = dump.value_or(std::vector<UnixSocket>{});
  auto tcpSockets = withTcp ? establishedTcpSockets() : std::nullopt;
  std::set<std::uint32_t> serverSockets;
  // The sockets read while finding the pid are used again. On later calls, or when the pid came
  // from the search for holders, justRead is empty and the server's sockets are read afresh.
  if (!justRead.empty()) {
    serverSockets = asSet(justRead);
  } else if (server.pid) {
    serverSockets = asSet(socketInodesOf(*server.pid));
  }
  // A TCP table that was not asked for does not make the result incomplete; one that was asked for
  // and failed does.
  const bool complete = dump && (!withTcp || tcpSockets);
  const auto pipeWireSocket =
      socketFileAt(place.pipeWireSocket.empty() ? defaultPipeWireSocket() : place.pipeWireSocket);
  auto connections =
      serverConnections(unixSockets, std::move(tcpSockets).value_or(std::vector<TcpSocket>{}), own,
                        serverSockets, pipeWireSocket ? std::optional(pipeWireSocket->file) : std::nullopt);
  connections.complete = complete;
  connections.ownSockets = asSet(held);
  return connections;
}

}  // namespace micwatch::platform_linux
