#pragma once

// One Unix socket as the kernel's socket diagnostics describe it: the
// message of a unix_diag dump and the attributes the request asked for
// (udiag_show), read with bounds, as every dump of Unix sockets reads it.

#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace micwatch::platform_linux {

// The file a socket is bound to, as the kernel gives it: the device in its
// own numbering (kernelDeviceNumber) and the low 32 bits of the inode. It
// tells a listener where its bound name cannot: the name is only the text
// its binder passed to bind(), relative or through links of the binder's
// own, and proves nothing about where the file is now.
struct SocketFile {
  std::uint32_t device = 0;
  std::uint32_t inode = 0;

  // clang-tidy 14 takes the 0 that a < b is rewritten against for a null
  // pointer.
  auto operator<=>(const SocketFile&) const = default;  // NOLINT(modernize-use-nullptr)
};

struct UnixDiagSocket {
  std::uint8_t state = 0;  // kEstablished, kListening, ...
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;  // UDIAG_SHOW_PEER: the socket at the other end
  std::string name;        // UDIAG_SHOW_NAME: the path as bound; an accepted socket shows its listener's
  std::optional<SocketFile> file;  // UDIAG_SHOW_VFS: nothing for a socket bound to no file
  // UDIAG_SHOW_ICONS, of a listener: the client sockets whose connections
  // wait to be accepted. Until then the kernel names no peer for them.
  std::vector<std::uint32_t> queued;
};

// Nothing for a message too short to be a Unix socket's.
std::optional<UnixDiagSocket> parseUnixDiag(const nlmsghdr& header);

}  // namespace micwatch::platform_linux
