/*
 * Exercises the packet channel over a real Unix socketpair, sending on one end and receiving on
 * the other under caps of 8 and 64 bytes. The steps of the one test share a single pair, so each
 * relies on the step before having emptied the queue. Shutting the sending side comes last, since
 * nothing can be sent after it.
 */
#include "platform/linux/sessions/worker_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

struct Channel {
  int ends[2]{-1, -1};
  Channel() { socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends); }
  ~Channel() {
    for (int fd : ends) close(fd);
  }
};

// A message sent with a descriptor riding along.
void sendWithDescriptor(int fd, const std::string& text, int passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec vector{const_cast<char*>(text.data()), text.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* entry = CMSG_FIRSTHDR(&header);
  entry->cmsg_level = SOL_SOCKET;
  entry->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, so the receiver reckons
  // exactly one int of payload.
  entry->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(entry), &passed, sizeof(int));
  ASSERT_EQ(sendmsg(fd, &header, 0), static_cast<ssize_t>(text.size()));
}

int openDescriptors() {
  int count = 0;
  // F_GETFD fails on a number that is not open, so this counts open descriptors below 1024 without
  // changing them.
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

TEST(WorkerChannel, MessagesArriveWholeAndWhatBreaksTheCapsIsRefused) {
  Channel channel;
  std::string got;
  EXPECT_EQ(receiveMessage(channel.ends[0], 8, false, got), Received::kNothing);
  ASSERT_TRUE(sendMessage(channel.ends[1], "12345678"));
  EXPECT_EQ(receiveMessage(channel.ends[0], 8, false, got), Received::kMessage);
  EXPECT_EQ(got, "12345678");
  // One byte past the cap: refused whole, and the next message is whole.
  ASSERT_TRUE(sendMessage(channel.ends[1], "123456789"));
  ASSERT_TRUE(sendMessage(channel.ends[1], "next"));
  EXPECT_EQ(receiveMessage(channel.ends[0], 8, false, got), Received::kRefused);
  EXPECT_EQ(receiveMessage(channel.ends[0], 8, false, got), Received::kMessage);
  EXPECT_EQ(got, "next");

  const int before = openDescriptors();
  const UniqueFd passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
  sendWithDescriptor(channel.ends[1], "with a descriptor", passed.get());
  EXPECT_EQ(receiveMessage(channel.ends[0], 64, false, got), Received::kRefused);
  // The count was taken before /dev/null was opened, so the one extra is the test's own
  // descriptor; a received copy left open would make it two.
  EXPECT_EQ(openDescriptors(), before + 1) << "the descriptor passed was kept";

  shutdown(channel.ends[1], SHUT_WR);
  EXPECT_EQ(receiveMessage(channel.ends[0], 64, true, got), Received::kClosed);
}

}  // namespace
}  // namespace micwatch::platform_linux
