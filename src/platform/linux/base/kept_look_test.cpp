/*
 * Checks when an answer once looked up is given again and when a fresh look or a new watch is due.
 * One table feeds hand-made states to nextLookStep; the other tests drive KeptLook through Asker,
 * which joins a watch and a look that touch no file system. They judge by the counters setUps and
 * looks, so the number and order of asks matter: the first ask only looks, the second also sets
 * the watch up.
 */
#include "platform/linux/base/kept_look.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace micwatch::platform_linux {
namespace {

TEST(NextLookStep, FollowsTheWatch) {
  struct Case {
    const char* what;
    LookState state;
    LookStep step;
  };
  // The state in which the kept answer is given; each variant below departs from it in one field,
  // so a failing row points at that field.
  const auto steady = [] {
    return LookState{
        .asks = 5, .sinceSetUp = 3, .triedSetUp = true, .standing = true, .covered = true, .kept = true};
  };
  auto changed = steady();
  changed.changed = true;
  auto moved = steady();
  moved.covered = false;
  auto notKeepable = steady();
  notKeepable.kept = false;
  auto noWatch = steady();
  noWatch.standing = false;
  auto renew = steady();
  renew.sinceSetUp = kRenewEvery;
  // The limit is inclusive: kRenewEvery itself renews, one less still answers from what is kept.
  auto justBefore = steady();
  justBefore.sinceSetUp = kRenewEvery - 1;
  const Case cases[] = {
      {"the first ask sets nothing up", LookState{.asks = 1}, LookStep::kLook},
      {"the second sets the watch up", LookState{.asks = 2, .sinceSetUp = 2}, LookStep::kSetUpAndLook},
      {"nothing changed", steady(), LookStep::kAnswerKept},
      {"a change seen", changed, LookStep::kSetUpAndLook},
      {"the look read other paths", moved, LookStep::kSetUpAndLook},
      {"an answer that may not be kept", notKeepable, LookStep::kLook},
      {"no watch could be set up", noWatch, LookStep::kLook},
      {"a minute since the set-up", renew, LookStep::kSetUpAndLook},
      {"not yet a minute", justBefore, LookStep::kAnswerKept},
  };
  for (const Case& test : cases) EXPECT_EQ(nextLookStep(test.state), test.step) << test.what;
}

// A watch whose changes the test makes.
struct FakeWatch {
  bool canStand = true;
  bool pending = false;
  bool up = false;
  int setUps = 0;
  std::vector<WatchedPath> paths;

  // Records the paths even when the watch cannot stand, and clears pending, so a change made
  // before a set-up is not told after it.
  bool setUp(const std::vector<WatchedPath>& watched) {
    ++setUps;
    paths = watched;
    pending = false;
    up = canStand;
    return up;
  }
  bool takeChanges() { return std::exchange(pending, false); }
  bool standing() const { return up; }
};

// A look that counts itself and answers what the test set.
struct FakeLook {
  int looks = 0;
  int answer = 0;
  bool keepable = true;
  std::vector<WatchedPath> paths{{"/run/user/1000/pulse/native", PathMatter::kPresence}};

  Looked<int> operator()() {
    ++looks;
    return {answer, paths, keepable};
  }
};

struct Asker {
  FakeWatch watch;
  FakeLook look;
  KeptLook<int, FakeWatch> kept;

  int ask() {
    return kept.ask(watch, [this] { return look(); });
  }
};

TEST(KeptLook, LooksAgainOnlyAfterAChange) {
  Asker asker;
  EXPECT_EQ(asker.ask(), 0);
  EXPECT_EQ(asker.watch.setUps, 0) << "nothing set up on the first ask";
  asker.ask();
  EXPECT_EQ(asker.watch.setUps, 1);
  EXPECT_EQ(asker.watch.paths, asker.look.paths) << "the paths that decided the first look";
  const int looks = asker.look.looks;
  for (int i = 0; i < 5; ++i) asker.ask();
  EXPECT_EQ(asker.look.looks, looks) << "steady asks answer from the kept look";

  asker.look.answer = 1;
  asker.watch.pending = true;
  EXPECT_EQ(asker.ask(), 1) << "the ask after a change looks again";
  EXPECT_EQ(asker.watch.setUps, 2) << "and sets the watch up again, for the paths as they are now";
  EXPECT_EQ(asker.ask(), 1);
  EXPECT_EQ(asker.look.looks, looks + 1);
}

// Six asks give six looks but one set-up, at the second ask: an answer that may not be kept is no
// reason to renew the watch.
TEST(KeptLook, AnswersThatRestOnMoreThanThePathsAreLookedAtEveryTime) {
  Asker asker;
  asker.look.keepable = false;
  for (int i = 0; i < 6; ++i) asker.ask();
  EXPECT_EQ(asker.look.looks, 6);
  EXPECT_EQ(asker.watch.setUps, 1);
}

TEST(KeptLook, ALookThatReadOtherPathsIsWatchedAnewBeforeItIsKept) {
  Asker asker;
  asker.ask();
  asker.ask();
  // A configuration file now names another socket: the watch stood on the
  // old one while the look was taken.
  asker.watch.pending = true;
  asker.look.paths.push_back({"/srv/sound/native", PathMatter::kPresence});
  // The change leads to a set-up for the paths of the previous look, then to a look that reads one
  // path more; watch and look now differ, so the next ask must set up again.
  asker.ask();
  EXPECT_NE(asker.watch.paths, asker.look.paths);
  const int looks = asker.look.looks;
  asker.ask();
  EXPECT_EQ(asker.watch.paths, asker.look.paths);
  EXPECT_EQ(asker.look.looks, looks + 1);
  asker.ask();
  EXPECT_EQ(asker.look.looks, looks + 1) << "kept once watched";
}

TEST(KeptLook, WithoutAWatchEveryAskLooksAndTheSetUpIsTriedAgainOnceAMinute) {
  Asker asker;
  asker.watch.canStand = false;
  // The set-ups fall on ask 2 and on ask 2 + kRenewEvery, the last of the loop.
  for (std::uint64_t i = 0; i < 2 + kRenewEvery; ++i) asker.ask();
  EXPECT_EQ(asker.look.looks, static_cast<int>(2 + kRenewEvery));
  EXPECT_EQ(asker.watch.setUps, 2);
}

TEST(KeptLook, LooksAnywayOnceAMinute) {
  Asker asker;
  // Looks fall on asks 1 and 2, then three more times, kRenewEvery asks apart; the first ask sets
  // nothing up, hence one set-up fewer than looks.
  for (std::uint64_t i = 0; i < 2 + 3 * kRenewEvery; ++i) asker.ask();
  EXPECT_EQ(asker.look.looks, 2 + 3);
  EXPECT_EQ(asker.watch.setUps, 1 + 3);
}

}  // namespace
}  // namespace micwatch::platform_linux
