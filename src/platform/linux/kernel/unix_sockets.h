#pragma once

// Which processes hold which connections to the sound server, as the kernel
// tells it: the socket diagnostics interface gives each connected Unix
// socket's peer, /proc/PID/fd gives the sockets a process holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/kernel/unix_diag.h"

namespace micwatch::platform_linux {

struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;          // inode of the socket at the other end
  std::string name;                // the path as bound; an accepted socket shows its listener's
  std::optional<SocketFile> file;  // the file it is bound to; an accepted socket carries its listener's
};

// Every connected Unix stream socket on the system; nothing when the kernel
// will not say (no socket diagnostics).
std::optional<std::vector<UnixSocket>> connectedUnixSockets();

// The inode in a descriptor link such as "socket:[12345]".
std::optional<std::uint32_t> socketInode(std::string_view link);

// A socket this process holds, and the descriptor it holds it by.
struct OwnSocket {
  int fd = -1;
  std::uint32_t inode = 0;
};

// The sockets this process holds, each with a descriptor of it.
std::vector<OwnSocket> ownSockets();
std::vector<std::uint32_t> ownSocketInodes();
// A descriptor by which this process holds the socket.
std::optional<int> ownDescriptorOf(std::uint32_t inode);

// How much of what this process sent over its connections to the
// listeners whose socket files are at these paths the far end has not read
// yet (the kernel's account, in buffer sizes rather than bytes); nothing
// when it holds no such connection, or the kernel will not say. A server
// that reads a client's requests is at work on them, however late it
// answers; a stopped or hung one leaves them unread.
std::optional<int> unreadByListenerAt(const std::vector<std::string>& paths);

// Whether a server has accepted connections on the socket file at path:
// each accepted connection carries its listener's file (the name it was
// bound under proves nothing: its binder chose it). A socket that only the
// service manager holds (socket activation) has none, and connecting to it
// would start the server.
bool acceptedConnectionsAt(const std::vector<UnixSocket>& connectedSockets, const std::string& path);

// What the kernel keeps of the process that made a listening socket.
struct ListenerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;  // effective, when it called listen()

  bool operator==(const ListenerCredentials&) const = default;
};

// The sockets a process holds; empty when it is gone or may not be inspected.
std::vector<std::uint32_t> socketInodesOf(std::int32_t pid);

// The sockets a process holds, read in descriptor order until `enough` of
// them are among `among` (enough 0: to the end); second, whether the read
// went to the end.
std::pair<std::vector<std::uint32_t>, bool> socketInodesOf(std::int32_t pid,
                                                           const std::set<std::uint32_t>& among,
                                                           std::size_t enough);

// Whether a process holds one of these sockets; stops at the first found.
bool holdsAnySocket(std::int32_t pid, const std::set<std::uint32_t>& sockets);

// The client ends of every connection to the server that one of
// ownSockets is connected to: the sockets carrying the file of the server
// end of our own connection are its accepted connections, their peers the
// clients.
std::set<std::uint32_t> serverClientSockets(const std::vector<UnixSocket>& sockets,
                                            const std::vector<std::uint32_t>& ownSockets);

// The server's end of our own connection: the named peer of one of ours.
std::optional<std::uint32_t> serverEndOf(const std::vector<UnixSocket>& sockets,
                                         const std::vector<std::uint32_t>& ownSockets);

// The client ends of every connection to a server process, whichever of its
// sockets they reached: the peers of the named sockets it holds (an
// accepted connection carries its listener's name; one it made itself
// carries none).
std::set<std::uint32_t> clientsOfServerProcess(const std::vector<UnixSocket>& sockets,
                                               const std::set<std::uint32_t>& serverSockets);

// The files of the listeners a process is itself connected to whose bound
// name's last part starts with namePrefix (pipewire-pulse's connection to
// "pipewire-0"). The name only picks among the process's own connections;
// the file the far end carries is the listener's.
std::set<SocketFile> listenerFilesConnectedTo(const std::vector<UnixSocket>& sockets,
                                              const std::set<std::uint32_t>& processSockets,
                                              std::string_view namePrefix);

// The client ends of every connection to listeners bound to these files.
std::set<std::uint32_t> clientsOfListeners(const std::vector<UnixSocket>& sockets,
                                           const std::set<SocketFile>& listeners);

// The pids of the processes holding this socket, found by reading every
// process's descriptors (those this user may read; with `among`, only of
// the processes it accepts), at most `limit`.
std::vector<std::int32_t> pidsHolding(std::uint32_t socket, std::size_t limit,
                                      const std::function<bool(std::int32_t pid)>& among = nullptr);

}  // namespace micwatch::platform_linux
