/*
 * Gives parseUnixDiag messages built by hand and checks the fields that come out. One message
 * holds whole attributes, the next holds some cut short, and the last has none and is then cut
 * itself. Together they fix the rule that a short attribute costs only its own field, while a
 * short message costs the whole socket.
 */
#include "platform/linux/kernel/unix_diag.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/kernel/sock_diag.h"
#include "support/diag_message.h"

namespace micwatch::platform_linux {
namespace {

TEST(ParseUnixDiag, ReadsTheAttributesAskedFor) {
  const std::uint32_t peer = 4242;
  const std::string name = "/run/user/1000/pulse/native";
  unix_diag_vfs file{};
  file.udiag_vfs_dev = 0x00800001;
  file.udiag_vfs_ino = 777;
  support::DiagMessage message(kEstablished, 99);
  // The name is 27 bytes, 31 with its attribute header, so one byte of padding comes before the
  // peer. Reading the peer and the file right shows that the parser steps over it.
  message.attribute(UNIX_DIAG_NAME, name.data(), name.size())
      .attribute(UNIX_DIAG_PEER, &peer, sizeof peer)
      .attribute(UNIX_DIAG_VFS, &file, sizeof file);

  const auto socket = parseUnixDiag(message.header());
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->state, kEstablished);
  EXPECT_EQ(socket->inode, 99U);
  EXPECT_EQ(socket->peer, peer);
  EXPECT_EQ(socket->name, name);
  EXPECT_EQ(socket->file, (SocketFile{0x00800001, 777}));
}

TEST(ParseUnixDiag, LeavesOutWhatTheAnswerDoesNotHoldWhole) {
  const std::string abstract("\0pulse", 6);
  // Two bytes where a peer takes four: the parser must pass over it and still read the attributes
  // that follow.
  const std::uint16_t shortPeer = 7;
  const std::uint32_t shortFile = 1;
  // Ten bytes in all. On a little-endian machine 3, 0 and 4, 0 read as the 32-bit inodes 3 and 4,
  // and the 9 is the half left over.
  const std::array<std::uint16_t, 5> queued = {3, 0, 4, 0, 9};  // two inodes and half of one
  support::DiagMessage message(kListening, 5);
  message.attribute(UNIX_DIAG_NAME, abstract.data(), abstract.size())
      .attribute(UNIX_DIAG_PEER, &shortPeer, sizeof shortPeer)
      .attribute(UNIX_DIAG_VFS, &shortFile, sizeof shortFile)
      .attribute(UNIX_DIAG_ICONS, queued.data(), sizeof queued);

  const auto socket = parseUnixDiag(message.header());
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(socket->name, abstract) << "an abstract name, its leading NUL kept";
  EXPECT_EQ(socket->peer, 0U) << "a peer shorter than an inode";
  EXPECT_FALSE(socket->file.has_value()) << "a file shorter than unix_diag_vfs";
  EXPECT_EQ(socket->queued, (std::vector<std::uint32_t>{3, 4})) << "the clients waiting, whole inodes only";

  support::DiagMessage unbound(kEstablished, 6);
  EXPECT_FALSE(parseUnixDiag(unbound.header())->file.has_value()) << "no file asked for or bound";
  // The least length that is accepted: the netlink header and the fixed part, with no attributes.
  // One byte less must be refused.
  const std::size_t whole = sizeof(nlmsghdr) + sizeof(unix_diag_msg);
  EXPECT_FALSE(parseUnixDiag(unbound.header(whole - 1)).has_value())
      << "a message cut short of a whole unix_diag_msg";
}

}  // namespace
}  // namespace micwatch::platform_linux
