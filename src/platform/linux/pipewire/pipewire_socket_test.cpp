/*
 * Runs pipeWireSocketPath over a table of made-up environments, each a map read through a lambda,
 * so the variables of the process running the test have no effect.
 */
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
  // An empty XDG_RUNTIME_DIR counts as unset, so that row goes on to USERPROFILE and gives
  // /home/u/pipewire-0. An absolute PIPEWIRE_REMOTE needs no directory at all.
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
    // Rows carry no label, so the expected path tells which one failed.
    EXPECT_EQ(path, c.path) << (c.path ? *c.path : "none");
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
