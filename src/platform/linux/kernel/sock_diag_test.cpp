/*
 * Checks the socket dump twice: against the running kernel, and against netlink bytes laid out by
 * hand. The first test opens a socket pair, dumps connected Unix sockets through dumpSockets and
 * looks for both inodes in the result. The second feeds walkDiagMessages buffers built by
 * Received, and compares how the walk ended and how many messages reached the callback. No kernel
 * is needed there, so cut or overlong answers can be staged exactly.
 */
#include "platform/linux/kernel/sock_diag.h"

#include "platform/linux/base/unique_fd.h"

#include <gtest/gtest.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace micwatch::platform_linux {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning an
// inode cannot do.
std::uint32_t inodeOf(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return static_cast<std::uint32_t>(status.st_ino);
}

// Answering nothing only leaves that socket out and the dump goes on, so a message too short shows
// up as a missing inode, not as a failed dump.
std::optional<std::uint32_t> unixInode(const nlmsghdr& header) {
  const auto* message = diagMessageIn<unix_diag_msg>(header);
  if (message == nullptr) return std::nullopt;
  return message->udiag_ino;
}

TEST(SockDiagDump, FindsBothEndsOfOurOwnSocketPairAfterWhatCameBefore) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  // A mask with one bit per state number: established is 1, hence bit 1.
  request.udiag_states = 1U << 1;  // connected
  std::vector<std::uint32_t> inodes = {0};

  ASSERT_TRUE(dumpSockets(request, inodes, unixInode));
  EXPECT_EQ(inodes.front(), 0U) << "a dump appends";
  for (const int fd : pair) {
    EXPECT_NE(std::find(inodes.begin() + 1, inodes.end(), inodeOf(fd)), inodes.end()) << "end " << fd;
  }
}

// Received bytes laid out by hand: headers claiming any length, and bytes
// past the end of what was received.
struct Received {
  std::vector<std::uint32_t> words;  // aligned as a receive buffer is

  // A header claiming length bytes, at the next aligned place; the payload
  // after it is zeros.
  Received& message(std::uint16_t type, std::uint32_t length) {
    // An index, not a pointer: the resize may move the words.
    const std::size_t at = words.size();
    // Rounds up to whole words and leaves room for a full header whatever length is claimed: 18
    // bytes take 5 words, a claimed 8 takes 4.
    words.resize(at + (std::max<std::size_t>(length, sizeof(nlmsghdr)) + 3) / 4);
    nlmsghdr header{};
    header.nlmsg_len = length;
    header.nlmsg_type = type;
    std::memcpy(words.data() + at, &header, sizeof header);
    return *this;
  }
};

const char* nameOf(DiagWalk walk) {
  switch (walk) {
    case DiagWalk::kMore:
      return "more";
    case DiagWalk::kDone:
      return "done";
    case DiagWalk::kFailed:
      return "failed";
  }
  return "?";
}

TEST(WalkDiagMessages, HandsOnWholeMessagesOnlyAndNeverReadsPastTheBytes) {
  constexpr std::uint32_t kHeader = sizeof(nlmsghdr);
  struct Case {
    const char* what;
    Received bytes;
    // May be less than what is laid out: 18 received of 40 leaves a whole NLMSG_DONE at byte 20,
    // and reading it would turn kMore into kDone.
    std::size_t size;  // of the bytes, what was received
    DiagWalk walk;
    int handedOn;
  };
  const std::vector<Case> cases = {
      {"a socket, then the answer's end", Received{}.message(SOCK_DIAG_BY_FAMILY, 24).message(NLMSG_DONE, 20),
       44, DiagWalk::kDone, 1},
      {"a socket, more to come", Received{}.message(SOCK_DIAG_BY_FAMILY, 24), 24, DiagWalk::kMore, 1},
      {"an error", Received{}.message(NLMSG_ERROR, 36), 36, DiagWalk::kFailed, 0},
      // Past the bytes lies what an earlier receive left: never to be read.
      {"a last message whose length is not padded",
       Received{}.message(SOCK_DIAG_BY_FAMILY, kHeader + 2).message(NLMSG_DONE, 20), kHeader + 2,
       DiagWalk::kMore, 1},
      {"a message longer than the bytes", Received{}.message(SOCK_DIAG_BY_FAMILY, 64), 40, DiagWalk::kFailed,
       0},
      {"a socket, then bytes too few for a header",
       Received{}.message(SOCK_DIAG_BY_FAMILY, 24).message(0, 16), 24 + 8, DiagWalk::kFailed, 1},
      {"a header claiming less than itself", Received{}.message(SOCK_DIAG_BY_FAMILY, 8), 16,
       DiagWalk::kFailed, 0},
  };
  for (const Case& c : cases) {
    int handedOn = 0;
    const auto* bytes = reinterpret_cast<const char*>(c.bytes.words.data());
    const DiagWalk walk = walkDiagMessages(bytes, c.size, [&](const nlmsghdr& header) {
      // Works only because the callback gets a reference into the buffer itself, not a copy.
      const auto at = static_cast<std::size_t>(reinterpret_cast<const char*>(&header) - bytes);
      EXPECT_LE(at + header.nlmsg_len, c.size) << c.what << ": a message handed on runs past the bytes";
      ++handedOn;
      return true;
    });
    EXPECT_STREQ(nameOf(walk), nameOf(c.walk)) << c.what;
    EXPECT_EQ(handedOn, c.handedOn) << c.what;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
