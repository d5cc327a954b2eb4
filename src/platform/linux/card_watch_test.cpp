/*
 * Tests how the devtmpfs at /dev is recognised in the text of a mount table, and when a survey for
 * cards has to walk the device directory. The walk tests use a temporary directory, so entries
 * made, moved and removed there raise real inotify events. One watch object carries the state from
 * ask to ask: those events, and what the last walk reported, decide whether the next ask walks.
 */
#include "platform/linux/card_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

TEST(DevtmpfsAtDev, OnlyDevtmpfsFromItsRootWithNothingOverItCounts) {
  const std::string host = "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n";
  // The third field, 0:5, must come back as makedev(0, 5); the fourth is the root within the file
  // system, which the /pts case changes. Mount 40 below names 25 as its parent, so it lies on top
  // of this one.
  const std::string devtmpfs = "25 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,mode=755\n";
  const struct {
    const char* what;
    std::string mountinfo;
    bool found;
  } cases[] = {
      {"devtmpfs as /dev", host + devtmpfs, true},
      {"no optional fields", host + "25 22 0:5 / /dev rw - devtmpfs udev rw\n", true},
      {"a container's tmpfs", host + "25 22 0:50 / /dev rw,nosuid - tmpfs tmpfs rw\n", false},
      {"a tmpfs mounted over devtmpfs", host + devtmpfs + "40 25 0:51 / /dev rw - tmpfs none rw\n", false},
      {"only part of devtmpfs", host + "25 22 0:5 /pts /dev rw - devtmpfs udev rw\n", false},
      {"a mount on /dev/snd", host + devtmpfs + "41 25 0:52 / /dev/snd rw - tmpfs none rw\n", false},
      {"a mount below /dev/snd", host + devtmpfs + "41 25 0:52 / /dev/snd/by-id rw - tmpfs none rw\n", false},
      {"devtmpfs elsewhere only", host + "25 22 0:5 / /mnt/dev rw - devtmpfs udev rw\n", false},
      {"no source named", host + "25 22 0:5 / /dev rw - devtmpfs", true},
      {"a device number that is not one", host + "25 22 0x5 / /dev rw - devtmpfs udev rw\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    const auto found = devtmpfsAtDev(c.mountinfo);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found && c.found) {
      EXPECT_EQ(found->path, "/dev") << c.what;
      EXPECT_EQ(found->device, makedev(0, 5)) << c.what;
    }
  }
}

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
    // The temporary directory's own device number takes the place of devtmpfs's, so the directory
    // passes as the expected file system.
    devices_ = DeviceDirectory{dev(), status.st_dev};
  }

  // The parent p is there to be renamed: that moves the directory away without an event on the
  // directory itself.
  std::string dev(const std::string& name = "") const {
    return name.empty() ? dir_ / "p/dev" : dir_ / ("p/dev/" + name);
  }

  // One survey. card_ is reported only after a walk, so a change to it goes unnoticed while the
  // asks stay quiet.
  bool ask() {
    const bool walked = cardsToWalk(*watch_, [this] {
      ++lookups_;
      return devices_;
    });
    if (walked) cardsWalked(*watch_, card_);
    return walked;
  }

  // Asks until the watch stands and vouches that no card is there.
  void settle() {
    // The first ask sets up no inotify instance (see the single survey test), so one more is given
    // before quiet is demanded.
    ask();
    ask();
    ASSERT_FALSE(ask()) << "a quiet directory without cards is not walked";
  }

  support::TempDir dir_{"card_watch_test"};
  std::optional<DeviceDirectory> devices_;
  std::optional<CardWatch> watch_{std::in_place};
  bool card_ = false;
  int lookups_ = 0;
};

TEST_F(CardWatchTest, NothingIsSetUpForASingleSurvey) {
  EXPECT_TRUE(ask());
  EXPECT_FALSE(watch_->inotify.has_value());
  EXPECT_EQ(lookups_, 0);
}

TEST_F(CardWatchTest, EveryNewEntryWhereNodesGoBringsAWalk) {
  settle();
  fs::create_directory(dev("snd"));
  EXPECT_TRUE(ask()) << "snd made";
  EXPECT_FALSE(ask()) << "quiet again";
  // inotify does not look into subdirectories, so this is heard only if an earlier ask put a watch
  // on snd itself.
  std::ofstream(dev("snd/controlC0"));
  EXPECT_TRUE(ask()) << "a node made in snd";
  EXPECT_FALSE(ask());
  std::ofstream(dir_ / "elsewhere");
  // A rename into a directory raises a moved-to event, not a create event, so both have to be
  // listened for.
  fs::rename(dir_ / "elsewhere", dev("snd/pcmC0D0c"));
  EXPECT_TRUE(ask()) << "a node moved into snd";
  fs::remove_all(dev("snd"));
  EXPECT_TRUE(ask()) << "snd removed";
  // The watch on the old snd went with its inode; the node made below is heard only through a new
  // one.
  fs::create_directory(dev("snd"));
  EXPECT_TRUE(ask()) << "snd made again";
  EXPECT_FALSE(ask());
  std::ofstream(dev("snd/controlC0"));
  EXPECT_TRUE(ask()) << "a node in the new snd";
}

TEST_F(CardWatchTest, ACardFoundIsWalkedEveryTime) {
  settle();
  card_ = true;
  // The entry brings the first walk, which reports the card; the next two walks come without
  // events, from that report alone.
  std::ofstream(dev("card-came"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask()) << "ask " << i;
  card_ = false;
  EXPECT_TRUE(ask()) << "the walk that found it gone";
  EXPECT_FALSE(ask());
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
    // Four asks, because the first ones may walk with a good watch too; settle() demands quiet by
    // the third.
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
  EXPECT_EQ(walks, 2) << "quiet: a walk at every 40th ask";
  EXPECT_EQ(lookups_, 1) << "the mount table is read again only when the path changed";
  // Something else now stands at the path (a mount over /dev, say); the
  // old watch hears nothing of it, nor of what happens in the new one.
  fs::rename(dir_ / "p", dir_ / "q");
  // Made on the same file system, so the device number is unchanged and cannot tell the two
  // directories apart.
  fs::create_directories(dev());
  int quiet = 0;
  while (!ask() && quiet < 100) ++quiet;
  // 40 asks at 1.5 s each make the minute in the test's name; the loop's bound of 100 only keeps a
  // failure from running forever.
  EXPECT_LE(quiet, 40) << "asks trusted to the old watch (one every 1.5 s)";
  EXPECT_EQ(lookups_, 2);
  EXPECT_FALSE(ask()) << "the new directory is watched";
  std::ofstream(dev("controlC0"));
  EXPECT_TRUE(ask()) << "a node in the new directory";
}

}  // namespace
}  // namespace micwatch::platform_linux
