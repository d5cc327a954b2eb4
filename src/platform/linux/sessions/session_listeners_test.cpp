#include "platform/linux/sessions/session_listeners.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace micwatch::platform_linux {
namespace {

constexpr std::uint32_t kDumpEvery = 5;

// The socket files at each path and the listening sockets, as the test
// sets them; counts how often each is asked.
struct FakeMachine {
  std::map<std::string, SocketFileAndOwner> files;
  std::optional<std::set<SocketFile>> listening = std::set<SocketFile>{};
  int dumps = 0;
  int looks = 0;

  ListenerSources sources() {
    return {
        .socketFileAt = [this](const std::string& path) -> std::optional<SocketFileAndOwner> {
          ++looks;
          const auto found = files.find(path);
          return found == files.end() ? std::nullopt : std::optional(found->second);
        },
        .listening =
            [this] {
              ++dumps;
              return listening;
            },
    };
  }

  // A server that binds at path and listens there: a new file each time.
  void listen(const std::string& path, std::uint32_t owner) {
    static_cast<void>(stopListening(path));
    const SocketFile file{7, ++inodes_};
    files[path] = {file, owner};
    listening->insert(file);
  }

  // The server gone, its file left behind.
  SocketFile stopListening(const std::string& path) {
    const auto found = files.find(path);
    if (found == files.end()) return {};
    listening->erase(found->second.file);
    return found->second.file;
  }

 private:
  std::uint32_t inodes_ = 100;
};

const std::vector<std::string> kPaths{"/run/user/1000/pulse/native", "/run/user/1001/pulse/native",
                                      "/run/user/1000/pulse/native"};

TEST(SessionListeners, NoSocketFileNoDump) {
  FakeMachine machine;
  SessionListeners listeners(machine.sources(), kDumpEvery);
  listeners.read(kPaths);
  EXPECT_EQ(machine.dumps, 0);
  EXPECT_EQ(machine.looks, 2) << "each path looked at once";
  EXPECT_EQ(listeners.ownerAt(kPaths[0]), std::nullopt);
  EXPECT_EQ(machine.looks, 2) << "a path read is not looked at again";
}

// What listens is told by the dump, kept while the files stay as they were
// beside it, and dumped again when a file changes, a worker's server began
// or stopped answering, or the dump has been kept for its limit.
TEST(SessionListeners, TheDumpIsKeptOnlyWhileNothingThatShowsAChangeDid) {
  const struct {
    const char* what;
    std::function<void(FakeMachine&, SessionListeners&)> change;
    bool dumpedAgain;
    std::optional<std::uint32_t> ownerAfter;  // of kPaths[0]
  } cases[] = {
      {"nothing", [](FakeMachine&, SessionListeners&) {}, false, 1000},
      {"a new server bound anew at the path",
       [](FakeMachine& machine, SessionListeners&) { machine.listen(kPaths[0], 1000); }, true, 1000},
      {"the file given to another owner",
       [](FakeMachine& machine, SessionListeners&) { machine.files[kPaths[0]].owner = 1002; }, true, 1002},
      {"the file removed",
       [](FakeMachine& machine, SessionListeners&) {
         machine.stopListening(kPaths[0]);
         machine.files.erase(kPaths[0]);
       },
       true, std::nullopt},
      {"a session's server gone, its file left, and its worker saying so",
       [](FakeMachine& machine, SessionListeners& listeners) {
         machine.stopListening(kPaths[0]);
         listeners.serverChanged();
       },
       true, std::nullopt},
      {"a server gone, its file left, and no word of it",
       [](FakeMachine& machine, SessionListeners&) { machine.stopListening(kPaths[0]); }, false, 1000},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    FakeMachine machine;
    machine.listen(kPaths[0], 1000);
    machine.listen(kPaths[1], 1001);
    SessionListeners listeners(machine.sources(), kDumpEvery);
    listeners.read(kPaths);
    ASSERT_EQ(machine.dumps, 1);
    EXPECT_EQ(listeners.ownerAt(kPaths[0]), 1000U);
    EXPECT_EQ(listeners.ownerAt(kPaths[1]), 1001U);

    entry.change(machine, listeners);
    listeners.read(kPaths);
    EXPECT_EQ(machine.dumps, entry.dumpedAgain ? 2 : 1);
    EXPECT_EQ(listeners.ownerAt(kPaths[0]), entry.ownerAfter);
    EXPECT_EQ(listeners.ownerAt(kPaths[1]), 1001U) << "the other session is as it was";
  }
}

TEST(SessionListeners, AKeptDumpIsTakenAgainAfterItsLimitWhateverElse) {
  FakeMachine machine;
  machine.listen(kPaths[0], 1000);
  SessionListeners listeners(machine.sources(), kDumpEvery);
  listeners.read(kPaths);
  // A socket that was bound long before it listened, or a listener closed
  // while its server goes on: neither changes a file.
  machine.stopListening(kPaths[0]);
  for (std::uint32_t survey = 1; survey < kDumpEvery; ++survey) {
    listeners.read(kPaths);
    EXPECT_EQ(listeners.ownerAt(kPaths[0]), 1000U);
  }
  EXPECT_EQ(machine.dumps, 1);
  listeners.read(kPaths);
  EXPECT_EQ(machine.dumps, 2);
  EXPECT_EQ(listeners.ownerAt(kPaths[0]), std::nullopt);
}

TEST(SessionListeners, ADumpThatFailedIsTriedAgainAndShowsNoListener) {
  FakeMachine machine;
  machine.listen(kPaths[0], 1000);
  const auto listening = machine.listening;
  machine.listening.reset();
  SessionListeners listeners(machine.sources(), kDumpEvery);
  listeners.read(kPaths);
  EXPECT_EQ(listeners.ownerAt(kPaths[0]), std::nullopt);
  machine.listening = listening;
  listeners.read(kPaths);
  EXPECT_EQ(machine.dumps, 2);
  EXPECT_EQ(listeners.ownerAt(kPaths[0]), 1000U);
}

}  // namespace
}  // namespace micwatch::platform_linux
