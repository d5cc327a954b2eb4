#include "platform/linux/kernel/unix_diag.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/kernel/sock_diag.h"

namespace micwatch::platform_linux {
namespace {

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

TEST(ParseUnixDiag, ReadsTheAttributesAskedFor) {
  const std::uint32_t peer = 4242;
  const std::string name = "/run/user/1000/pulse/native";
  unix_diag_vfs file{};
  file.udiag_vfs_dev = 0x00800001;
  file.udiag_vfs_ino = 777;
  DiagMessage message(kEstablished, 99);
  message.attribute(UNIX_DIAG_NAME, name.data(), name.size())
      .attribute(UNIX_DIAG_PEER, &peer, sizeof peer)
      .attribute(UNIX_DIAG_VFS, &file, sizeof file);

  const auto socket = parseUnixDiag(message.header());
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->state, kEstablished);
  EXPECT_EQ(socket->inode, 99U);
  EXPECT_EQ(socket->peer, peer);
  EXPECT_EQ(socket->name, name);
  EXPECT_EQ(socket->file, (UnixSocketFile{0x00800001, 777}));
}

TEST(ParseUnixDiag, LeavesOutWhatTheAnswerDoesNotHoldWhole) {
  const std::string abstract("\0pulse", 6);
  const std::uint16_t shortPeer = 7;
  const std::uint32_t shortFile = 1;
  DiagMessage message(kListening, 5);
  message.attribute(UNIX_DIAG_NAME, abstract.data(), abstract.size())
      .attribute(UNIX_DIAG_PEER, &shortPeer, sizeof shortPeer)
      .attribute(UNIX_DIAG_VFS, &shortFile, sizeof shortFile);

  const auto socket = parseUnixDiag(message.header());
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->name, abstract) << "an abstract name, its leading NUL kept";
  EXPECT_EQ(socket->peer, 0U) << "a peer shorter than an inode";
  EXPECT_FALSE(socket->file.has_value()) << "a file shorter than unix_diag_vfs";

  DiagMessage unbound(kEstablished, 6);
  EXPECT_FALSE(parseUnixDiag(unbound.header())->file.has_value()) << "no file asked for or bound";
  const std::size_t whole = sizeof(nlmsghdr) + sizeof(unix_diag_msg);
  EXPECT_FALSE(parseUnixDiag(unbound.header(whole - 1)).has_value())
      << "a message cut short of a whole unix_diag_msg";
}

}  // namespace
}  // namespace micwatch::platform_linux
