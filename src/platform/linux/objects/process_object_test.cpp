/*
 * Checks both rules with lambdas standing in for the system lookups, so the pids need no real
 * processes.
 */
#include "platform/linux/objects/process_object.h"

#include <gtest/gtest.h>

namespace micwatch::platform_linux {
namespace {

TEST(StopGoneProcesses, OnlyRunningObjectsOfVanishedProcessesStop) {
  // Only 100 will exist: 200 gets stopped, 300 was not capturing to begin with, and the last has
  // no pid to ask about.
  std::vector<ProcessObject> objects = {
      {true, 100, "", ""}, {true, 200, "", ""}, {false, 300, "", ""}, {true, std::nullopt, "", ""}};
  std::vector<std::int32_t> asked;
  stopGoneProcesses(objects, [&](std::int32_t pid) {
    asked.push_back(pid);
    return pid == 100;
  });
  EXPECT_TRUE(objects[0].runningInput);
  EXPECT_FALSE(objects[1].runningInput);
  EXPECT_FALSE(objects[2].runningInput);
  EXPECT_TRUE(objects[3].runningInput) << "no pid: the pid query drops it anyway";
  // Pins the calls as well as the flags: 300 and the object without a pid must not cost a lookup.
  EXPECT_EQ(asked, (std::vector<std::int32_t>{100, 200}));
}

TEST(BundleIdOf, PortalThenSystemdUnitThenDeclared) {
  // Pid 1 has a unit and pid 2 has none, which forces the fall through to the declared id.
  const CgroupAppId unitOf = [](std::int32_t pid) -> std::optional<std::string> {
    if (pid == 1) return "org.example.FromUnit";
    return std::nullopt;
  };
  struct Case {
    ProcessObject object;
    std::string bundleId;
  };
  const Case cases[] = {
      {{true, 1, "org.example.Portal", "org.example.Declared"}, "org.example.Portal"},
      {{true, 1, "", "org.example.Declared"}, "org.example.FromUnit"},
      {{true, 2, "", "org.example.Declared"}, "org.example.Declared"},
      {{true, std::nullopt, "", "org.example.Declared"}, "org.example.Declared"},
      {{true, 2, "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleIdOf(c.object, unitOf), c.bundleId);
}

}  // namespace
}  // namespace micwatch::platform_linux
