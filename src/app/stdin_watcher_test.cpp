#include "app/stdin_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace micwatch {
namespace {

TEST(DiscardUntilEndOfInput, ReturnsAtEndOfInputAfterAnyText) {
  const std::string inputs[] = {"", "one line\n", "no final newline", std::string(100000, 'x') + "\n\n\n"};
  for (const auto& input : inputs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      close(fds[1]);
    });
    discardUntilEndOfInput(fds[0]);
    writer.join();
    close(fds[0]);
  }
}

// A pipe whose read end a thread discards until the end of input.
struct DiscardingReader {
  int fds[2] = {-1, -1};
  std::atomic<bool> returned{false};
  std::thread thread;

  DiscardingReader() {
    if (pipe(fds) != 0) std::abort();
    thread = std::thread([this] {
      discardUntilEndOfInput(fds[0]);
      returned = true;
    });
  }
  // Closes the write end and waits for the reader to return.
  void endInput() {
    close(fds[1]);
    thread.join();
    close(fds[0]);
  }
};

TEST(DiscardUntilEndOfInput, WholeLinesAreReadAndDiscardedUntilEndOfInput) {
  DiscardingReader reader;
  for (const std::string_view line : {"one\n", "\n", "quit\n", "two\nthree\n"}) {
    ASSERT_EQ(write(reader.fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(reader.returned) << "returned before the end of input";
  reader.endInput();
  EXPECT_TRUE(reader.returned);
}

// A signal whose handler does not ask for restarted calls interrupts the
// read: that is no end of input.
TEST(DiscardUntilEndOfInput, InterruptedReadIsRetried) {
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);
  DiscardingReader reader;
  for (int i = 0; i < 20; ++i) {  // again and again, so that some arrive while it reads
    pthread_kill(reader.thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(reader.returned) << "an interrupted read taken for the end of input";
  reader.endInput();
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(DiscardUntilEndOfInput, ReadErrorCountsAsEnd) {
  discardUntilEndOfInput(-1);  // EBADF
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  EXPECT_GE(dir, 0);
  if (dir >= 0) {
    discardUntilEndOfInput(dir);  // EISDIR
    close(dir);
  }
}

// Standard input becomes a pipe and ends while the main thread is busy. The
// exit handler stands for the static destructors and library clean-up that
// would run under a survey in progress: the watcher must end the process
// without them, with status 0.
void endInputWithAnExitHandlerRegistered() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) std::_Exit(2);
  close(fds[0]);
  if (std::atexit([] { std::_Exit(4); }) != 0) std::_Exit(2);
  startStdinWatcher();
  close(fds[1]);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::_Exit(3);
}

TEST(StartStdinWatcherDeathTest, EndOfInputEndsTheProcessWithStatus0AndNoExitHandlers) {
  EXPECT_EXIT(endInputWithAnExitHandlerRegistered(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace micwatch
