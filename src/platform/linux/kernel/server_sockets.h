#pragma once

// Every connection to the sound server the kernel knows of, whichever of the
// server's sockets it reached (its own socket, further Unix sockets, TCP),
// and under PipeWire the connections to the PipeWire daemon's own socket.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/inet_sockets.h"
#include "platform/linux/kernel/unix_sockets.h"

namespace micwatch::platform_linux {

struct ServerConnections {
  std::set<std::uint32_t> soundServer;     // client ends of connections to the server, Unix and TCP
  std::set<std::uint32_t> pipeWireDaemon;  // client ends of connections to PipeWire's daemon
  std::vector<TcpSocket> tcp;              // every established TCP socket, to look TCP peers up in
  std::set<std::uint32_t> serverSockets;   // what the server process holds; empty when not readable
  std::set<std::uint32_t> ownSockets;      // every socket this process holds, read with the rest
  bool complete = true;                    // false: a socket table could not be read, connections are missing
};

// The socket at the server's end of our own connection, over a Unix socket
// or TCP.
std::optional<std::uint32_t> serverEndOfOwnConnection(const std::vector<UnixSocket>& unixSockets,
                                                      const std::vector<TcpSocket>& tcpSockets,
                                                      const std::vector<std::uint32_t>& ownSockets);

// The connections, given the kernel's socket tables, our own sockets and the
// server process's (empty when it may not be inspected: then only
// connections to the socket we reached count). pipeWireSocket: the file of
// the daemon's usual socket, counted besides the ones the server is
// connected to.
ServerConnections serverConnections(const std::vector<UnixSocket>& unixSockets,
                                    std::vector<TcpSocket> tcpSockets,
                                    const std::vector<std::uint32_t>& ownSockets,
                                    const std::set<std::uint32_t>& serverSockets,
                                    const std::optional<SocketFile>& pipeWireSocket);

// The sound server process at the far end of our connection, looked for
// until found once per connection to it: it does not change.
struct ServerProcess {
  bool lookedFor = false;           // set once found: not finding it may be a passing failure
  std::optional<std::int32_t> pid;  // nothing when it is not visible to this user
};

// Where one sound server among several the tool reaches listens. Left
// empty, it is the one the environment names, and our only connection
// other than the PipeWire daemon's leads to it.
struct ServerPlace {
  std::vector<std::string> listeners;  // our connection to the server reached one of these paths
  std::string pipeWireSocket;          // the PipeWire daemon's socket beside it
};

// Our own sockets connected to a listener bound to one of these files.
std::vector<std::uint32_t> ownConnectionsTo(const std::vector<UnixSocket>& unixSockets,
                                            std::vector<std::uint32_t> ownSockets,
                                            const std::set<SocketFile>& listeners);

// Our own sockets less those connected to a PipeWire daemon's socket
// ("pipewire-*", or remoteName, the file name PIPEWIRE_REMOTE gives): the
// tool may hold a connection to the daemon beside the one to the sound
// server, and only the latter leads to the server.
std::vector<std::uint32_t> withoutPipeWireDaemonConnections(const std::vector<UnixSocket>& unixSockets,
                                                            std::vector<std::uint32_t> ownSockets,
                                                            std::string_view remoteName);

// The pid of the sound server process at the far end of our connection,
// given the Unix socket table and our own sockets.
std::optional<std::int32_t> soundServerPid(const std::vector<UnixSocket>& unixSockets,
                                           const std::vector<std::uint32_t>& ownSockets);

// Looks for the server process when that has not been done.
void lookForServerProcess(ServerProcess& server, const ServerPlace& place = {});

// The same, given the Unix socket table (nothing: the kernel did not give
// it) and our own sockets. The sockets the server holds when they were
// read on the way (it was found just now), else none.
std::vector<std::uint32_t> lookForServerProcess(ServerProcess& server,
                                                const std::optional<std::vector<UnixSocket>>& unixSockets,
                                                const std::vector<std::uint32_t>& ownSockets);

// The connections as the kernel shows them now; looks for the server
// process first when that has not been done. The TCP table is read only
// withTcp: it costs milliseconds where the kernel's tables are large.
ServerConnections readServerConnections(ServerProcess& server, bool withTcp, const ServerPlace& place = {});

}  // namespace micwatch::platform_linux
