/*
 * Tests the two text parsers on tables of fixed strings, then runs procView against the live /proc
 * of the test process itself. The live tests own the ProcessFacts that the view fills, so they can
 * check both what a call returns and what it left behind. The view holds those facts by reference,
 * so they are declared first and outlive it.
 */
#include "platform/linux/claims/proc_view.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

TEST(InnermostNamespacePid, IsTheLastNSpidField) {
  struct Case {
    std::string status;
    std::optional<std::int32_t> pid;
  };
  // Only the text after the last space or tab is parsed, so a trailing "x" gives nothing rather
  // than falling back to 4242.
  const Case cases[] = {
      {"Name:\tparecord\nNSpid:\t4242\t2\nNSsid:\t1\n", 2},
      {"Name:\tparecord\nNSpid:\t4242\n", 4242},
      {"Name:\tparecord\nNSpid:\t4242 17 3", 3},
      {"Name:\tparecord\nPid:\t4242\n", std::nullopt},
      {"Name:\tNSpid:\t7\n", std::nullopt},  // only a real line counts
      {"Name:\tx\nNSpid:\t4242\tx\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(innermostNamespacePid(c.status), c.pid) << c.status;
}

TEST(ExecutableBaseName, IsTheFileNameOfTheLink) {
  // Only the exact " (deleted)" suffix is cut, so other spaces stay; for "/" nothing follows the
  // slash and the name is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/pacat", "pacat"},
      {"/usr/bin/pacat (deleted)", "pacat"},
      {"/opt/app/bin/my app", "my app"},
      {"pacat", "pacat"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [link, name] : cases) EXPECT_EQ(executableBaseName(link), name) << link;
}

TEST(ProcView, ReadsThisProcessAndKeepsWhatItRead) {
  ProcessFacts facts;
  const ProcessView view = procView(facts);
  const auto self = static_cast<std::int32_t>(getpid());
  EXPECT_EQ(view.executableName(self), "claims_unit_test");
  // The kernel keeps at most 15 characters of a process name, and "claims_unit_test" has 16.
  EXPECT_EQ(view.nameOf(self).substr(0, 15), std::string("claims_unit_test").substr(0, 15));
  EXPECT_EQ(view.innermostPid(self), self) << "tests run in the host's pid namespace";
  const auto others = view.pidsInOtherPidNamespaces();
  EXPECT_EQ(std::find(others.begin(), others.end(), self), others.end());
  EXPECT_EQ(facts.names.count(self), 1U);
  EXPECT_EQ(facts.executables.count(self), 1U);
  EXPECT_TRUE(facts.otherPidNamespaces);
  // The pid is above the highest Linux can assign, so it cannot belong to a running process.
  const auto gone = view.socketsOf(999999999, {}, 0);
  EXPECT_TRUE(gone.inodes.empty() && gone.complete) << "no such process";
}

// A read that stops once it has seen the sockets asked for keeps what it
// read; a question it cannot answer reads the descriptors again, whole.
TEST(ProcView, ReadsSocketsOnlyAsFarAsAsked) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  const auto self = static_cast<std::int32_t>(getpid());
  const auto inodeOf = [](int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return static_cast<std::uint32_t>(status.st_ino);
  };
  const std::uint32_t a = inodeOf(first.get());
  const std::uint32_t b = inodeOf(second.get());
  ProcessFacts facts;
  const ProcessView view = procView(facts);
  const auto partial = view.socketsOf(self, {a}, 1);
  // Must stop the test on failure, since back() on an empty vector is undefined.
  ASSERT_FALSE(partial.inodes.empty());
  EXPECT_EQ(partial.inodes.back(), a) << "stops at the socket asked for";
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(view.socketsOf(self, {a}, 1).inodes, partial.inodes) << "kept";
  const auto whole = view.socketsOf(self, {a}, 0);
  EXPECT_TRUE(whole.complete);
  // The whole read replaces the kept partial one; were it appended, a would count twice.
  EXPECT_EQ(std::count(whole.inodes.begin(), whole.inodes.end(), a), 1);
  EXPECT_EQ(std::count(whole.inodes.begin(), whole.inodes.end(), b), 1);
  EXPECT_EQ(countAmong(whole, {a, b, 1}), 2U);
  EXPECT_TRUE(facts.sockets.at(self).complete);
  EXPECT_TRUE(view.socketsOf(self, {a, b}, 2).complete) << "a whole read answers every question";
}

}  // namespace
}  // namespace micwatch::platform_linux
