// The built tool as a child process, isolated from any sound server of the
// machine: its own runtime directory and no server address.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/report_lines.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Child;

using support::kEmptyLine;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = support::makeTempDir(); }
  // The tool writes no file and starts no server: its runtime and home
  // directory stay empty (a started server would leave a pid file there).
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "something was written to " << dir_;
    support::removeTree(dir_);
  }

  Child start(const std::vector<std::string>& argv, support::Stdin stdinMode = support::Stdin::Pipe) {
    return support::spawn(MICWATCH_BINARY, argv,
                          {{"XDG_RUNTIME_DIR", dir_}, {"HOME", dir_}, {"PULSE_SERVER", std::nullopt}},
                          stdinMode);
  }

  std::string dir_;
};

TEST_F(Cli, ArgumentsSelectModeWithoutAMessage) {
  struct Case {
    std::vector<std::string> argv;
    bool once;
  };
  const std::vector<Case> cases = {
      {{"micwatch"}, false},
      {{"micwatch", "--once"}, true},
      {{"micwatch", "junk", "--once", "--help"}, true},
      {{"micwatch", "--once", "--once"}, true},
      {{"--once"}, true},
      {{"micwatch", "--ONCE"}, false},
      {{"micwatch", "-once"}, false},
      {{"micwatch", "--once=yes"}, false},
      {{"micwatch", " --once"}, false},
      {{"micwatch", "--help"}, false},
  };
  // All at once: each needs a second to show it keeps running.
  std::vector<Child> children;
  children.reserve(cases.size());
  for (const auto& c : cases) children.push_back(start(c.argv));
  for (auto& child : children) EXPECT_EQ(support::readLine(child, 10s), kEmptyLine);
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Standard input stays open: only watch mode is still running.
    EXPECT_EQ(support::stillRunningAfter(children[i], 0ms), !cases[i].once) << cases[i].argv.back();
    support::closeStdin(children[i]);
    const auto exit = support::wait(children[i], 10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.out.empty()) << exit.out;
    EXPECT_EQ(exit.err, "") << cases[i].argv.back();
  }
}

TEST_F(Cli, OnceModeIgnoresOpenStandardInput) {
  Child child = start({"micwatch", "--once"});
  const auto exit = support::wait(child, 10s);  // standard input is never closed
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, kEmptyLine + "\n");
  EXPECT_EQ(exit.err, "");
}

TEST_F(Cli, NoRuntimeDirectoryWritesNothingToHome) {
  Child child =
      support::spawn(MICWATCH_BINARY, {"micwatch", "--once"},
                     {{"XDG_RUNTIME_DIR", std::nullopt}, {"HOME", dir_}, {"PULSE_SERVER", std::nullopt}});
  const auto exit = support::wait(child, 10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, kEmptyLine + "\n");
  EXPECT_EQ(exit.err, "");
}

TEST_F(Cli, WatchModeEndsWhenStandardInputEnds) {
  // Before the first report (already at end of file), right after it, and
  // mid-pause: the process ends promptly with status 0 each time.
  for (const auto delay : {-1ms, 0ms, 700ms, 2000ms}) {
    Child child = start({"micwatch"}, delay < 0ms ? support::Stdin::DevNull : support::Stdin::Pipe);
    if (delay >= 0ms) {
      EXPECT_EQ(support::readLine(child, 10s), kEmptyLine);
      std::this_thread::sleep_for(delay);
      support::closeStdin(child);
    }
    const auto exit = support::wait(child, 5s);
    EXPECT_TRUE(exit.exited) << delay.count();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_TRUE(exit.out.empty() || exit.out == kEmptyLine + "\n") << exit.out;
  }
}

TEST_F(Cli, WatchModeKeepsRunningWhileWholeLinesArrive) {
  // A tool that ended early makes the write fail instead of ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  Child child = start({"micwatch"});
  EXPECT_EQ(support::readLine(child, 10s), kEmptyLine);
  // No line means anything, a command-like one included.
  const std::string lines[] = {"\n", "hello\n", "quit\n", "--once\n", "exit 0\r\n", "q\nq\nq\n"};
  for (const std::string& line : lines) {
    ASSERT_EQ(write(child.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(support::stillRunningAfter(child, 200ms)) << "ended after " << line;
  }
  support::closeStdin(child);
  const auto exit = support::wait(child, 10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "");
}

TEST_F(Cli, EndlessLineOnStandardInputKeepsMemoryBounded) {
  Child child = start({"micwatch"});
  EXPECT_EQ(support::readLine(child, 10s), kEmptyLine);
  const std::string chunk(1 << 20, 'x');  // no newline anywhere
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(write(child.in, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  EXPECT_TRUE(support::stillRunningAfter(child, 100ms));
  support::closeStdin(child);
  const auto exit = support::wait(child, 10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  EXPECT_LT(exit.maxRssKiB, 32 * 1024) << "peak RSS in KiB";
}

TEST_F(Cli, EndingAtRandomMomentsIsAlwaysClean) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delayMs(0, 1800);
  constexpr int kRuns = 60;
  constexpr int kParallel = 10;
  for (int batch = 0; batch < kRuns / kParallel; ++batch) {
    std::vector<Child> children;
    std::vector<int> delays;
    for (int i = 0; i < kParallel; ++i) {
      children.push_back(start({"micwatch"}));
      delays.push_back(delayMs(random));
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::size_t> order(kParallel);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return delays[a] < delays[b]; });
    for (const auto i : order) {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(delays[i]));
      support::closeStdin(children[i]);
    }
    for (auto& child : children) {
      const auto exit = support::wait(child, 10s);
      EXPECT_TRUE(exit.exited);
      EXPECT_EQ(exit.status, 0);
      EXPECT_EQ(exit.signal, 0);
      EXPECT_EQ(exit.err, "");
      EXPECT_TRUE(exit.out.empty() || exit.out == kEmptyLine + "\n") << exit.out;
    }
  }
}

}  // namespace
