/*
 * Runs PathWatch against real inotify events in temporary directories. The table test prepares a
 * directory, sets the watch up, takes one step in the file system and asks takeChanges whether it
 * was seen. Further tests follow one path down as its directories appear, replace one set of paths
 * by another, and reach one directory by two paths in a forked child with mounts of its own. The
 * kernel queues events during the file calls themselves, so takeChanges can be asked straight
 * after a step.
 */
#include "platform/linux/base/path_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// Instances are limited per user, so the tests that need one skip when none can be made instead of
// failing.
bool inotifyAvailable() { return UniqueFd(inotify_init1(IN_CLOEXEC)).get() >= 0; }

// A watch set up on the paths, then one step taken: whether the watch
// saw it, and, set up again as a caller does after a change, whether it
// stays quiet after.
struct Case {
  const char* what;
  std::function<void(const std::string& dir)> before;
  // A plain function pointer: a lambda given here must capture nothing, while before and step may
  // capture.
  std::vector<WatchedPath> (*paths)(const std::string& dir);
  std::function<void(const std::string& dir)> step;
  bool seen;
};

// Watched from the deepest directory that exists: with nothing made, dir is watched for the name
// runtime only, so elsewhere beside it passes unseen.
std::vector<WatchedPath> socketInRuntime(const std::string& dir) {
  return {{dir + "/runtime/pulse/native", PathMatter::kPresence}};
}
std::vector<WatchedPath> configFile(const std::string& dir) {
  return {{dir + "/etc/client.conf", PathMatter::kContents}};
}
std::vector<WatchedPath> configDirectory(const std::string& dir) {
  return {{dir + "/etc/client.conf.d", PathMatter::kEntries}};
}
// Two directories get a watch here: var for the link run, and the directory it leads to for the
// missing pulse.
std::vector<WatchedPath> throughLink(const std::string& dir) {
  return {{dir + "/var/run/pulse/native", PathMatter::kPresence}};
}

// The temporary stream closes at the end of the statement, so the events of the write are queued
// on return. An existing file is truncated and rewritten, not replaced.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(PathWatch, SeesWhatDecidesEachPathAndNothingElse) {
  if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
  const auto makeEtc = [](const std::string& dir) {
    fs::create_directories(dir + "/etc/client.conf.d");
    write(dir + "/etc/client.conf", "autospawn = no\n");
  };
  const auto linkedRun = [](const std::string& dir) {
    fs::create_directories(dir + "/run");
    fs::create_directories(dir + "/var");
    fs::create_directory_symlink("../run", dir + "/var/run");
  };
  const Case cases[] = {
      {"the runtime directory made", nullptr, socketInRuntime,
       [](const std::string& dir) { fs::create_directory(dir + "/runtime"); }, true},
      {"another name beside it", nullptr, socketInRuntime,
       [](const std::string& dir) { fs::create_directory(dir + "/elsewhere"); }, false},
      {"the socket's directory made", [](const std::string& dir) { fs::create_directory(dir + "/runtime"); },
       socketInRuntime, [](const std::string& dir) { fs::create_directory(dir + "/runtime/pulse"); }, true},
      {"the socket comes", [](const std::string& dir) { fs::create_directories(dir + "/runtime/pulse"); },
       socketInRuntime, [](const std::string& dir) { write(dir + "/runtime/pulse/native", ""); }, true},
      {"a file beside the socket written",
       [](const std::string& dir) {
         fs::create_directories(dir + "/runtime/pulse");
         write(dir + "/runtime/pulse/pid", "1");
       },
       socketInRuntime, [](const std::string& dir) { write(dir + "/runtime/pulse/pid", "2"); }, false},
      {"the runtime directory removed",
       [](const std::string& dir) { fs::create_directories(dir + "/runtime/pulse"); }, socketInRuntime,
       [](const std::string& dir) { fs::remove_all(dir + "/runtime"); }, true},
      {"a configuration file rewritten", makeEtc, configFile,
       [](const std::string& dir) { write(dir + "/etc/client.conf", "default-server = /x\n"); }, true},
      {"a configuration file replaced", makeEtc, configFile,
       [](const std::string& dir) {
         // Events for new are passed over; the rename is what counts, as it arrives under the name
         // client.conf.
         write(dir + "/etc/new", "default-server = /x\n");
         fs::rename(dir + "/etc/new", dir + "/etc/client.conf");
       },
       true},
      {"its mode changed", makeEtc, configFile,
       [](const std::string& dir) { fs::permissions(dir + "/etc/client.conf", fs::perms::owner_read); },
       true},
      {"a file added to a configuration directory", makeEtc, configDirectory,
       [](const std::string& dir) { write(dir + "/etc/client.conf.d/50-mine.conf", ""); }, true},
      {"a configuration link's target made",
       [&](const std::string& dir) {
         makeEtc(dir);
         fs::create_directory(dir + "/run");
         // The link dangles at first: the watch covers 01.conf in its directory and the missing
         // enable in run, where the step creates it.
         fs::create_symlink(dir + "/run/enable", dir + "/etc/client.conf.d/01.conf");
       },
       [](const std::string& dir) {
         return std::vector<WatchedPath>{{dir + "/etc/client.conf.d/01.conf", PathMatter::kContents}};
       },
       [](const std::string& dir) { write(dir + "/run/enable", "autospawn = yes\n"); }, true},
      {"a socket made through a directory link", linkedRun, throughLink,
       [](const std::string& dir) { fs::create_directory(dir + "/run/pulse"); }, true},
      {"the directory link turned elsewhere", linkedRun, throughLink,
       [](const std::string& dir) {
         fs::create_directory(dir + "/other");
         // Removes the link, not the directory it leads to; that alone is an event for the name
         // run in var.
         fs::remove(dir + "/var/run");
         fs::create_directory_symlink("../other", dir + "/var/run");
       },
       true},
  };
  for (const Case& test : cases) {
    const support::TempDir temp("path_watch_test");
    const std::string dir = temp.path().native();
    if (test.before) test.before(dir);
    PathWatch watch;
    ASSERT_TRUE(watch.setUp(test.paths(dir))) << test.what;
    EXPECT_FALSE(watch.takeChanges()) << test.what << ": nothing yet";
    test.step(dir);
    EXPECT_EQ(watch.takeChanges(), test.seen) << test.what;
    // Sets up on the same inotify instance, so what is queued for watches that the step or this
    // call ended must not count as a change.
    if (watch.setUp(test.paths(dir))) {
      EXPECT_FALSE(watch.takeChanges()) << test.what << ": set up again, quiet";
    }
  }
}

