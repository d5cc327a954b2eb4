/*
 * Checks that a socket file has the same identity whether it is reached by path or reported by the
 * kernel. The device numbering and the choice of messages are tested on made values; the last test
 * binds a real listener in a temporary directory and looks for its file in the kernel's own dump,
 * so it needs socket diagnostics to pass.
 */
#include "platform/linux/kernel/socket_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/sock_diag.h"
#include "support/diag_message.h"
#include "support/local_sockets.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

TEST(KernelDeviceNumber, MajorAboveTwentyBitsOfMinor) {
  EXPECT_EQ(kernelDeviceNumber(makedev(8, 1)), (8U << 20U) | 1U);
  EXPECT_EQ(kernelDeviceNumber(makedev(0, 300)), 300U) << "an anonymous device, as tmpfs has";
  // 70000 takes 17 bits, so it fits below the major only because 20 are kept for the minor.
  EXPECT_EQ(kernelDeviceNumber(makedev(259, 70000)), (259U << 20U) | 70000U) << "a minor past 8 bits";
}

TEST(ListeningSocketFile, OnlyAListenerBoundToAFile) {
  // The length is given because the name starts with a NUL, at which a plain C string would end.
  const std::string abstract("\0pulse", 6);
  const SocketFile file{0x00800001, 777};
  support::DiagMessage listener(kListening, 5);
  listener.boundFile(file.device, file.inode);
  support::DiagMessage abstractListener(kListening, 6);
  abstractListener.attribute(UNIX_DIAG_NAME, abstract.data(), abstract.size());
  // Carries the same file as the listener above, so that only its state can rule it out.
  support::DiagMessage accepted(kEstablished, 7);
  accepted.boundFile(file.device, file.inode);
  EXPECT_EQ(listeningSocketFile(listener.header()), file);
  EXPECT_EQ(listeningSocketFile(abstractListener.header()), std::nullopt) << "bound to no file";
  EXPECT_EQ(listeningSocketFile(accepted.header()), std::nullopt) << "an accepted connection carries it too";
}

// The files stat() finds are the ones the kernel's dump gives, in its
// device numbering, wherever the file has gone since it was bound.
TEST(SocketFileAt, IsTheFileTheKernelGivesTheListener) {
  const support::TempDir dir("socket_files_test");
  const UniqueFd listener(support::listeningAt(dir / "native"));
  ASSERT_EQ(symlink("native", (dir / "link").c_str()), 0);
  const auto found = socketFileAt(dir / "native");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->owner, geteuid()) << "the binder's";
  // A dump that fails becomes an empty set and fails here.
  EXPECT_TRUE(listeningSocketFiles().value_or(std::set<SocketFile>{}).contains(found->file));
  EXPECT_EQ(socketFileAt(dir / "link")->file, found->file) << "a link followed, as connect() follows it";
  ASSERT_EQ(rename((dir / "native").c_str(), (dir / "moved").c_str()), 0);
  // Renaming keeps the inode, so the new path leads to the same file. The old path leads nowhere
  // now and is left out, not reported.
  EXPECT_EQ(socketFilesAt({dir / "moved", dir / "native"}), std::set<SocketFile>{found->file});

  const UniqueFd plain(open((dir / "plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_EQ(socketFileAt(dir / "plain"), std::nullopt) << "no socket";
  EXPECT_EQ(socketFileAt(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace micwatch::platform_linux
