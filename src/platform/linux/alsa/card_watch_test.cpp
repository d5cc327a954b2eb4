#include "platform/linux/alsa/card_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

TEST(DevtmpfsAtDev, OnlyTheMountShownAtDevCountsAndOnlyDevtmpfsFromItsRoot) {
  const std::string host = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n";
  const std::string devtmpfs = "25 22 0:5 / /dev rw,nosuid shared:2 master:1 - devtmpfs udev rw,mode=755\n";
  const std::string tmpfs = "40 22 0:51 / /dev rw - tmpfs none rw\n";
  const struct {
    const char* what;
    std::string mountinfo;
    std::uint64_t shown;  // the id of the mount the path /dev shows
    bool found;
  } cases[] = {
      {"devtmpfs as /dev", host + devtmpfs, 25, true},
      {"no optional fields", host + "25 22 0:5 / /dev rw - devtmpfs udev rw\n", 25, true},
      {"a container's tmpfs", host + tmpfs, 40, false},
      {"a tmpfs mounted over devtmpfs", host + devtmpfs + tmpfs, 40, false},
      {"devtmpfs listed after the tmpfs under it", host + tmpfs + devtmpfs, 25, true},
      {"only part of devtmpfs", host + "25 22 0:5 /pts /dev rw - devtmpfs udev rw\n", 25, false},
      {"a mount on /dev/snd", host + devtmpfs + "41 25 0:52 / /dev/snd rw - tmpfs none rw\n", 25, false},
      {"a mount below /dev/snd", host + devtmpfs + "41 25 0:52 / /dev/snd/by-id rw - tmpfs none rw\n", 25,
       false},
      {"devtmpfs elsewhere", host + "25 22 0:5 / /mnt/dev rw - devtmpfs udev rw\n", 25, false},
      {"the shown mount not in the table", host + devtmpfs, 99, false},
      {"a device number that is not one", host + "25 22 0x5 / /dev rw - devtmpfs udev rw\n", 25, false},
      {"nothing", "", 25, false},
  };
  for (const auto& c : cases) {
    const auto found = devtmpfsAtDev(c.mountinfo, c.shown);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found && c.found) {
      EXPECT_EQ(found->path, "/dev") << c.what;
      EXPECT_EQ(found->device, makedev(0, 5)) << c.what;
    }
  }
}

// Makes an empty file, as the kernel makes a device node.
void touch(const std::string& path) { std::ofstream file(path); }

bool inotifyAvailable() { return UniqueFd(inotify_init1(IN_CLOEXEC)).get() >= 0; }

// A test directory in the place of devtmpfs. Each ask walks when told to,
// and reports that it found a card when the test says there is one.
class CardWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
    fs::create_directories(dev());
    struct stat status {};
    ASSERT_EQ(stat(dev().c_str(), &status), 0);
    devices_ = DeviceDirectory{dev(), status.st_dev};
  }

  std::string dev(const std::string& name = "") const {
    return name.empty() ? dir_ / "p/dev" : dir_ / ("p/dev/" + name);
  }

  bool ask(const std::function<void()>& whileWalking = {}) {
    // A survey looks at its descriptors first, where the watch is in a set.
    if (watch_->ready != nullptr) watch_->ready->look();
    const bool walked = cardsToWalk(*watch_, [this] {
      ++lookups_;
      return devices_;
    });
    if (walked && whileWalking) whileWalking();
    if (walked) cardsWalked(*watch_, card_);
    return walked;
  }

  // Walks made before the first ask that is not walked (at most 10).
  int walksUntilQuiet() {
    int walks = 0;
    while (walks < 10 && ask()) ++walks;
    return walks;
  }

  // Asks until the watch stands and vouches that no card is there: the
  // first ask sets up nothing, and two walks under the watch must agree.
  void settle() { ASSERT_EQ(walksUntilQuiet(), 3) << "a quiet directory without cards"; }

  support::TempDir dir_{"card_watch_test"};
  std::optional<DeviceDirectory> devices_;
  ReadySet ready_;  // outlives the watch, whose instance is in it once used
  std::optional<CardWatch> watch_{std::in_place};
  bool card_ = false;
  int lookups_ = 0;
};

TEST_F(CardWatchTest, NothingIsSetUpForASingleSurvey) {
  EXPECT_TRUE(ask());
  EXPECT_FALSE(watch_->inotify.has_value());
  EXPECT_EQ(lookups_, 0);
}

