/*
 * Reads one message of a Unix socket dump: first the fixed unix_diag_msg, then the attributes
 * behind it, in whatever order they come. An attribute that is missing, or too short for a number
 * or a file, leaves its field at the default, so callers get zero or nothing and not part of a
 * value.
 */
#include "platform/linux/kernel/unix_diag.h"

#include "platform/linux/kernel/sock_diag.h"

#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>

#include <cstddef>
#include <cstring>

namespace micwatch::platform_linux {
namespace {

// The inodes an attribute lists, whole ones only.
std::vector<std::uint32_t> inodesIn(const char* payload, std::size_t size) {
  // The division drops a trailing part: 10 bytes give two inodes, and the last two bytes are not
  // read.
  std::vector<std::uint32_t> inodes(size / sizeof(std::uint32_t));
  for (std::size_t at = 0; at < inodes.size(); ++at) {
    std::memcpy(&inodes[at], payload + at * sizeof(std::uint32_t), sizeof(std::uint32_t));
  }
  return inodes;
}

}  // namespace

// The kernel's own macros walk netlink messages and their attributes; they
// are C and cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"

std::optional<UnixDiagSocket> parseUnixDiag(const nlmsghdr& header) {
  const auto* message = diagMessageIn<unix_diag_msg>(header);
  if (message == nullptr) return std::nullopt;
  UnixDiagSocket socket;
  socket.state = message->udiag_state;
  socket.inode = message->udiag_ino;
  // Signed on purpose: RTA_NEXT takes off the padded size, which may be more than is left. A last
  // attribute of 10 bytes without its padding leaves 10 - 12 = -2, and RTA_OK then ends the loop.
  auto length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const auto* payload = static_cast<const char*>(RTA_DATA(attribute));
    const auto size = static_cast<std::size_t>(RTA_PAYLOAD(attribute));
    if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof socket.peer) {
      std::memcpy(&socket.peer, payload, sizeof socket.peer);
    } else if (attribute->rta_type == UNIX_DIAG_NAME) {
      // Assigned by length, as an abstract name begins with a NUL and may hold more.
      socket.name.assign(payload, size);
    } else if (attribute->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs file{};
      std::memcpy(&file, payload, sizeof file);
      socket.file = SocketFile{file.udiag_vfs_dev, file.udiag_vfs_ino};
    } else if (attribute->rta_type == UNIX_DIAG_ICONS) {
      socket.queued = inodesIn(payload, size);
    }
  }
  return socket;
}

#pragma GCC diagnostic pop

}  // namespace micwatch::platform_linux
