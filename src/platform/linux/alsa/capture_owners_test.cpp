/*
 * Runs addCaptureOwners on a small prepared grouping and compares the result as text, so that one
 * string shows the pids, their order and their running flags.
 */
#include "platform/linux/alsa/capture_owners.h"

#include <gtest/gtest.h>

#include <string>

namespace micwatch::platform_linux {
namespace {

constexpr std::int32_t kServerPid = 900;
const IsSoundServer kIsServer = [](std::int32_t pid) { return pid == kServerPid; };

// "pid+" for a process running input, "pid-" for one that is not.
std::string describe(const std::vector<ProcessObject>& objects) {
  std::string text;
  for (const ProcessObject& object : objects) {
    // An object may have no pid; it shows as "?" instead of the empty optional being read.
    text += object.pid ? std::to_string(*object.pid) : std::string("?");
    text += object.runningInput ? "+;" : "-;";
  }
  return text;
}

TEST(AddCaptureOwners, JoinTheViewsProcessesOncePerPidLeavingOutSoundServers) {
  struct Case {
    const char* what;
    std::vector<AlsaCapture> alsa;
    std::string objects;
  };
  // The view already lists 10 (running input) and 20 (not).
  const Case cases[] = {
      {"nothing open", {}, "10+;20-;"},
      {"a sound server's device", {{kServerPid, true}}, "10+;20-;"},
      {"a listed process's running device", {{20, true}}, "10+;20+;"},
      {"a listed process's idle device", {{10, false}}, "10+;20-;"},
      {"a process the view did not list", {{30, false}}, "10+;20-;30-;"},
      {"two devices of one process", {{30, false}, {30, true}}, "10+;20-;30+;"},
  };
  // Each case starts from a fresh grouping, as the call changes it in place. With {30, false} then
  // {30, true}, the first adds 30 as idle and the second turns the same object to running: one
  // "30+;" at the end.
  for (const Case& c : cases) {
    Grouping grouping;
    grouping.objectFor(10).runningInput = true;
    // Called only for its effect: asking for 20 creates its object, not running.
    grouping.objectFor(20);
    addCaptureOwners(grouping, c.alsa, kIsServer);
    EXPECT_EQ(describe(grouping.objects), c.objects) << c.what;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
