#include "platform/linux/pipewire/daemon_relay.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pipewire/daemon_frames.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message as the daemon frames it: id, opcode, the payload's size, a
// sequence number, the descriptors it claims, then the payload.
Bytes message(std::uint32_t id, std::uint32_t opcode, std::uint32_t size, std::uint32_t fds,
              std::uint8_t fill = 0xab) {
  const std::uint32_t header[4] = {id, opcode << 24 | size, 7, fds};
  Bytes bytes(sizeof header + size, fill);
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(DaemonFrames, MessagesGoOnClaimingNoDescriptorsAndSharedMemoryIsNeverAnnounced) {
  const Bytes info = message(0, 0, 40, 0, 1);
  const Bytes addMem = message(0, 6, 32, 1, 2);
  const Bytes removeMem = message(0, 7, 16, 0, 3);
  const Bytes claiming = message(2, 0, 24, 28, 4);
  const Bytes empty = message(5, 1, 0, 3);
  const Bytes objectsOwnOpcodeSix = message(9, 6, 8, 0, 5);  // only the core's opcode 6 hands memory
  const Bytes stream = joined({info, addMem, claiming, removeMem, empty, objectsOwnOpcodeSix});

  Bytes claimingNone = claiming;
  std::memset(claimingNone.data() + 12, 0, 4);
  Bytes emptyNone = empty;
  std::memset(emptyNone.data() + 12, 0, 4);
  const Bytes expected = joined({info, claimingNone, emptyNone, objectsOwnOpcodeSix});

  // However the bytes arrive, cut anywhere, the same goes on.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    DaemonFrames frames;
    Bytes out;
    ASSERT_TRUE(frames.take({stream.data(), cut}, out));
    ASSERT_TRUE(frames.take({stream.data() + cut, stream.size() - cut}, out));
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
  DaemonFrames frames;
  Bytes out;
  for (const std::uint8_t byte : stream) ASSERT_TRUE(frames.take({&byte, 1}, out));
  EXPECT_EQ(out, expected) << "a byte at a time";
}

TEST(DaemonFrames, AMessageLargerThanTheCapEndsTheStream) {
  const Bytes atCap = message(1, 0, kMaxDaemonMessage, 0);
  const Bytes past = message(1, 0, kMaxDaemonMessage + 1, 0);
  DaemonFrames frames;
  Bytes out;
  EXPECT_TRUE(frames.take(atCap, out));
  EXPECT_EQ(out.size(), atCap.size());
  EXPECT_FALSE(frames.take({past.data(), 16}, out));
  EXPECT_FALSE(frames.take(message(0, 1, 8, 0), out)) << "nothing more is taken";
  EXPECT_EQ(out.size(), atCap.size());
}

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Sends bytes with descriptors attached (SCM_RIGHTS).
void sendWithDescriptors(int socket, const Bytes& bytes, const std::vector<int>& fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)] = {};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(header, nullptr);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  ASSERT_EQ(sendmsg(socket, &msg, 0), static_cast<ssize_t>(bytes.size()));
}

// A daemon listening in a private directory, and the relay to it.
struct RelayedDaemon {
  support::TempDir dir{"micwatch-relay"};
  UniqueFd listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::unique_ptr<DaemonRelay> relay;
  std::optional<UniqueFd> daemon;   // the daemon's end of the tool's connection
  std::optional<UniqueFd> library;  // the library's end of the pair

  RelayedDaemon() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir / "pipewire-0";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener.get(), 4), 0);
    relay = DaemonRelay::connectTo(path);
    if (!relay) return;
    daemon.emplace(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    library.emplace(relay->takeLibraryEnd());
  }
};

Bytes readAll(int fd) {
  Bytes all(1 << 16);
  const ssize_t got = recv(fd, all.data(), all.size(), MSG_DONTWAIT);
  all.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return all;
}

