#include "platform/linux/kernel/sock_diag.h"

#include "platform/linux/base/unique_fd.h"

#include <gtest/gtest.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace micwatch::platform_linux {
namespace {

std::uint32_t inodeOf(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return static_cast<std::uint32_t>(status.st_ino);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
std::optional<std::uint32_t> unixInode(const nlmsghdr& header) {
  return static_cast<const unix_diag_msg*>(NLMSG_DATA(&header))->udiag_ino;
}
#pragma GCC diagnostic pop

TEST(SockDiagDump, FindsBothEndsOfOurOwnSocketPairAfterWhatCameBefore) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1U << 1;  // connected
  std::vector<std::uint32_t> inodes = {0};

  ASSERT_TRUE(dumpSockets(request, inodes, unixInode));
  EXPECT_EQ(inodes.front(), 0U) << "a dump appends";
  for (const int fd : pair) {
    EXPECT_NE(std::find(inodes.begin() + 1, inodes.end(), inodeOf(fd)), inodes.end()) << "end " << fd;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
