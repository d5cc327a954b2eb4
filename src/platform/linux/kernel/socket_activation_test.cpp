#include "platform/linux/kernel/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/process/proc_files.h"
#include "support/local_sockets.h"
#include "support/stand_in_manager.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

// The state is two characters past the last ')': in "42 (a) Z 1" the ')' is at 5 and the 'Z' at 7.
// Once the process is reaped its stat file is gone, the line stays empty and the answer is false.
bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(HeldForActivation, OnlyASocketTheServiceManagerAloneHoldsAndNobodyReached) {
  const support::TempDir dir("socket_activation_test");
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  const std::string bound = dir / "real/native";

  EXPECT_FALSE(heldForActivation(dir / "missing"));
  const UniqueFd plain(open((dir / "plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(heldForActivation(dir / "plain"));
  // Closing the listener leaves its file on disk, so the path is still found as a socket, but no
  // listener in the dump has that file.
  close(support::listeningAt(dir / "closed"));
  EXPECT_FALSE(heldForActivation(dir / "closed")) << "nobody listens: connecting is refused";

  auto listener = std::make_unique<UniqueFd>(support::listeningAt(bound));
  EXPECT_FALSE(heldForActivation(bound)) << "held by a server (this test), not the manager alone";
  EXPECT_FALSE(heldForActivation(bound, getuid())) << "the server is among the owner's processes";
  // Beside it, a listener with a connection accepted.
  const std::string served = dir / "served";
  auto servedListener = std::make_unique<UniqueFd>(support::listeningAt(served));
  // The client and the accepted socket stay open to the end of the test: the accepted one keeps
  // the listener's file in the dump after the listener itself is closed.
  const UniqueFd client(support::connectedTo(served));
  const UniqueFd accepted(accept4(servedListener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  const support::StandInManager manager(listener->get());
  EXPECT_FALSE(heldForActivation(bound)) << "the manager and a server both hold it";
  // From now on the stand-in alone holds it; the other listener is closed,
  // its accepted connection kept.
  listener.reset();
  servedListener.reset();
  EXPECT_TRUE(heldForActivation(bound)) << "another listener's connection counts not";
  EXPECT_TRUE(heldForActivation(bound, getuid()));
  // The filter by uid leaves no holder at all, and an empty list has no manager in it.
  EXPECT_FALSE(heldForActivation(bound, getuid() + 1)) << "no holder among that user's processes: not told";
  EXPECT_TRUE(heldForActivation(dir / "link/native")) << "reached through a link";
  ASSERT_EQ(rename(bound.c_str(), (dir / "moved").c_str()), 0);
  EXPECT_TRUE(heldForActivation(dir / "moved")) << "found by its file, not by the name it was bound under";
  EXPECT_FALSE(heldForActivation(served)) << "a connection accepted: a server is at work there";

  // A process of this user named as a sound server whose descriptors are
  // hidden (it may not be dumped) may hold it unseen. Root sees them all.
  const pid_t hidden = fork();
  if (hidden == 0) {
    // The name is what a hidden process is judged by. Clearing the dumpable flag is what hides it:
    // its /proc/PID/exe can then no longer be looked at by a user other than root.
    prctl(PR_SET_NAME, "pulseaudio");
    prctl(PR_SET_DUMPABLE, 0);
    pause();
    _exit(0);
  }
  std::array<char, 32> name{};
  // The child starts under the test's own name, so the parent waits for the new one, for 500 tries
  // of 10 ms or about five seconds at most.
  for (int tries = 0; tries < 500 && std::string_view(name.data()) != "pulseaudio"; ++tries) {
    usleep(10000);
    processName(hidden, name.data(), name.size());
  }
  // For root the search for hidden servers ends before it looks at any process, so the socket
  // still counts as held; for another user the child makes it untold.
  EXPECT_EQ(heldForActivation(dir / "moved"), geteuid() == 0);
  kill(hidden, SIGKILL);
  // Exited but not yet reaped, it shows its files as root's too; it holds
  // nothing.
  for (int tries = 0; tries < 500 && !isZombie(hidden); ++tries) usleep(10000);
  // The zombie still has its entry and its name in /proc, so only the state letter in its stat
  // file keeps it from being taken for a hidden server.
  EXPECT_TRUE(heldForActivation(dir / "moved"));
  // Reaped only now: an earlier waitpid() would remove the /proc entry, and the zombie would go
  // untested.
  waitpid(hidden, nullptr, 0);
}

TEST(ProcessesMade, CountsUpAsProcessesAreMade) {
  const auto before = processesMade();
  ASSERT_TRUE(before.has_value());
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // Greater, not one more, because other processes on the machine may be made in between. A failed
  // read gives 0, which is greater than no count, so it fails here.
  EXPECT_GT(processesMade().value_or(0), *before);
}

// The line is searched for with the newline before it, so "processes 5" at the very start of the
// text is not found. In "processes 812" the digits run to the end of the text: without a newline
// after them they may be the head of a longer count such as 81234.
TEST(ProcessesMade, ReadFromTheTextOnlyWhenTheCountIsWhole) {
  const struct {
    const char* what;
    std::string_view text;
    std::optional<std::uint64_t> made;
  } cases[] = {
      {"the line among others", "cpu  1 2\nctxt 9\nprocesses 81234\nprocs_running 2\n", 81234},
      {"cut short by the bound", "cpu  1 2\nprocesses 812", std::nullopt},
      {"not a number", "cpu  1 2\nprocesses x\n", std::nullopt},
      {"no line of its own", "processes 5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processesMadeIn(c.text), c.made) << c.what;
}

TEST(ProcessState, TheLetterAfterTheNameWhateverTheNameHolds) {
  EXPECT_EQ(processStateIn("42 (pulseaudio) S 1 42"), 'S');
  // A search for the first ')' would give 'R', which here is part of the name.
  EXPECT_EQ(processStateIn("42 (a) R (b)) Z 1 42"), 'Z') << "the name ends at the last ')'";
  EXPECT_EQ(processStateIn("42 (cut"), std::nullopt);
  EXPECT_EQ(processStateIn("42 (x)"), std::nullopt);
}

TEST(ActivationWatch, AHeldSocketIsLookedAtAgainOnlyOnceAProcessIsMadeOrAHolderChangesProgram) {
  const support::TempDir dir("socket_activation_test");
  const std::string path = dir / "native";
  // The watch only needs a file it can stat(); who holds the socket is answered by the lambda, so
  // nobody has to listen.
  close(support::listeningAt(path));
  constexpr FileId kManager{1, 10};
  // One entry for each call of the lookup: its size tells an answer from memory from a fresh one.
  std::vector<std::string> looked;
  bool heldNow = true;
  std::uint64_t made = 100;
  // What the holder runs now, apart from kManager, which the lookup records for it. Setting the
  // two apart plays a holder that has executed another program.
  FileId holderRuns = kManager;
  const ActivationWatch::HolderLookup holdersOf =
      [&](const std::string& at, std::optional<std::uint32_t>) -> std::optional<std::vector<Holder>> {
    looked.push_back(at);
    if (!heldNow) return std::nullopt;
    return std::vector<Holder>{{7, kManager}};
  };
  const ActivationWatch::ProcessCounter processesMade = [&] { return std::optional(made); };
  const ActivationWatch::ProgramLookup programOf = [&](std::int32_t) { return std::optional(holderRuns); };
  ActivationWatch watch(holdersOf, processesMade, programOf);

  EXPECT_TRUE(watch.held(path));
  EXPECT_TRUE(watch.held(path));
  EXPECT_EQ(looked.size(), 1U) << "no process made: the answer stands";
  ++made;
  heldNow = false;
  // The count is now 101 against the 100 remembered, so the entry is dropped. A socket not held is
  // not remembered, so the next call looks again: one lookup before and two here make three.
  EXPECT_FALSE(watch.held(path)) << "a process made: looked at again";
  EXPECT_FALSE(watch.held(path));
  EXPECT_EQ(looked.size(), 3U) << "a socket not held is looked at every time";

  heldNow = true;
  EXPECT_TRUE(watch.held(path));
  holderRuns = FileId{1, 11};
  EXPECT_TRUE(watch.held(path));
  EXPECT_EQ(looked.size(), 5U) << "a holder that executed another program: looked at again";
  // The lookup records kManager whenever it finds the socket held, so the entry from the last call
  // fits again and the next call is answered from memory, leaving the count at five.
  holderRuns = kManager;

  EXPECT_TRUE(watch.held(path));
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The new file may be given the removed one's inode number, and then only its change time
  // differs. The process count and the holder's program stay as they were, so the sixth lookup can
  // come only from the file.
  close(support::listeningAt(path));
  EXPECT_TRUE(watch.held(path));
  EXPECT_EQ(looked.size(), 6U) << "a new socket file in its place is looked at afresh";
}

}  // namespace
}  // namespace micwatch::platform_linux
