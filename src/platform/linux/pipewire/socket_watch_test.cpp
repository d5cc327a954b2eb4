#include "platform/linux/pipewire/socket_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/local_sockets.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

using TempDir = support::TempDir;

// Each answer is asked twice: the second comes from what the watch kept.
void expectPresent(SocketWatch& watch, const std::string& path, bool present, const char* step) {
  EXPECT_EQ(socketPresent(watch, path), present) << step;
  EXPECT_EQ(socketPresent(watch, path), present) << step << ", asked again";
}

// Where inotify cannot be had (no instances left), answers still hold but
// no watch stands.
bool inotifyAvailable() { return UniqueFd(inotify_init1(IN_CLOEXEC)).get() >= 0; }

TEST(SocketWatch, AnswersFollowEveryChangeInTheDirectory) {
  TempDir dir("socket_watch_test");
  const std::string path = dir / "pipewire-0";
  SocketWatch watch;
  expectPresent(watch, path, false, "nothing there");
  support::leaveSocketFileAt(path);
  expectPresent(watch, path, true, "a socket bound");
  if (inotifyAvailable()) {
    EXPECT_GE(watch.watch, 0) << "the directory is watched";
  }
  fs::remove(path);
  expectPresent(watch, path, false, "the socket removed");
  std::ofstream(path) << "not a socket";
  expectPresent(watch, path, false, "a regular file");
  fs::remove(path);
  support::leaveSocketFileAt(dir / "elsewhere");
  fs::rename(dir / "elsewhere", path);
  expectPresent(watch, path, true, "a socket moved into place");
}

// In a survey's look, the watch reads its instance only when the look
// found events there; each ask is a survey, its look first.
TEST(SocketWatch, InASurveysLookAnswersStillFollowEveryChange) {
  TempDir dir("socket_watch_test");
  const std::string path = dir / "pipewire-0";
  ReadySet ready;
  SocketWatch watch;
  watch.ready = &ready;
  const auto surveys = [&](bool present, const char* step) {
    for (int survey = 0; survey < 3; ++survey) {
      ready.look();
      EXPECT_EQ(socketPresent(watch, path), present) << step << ", survey " << survey;
    }
  };
  surveys(false, "nothing there");
  support::leaveSocketFileAt(path);
  surveys(true, "a socket bound");
  fs::remove(path);
  surveys(false, "the socket removed");
  support::leaveSocketFileAt(dir / "elsewhere");
  fs::rename(dir / "elsewhere", path);
  surveys(true, "a socket moved into place");
  fs::rename(path, dir / "away");
  surveys(false, "the socket moved away");
}

TEST(SocketWatch, ADirectoryRemovedAndMadeAgainIsWatchedAgain) {
  TempDir dir("socket_watch_test");
  const std::string runtime = dir / "runtime";
  fs::create_directory(runtime);
  const std::string path = runtime + "/pipewire-0";
  support::leaveSocketFileAt(path);
  SocketWatch watch;
  expectPresent(watch, path, true, "first look");
  fs::remove_all(runtime);
  expectPresent(watch, path, false, "the directory removed");
  fs::create_directory(runtime);
  expectPresent(watch, path, false, "made again, empty");
  support::leaveSocketFileAt(path);
  expectPresent(watch, path, true, "a socket in the new directory");
}

TEST(SocketWatch, AQuietDirectoryKeepsItsWatchAfterThePathChanged) {
  TempDir dir("socket_watch_test");
  support::leaveSocketFileAt(dir / "pipewire-0");
  SocketWatch watch;
  expectPresent(watch, dir / "pipewire-0", true, "the first path");
  expectPresent(watch, dir / "other", false, "another path in the same directory");
  const int standing = watch.watch;
  if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
  ASSERT_GE(standing, 0);
  // The first watch's end is still queued: it must not end this one.
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_FALSE(socketPresent(watch, dir / "other"));
    EXPECT_EQ(watch.watch, standing) << "ask " << ask;
  }
}

TEST(SocketWatch, LinksAreFollowedAndNeverTrustedToTheWatch) {
  TempDir dir("socket_watch_test");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  support::leaveSocketFileAt(dir / "a/pipewire-0");
  SocketWatch watch;

  // A link as the last name: its target goes without a word in the
  // directory watched.
  fs::create_symlink(dir / "a/pipewire-0", dir / "link-0");
  expectPresent(watch, dir / "link-0", true, "a link to a socket");
  fs::remove(dir / "a/pipewire-0");
  expectPresent(watch, dir / "link-0", false, "its target removed");

  // A link on the way, turned to another directory.
  support::leaveSocketFileAt(dir / "a/pipewire-0");
  fs::create_directory_symlink(dir / "a", dir / "runtime");
  expectPresent(watch, dir / "runtime/pipewire-0", true, "through a directory link");
  fs::remove(dir / "runtime");
  fs::create_directory_symlink(dir / "b", dir / "runtime");
  expectPresent(watch, dir / "runtime/pipewire-0", false, "the link turned to an empty directory");

  // "link/.." is the link's target's parent, not the directory the text
  // names: here b/c, where the text says c.
  fs::create_directory(dir / "c");
  fs::create_directory(dir / "b/c");
  fs::create_directory_symlink(dir / "b/inner", dir / "link");
  fs::create_directory(dir / "b/inner");
  support::leaveSocketFileAt(dir / "b/c/pipewire-0");
  const std::string dotted = dir / "link/../c/pipewire-0";
  expectPresent(watch, dotted, true, "through link/..");
  expectPresent(watch, dotted, true, "through link/.., asked on");
  fs::remove(dir / "b/c/pipewire-0");
  expectPresent(watch, dotted, false, "removed where link/.. leads");
}

TEST(SocketWatch, AWatchLeftOnAMovedDirectoryIsSetUpAfreshWithinAMinute) {
  TempDir dir("socket_watch_test");
  fs::create_directories(dir / "p/runtime");
  const std::string path = dir / "p/runtime/pipewire-0";
  SocketWatch watch;
  expectPresent(watch, path, false, "nothing there");
  // A parent renamed tells the watched directory nothing; it now stands
  // elsewhere, and a new directory at the path gets the socket.
  fs::rename(dir / "p", dir / "q");
  fs::create_directories(dir / "p/runtime");
  support::leaveSocketFileAt(path);
  int asks = 0;
  while (!socketPresent(watch, path) && asks < 100) ++asks;
  EXPECT_LE(asks, 40) << "asks before the socket was seen (one every 1.5 s)";
  expectPresent(watch, path, true, "seen, then kept");
}

}  // namespace
}  // namespace micwatch::platform_linux
