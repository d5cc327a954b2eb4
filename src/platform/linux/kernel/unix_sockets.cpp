#include "platform/linux/kernel/unix_sockets.h"

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/socket_files.h"
#include "platform/linux/kernel/unix_diag.h"
#include "platform/linux/process/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace micwatch::platform_linux {
namespace {

// A bound on what one process may cost us.
constexpr std::size_t kMaxDescriptors = 65536;
// Descriptors asked for by number before the directory is listed instead.
constexpr int kMaxAskedByNumber = 256;
constexpr int kNotOpenInARow = 4;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Calls visit with the name of each entry of an open directory until it
// answers false, or until the bound on descriptors is passed. Read straight
// from the kernel: opendir would duplicate the descriptor, stat it and set
// its flags, for every process looked at.
template <typename Visit>
void forEachEntry(int dirFd, Visit visit) {
  alignas(8) std::array<char, 8192> buffer;
  std::size_t seen = 0;
  for (;;) {
    const ssize_t got = getdents64(dirFd, buffer.data(), buffer.size());
    if (got <= 0) return;
    const auto end = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < end;) {
      std::uint16_t length = 0;
      std::memcpy(&length, buffer.data() + at + offsetof(dirent64, d_reclen), sizeof length);
      if (length <= offsetof(dirent64, d_name) || length > end - at) return;
      const char* name = buffer.data() + at + offsetof(dirent64, d_name);
      at += length;
      if (name[0] == '.') continue;
      if (++seen > kMaxDescriptors || !visit(name)) return;
    }
  }
}

enum class Descriptor { kNotOpen, kOther, kSocket };

// What one descriptor of a process is, read from its link in /proc/PID/fd.
Descriptor readDescriptor(int dirFd, const char* name, std::uint32_t& inode) {
  std::array<char, 64> link{};
  const ssize_t length = readlinkat(dirFd, name, link.data(), link.size());
  if (length <= 0) return Descriptor::kNotOpen;
  const auto socket = socketInode({link.data(), static_cast<std::size_t>(length)});
  if (!socket) return Descriptor::kOther;
  inode = *socket;
  return Descriptor::kSocket;
}

// Calls visit with each socket the process holds until it answers false.
// The lowest free number is the one a new descriptor gets, so a process's
// descriptors mostly sit together from 0 up: they are first asked for by
// number, until a few numbers in a row are not open. Listing the directory
// costs more than asking for a dozen descriptors, as the kernel sets up an
// entry for every descriptor the process holds; it is listed only for a
// read that goes on past them, and then only the numbers not yet asked are
// read from it.
template <typename Visit>
void forEachSocket(std::int32_t pid, Visit visit) {
  if (pid <= 0) return;
  const std::string path = std::to_string(pid) + "/fd";
  const UniqueFd dirFd(
      openat(procDirectory(), path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return;
  int asked = 0;  // every descriptor below this number was asked for
  for (int notOpen = 0; asked < kMaxAskedByNumber && notOpen < kNotOpenInARow; ++asked) {
    std::array<char, 16> name{};
    std::to_chars(name.data(), name.data() + name.size() - 1, asked);
    std::uint32_t inode = 0;
    const Descriptor descriptor = readDescriptor(dirFd.get(), name.data(), inode);
    notOpen = descriptor == Descriptor::kNotOpen ? notOpen + 1 : 0;
    if (descriptor == Descriptor::kSocket && !visit(inode)) return;
  }
  forEachEntry(dirFd.get(), [&](const char* name) {
    int number = 0;
    const std::string_view text(name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size() && number >= 0 && number < asked)
      return true;
    std::uint32_t inode = 0;
    return readDescriptor(dirFd.get(), name, inode) != Descriptor::kSocket || visit(inode);
  });
}

// The socket one of our own descriptors holds, asked directly. Only a
// socket answers SO_TYPE: a path opened on a socket file (O_PATH) also
// stats as a socket, but with the file's inode, not the connection's.
std::optional<std::uint32_t> ownSocketInode(int fd) {
  struct stat status {};
  int type = 0;
  socklen_t size = sizeof type;
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      status.st_ino > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(status.st_ino);
}

}  // namespace

std::optional<std::vector<UnixSocket>> connectedUnixSockets() {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1U << kEstablished;
  request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  std::vector<UnixSocket> sockets;
  const auto parse = [](const nlmsghdr& header) -> std::optional<UnixSocket> {
    auto socket = parseUnixDiag(header);
    if (!socket) return std::nullopt;
    return UnixSocket{socket->inode, socket->peer, std::move(socket->name), socket->file};
  };
  if (!dumpSockets(request, sockets, parse)) return std::nullopt;
  return sockets;
}

std::optional<std::uint32_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint32_t inode = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return inode;
}

