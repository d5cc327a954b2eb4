#pragma once

// Unix socket diagnostics messages as the kernel lays them out, for tests
// of what parses them.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace support {

// The kernel's own macros lay out netlink messages; they are C and cast the
// C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"

// A unix_diag answer built as the kernel lays it out: the header, the
// message, then each attribute padded to the netlink alignment.
class DiagMessage {
 public:
  DiagMessage(std::uint8_t state, std::uint32_t inode) {
    unix_diag_msg message{};
    message.udiag_family = AF_UNIX;
    message.udiag_state = state;
    message.udiag_ino = inode;
    bytes_.resize(NLMSG_HDRLEN);
    append(&message, sizeof message);
  }

  DiagMessage& attribute(unsigned short type, const void* payload, std::size_t size) {
    rtattr header{};
    header.rta_type = type;
    header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    append(&header, sizeof header);
    append(payload, size);
    return *this;
  }

  DiagMessage& boundFile(std::uint32_t device, std::uint32_t inode) {
    unix_diag_vfs file{};
    file.udiag_vfs_dev = device;
    file.udiag_vfs_ino = inode;
    return attribute(UNIX_DIAG_VFS, &file, sizeof file);
  }

  // The message as the dump hands it on; length: what the header claims,
  // by default all that was written.
  const nlmsghdr& header(std::size_t length = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(length != 0 ? length : bytes_.size());
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    std::memcpy(bytes_.data(), &header, sizeof header);
    return *reinterpret_cast<const nlmsghdr*>(bytes_.data());
  }

 private:
  void append(const void* data, std::size_t size) {
    const auto* from = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }

  std::vector<char> bytes_;  // the allocator's alignment is a header's
};

#pragma GCC diagnostic pop

}  // namespace support