TEST_F(CardWatchTest, EveryNewEntryWhereNodesGoBringsTwoWalks) {
  settle();
  fs::create_directory(dev("snd"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "snd made";
  touch(dev("snd/controlC0"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node made in snd";
  touch(dir_ / "elsewhere");
  fs::rename(dir_ / "elsewhere", dev("snd/pcmC0D0c"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node moved into snd";
  fs::remove_all(dev("snd"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "snd removed";
  fs::create_directory(dev("snd"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "snd made again";
  touch(dev("snd/controlC0"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node in the new snd";
}

// In a survey's look, the watch reads its instance only when the look
// found events there: each change is still walked after, as without it.
TEST_F(CardWatchTest, InASurveysLookEveryNewEntryStillBringsTwoWalks) {
  watch_->ready = &ready_;
  settle();
  for (int quiet = 0; quiet < 5; ++quiet) EXPECT_FALSE(ask()) << "quiet, the look finding nothing";
  fs::create_directory(dev("snd"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "snd made";
  touch(dev("snd/controlC0"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node made in snd";
  fs::remove_all(dev("snd"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "snd removed";
  touch(dev("controlC0"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node made in the directory";
}

// The kernel makes a card's nodes a moment before its /proc/asound entry:
// the walk right after the nodes may find no card, the next one must.
TEST_F(CardWatchTest, ACardListedOnlyAfterItsNodesIsStillFound) {
  settle();
  touch(dev("controlC0"));
  EXPECT_TRUE(ask()) << "the nodes' walk, before the card is listed";
  card_ = true;
  EXPECT_TRUE(ask()) << "the walk after it";
  EXPECT_TRUE(ask()) << "and on, while the card is there";
}

TEST_F(CardWatchTest, ANodeMadeWhileAWalkRunsBringsWalksAfterIt) {
  settle();
  fs::create_directory(dev("snd"));
  EXPECT_TRUE(ask([this] { touch(dev("snd/controlC0")); }));
  EXPECT_EQ(walksUntilQuiet(), 2);
}

TEST_F(CardWatchTest, ACardFoundIsWalkedEveryTime) {
  settle();
  card_ = true;
  touch(dev("card-came"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask()) << "ask " << i;
  card_ = false;
  // snd is not watched while a card is there: the walk that finds it gone
  // watches it again, and two more under the watch must agree.
  EXPECT_EQ(walksUntilQuiet(), 3) << "from the walk that found it gone";
}

TEST_F(CardWatchTest, WithoutAWatchThatShowsTheDevicesEveryAskWalks) {
  const struct {
    const char* what;
    std::optional<DeviceDirectory> devices;
  } cases[] = {
      {"no devtmpfs", std::nullopt},
      {"another file system at the path", DeviceDirectory{dev(), makedev(4095, 4095)}},
      {"no such directory", DeviceDirectory{dev("missing"), 0}},
  };
  const auto plain = devices_;
  for (const auto& c : cases) {
    watch_.emplace();
    devices_ = c.devices;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ask()) << c.what << ", ask " << i;
  }
  watch_.emplace();
  devices_ = plain;
  std::ofstream(dev("snd")) << "not a directory";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ask()) << "snd that cannot be watched, ask " << i;
}

TEST_F(CardWatchTest, AnotherDirectoryAtThePathIsFoundWithinAMinute) {
  settle();
  int walks = 0;
  for (int i = 0; i < 100; ++i) walks += ask() ? 1 : 0;
  EXPECT_EQ(walks, 4) << "quiet: two walks from every 40th ask";
  EXPECT_EQ(lookups_, 1) << "the mount table is read again only when the path changed";
  // Something else now stands at the path (a mount over /dev, say); the
  // old watch hears nothing of it, nor of what happens in the new one.
  fs::rename(dir_ / "p", dir_ / "q");
  fs::create_directories(dev());
  int quiet = 0;
  while (!ask() && quiet < 100) ++quiet;
  EXPECT_LE(quiet, 40) << "asks trusted to the old watch (one every 1.5 s)";
  EXPECT_EQ(lookups_, 2);
  EXPECT_EQ(walksUntilQuiet(), 1) << "the new directory is watched";
  touch(dev("controlC0"));
  EXPECT_EQ(walksUntilQuiet(), 2) << "a node in the new directory";
}

}  // namespace
}  // namespace micwatch::platform_linux
