#include "platform/linux/kernel/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/kernel/unique_fd.h"
#include "support/local_sockets.h"
#include "support/stand_in_manager.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

TEST(KernelDeviceNumber, MajorAboveTwentyBitsOfMinor) {
  EXPECT_EQ(kernelDeviceNumber(makedev(8, 1)), (8U << 20U) | 1U);
  EXPECT_EQ(kernelDeviceNumber(makedev(0, 300)), 300U) << "an anonymous device, as tmpfs has";
  EXPECT_EQ(kernelDeviceNumber(makedev(259, 70000)), (259U << 20U) | 70000U) << "a minor past 8 bits";
}

TEST(HeldForActivation, OnlyASocketTheServiceManagerAloneHoldsAndNobodyReached) {
  const support::TempDir dir("socket_activation_test");
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  const std::string bound = dir / "real/native";

  EXPECT_FALSE(heldForActivation(dir / "missing"));
  const UniqueFd plain(open((dir / "plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(heldForActivation(dir / "plain"));
  close(support::listeningAt(dir / "closed"));
  EXPECT_FALSE(heldForActivation(dir / "closed")) << "nobody listens: connecting is refused";

  auto listener = std::make_unique<UniqueFd>(support::listeningAt(bound));
  EXPECT_FALSE(heldForActivation(bound)) << "held by a server (this test), not the manager alone";
  EXPECT_FALSE(heldForActivation(bound, getuid())) << "the server is among the owner's processes";
  // Beside it, a listener with a connection accepted.
  const std::string served = dir / "served";
  auto servedListener = std::make_unique<UniqueFd>(support::listeningAt(served));
  const UniqueFd client(support::connectedTo(served));
  const UniqueFd accepted(accept4(servedListener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  // The stand-in inherits both listeners; from now on it alone holds them.
  const support::StandInManager manager(listener->get());
  listener.reset();
  servedListener.reset();
  EXPECT_TRUE(heldForActivation(bound)) << "another listener's connection counts not";
  EXPECT_TRUE(heldForActivation(bound, getuid()));
  EXPECT_FALSE(heldForActivation(bound, getuid() + 1)) << "no holder among that user's processes: not told";
  EXPECT_TRUE(heldForActivation(dir / "link/native")) << "reached through a link";
  ASSERT_EQ(rename(bound.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_TRUE(heldForActivation(dir / "moved")) << "found by its file, not by the name it was bound under";
  EXPECT_FALSE(heldForActivation(served)) << "a connection accepted: a server is at work there";
}

TEST(ProcessesMade, CountsUpAsProcessesAreMade) {
  const auto before = processesMade();
  ASSERT_TRUE(before.has_value());
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_GT(processesMade().value_or(0), *before);
}

TEST(ActivationWatch, AHeldSocketIsLookedAtAgainOnlyOnceAProcessIsMade) {
  const support::TempDir dir("socket_activation_test");
  const std::string path = dir / "native";
  close(support::listeningAt(path));
  std::vector<std::string> checked;
  bool heldNow = true;
  std::uint64_t made = 100;
  ActivationWatch watch(
      [&](const std::string& at, std::optional<std::uint32_t>) {
        checked.push_back(at);
        return heldNow;
      },
      [&] { return std::optional(made); });

  EXPECT_TRUE(watch.held(path));
  EXPECT_TRUE(watch.held(path));
  EXPECT_EQ(checked.size(), 1U) << "no process made: the answer stands";
  ++made;
  heldNow = false;
  EXPECT_FALSE(watch.held(path)) << "a process made: looked at again";
  EXPECT_FALSE(watch.held(path));
  EXPECT_EQ(checked.size(), 3U) << "a socket not held is looked at every time";

  heldNow = true;
  EXPECT_TRUE(watch.held(path));
  ASSERT_EQ(unlink(path.c_str()), 0);
  close(support::listeningAt(path));
  EXPECT_TRUE(watch.held(path));
  EXPECT_EQ(checked.size(), 5U) << "a new socket file in its place is looked at afresh";
}

}  // namespace
}  // namespace micwatch::platform_linux
