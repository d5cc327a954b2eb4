/*
 * Runs the search on real files in temporary directories, with only the environment made up. The
 * first test checks a single look: its answer, the paths noted and whether it may be kept. The
 * second asks one ServerSearch repeatedly while directories, sockets and a configuration change,
 * so a kept answer that outlived a change would show. Steps build on the files left by earlier
 * ones, so their order matters.
 */
#include "platform/linux/pulse/server_search.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/base/unique_fd.h"
#include "support/local_sockets.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// Passed to the search as served: a socket file is enough, whether or not anything listens on it.
bool socketAt(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The running system's sources, with an environment of the test's own.
AddressSources sourcesWith(const std::map<std::string, std::string>& environment) {
  AddressSources sources = systemAddressSources();
  // Captured by value, as the callers pass a temporary map that is gone before the function is
  // called. A name not in it counts as unset.
  sources.environment = [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    return found != environment.end() ? std::optional(found->second) : std::nullopt;
  };
  return sources;
}

bool decidedBy(const Looked<std::string>& looked, const std::string& path) {
  return std::any_of(looked.decidedBy.begin(), looked.decidedBy.end(),
                     [&](const WatchedPath& watched) { return watched.path == path; });
}

TEST(LookForServer, NotesWhatItReadAndKeepsOnlyAnAnswerWithNoSocket) {
  const support::TempDir dir("server_search_test");
  fs::create_directories(dir / "home/.config/pulse");
  fs::create_directories(dir / "runtime/pulse");
  const std::string home = dir / "home";
  const std::string runtime = dir / "runtime";
  const std::string config = dir / "home/.config/pulse/client.conf";

  auto looked = lookForServer(sourcesWith({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}}), socketAt);
  EXPECT_EQ(looked.answer, "");
  EXPECT_TRUE(looked.keepable) << "no socket anywhere";
  // Noted though missing: the path is recorded before the read, since its appearing could change
  // the answer.
  EXPECT_TRUE(decidedBy(looked, home + "/.pulse/client.conf"));
  EXPECT_TRUE(decidedBy(looked, config));
  EXPECT_TRUE(decidedBy(looked, runtime + "/pulse/native"));
  EXPECT_TRUE(decidedBy(looked, "/var/run/pulse/native"));

  std::ofstream(config) << "default-server = unix:" << (dir / "elsewhere") << "\n";
  looked = lookForServer(sourcesWith({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}}), socketAt);
  EXPECT_TRUE(looked.keepable);
  EXPECT_TRUE(decidedBy(looked, dir / "elsewhere")) << "the socket the configuration names";
  EXPECT_FALSE(decidedBy(looked, runtime + "/pulse/native"))
      << "not read: the configuration names the server";

  support::leaveSocketFileAt(dir / "elsewhere");
  looked = lookForServer(sourcesWith({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}}), socketAt);
  EXPECT_EQ(looked.answer, "unix:" + (dir / "elsewhere"));
  EXPECT_FALSE(looked.keepable) << "a socket stands: its listener may come or go unseen";
  // Keeping depends on the file at the path, not on served: the answer is empty, but the socket
  // still stands.
  looked = lookForServer(sourcesWith({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}}),
                         [](const std::string&) { return false; });
  EXPECT_EQ(looked.answer, "");
  EXPECT_FALSE(looked.keepable) << "one held for activation, too";

  // A TCP entry remains even when every Unix socket is taken as unserved, which is what makes the
  // answer unkeepable.
  looked = lookForServer(sourcesWith({{"PULSE_SERVER", "tcp:127.0.0.1:4713"}}), socketAt);
  EXPECT_EQ(looked.answer, "tcp:127.0.0.1:4713");
  EXPECT_FALSE(looked.keepable) << "a TCP server is tried every time";
}

// Asked as the survey asks, once a survey: a server that appears is found
// at the next ask after its socket does, however deep the directories it
// needed were missing, and so is a configuration that names another one.
TEST(ServerSearch, FindsAServerAtTheAskAfterItsSocketCame) {
  const support::TempDir dir("server_search_test");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  ServerSearch search(sourcesWith({{"HOME", dir / "home"}, {"XDG_RUNTIME_DIR", dir / "runtime"}}));
  for (int ask = 0; ask < 5; ++ask) EXPECT_EQ(search.address(socketAt), "") << "ask " << ask;

  fs::create_directory(dir / "runtime/pulse");
  EXPECT_EQ(search.address(socketAt), "");
  support::leaveSocketFileAt(dir / "runtime/pulse/native");
  EXPECT_EQ(search.address(socketAt), "unix:" + (dir / "runtime/pulse/native"));
  // The answer with a socket was not keepable, so the next ask looks afresh and needs no watch to
  // see the removal.
  fs::remove(dir / "runtime/pulse/native");
  EXPECT_EQ(search.address(socketAt), "");
  for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(search.address(socketAt), "");

  fs::create_directories(dir / "home/.config/pulse");
  EXPECT_EQ(search.address(socketAt), "");
  std::ofstream(dir / "home/.config/pulse/client.conf") << "default-server = " << (dir / "other") << "\n";
  // Empty again, but now because of the path the configuration names: a kept answer has to depend
  // on that path, or the socket made next would be missed.
  EXPECT_EQ(search.address(socketAt), "");
  support::leaveSocketFileAt(dir / "other");
  // The entry comes back as the configuration wrote it, here without a unix: prefix.
  EXPECT_EQ(search.address(socketAt), dir / "other") << "the socket the new configuration names";
}

}  // namespace
}  // namespace micwatch::platform_linux
