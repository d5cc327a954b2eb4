#pragma once

// A listening Unix socket told by the file it is bound to: its device and
// inode as the kernel's socket diagnostics give them, set against what
// stat() finds at a path. Whoever binds a socket chooses its bound name,
// never the file's identity.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/unix_diag.h"

namespace micwatch::platform_linux {

// A device number as the kernel keeps it inside, and gives it in socket
// diagnostics: 12 bits of major above 20 of minor.
std::uint32_t kernelDeviceNumber(dev_t device);

// The socket file at a path, and its owner: bind() makes the file as the
// binder's uid.
struct SocketFileAndOwner {
  SocketFile file;
  std::uint32_t owner = 0;

  bool operator==(const SocketFileAndOwner&) const = default;
};

// The socket file at path, found as a connect() there would find it (links
// followed), in the numbering of the kernel's socket diagnostics. Nothing
// when there is none or it is no socket. One stat() gives both: a path
// asked twice may lead to another file the second time.
std::optional<SocketFileAndOwner> socketFileAt(const std::string& path);

// The socket files at these paths, those that are sockets.
std::set<SocketFile> socketFilesAt(const std::vector<std::string>& paths);

// The file of a listening socket, from one message of a dump of Unix
// sockets that asked for UDIAG_SHOW_VFS; nothing for another socket or one
// bound to no file (an abstract name).
std::optional<SocketFile> listeningSocketFile(const nlmsghdr& header);

// The files of every listening Unix socket bound to one, in this network
// namespace; nothing when the kernel will not say (no socket diagnostics).
std::optional<std::set<SocketFile>> listeningSocketFiles();
// The same over a kept socket diagnostics socket.
std::optional<std::set<SocketFile>> listeningSocketFiles(DiagSocket& diag);

}  // namespace micwatch::platform_linux