TEST(PathWatch, APathGrowsDeeperWatchesAsItsDirectoriesCome) {
  if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
  support::TempDir dir("path_watch_test");
  const std::vector<WatchedPath> paths = socketInRuntime(dir.path().native());
  PathWatch watch;
  ASSERT_TRUE(watch.setUp(paths));
  fs::create_directory(dir / "runtime");
  EXPECT_TRUE(watch.takeChanges());
  // The standing watch is on the outer directory and knows only the name runtime; without this
  // call nothing would tell of pulse.
  ASSERT_TRUE(watch.setUp(paths));
  fs::create_directory(dir / "runtime/pulse");
  EXPECT_TRUE(watch.takeChanges());
  ASSERT_TRUE(watch.setUp(paths));
  write(dir / "runtime/pulse/native", "");
  EXPECT_TRUE(watch.takeChanges()) << "the socket itself, two directories below the first watch";
}

TEST(PathWatch, WatchesDroppedBySetUpTellNothing) {
  if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
  support::TempDir dir("path_watch_test");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  PathWatch watch;
  ASSERT_TRUE(watch.setUp({{dir / "a/native", PathMatter::kPresence}}));
  // Removing the watch on a makes the kernel queue a last event for its descriptor, which
  // takeChanges no longer finds among its directories.
  ASSERT_TRUE(watch.setUp({{dir / "b/native", PathMatter::kPresence}}));
  EXPECT_FALSE(watch.takeChanges()) << "the first watch's end, still queued";
  write(dir / "a/native", "");
  EXPECT_FALSE(watch.takeChanges()) << "a path no longer watched";
  write(dir / "b/native", "");
  EXPECT_TRUE(watch.takeChanges());
}

// What a child in a mount namespace of its own found: a directory bound at
// a second path, watched through both, one path for a file's contents and
// the other for a name's presence. The kernel keeps one watch per directory
// and replaces its mask at each add: the contents' events must stay in it.
enum ChildFound { kSeen = 0, kUnseen = 1, kNoMount = 2 };

int contentsThroughBothPaths(const std::string& dir) {
  // The order matters: first a namespace of its own, then private propagation, so that the bind
  // mount made last does not spread outside the child.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((dir + "/a").c_str(), (dir + "/b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return kNoMount;
  }
  PathWatch watch;
  if (!watch.setUp(
          {{dir + "/a/client.conf", PathMatter::kContents}, {dir + "/b/native", PathMatter::kPresence}}))
    return kUnseen;
  // Appending raises write events but no create or rename, so it shows only while the mask still
  // holds the contents' events of the first path.
  std::ofstream(dir + "/a/client.conf", std::ios::app) << "default-server = elsewhere\n";
  return watch.takeChanges() ? kSeen : kUnseen;
}

TEST(PathWatch, ADirectoryReachedByTwoPathsKeepsWhatEachNeeds) {
  if (!inotifyAvailable()) GTEST_SKIP() << "no inotify instance to be had";
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  support::TempDir dir("path_watch_test");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // Must exist beforehand: a file created by the append would be seen through entry events alone
  // and prove nothing about the mask.
  write(dir / "a/client.conf", "");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit runs no destructors, so the child neither destroys its copy of dir nor returns into the
  // test run.
  if (child == 0) _exit(contentsThroughBothPaths(dir.path().native()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no bind mount in a namespace of its own";
  EXPECT_EQ(WEXITSTATUS(status), kSeen) << "the file edited in place, watched through the other path too";
}

TEST(PathWatch, ARelativePathCannotBeWatched) {
  // No skip here: setUp gives false for a relative path with or without an inotify instance.
  PathWatch watch;
  EXPECT_FALSE(watch.setUp({{"pulse/native", PathMatter::kPresence}}));
  EXPECT_FALSE(watch.standing());
}

}  // namespace
}  // namespace micwatch::platform_linux
