/*
 * Checks what ReadySet says of real pipes, and of an epoll set nested in it, after a given number
 * of looks. Pipe makes its read end ready by a byte written or by its writer closing, and
 * passFirstLook spends the look that vouches for nothing, so that the next one is under test.
 * quiet repeats the last look's finding, so a pipe changed since then needs another look to show
 * it.
 */
#include "platform/linux/base/ready_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace micwatch::platform_linux {
namespace {

// Owns both ends and closes those still open; a copy would close them twice.
struct Pipe {
  std::array<int, 2> ends{-1, -1};
  Pipe() { EXPECT_EQ(pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (const int end : ends) {
      if (end >= 0) close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int in() const { return ends[0]; }
  void put() const { ASSERT_EQ(write(ends[1], "x", 1), 1); }
  void take() const {
    char byte = 0;
    ASSERT_EQ(read(ends[0], &byte, 1), 1);
  }
  void closeWriter() {
    close(ends[1]);
    // Keeps the destructor from closing the number again, when it may belong to another file.
    ends[1] = -1;
  }
};

// The very first look never vouches.
void passFirstLook(ReadySet& set) { set.look(); }

TEST(ReadySet, TheFirstLookVouchesForNothingAndSetsNothingUp) {
  ReadySet set;
  Pipe pipe;
  set.add(pipe.in());
  set.look();
  EXPECT_FALSE(set.quiet(pipe.in()));
  // Only here is the pipe put into an epoll set; the add before the first look just noted it.
  set.look();
  EXPECT_TRUE(set.quiet(pipe.in()));
}

TEST(ReadySet, AQuietDescriptorIsOneWithNothingToReadAtTheLook) {
  const struct {
    const char* what;
    void (*between)(Pipe&);  // what happens to the pipe before the look
    bool quiet;
  } cases[] = {
      {"nothing written", [](Pipe&) {}, true},
      {"a byte waiting", [](Pipe& p) { p.put(); }, false},
      {"a byte written and read again", [](Pipe& p) { p.put(), p.take(); }, true},
      {"the writer gone (hang-up)", [](Pipe& p) { p.closeWriter(); }, false},
  };
  for (const auto& c : cases) {
    ReadySet set;
    Pipe pipe;
    set.add(pipe.in());
    passFirstLook(set);
    // Acts between the two looks, so the second must judge by what is there now: a byte taken
    // again leaves nothing to read.
    c.between(pipe);
    set.look();
    EXPECT_EQ(set.quiet(pipe.in()), c.quiet) << c.what;
  }
}

TEST(ReadySet, WhatArrivesAfterTheLookShowsAtTheNext) {
  ReadySet set;
  Pipe pipe;
  set.add(pipe.in());
  passFirstLook(set);
  set.look();
  pipe.put();
  EXPECT_TRUE(set.quiet(pipe.in())) << "as of the look";
  set.look();
  EXPECT_FALSE(set.quiet(pipe.in()));
}

TEST(ReadySet, OnlyDescriptorsWatchedAtTheLookAreVouchedFor) {
  ReadySet set;
  Pipe early;
  Pipe late;
  Pipe never;
  set.add(early.in());
  passFirstLook(set);
  set.look();
  // Two looks have passed, so add watches the pipe at once, yet only a later look may vouch for
  // it.
  set.add(late.in());
  EXPECT_TRUE(set.quiet(early.in()));
  EXPECT_FALSE(set.quiet(late.in())) << "added after the look";
  EXPECT_FALSE(set.quiet(never.in())) << "never added";
  set.look();
  EXPECT_TRUE(set.quiet(late.in()));
  set.remove(early.in());
  EXPECT_FALSE(set.quiet(early.in())) << "removed";
  set.look();
  EXPECT_FALSE(set.quiet(early.in()));
}

TEST(ReadySet, EachOfManyIsToldApart) {
  ReadySet set;
  std::array<Pipe, 5> pipes;
  for (const Pipe& pipe : pipes) set.add(pipe.in());
  passFirstLook(set);
  pipes[1].put();
  pipes[3].put();
  set.look();
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    EXPECT_EQ(set.quiet(pipes[i].in()), i != 1 && i != 3) << i;
  }
  // Pipes 1 and 3 still hold their unread byte; with five ready, the event buffer must have room
  // for all.
  for (Pipe& pipe : pipes) pipe.put();
  set.look();
  for (const Pipe& pipe : pipes) EXPECT_FALSE(set.quiet(pipe.in())) << "all ready at once";
}

// A client library's loop, or the pidfds' set, is an epoll set itself:
// it shows ready while any descriptor in it is.
TEST(ReadySet, AnEpollSetInsideShowsWhetherAnyOfItsOwnIsReady) {
  ReadySet set;
  const UniqueFd inner(epoll_create1(EPOLL_CLOEXEC));
  Pipe pipe;
  epoll_event event{};
  event.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(inner.get(), EPOLL_CTL_ADD, pipe.in(), &event), 0);
  set.add(inner.get());
  passFirstLook(set);
  set.look();
  EXPECT_TRUE(set.quiet(inner.get()));
  // The byte makes the inner set ready, and that readiness is what the outer set sees; the pipe
  // itself was never added to it.
  pipe.put();
  set.look();
  EXPECT_FALSE(set.quiet(inner.get()));
}

TEST(ReadySet, EveryFortiethLookVouchesForNothing) {
  ReadySet set;
  Pipe pipe;
  set.add(pipe.in());
  int vouched = 0;
  int notVouched = 0;
  // Eighty looks take in two multiples of 40, so the count shows that the rule recurs.
  for (int look = 1; look <= 80; ++look) {
    set.look();
    (set.quiet(pipe.in()) ? vouched : notVouched) += 1;
    if (look % 40 == 0) {
      EXPECT_FALSE(set.quiet(pipe.in())) << look;
    }
  }
  EXPECT_EQ(notVouched, 3) << "the first, the 40th and the 80th";
  EXPECT_EQ(vouched, 77);
}

TEST(ReadyWatch, LeavesTheSetWhenItGoes) {
  ReadySet set;
  Pipe pipe;
  // Declared last, so it goes first: it leaves the set while both the set and the descriptor still
  // stand.
  std::optional<ReadyWatch> watch;
  watch.emplace(set, pipe.in());
  passFirstLook(set);
  set.look();
  EXPECT_TRUE(watch->quiet());
  watch.reset();
  EXPECT_FALSE(set.quiet(pipe.in()));
  // The same number added again, as a new descriptor would be.
  watch.emplace(set, pipe.in());
  EXPECT_FALSE(watch->quiet());
  set.look();
  EXPECT_TRUE(watch->quiet());
}

}  // namespace
}  // namespace micwatch::platform_linux
