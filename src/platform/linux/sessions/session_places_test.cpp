/*
 * Runs sessionPlaces against real directories, links and files, each test in a temporary base of
 * its own. Together the tests cover which entries count, how a remade directory differs from its
 * predecessor, and which bases give nothing.
 */
#include "platform/linux/sessions/session_places.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

TEST(SessionPlaces, OnlyDirectoriesNamedByANumberAreSessions) {
  const support::TempDir base("micwatch-sessions");
  const std::string root = base.path().string();
  fs::create_directory(root + "/1000");
  fs::create_directory(root + "/42");
  fs::create_directory(root + "/elsewhere");
  // Digits followed by a letter: the whole name must be digits, not just its start.
  fs::create_directory(root + "/1000x");
  // A link there is nobody's session, though it leads to one.
  fs::create_directory_symlink(root + "/1000", root + "/1001");
  // This name passes the digit check, so only the file type keeps it out.
  std::ofstream(root + "/1002") << "a file";

  const auto places = sessionPlaces(root);
  ASSERT_EQ(places.size(), 2U);
  // Text order, not numeric: '1' sorts before '4', so 1000 precedes 42.
  EXPECT_EQ(places[0].runtimeDir, root + "/1000");
  EXPECT_EQ(places[1].runtimeDir, root + "/42");
  EXPECT_EQ(places[0].owner, geteuid());
  EXPECT_EQ(pulseSocketIn(places[0]), root + "/1000/pulse/native");
  EXPECT_EQ(pipeWireSocketIn(places[0]), root + "/1000/pipewire-0");
}

TEST(SessionPlaces, ADirectoryMadeAnewIsAnotherSession) {
  const support::TempDir base("micwatch-sessions");
  const std::string root = base.path().string();
  fs::create_directory(root + "/1000");
  const auto before = sessionPlaces(root);
  // Kept open so that the new directory cannot reuse the old one's inode.
  const int old = open((root + "/1000").c_str(), O_RDONLY | O_DIRECTORY);
  fs::rename(root + "/1000", root + "/gone");
  fs::create_directory(root + "/1000");
  const auto after = sessionPlaces(root);
  close(old);
  ASSERT_EQ(before.size(), 1U);
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(before[0].runtimeDir, after[0].runtimeDir);
  // Path and owner are the same in both, so the difference must come from the inode.
  EXPECT_NE(before[0], after[0]);
}

TEST(SessionPlaces, NoneWhereTheBaseIsMissingOrALink) {
  const support::TempDir base("micwatch-sessions");
  const std::string root = base.path().string();
  EXPECT_TRUE(sessionPlaces(root + "/missing").empty());
  fs::create_directory(root + "/real");
  fs::create_directory(root + "/real/1000");
  fs::create_directory_symlink(root + "/real", root + "/link");
  // O_NOFOLLOW makes opening the link itself fail; the same directory under its real name, below,
  // gives its one session.
  EXPECT_TRUE(sessionPlaces(root + "/link").empty());
  EXPECT_EQ(sessionPlaces(root + "/real").size(), 1U);
}

}  // namespace
}  // namespace micwatch::platform_linux