std::vector<OwnSocket> ownSockets() {
  std::vector<OwnSocket> sockets;
  const UniqueFd dirFd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return sockets;
  forEachEntry(dirFd.get(), [&](const char* name) {
    int fd = 0;
    const std::string_view text(name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd == dirFd.get()) return true;
    if (const auto inode = ownSocketInode(fd)) sockets.push_back({fd, *inode});
    return true;
  });
  return sockets;
}

std::optional<int> ownDescriptorOf(std::uint32_t inode) {
  // Asked for by number first, as another process's descriptors are; the
  // directory is listed only when the socket is not among the first.
  for (int fd = 0, notOpen = 0; fd < kMaxAskedByNumber && notOpen < kNotOpenInARow; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      ++notOpen;
      continue;
    }
    notOpen = 0;
    if (ownSocketInode(fd) == inode) return fd;
  }
  for (const OwnSocket& socket : ownSockets()) {
    if (socket.inode == inode) return socket.fd;
  }
  return std::nullopt;
}

namespace {

// Every connected or listening Unix stream socket, with the file each is
// bound to and, for a listener, the clients waiting to be accepted.
std::optional<std::vector<UnixDiagSocket>> streamSocketsWithFiles() {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = (1U << kEstablished) | (1U << kListening);
  request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_VFS | UDIAG_SHOW_ICONS;
  std::vector<UnixDiagSocket> sockets;
  if (!dumpSockets(request, sockets, parseUnixDiag)) return std::nullopt;
  return sockets;
}

// The file of the listener each connected socket reached, by the socket's
// inode: its peer's, as an accepted connection carries its listener's.
// While a connection waits to be accepted the kernel names no peer for
// it; the listener it waits at lists it.
std::map<std::uint32_t, SocketFile> listenerFilesReached(const std::vector<UnixDiagSocket>& sockets) {
  std::map<std::uint32_t, SocketFile> fileOf;
  for (const UnixDiagSocket& socket : sockets) {
    if (socket.file) fileOf.emplace(socket.inode, *socket.file);
  }
  std::map<std::uint32_t, SocketFile> reached;
  for (const UnixDiagSocket& socket : sockets) {
    const auto peer = fileOf.find(socket.peer);
    if (socket.state == kEstablished && socket.peer != 0 && peer != fileOf.end()) {
      reached.emplace(socket.inode, peer->second);
    }
    if (socket.state != kListening || !socket.file) continue;
    for (const std::uint32_t client : socket.queued) reached.emplace(client, *socket.file);
  }
  return reached;
}

}  // namespace

bool acceptedConnectionsAt(const std::vector<UnixSocket>& connectedSockets, const std::string& path) {
  const auto listener = socketFileAt(path);
  return listener && std::any_of(connectedSockets.begin(), connectedSockets.end(),
                                 [&](const UnixSocket& socket) { return socket.file == listener->file; });
}

std::optional<int> unreadByListenerAt(const std::vector<std::string>& paths) {
  const std::set<SocketFile> listeners = socketFilesAt(paths);
  const auto sockets = listeners.empty() ? std::nullopt : streamSocketsWithFiles();
  if (!sockets) return std::nullopt;
  const auto reached = listenerFilesReached(*sockets);
  std::optional<int> total;
  for (const OwnSocket& socket : ownSockets()) {
    const auto listener = reached.find(socket.inode);
    if (listener == reached.end() || !listeners.contains(listener->second)) continue;
    // For a Unix socket: what was sent and is still queued, unread, at the
    // far end. Another thread may have closed the descriptor and opened
    // another under its number since the list was read.
    int unread = 0;
    if (ioctl(socket.fd, SIOCOUTQ, &unread) != 0 || ownSocketInode(socket.fd) != socket.inode) continue;
    total = total.value_or(0) + unread;
  }
  return total;
}

std::vector<std::uint32_t> ownSocketInodes() {
  std::vector<std::uint32_t> inodes;
  for (const OwnSocket& socket : ownSockets()) inodes.push_back(socket.inode);
  return inodes;
}

std::vector<std::uint32_t> socketInodesOf(std::int32_t pid) {
  std::vector<std::uint32_t> inodes;
  forEachSocket(pid, [&](std::uint32_t inode) {
    inodes.push_back(inode);
    return true;
  });
  return inodes;
}