// The daemon passes descriptors with its messages, some claimed, some not:
// not one of them is ever open in the tool's process, and what reaches the
// library claims none.
TEST(DaemonRelay, DescriptorsTheDaemonPassesAreNeverOpenedHere) {
  RelayedDaemon daemon;
  ASSERT_TRUE(daemon.relay);
  std::vector<int> passed(28);
  for (int& fd : passed) fd = dup(daemon.listener.get());
  const int before = openDescriptors();
  const Bytes first = message(2, 0, 8, 28);
  const Bytes second = message(0, 1, 8, 0);
  Bytes got;
  for (int round = 0; round < 50; ++round) {
    sendWithDescriptors(daemon.daemon->get(), first, passed);
    sendWithDescriptors(daemon.daemon->get(), second, passed);
    ASSERT_TRUE(daemon.relay->pump());
    EXPECT_EQ(openDescriptors(), before) << "round " << round;
    const Bytes part = readAll(daemon.library->get());
    got.insert(got.end(), part.begin(), part.end());
  }
  for (const int fd : passed) close(fd);
  Bytes firstNone = first;
  std::memset(firstNone.data() + 12, 0, 4);
  Bytes expected;
  for (int round = 0; round < 50; ++round) expected = joined({expected, firstNone, second});
  EXPECT_EQ(got, expected);
}

// libpipewire's receive buffer is emptied only when every byte it read was
// taken in: the library is handed whole messages, a batch at a time, and
// the next batch only once it has read the last.
TEST(DaemonRelay, TheLibraryIsHandedWholeMessagesABatchAtATime) {
  RelayedDaemon daemon;
  ASSERT_TRUE(daemon.relay);
  const Bytes one = message(2, 0, 1000, 0);
  const std::size_t count = 300;  // several batches' worth
  Bytes all;
  for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  // Cut in the middle of a message, as a daemon may send.
  ASSERT_EQ(send(daemon.daemon->get(), all.data(), all.size() / 2 + 7, 0),
            static_cast<ssize_t>(all.size() / 2 + 7));
  ASSERT_TRUE(daemon.relay->pump());
  ASSERT_EQ(send(daemon.daemon->get(), all.data() + all.size() / 2 + 7, all.size() - all.size() / 2 - 7, 0),
            static_cast<ssize_t>(all.size() - all.size() / 2 - 7));
  Bytes got;
  int batches = 0;
  for (int passes = 0; passes < 100 && got.size() < all.size(); ++passes) {
    daemon.relay->pump();
    EXPECT_FALSE(daemon.relay->deliver()) << "handed more before the last was read";
    const Bytes batch = readAll(daemon.library->get());
    if (batch.empty()) continue;
    ++batches;
    EXPECT_EQ(batch.size() % one.size(), 0U) << "a batch that is not whole messages";
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(got, all);
  EXPECT_GT(batches, 2);
}

TEST(DaemonRelay, TheLibrarysRequestsReachTheDaemonAndEitherSideHangingUpEndsIt) {
  {
    RelayedDaemon daemon;
    ASSERT_TRUE(daemon.relay);
    const Bytes hello = message(0, 1, 8, 0);
    ASSERT_EQ(send(daemon.library->get(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(daemon.relay->pump());
    EXPECT_EQ(readAll(daemon.daemon->get()), hello);
    daemon.daemon.reset();
    EXPECT_FALSE(daemon.relay->pump()) << "the daemon hung up";
  }
  {
    RelayedDaemon daemon;
    ASSERT_TRUE(daemon.relay);
    daemon.library.reset();
    EXPECT_FALSE(daemon.relay->pump()) << "the library closed its end";
  }
  {
    RelayedDaemon daemon;
    ASSERT_TRUE(daemon.relay);
    const Bytes tooLarge = message(1, 0, kMaxDaemonMessage + 1, 0);
    ASSERT_EQ(send(daemon.daemon->get(), tooLarge.data(), 16, 0), 16);
    EXPECT_FALSE(daemon.relay->pump()) << "the daemon sent too large a message";
  }
  EXPECT_EQ(DaemonRelay::connectTo("/nonexistent/pipewire-0"), nullptr);
}

}  // namespace
}  // namespace micwatch::platform_linux
