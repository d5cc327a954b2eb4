/*
 * Checks pid and executable-name parsing on fixed strings, then runs a live view on the test
 * process itself and looks for its answers in the facts it was built over.
 */
#include "platform/linux/process_view.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace micwatch::platform_linux {
namespace {

TEST(InnermostNamespacePid, IsTheLastNSpidField) {
  struct Case {
    std::string status;
    std::optional<std::int32_t> pid;
  };
  // NSpid lists pids from the outermost namespace inwards, so "4242 2" gives 2. A last field that
  // is no number gives no pid at all, not the 4242 before it.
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
  // The kernel appends " (deleted)" to the link once the file is unlinked; that suffix goes, while
  // the space in "my app" stays.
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
  // Ties the test to a binary of exactly this name.
  EXPECT_EQ(view.executableName(self), "process_objects_test");
  // The kernel cuts a process's comm name to 15 bytes, so only that much is compared.
  EXPECT_EQ(view.nameOf(self).substr(0, 15), std::string("process_objects_test").substr(0, 15));
  EXPECT_EQ(view.innermostPid(self), self) << "tests run in the host's pid namespace";
  const auto others = view.pidsInOtherPidNamespaces();
  EXPECT_EQ(std::find(others.begin(), others.end(), self), others.end());
  EXPECT_EQ(facts.names.count(self), 1U);
  EXPECT_EQ(facts.executables.count(self), 1U);
  EXPECT_TRUE(facts.otherPidNamespaces);
  EXPECT_TRUE(view.socketsOf(999999999).empty()) << "no such process";
}

}  // namespace
}  // namespace micwatch::platform_linux