std::pair<std::vector<std::uint32_t>, bool> socketInodesOf(std::int32_t pid,
                                                           const std::set<std::uint32_t>& among,
                                                           std::size_t enough) {
  std::vector<std::uint32_t> inodes;
  std::size_t found = 0;
  bool stopped = false;
  forEachSocket(pid, [&](std::uint32_t inode) {
    inodes.push_back(inode);
    if (among.contains(inode)) ++found;
    stopped = enough > 0 && found >= enough;
    return !stopped;
  });
  return {std::move(inodes), !stopped};
}

bool holdsAnySocket(std::int32_t pid, const std::set<std::uint32_t>& sockets) {
  bool found = false;
  forEachSocket(pid, [&](std::uint32_t inode) {
    found = sockets.contains(inode);
    return !found;
  });
  return found;
}

std::set<std::uint32_t> serverClientSockets(const std::vector<UnixSocket>& sockets,
                                            const std::vector<std::uint32_t>& ownSockets) {
  std::map<std::uint32_t, const UnixSocket*> byInode;
  for (const UnixSocket& socket : sockets) byInode.emplace(socket.inode, &socket);
  std::set<SocketFile> serverFiles;
  for (const std::uint32_t own : ownSockets) {
    const auto mine = byInode.find(own);
    if (mine == byInode.end()) continue;
    const auto serverEnd = byInode.find(mine->second->peer);
    if (serverEnd != byInode.end() && serverEnd->second->file) serverFiles.insert(*serverEnd->second->file);
  }
  return clientsOfListeners(sockets, serverFiles);
}

std::optional<std::uint32_t> serverEndOf(const std::vector<UnixSocket>& sockets,
                                         const std::vector<std::uint32_t>& ownSockets) {
  std::map<std::uint32_t, const UnixSocket*> byInode;
  for (const UnixSocket& socket : sockets) byInode.emplace(socket.inode, &socket);
  for (const std::uint32_t own : ownSockets) {
    const auto mine = byInode.find(own);
    if (mine == byInode.end()) continue;
    const auto serverEnd = byInode.find(mine->second->peer);
    if (serverEnd != byInode.end() && !serverEnd->second->name.empty()) return serverEnd->first;
  }
  return std::nullopt;
}

std::set<std::uint32_t> clientsOfServerProcess(const std::vector<UnixSocket>& sockets,
                                               const std::set<std::uint32_t>& serverSockets) {
  std::set<std::uint32_t> clients;
  for (const UnixSocket& socket : sockets) {
    if (socket.peer != 0 && !socket.name.empty() && serverSockets.contains(socket.inode)) {
      clients.insert(socket.peer);
    }
  }
  // The server's connections to itself are no clients.
  std::erase_if(clients, [&](std::uint32_t inode) { return serverSockets.contains(inode); });
  return clients;
}

std::set<SocketFile> listenerFilesConnectedTo(const std::vector<UnixSocket>& sockets,
                                              const std::set<std::uint32_t>& processSockets,
                                              std::string_view namePrefix) {
  std::map<std::uint32_t, const UnixSocket*> byInode;
  for (const UnixSocket& socket : sockets) byInode.emplace(socket.inode, &socket);
  std::set<SocketFile> files;
  for (const UnixSocket& socket : sockets) {
    if (!socket.name.empty() || !processSockets.contains(socket.inode)) continue;
    const auto far = byInode.find(socket.peer);
    if (far == byInode.end() || !far->second->file) continue;
    const std::string& name = far->second->name;
    const auto slash = name.rfind('/');
    const std::string_view fileName =
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (fileName.starts_with(namePrefix)) files.insert(*far->second->file);
  }
  return files;
}

std::set<std::uint32_t> clientsOfListeners(const std::vector<UnixSocket>& sockets,
                                           const std::set<SocketFile>& listeners) {
  std::set<std::uint32_t> clients;
  for (const UnixSocket& socket : sockets) {
    if (socket.peer != 0 && socket.file && listeners.contains(*socket.file)) clients.insert(socket.peer);
  }
  return clients;
}

std::vector<std::int32_t> pidsHolding(std::uint32_t socket, std::size_t limit,
                                      const std::function<bool(std::int32_t pid)>& among) {
  std::vector<std::int32_t> holders;
  const std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  if (!proc) return holders;
  while (const dirent* entry = readdir(proc.get())) {
    std::int32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if ((!among || among(pid)) && holdsAnySocket(pid, {socket})) holders.push_back(pid);
    if (holders.size() >= limit) break;
  }
  return holders;
}

}  // namespace micwatch::platform_linux
