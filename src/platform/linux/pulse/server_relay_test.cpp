/*
 * Plays both the client library and the server around one relay, over real Unix sockets in a
 * single thread. The fixture connects through a listener, gives the client's descriptor to
 * interpose and keeps the accepted end. A test then sends on one end, calls pump itself and reads
 * the other without waiting, so bytes cross only when pump runs. The last test leaves the relay
 * out and tries librarySocketAmong on several kinds of descriptor.
 */
#include "platform/linux/pulse/server_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace micwatch::platform_linux {
namespace {

// The iterator's own open directory is counted too, but equally at each call, so two counts can be
// compared.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

std::string word(std::uint32_t value) {
  std::string bytes;
  // Most significant byte first: 35 is 0x23 and becomes 00 00 00 23.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift & 0xFF);
  return bytes;
}

// A reply frame with a tagstruct of its command, its tag and a number.
std::string replyFrame(std::uint32_t tag) {
  // Appended piece by piece: g++ 12 at -O2 takes `"L" + word(...)` for an
  // overlapping copy.
  std::string tagstruct;
  for (const std::uint32_t value : {2U, tag, 35U}) tagstruct.append("L").append(word(value));
  // The first word is the length of the tagstruct alone. Three values of one type byte and four
  // number bytes make 15, so a frame is 20 + 15 = 35 bytes.
  return word(static_cast<std::uint32_t>(tagstruct.size())) + word(0xFFFFFFFF) + word(0) + word(0) + word(0) +
         tagstruct;
}

std::string readAll(int fd) {
  std::string bytes;
  std::array<char, 4096> buffer{};
  // Both 0 (the other side closed) and -1 (nothing waits) stop the loop, so an empty result does
  // not tell whether the connection still stands; endedForReader does.
  for (ssize_t got; (got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// An open connection with nothing waiting gives -1, not 0. A waiting byte would be taken and would
// hide the end behind it, so empty the descriptor with readAll first.
bool endedForReader(int fd) {
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A listening Unix socket in a directory of its own, and connections to it.
class Listener {
 public:
  Listener() {
    std::string pattern = (std::filesystem::temp_directory_path() / "micwatch-relay.XXXXXX").native();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    address_.sun_family = AF_UNIX;
    const std::string path = dir_ + "/socket";
    // One byte short of the array, so that a zero from the address's initialisation still ends the
    // path.
    path.copy(address_.sun_path, sizeof address_.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
        listen(fd_, 8) != 0) {
      std::abort();
    }
  }
  ~Listener() {
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A connection, non-blocking as the library makes it, and its accepted
  // end.
  std::array<int, 2> connection() const {
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A Unix connect completes while the listener's queue has room, before any accept, so one
    // thread can do both in this order.
    if (connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) std::abort();
    return {client, accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
  }

 private:
  std::string dir_;
  sockaddr_un address_{};
  int fd_ = -1;
};

// A connection as the library holds it, and the server's end of it: the
// relay is set between them.
class ServerRelayTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto ends = listener_.connection();
    library_ = ends[0];
    server_ = ends[1];
    // Asked before interpose: afterwards this number is a socket pair's end, whose peer has no
    // address, and would not be found.
    const pollfd watched[] = {{library_, POLLIN, 0}};
    const LibrarySocket found = librarySocketAmong(watched, 1);
    ASSERT_EQ(found.fd, library_);
    relay_ = ServerRelay::interpose(library_);
    ASSERT_NE(relay_, nullptr);
  }
  void TearDown() override {
    close(library_);
    // A test that closes the server's end sets server_ to -1, or a number since reused could be
    // closed here.
    if (server_ >= 0) close(server_);
  }

  // The server sends bytes, with descriptors passed along when given.
  void serverSends(const std::string& bytes, int passing = 0) {
    std::string data = bytes;
    iovec part{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(int) * 200)> control{};
    if (passing > 0) {
      message.msg_control = control.data();
      // Set before CMSG_FIRSTHDR, which gives null when the length has no room for a header. It
      // counts the padding after the data; cmsg_len does not.
      message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(passing));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(passing));
      for (int i = 0; i < passing; ++i) {
        // The same descriptor fills every slot, yet the receiver gets a new one for each: passing
        // 100 opens 100 there.
        std::copy_n(reinterpret_cast<const unsigned char*>(&server_), sizeof(int),
                    CMSG_DATA(header) + static_cast<std::size_t>(i) * sizeof(int));
      }
    }
    ASSERT_EQ(sendmsg(server_, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  Listener listener_;
  int library_ = -1;  // the library's descriptor: the pair's end once relayed
  int server_ = -1;
  ReadySet ready_;  // outlives the relay, whose descriptors leave it as it ends
  std::unique_ptr<ServerRelay> relay_;
};

TEST_F(ServerRelayTest, CarriesBothWaysWhatTheScreenLetsThrough) {
  const std::string answers = replyFrame(0) + replyFrame(1);
  // The cut falls inside the first frame, after its 20 header bytes and one 5-byte value. The
  // relay does not hold a part back until the rest comes, so delivered is already true.
  serverSends(answers.substr(0, 25));
  relay_->pump();
  EXPECT_TRUE(relay_->delivered());
  serverSends(answers.substr(25));
  relay_->pump();
  EXPECT_EQ(readAll(library_), answers);

  // Not a frame at all: only what the server sends goes through the screen.
  ASSERT_EQ(send(library_, "request", 7, MSG_NOSIGNAL), 7);
  relay_->pump();
  EXPECT_EQ(readAll(server_), "request");
  EXPECT_FALSE(relay_->ended());
}

TEST_F(ServerRelayTest, DescriptorsTheServerPassesAreClosedAsTheyArrive) {
  const std::size_t before = openDescriptors();
  // Taken in as they come: a user who is not root may have only as many
  // descriptors in flight as they may hold open.
  for (std::uint32_t tag = 0; tag < 20; ++tag) {
    serverSends(replyFrame(tag), 100);
    relay_->pump();
  }
  // Descriptors still in flight are not in /proc/self/fd, so further pumps take in whatever is
  // queued before the count.
  for (int pass = 0; pass < 4; ++pass) relay_->pump();
  EXPECT_EQ(openDescriptors(), before) << "2,000 descriptors passed";
  EXPECT_EQ(readAll(library_).size(), 20 * replyFrame(0).size());
}

TEST_F(ServerRelayTest, AStreamTheScreenRefusesEndsBothConnectionsBeforeTheLibraryHasTheFrame) {
  const std::string tooLong = word(kMaxFrameBytes + 1) + word(0xFFFFFFFF) + word(0) + word(0) + word(0);
  // Both go in one send, 35 + 20 = 55 bytes, and are read together. On refusal end clears
  // toLibrary_ before the step that writes to the library, so the good frame in front is dropped
  // too.
  serverSends(replyFrame(0) + tooLong);
  relay_->pump();
  EXPECT_TRUE(relay_->refused());
  EXPECT_TRUE(relay_->ended());
  EXPECT_EQ(readAll(library_), "") << "nothing of the chunk the screen refused";
  EXPECT_TRUE(endedForReader(library_));
  EXPECT_TRUE(endedForReader(server_));
}

TEST_F(ServerRelayTest, AServerThatEndsEndsTheLibrarysConnectionOnceAllItSentIsPassedOn) {
  serverSends(replyFrame(0));
  // Bytes already sent stay readable after the close. One pump reads the frame and then the end,
  // hands the frame over, and ends the relay as toLibrary_ is empty.
  close(server_);
  server_ = -1;
  relay_->pump();
  EXPECT_EQ(readAll(library_), replyFrame(0));
  EXPECT_TRUE(endedForReader(library_));
  EXPECT_FALSE(relay_->refused());
}

// The relay is quiet only while nothing moved towards it from either side
// since its last pump, and nothing waits in it.
TEST_F(ServerRelayTest, QuietOnlyWhenTheLookFoundNothingForEitherSideAndNothingWaits) {
  // The functions reach the fixture through a reference to its base class, so the members they use
  // have to be public there.
  const struct {
    const char* what;
    void (*before)(ServerRelayTest&);  // what happens before the look
    bool quiet;
  } cases[] = {
      {"nothing", [](ServerRelayTest&) {}, true},
      {"the server sent a frame", [](ServerRelayTest& t) { t.serverSends(replyFrame(0)); }, false},
      {"the library sent a request",
       [](ServerRelayTest& t) { ASSERT_EQ(send(t.library_, "request", 7, MSG_NOSIGNAL), 7); }, false},
      {"the server hung up",
       [](ServerRelayTest& t) {
         close(t.server_);
         t.server_ = -1;
       },
       false},
      {"a frame carried over and left unread by the library",
       [](ServerRelayTest& t) {
         // The frame now lies in the socket pair's kernel buffer: nothing waits in the relay, and
         // its own end has nothing to read.
         t.serverSends(replyFrame(0));
         t.relay_->pump();
       },
       true},
      {"half a frame taken in",
       [](ServerRelayTest& t) {
         t.serverSends(replyFrame(0).substr(0, 10));
         t.relay_->pump();
       },
       true},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp and will run TearDown after the last case, so each pass
    // first closes what is open.
    TearDown();
    relay_.reset();
    SetUp();
    EXPECT_FALSE(relay_->watched()) << c.what;
    relay_->watchWith(ready_);
    ready_.look();
    ready_.look();
    EXPECT_TRUE(relay_->quiet()) << c.what << ": as set up";
    c.before(*this);
    ready_.look();
    EXPECT_EQ(relay_->quiet(), c.quiet) << c.what;
  }
}

TEST_F(ServerRelayTest, AnEndedRelayIsNeverQuietAndItsDescriptorsLeaveTheLook) {
  relay_->watchWith(ready_);
  const std::string tooLong = word(kMaxFrameBytes + 1) + word(0xFFFFFFFF) + word(0) + word(0) + word(0);
  serverSends(tooLong);
  ready_.look();
  ready_.look();
  EXPECT_FALSE(relay_->quiet());
  relay_->pump();
  ASSERT_TRUE(relay_->ended());
  // Descriptors opened now may take the relay's numbers: they are not the
  // relay's, and the look knows nothing of them.
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  ready_.look();
  EXPECT_FALSE(relay_->quiet());
  EXPECT_FALSE(ready_.quiet(pair[0]));
  EXPECT_FALSE(ready_.quiet(pair[1]));
  close(pair[0]);
  close(pair[1]);
}

TEST(LibrarySocket, OnlyAStreamConnectedToAnAddressIsTheLibrarysConnection) {
  const Listener listener;
  std::array<int, 2> pipe{};
  std::array<int, 2> streamPair{};
  std::array<int, 2> datagramPair{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamPair.data()), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagramPair.data()), 0);
  const int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Index 0 is the connecting end, whose peer has the listener's path. The accepted end would not
  // count, as its peer was never bound to one.
  const auto first = listener.connection();
  const auto second = listener.connection();
  // Each fails a different check: the pipe is no socket, the unconnected one has no peer, the
  // stream pair's peer address is only a family, and the datagram pair has the wrong type.
  const pollfd others[] = {{pipe[0], POLLIN, 0},
                           {unconnected, POLLOUT, 0},
                           {streamPair[0], POLLIN, 0},
                           {datagramPair[0], POLLIN, 0}};
  EXPECT_FALSE(librarySocketAmong(others, 4).fd) << "a pipe, a socket still connecting, socket pairs' ends";
  EXPECT_FALSE(librarySocketAmong(others, 4).ambiguous);
  const pollfd one[] = {
      {pipe[0], POLLIN, 0}, {first[0], POLLIN, 0}, {first[0], POLLOUT, 0}, {datagramPair[0], POLLIN, 0}};
  EXPECT_EQ(librarySocketAmong(one, 4).fd, first[0]) << "watched twice, one connection";
  // A second, different descriptor stops the search and clears the first, so a caller reading only
  // fd cannot take the wrong one.
  const pollfd two[] = {{first[0], POLLIN, 0}, {second[0], POLLIN, 0}};
  EXPECT_TRUE(librarySocketAmong(two, 2).ambiguous);
  EXPECT_FALSE(librarySocketAmong(two, 2).fd);
  for (const int fd : {pipe[0], pipe[1], streamPair[0], streamPair[1], datagramPair[0], datagramPair[1],
                       unconnected, first[0], first[1], second[0], second[1]}) {
    close(fd);
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
