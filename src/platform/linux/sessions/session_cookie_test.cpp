/*
 * Checks the cookie search in its three parts: paths derived from environment text, the conditions
 * a real file in a temporary directory must meet, and the zeros returned without a server. The
 * effective uid serves as the owner, so the tests need no particular user.
 */
#include "platform/linux/sessions/session_cookie.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/pulse/server_address.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// Ends each entry with a NUL, the last one too, as the kernel lays out /proc/PID/environ.
std::string environment(std::initializer_list<std::string_view> entries) {
  std::string text;
  for (const std::string_view entry : entries) {
    text += entry;
    text += '\0';
  }
  return text;
}

TEST(SessionCookie, TheFilesTheServersOwnEnvironmentNames) {
  struct Case {
    std::string environment;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {environment({"PATH=/usr/bin", "HOME=/home/a"}),
       {"/home/a/.config/pulse/cookie", "/home/a/.pulse-cookie"}},
      {environment({"XDG_CONFIG_HOME=/cfg", "HOME=/home/a"}), {"/cfg/pulse/cookie", "/home/a/.pulse-cookie"}},
      // The first setting counts, as getenv finds it; names only match whole.
      {environment({"HOMEDIR=/x", "HOME=/home/a", "HOME=/home/b"}),
       {"/home/a/.config/pulse/cookie", "/home/a/.pulse-cookie"}},
      // A relative directory would be read from wherever the tool runs.
      {environment({"HOME=home/a", "XDG_CONFIG_HOME="}), {}},
      {environment({}), {}},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(cookiePathsFromEnvironment(each.environment), each.paths) << each.environment;
  }
}

TEST(SessionCookie, OnlyAWholeCookieInARegularFileOfTheUsersOwn) {
  const support::TempDir dir("micwatch-cookie");
  const std::string at = dir.path().string();
  const std::string cookie(kCookieSize, 'c');
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read below.
  std::ofstream(at + "/cookie") << cookie;
  std::ofstream(at + "/short") << "c";
  // The link leads to the cookie accepted below, so its refusal can only come from its being a
  // link.
  fs::create_symlink(at + "/cookie", at + "/link");
  // Nothing ever writes to this FIFO: a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((at + "/fifo").c_str(), 0600), 0);
  const std::uint32_t me = geteuid();

  EXPECT_EQ(ownedCookie(at + "/cookie", me), cookie);
  // Another user's file, were the user to name it, is not read for them.
  EXPECT_EQ(ownedCookie(at + "/cookie", me + 1), std::nullopt);
  EXPECT_EQ(ownedCookie(at + "/short", me), std::nullopt);
  EXPECT_EQ(ownedCookie(at + "/link", me), std::nullopt);
  EXPECT_EQ(ownedCookie(at + "/fifo", me), std::nullopt);  // and never waits
  EXPECT_EQ(ownedCookie(at + "/missing", me), std::nullopt);
  // The directory belongs to the right user, so it is refused for its type alone.
  EXPECT_EQ(ownedCookie(at, me), std::nullopt);
}

TEST(SessionCookie, ZerosWhereNoServerListens) {
  const support::TempDir dir("micwatch-cookie");
  const std::string at = dir.path().string();
  // Nothing was bound at this path, and the answer still has the length of a real cookie.
  EXPECT_EQ(sessionCookie(at + "/native", geteuid()), std::string(kCookieSize, '\0'));
}

}  // namespace
}  // namespace micwatch::platform_linux
