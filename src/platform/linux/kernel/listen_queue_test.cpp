/*
 * Checks the splitting of server strings on plain tables, and the probes against real Unix sockets
 * in a temporary directory. The fixture makes sockets in each state a probe can meet: idle, full,
 * and bound without listening. Nothing here accepts a connection, so a filled queue stays full
 * until the fixture closes its descriptors.
 */
#include "platform/linux/kernel/listen_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

TEST(UnixSocketPaths, TakenFromEveryUnixEntryOfAServerString) {
  struct Case {
    const char* server;
    std::vector<std::string> paths;
  };
  // "unix:relative" and "{unclosed/p" name no absolute path and give nothing; the trailing blank
  // in the second case must not add an empty entry.
  const Case cases[] = {
      {"unix:/run/user/1/pulse/native /var/run/pulse/native",
       {"/run/user/1/pulse/native", "/var/run/pulse/native"}},
      {"unix:/run/user/1/pulse/native unix:/var/run/pulse/native ",
       {"/run/user/1/pulse/native", "/var/run/pulse/native"}},
      {"{0123abcd}unix:/p tcp:localhost:4713 {x}/q", {"/p", "/q"}},
      {"tcp:[::1]:4713", {}},
      {"unix:relative", {}},
      {"{unclosed/p", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unixSocketPaths(c.server), c.paths) << c.server;
}

TEST(WithoutUnservedSockets, DropsOnlyTheUnixEntriesNoServerAnswersAt) {
  const auto servedAtA = [](const std::string& path) { return path == "/a"; };
  struct Case {
    const char* server;
    const char* kept;
  };
  // The third case drops the entry for /b although it has a machine prefix, keeps the TCP one
  // unasked, and joins what is left with one space where a tab stood.
  const Case cases[] = {
      {"unix:/a /b", "unix:/a"},
      {"unix:/b unix:/a", "unix:/a"},
      {"{0123abcd}unix:/b tcp:localhost:4713\t{x}/a", "tcp:localhost:4713 {x}/a"},
      {"unix:/b", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutUnservedSockets(c.server, servedAtA), c.kept) << c.server;
}

// Owns a fresh directory and every descriptor its helpers open. TearDown removes the files first,
// and the destructor closes the descriptors afterwards, so listeners and queued connections last
// for the whole test body.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "listen_queue_test.XXXXXX").native();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A socket bound at name; listening (with the given queue) when asked.
  int bound(const std::string& name, std::optional<int> queue) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/" + name;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Without listen the file exists but connecting to it fails, which is the state the test calls
    // deaf.
    if (queue) {
      EXPECT_EQ(listen(fd, *queue), 0);
    }
    owned_.push_back(fd);
    return fd;
  }

  // Connects without waiting until the listener's queue turns the next one away.
  void fillQueue(const std::string& name) {
    // The connections made are kept open in owned_. The loop stops at the first refusal rather
    // than at a computed count, and 64 tries keep it from running on if the queue never fills.
    for (int tries = 0; tries < 64; ++tries) {
      // Non-blocking, or the connect that finds the queue full would wait for an accept that never
      // comes.
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      owned_.push_back(fd);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = dir_ + "/" + name;
      std::memcpy(address.sun_path, path.c_str(), path.size());
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    }
    ADD_FAILURE() << "the queue never filled";
  }

  ~SocketDir() override {
    for (const int fd : owned_) close(fd);
  }

  std::string dir_;
  std::vector<int> owned_;
};

TEST_F(SocketDir, OnlyAFullQueueIsBusyNotAnAbsentOrIdleServer) {
  bound("idle", 5);
  bound("full", 1);
  fillQueue("full");
  bound("deaf", std::nullopt);  // a socket file nobody listens on: refused
  EXPECT_TRUE(listenQueueFull(dir_ + "/full"));
  EXPECT_FALSE(listenQueueFull(dir_ + "/idle"));
  EXPECT_FALSE(listenQueueFull(dir_ + "/deaf"));
  EXPECT_FALSE(listenQueueFull(dir_ + "/missing"));
  // 200 characters do not fit in sun_path, so the probe gives up before connecting and the answer
  // is false, not busy.
  EXPECT_FALSE(listenQueueFull(dir_ + "/" + std::string(200, 'x'))) << "a path no address holds";
}

}  // namespace
}  // namespace micwatch::platform_linux
