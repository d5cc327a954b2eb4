#include <gtest/gtest.h>

#include <map>

#include "platform/linux/pipewire/pipewire_socket.h"

namespace micwatch::platform_linux {
namespace {

TEST(PipeWireSocketPath, FoundWhereLibpipewireLooks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}}, "/run/user/1/pipewire-0"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"PIPEWIRE_RUNTIME_DIR", "/pw"}}, "/pw/pipewire-0"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"PIPEWIRE_REMOTE", "other"}}, "/run/user/1/other"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"PIPEWIRE_REMOTE", "/abs/sock"}}, "/abs/sock"},
      {{{"PIPEWIRE_REMOTE", "/abs/sock"}}, "/abs/sock"},
      {{{"XDG_RUNTIME_DIR", ""}, {"USERPROFILE", "/home/u"}}, "/home/u/pipewire-0"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"PIPEWIRE_REMOTE", ""}}, "/run/user/1/pipewire-0"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = pipeWireSocketPath([&](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    EXPECT_EQ(path, c.path) << (c.path ? *c.path : "none");
  }
}

TEST(PipeWireDaemonAccepting, OnlyAnAcceptedConnectionShowsADaemonAtWork) {
  const std::string path = "/run/user/1/pipewire-0";
  // 10-11: a client and the daemon's accepted end, which carries the path.
  const std::vector<UnixSocket> served = {{10, 11, ""}, {11, 10, path}};
  EXPECT_TRUE(pipeWireDaemonAccepting(served, path));
  EXPECT_TRUE(pipeWireDaemonAccepting(served, "/run/user/1//pipewire-0"));
  EXPECT_TRUE(pipeWireDaemonAccepting({{11, 10, path + std::string(1, '\0')}}, path))
      << "bound with its zero byte";
  EXPECT_FALSE(pipeWireDaemonAccepting(served, "/run/user/1/pipewire-1"));
  // Only the service manager listens: no connection carries the path.
  EXPECT_FALSE(pipeWireDaemonAccepting({{20, 21, ""}, {21, 20, "/run/user/1/pulse/native"}}, path));
  EXPECT_FALSE(pipeWireDaemonAccepting({}, path));
}

}  // namespace
}  // namespace micwatch::platform_linux
