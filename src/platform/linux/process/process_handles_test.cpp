/*
 * Checks ProcessHandles first over a scripted process table, then over the real /proc with forked
 * children. The fake ties handle numbers to a process rather than to its pid, so a test can pass a
 * pid on and see which process answers. It also records opens, closes, reads and polls, so that
 * the cost of a survey is checked along with its answers. The tests on real files open a child's
 * handles while it runs, kill it, wait for the exit and then expect noteExits to find it gone.
 */
#include "platform/linux/process/process_handles.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace micwatch::platform_linux {
namespace {

// Processes by pid. A handle stays with the process it was opened on, as
// the kernel's do: comm handles are even numbers, pidfds odd ones. Records
// what it was asked.
struct FakeProcesses {
  struct Process {
    std::string name;
    bool alive = true;
  };
  // Only ever appended to: the index gives the handle numbers, so a dead process stays here for
  // its old handles to find. Process 1 has comm 2 and pidfd 3.
  std::vector<Process> processes;
  std::map<std::int32_t, std::size_t> current;  // pid -> the process holding it now
  // False stands for a kernel without pidfds: openPidfd then gives -1, and exits show only when a
  // read of comm fails.
  bool pidfds = true;
  std::vector<std::int32_t> opened;  // comm opens, by pid
  std::vector<int> closed;
  int reads = 0;
  int polls = 0;

  void start(std::int32_t pid, const std::string& name) {
    // Taking over a held pid ends its old process, so a test may call start again without exit.
    if (const auto old = current.find(pid); old != current.end()) processes[old->second].alive = false;
    current[pid] = processes.size();
    processes.push_back({name, true});
  }
  void exit(std::int32_t pid) {
    processes[current.at(pid)].alive = false;
    current.erase(pid);
  }
  // Halving drops the kind bit: handles 2 and 3 both lead to process 1.
  const Process& of(int handle) const { return processes[static_cast<std::size_t>(handle / 2)]; }

  // The initializers are positional and must keep the order of the fields in ProcessFiles. They
  // capture this, so the fake must outlive the ProcessHandles using it, whose destructor still
  // calls close.
  ProcessFiles files() {
    const auto handleOf = [this](std::int32_t pid, int kind) {
      const auto found = current.find(pid);
      return found == current.end() ? -1 : static_cast<int>(found->second) * 2 + kind;
    };
    return {[this, handleOf](std::int32_t pid) {
              // Recorded before the lookup, so an open that finds no process counts too.
              opened.push_back(pid);
              return handleOf(pid, 0);
            },
            [this](int comm) -> std::optional<std::string> {
              ++reads;
              if (!of(comm).alive) return std::nullopt;
              return of(comm).name;
            },
            [this, handleOf](std::int32_t pid) { return pidfds ? handleOf(pid, 1) : -1; },
            [this](const std::vector<int>& polled) {
              ++polls;
              std::vector<bool> gone;
              gone.reserve(polled.size());
              // One answer per pidfd in the order asked, as noteExits matches them to its entries
              // by index.
              for (const int pidfd : polled) gone.push_back(!of(pidfd).alive);
              return gone;
            },
            [this](int handle) { closed.push_back(handle); },
            [](std::int32_t) { return std::nullopt; },
            // The handles never read a process's unit.
            {}};
  }
};

TEST(ProcessHandles, TwoHandlesPerListedProcessClosedWhenItLeavesTheList) {
  FakeProcesses fake;
  fake.start(100, "parecord");
  fake.start(200, "arecord");
  {
    // The inner scope ends the table before the last check, so the closes made by its destructor
    // are seen.
    ProcessHandles handles(fake.files());
    for (int survey = 0; survey < 3; ++survey) {
      EXPECT_EQ(handles.commOf(100), "parecord");
      EXPECT_EQ(handles.commOf(200), "arecord");
      EXPECT_TRUE(handles.answers(100));
      handles.keepOnly({100, 200});
      handles.noteExits();
    }
    EXPECT_EQ(fake.opened, (std::vector<std::int32_t>{100, 200})) << "opened once";
    EXPECT_EQ(fake.reads, 2) << "names read once a generation; the pidfds tell the rest";
    EXPECT_EQ(fake.polls, 3) << "one poll a survey for every process";
    handles.keepOnly({200});
    EXPECT_EQ(fake.closed, (std::vector<int>{0, 1})) << "the unlisted process's handles, at once";
    EXPECT_EQ(handles.size(), 1U);
  }
  EXPECT_EQ(fake.closed, (std::vector<int>{0, 1, 2, 3})) << "the rest when the table goes";
}

TEST(ProcessHandles, AReusedPidNeverAnswersForTheOldHandles) {
  for (const bool pidfds : {true, false}) {
    FakeProcesses fake;
    fake.pidfds = pidfds;
    fake.start(100, "parecord");
    ProcessHandles handles(fake.files());
    EXPECT_EQ(handles.commOf(100), "parecord");
    // Set by hand to show that markGone drops what was kept for the old process along with its
    // handles.
    handles.find(100)->unitAppId = std::optional<std::string>("org.example.Recorder");
    EXPECT_TRUE(handles.stillThere(100));
    fake.exit(100);
    fake.start(100, "innocent");  // the kernel hands the pid on
    // With pidfds this finds the exit and closes both handles. Without them there is nothing to
    // poll, and the failed read in the commOf below marks the entry gone instead.
    handles.noteExits();
    EXPECT_EQ(handles.commOf(100), std::nullopt) << "the old process is gone, whoever has its pid now";
    EXPECT_EQ(fake.closed, pidfds ? (std::vector<int>{0, 1}) : (std::vector<int>{0}));
    ASSERT_NE(handles.find(100), nullptr);
    EXPECT_TRUE(handles.find(100)->gone);
    EXPECT_FALSE(handles.find(100)->unitAppId) << "nothing of the old process is kept";
    EXPECT_EQ(handles.commOf(100), std::nullopt) << "a stale claim of the pid is not opened again";
    EXPECT_FALSE(handles.answers(100)) << "nor asked without its name";
    EXPECT_FALSE(handles.stillThere(100));
    EXPECT_EQ(fake.opened, std::vector<std::int32_t>{100});
  }
  // Opened again only once the pid is checked anew, and then on the new process.
  struct Case {
    const char* what;
    bool newGeneration;
    bool verifiedNow;
  };
  for (const Case& c :
       {Case{"new claims checked", true, false}, Case{"named by the kernel now", false, true}}) {
    FakeProcesses fake;
    fake.start(7, "parecord");
    ProcessHandles handles(fake.files());
    ASSERT_TRUE(handles.commOf(7));
    fake.start(7, "innocent");
    handles.noteExits();
    // The entry was found gone in generation 1, which is still the current one, so the pid is not
    // opened again yet.
    EXPECT_EQ(handles.commOf(7), std::nullopt) << c.what;
    if (c.newGeneration) handles.newGeneration();
    EXPECT_EQ(handles.commOf(7, c.verifiedNow), "innocent") << c.what;
    EXPECT_EQ(fake.opened, (std::vector<std::int32_t>{7, 7})) << c.what;
  }
}

TEST(ProcessHandles, NamesAreReadAgainAtANewGeneration) {
  FakeProcesses fake;
  fake.start(1, "before");
  ProcessHandles handles(fake.files());
  EXPECT_EQ(handles.commOf(1), "before");
  // Renamed behind the open handle: the entry has a pidfd and was read in this generation, so the
  // old name is served until the next one.
  fake.processes[0].name = "after";
  EXPECT_EQ(handles.commOf(1), "before");
  handles.newGeneration();
  EXPECT_EQ(handles.commOf(1), "after");
}

// A survey keeps its last objects while the count stands still, so every
// answer that can differ must move it, and a steady survey must not.
TEST(ProcessHandles, ChangesCountEveryDifferentAnswerAndNothingElse) {
  for (const bool pidfds : {true, false}) {
    FakeProcesses fake;
    fake.pidfds = pidfds;
    fake.start(100, "parecord");
    fake.start(200, "arecord");
    ProcessHandles handles(fake.files());
    const auto survey = [&] {
      handles.noteExits();
      const auto first = handles.commOf(100);
      const auto second = handles.commOf(200);
      handles.keepOnly({100, 200});
      return std::pair(first, second);
    };
    survey();
    // Four by now: for each of the two processes, one for opening its handles and one for its name
    // changing from empty.
    const std::uint64_t settled = handles.changes();
    EXPECT_GT(settled, 0U) << "handles opened";
    survey();
    survey();
    EXPECT_EQ(handles.changes(), settled) << "steady surveys, pidfds " << pidfds;

    fake.processes[1].name = "renamed";
    survey();
    // Without a pidfd comm is read on every survey, so the rename shows at once and 4 becomes 5.
    // With one, the name read earlier in the generation still stands.
    EXPECT_EQ(handles.changes(), pidfds ? settled : settled + 1) << "a new name read, pidfds " << pidfds;
    handles.newGeneration();
    const std::uint64_t renamed = handles.changes();
    EXPECT_GT(renamed, settled);
    survey();
    EXPECT_EQ(handles.changes(), pidfds ? renamed + 1 : renamed)
        << "the new name read now where a pidfd kept the old one, pidfds " << pidfds;

    std::uint64_t before = handles.changes();
    fake.exit(200);
    EXPECT_EQ(survey().second, std::nullopt);
    EXPECT_GT(handles.changes(), before) << "an exit, pidfds " << pidfds;
    before = handles.changes();
    // The exit already closed this entry's handles, yet erasing the entry still moves the count.
    handles.keepOnly({100});
    EXPECT_GT(handles.changes(), before) << "a process leaving the list";
  }
}

TEST(ProcessHandles, ClearClosesEveryHandle) {
  FakeProcesses fake;
  fake.start(1, "a");
  fake.start(2, "b");
  ProcessHandles handles(fake.files());
  handles.commOf(1);
  handles.commOf(2);
  // The failed open still leaves an entry marked gone, with both handles at -1, which clear must
  // pass over.
  handles.commOf(3);  // no such process: nothing to close
  handles.clear();
  EXPECT_EQ(fake.closed, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(handles.size(), 0U);
}

TEST(ProcessHandles, RealFilesTellThisProcessAndAnExitedChild) {
  ProcessHandles handles;
  const auto self = static_cast<std::int32_t>(getpid());
  // The kernel cuts comm to 15 bytes, so this is the start of the test program's name and changes
  // if the program is renamed.
  EXPECT_EQ(handles.commOf(self), std::string("process_unit_te"));
  EXPECT_EQ(handles.commOf(999999999), std::nullopt);
  const pid_t child = fork();
  if (child == 0) {
    pause();
    // Leaves without running the parent's exit handlers or flushing its copied buffers.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(handles.commOf(child), std::string("process_unit_te"));
  handles.noteExits();
  EXPECT_TRUE(handles.commOf(child)) << "still running";
  kill(child, SIGKILL);
  siginfo_t info{};
  // Waits for the exit itself, as kill returns before it has happened. WNOWAIT leaves the child a
  // zombie that still holds its pid.
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // exited, not yet reaped
  handles.noteExits();
  EXPECT_EQ(handles.commOf(child), std::nullopt) << "an exited child is gone, reaped or not";
  waitpid(child, nullptr, 0);
}

// In a survey's look, the pidfds' set is asked only when the look found
// one of them ready: an exit is still noted at the survey after it.
TEST(ProcessHandles, RealFilesInASurveysLookNoteAnExitAtTheNextSurvey) {
  // Declared before the handles so that it is destroyed after them: their exit watch keeps a
  // pointer to it.
  ReadySet ready;
  ProcessHandles handles(realProcessFiles(&ready));
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(handles.commOf(child));
  // The pidfds' set joins the ready set only at the first noteExits, so it takes more than one
  // round for a look to cover it.
  for (int survey = 0; survey < 3; ++survey) {
    ready.look();
    handles.noteExits();
    EXPECT_TRUE(handles.commOf(child)) << "still running, survey " << survey;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Taken after the exit is certain. The name was already read in this generation, so with a pidfd
  // commOf would still give it if noteExits missed the exit.
  ready.look();
  handles.noteExits();
  EXPECT_EQ(handles.commOf(child), std::nullopt);
}

// The kernel hands a closed descriptor's number to the next one opened: a
// pidfd opened in its place must be watched again, not taken as watched.
TEST(ProcessHandles, RealFilesWatchANewProcessInAClosedOnesPlace) {
  ProcessHandles handles;
  const auto startChild = [] {
    const pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    return child;
  };
  for (int round = 0; round < 3; ++round) {
    const pid_t child = startChild();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(handles.commOf(child));
    // Asked while the new child runs, so readiness left over from the closed pidfd would wrongly
    // show it as gone.
    handles.noteExits();
    EXPECT_TRUE(handles.commOf(child)) << "round " << round;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    handles.noteExits();
    EXPECT_EQ(handles.commOf(child), std::nullopt) << "round " << round;
    // Drops the gone entry, so that a later child given the same pid would be opened afresh rather
    // than refused within this generation.
    handles.keepOnly({});
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
