/*
 * Tests the table that keeps a single comm descriptor for each process, mostly against a fake in
 * which a handle is an index into a list of processes. A test changes the fake's processes between
 * calls and then compares the names given and the recorded opens and closes. The last test reads
 * the running process through the real /proc.
 */
#include "platform/linux/process_handles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <vector>

namespace micwatch::platform_linux {
namespace {

// Processes by pid; a handle stays with the process it was opened on, as
// the kernel's does. Records every open and close.
struct FakeProcesses {
  struct Process {
    std::string name;
    bool alive = true;
  };
  std::vector<Process> processes;       // by handle
  std::map<std::int32_t, int> current;  // pid -> the process holding it now
  std::vector<std::int32_t> opened;
  std::vector<int> closed;

  // Reusing a live pid marks its old holder dead but keeps the entry, so a handle opened earlier
  // fails its read instead of reaching the new process.
  void start(std::int32_t pid, const std::string& name) {
    if (const auto old = current.find(pid); old != current.end())
      processes[static_cast<std::size_t>(old->second)].alive = false;
    // The index is taken before the entry is appended, so the first process gets handle 0 and the
    // second handle 1.
    current[pid] = static_cast<int>(processes.size());
    processes.push_back({name, true});
  }
  void exit(std::int32_t pid) {
    processes[static_cast<std::size_t>(current.at(pid))].alive = false;
    current.erase(pid);
  }
  // The functions hold a pointer to this fake, so it must outlive the table, whose destructor
  // still calls close.
  CommFiles files() {
    return {[this](std::int32_t pid) {
              opened.push_back(pid);
              const auto found = current.find(pid);
              return found == current.end() ? -1 : found->second;
            },
            [this](int handle) -> std::optional<std::string> {
              const Process& process = processes[static_cast<std::size_t>(handle)];
              if (!process.alive) return std::nullopt;
              return process.name;
            },
            [this](int handle) { closed.push_back(handle); }};
  }
};

TEST(ProcessHandles, OneHandlePerListedProcessClosedWhenItLeavesTheList) {
  FakeProcesses fake;
  fake.start(100, "parecord");
  fake.start(200, "arecord");
  {
    ProcessHandles handles(fake.files());
    for (int survey = 0; survey < 3; ++survey) {
      EXPECT_EQ(handles.commOf(100), "parecord");
      EXPECT_EQ(handles.commOf(200), "arecord");
      handles.keepOnly({100, 200});
    }
    EXPECT_EQ(fake.opened, (std::vector<std::int32_t>{100, 200})) << "opened once, then only read";
    handles.keepOnly({200});
    // Process 100 was started first, so its handle is 0; handle 1 stays open until the block ends.
    EXPECT_EQ(fake.closed, std::vector<int>{0}) << "the unlisted process's handle, at once";
    EXPECT_EQ(handles.size(), 1U);
  }
  EXPECT_EQ(fake.closed, (std::vector<int>{0, 1})) << "the rest when the table goes";
}

TEST(ProcessHandles, AReusedPidNeverAnswersForTheOldHandle) {
  FakeProcesses fake;
  fake.start(100, "parecord");
  ProcessHandles handles(fake.files());
  EXPECT_EQ(handles.commOf(100), "parecord");
  handles.find(100)->unitAppId = std::optional<std::string>("org.example.Recorder");
  fake.exit(100);
  fake.start(100, "innocent");  // the kernel hands the pid on
  // No separate check for exits is needed here: commOf reads through handle 0, whose process is
  // dead, and the failed read marks the entry gone.
  EXPECT_EQ(handles.commOf(100), std::nullopt) << "the old process is gone, whoever has its pid";
  EXPECT_EQ(fake.closed, std::vector<int>{0});
  ASSERT_NE(handles.find(100), nullptr);
  EXPECT_TRUE(handles.find(100)->gone);
  EXPECT_FALSE(handles.find(100)->unitAppId) << "nothing of the old process is kept";
  EXPECT_EQ(handles.commOf(100), std::nullopt) << "a stale claim of the pid is not opened again";
  // Still a single open after two failed calls, as an entry found gone in the current generation
  // returns before opening.
  EXPECT_EQ(fake.opened, std::vector<std::int32_t>{100});

  // Opened again only once the pid is checked anew, and then on the new process.
  struct Case {
    const char* what;
    bool newGeneration;
    bool verifiedNow;
  };
  for (const Case& c :
       {Case{"new claims checked", true, false}, Case{"named by the kernel now", false, true}}) {
    FakeProcesses again;
    again.start(7, "parecord");
    ProcessHandles table(again.files());
    ASSERT_TRUE(table.commOf(7));
    again.start(7, "innocent");
    // This call must come before the generation moves: it records the pid as gone in the old
    // generation, which the next call then sees as outdated.
    EXPECT_EQ(table.commOf(7), std::nullopt) << c.what;
    if (c.newGeneration) table.newGeneration();
    // The second open gives handle 1, the new process. In the first case the generation alone
    // allows it, in the second verifiedNow alone.
    EXPECT_EQ(table.commOf(7, c.verifiedNow), "innocent") << c.what;
    EXPECT_EQ(again.opened, (std::vector<std::int32_t>{7, 7})) << c.what;
  }
}

TEST(ProcessHandles, ClearClosesEveryHandle) {
  FakeProcesses fake;
  fake.start(1, "a");
  fake.start(2, "b");
  ProcessHandles handles(fake.files());
  handles.commOf(1);
  handles.commOf(2);
  handles.commOf(3);  // no such process: nothing to close
  handles.clear();
  // Pid 3 left an entry without a handle, so only two closes are recorded, in the map's order of
  // pids.
  EXPECT_EQ(fake.closed, (std::vector<int>{0, 1}));
  EXPECT_EQ(handles.size(), 0U);
}

TEST(ProcessHandles, RealCommFilesReadThisProcessThroughOneDescriptor) {
  ProcessHandles handles;
  const auto self = static_cast<std::int32_t>(getpid());
  const auto name = handles.commOf(self);
  ASSERT_TRUE(name);
  // The name is that of the test binary and has exactly 15 characters, the most comm holds, so it
  // comes back uncut. Renaming the binary breaks the check.
  EXPECT_EQ(*name, std::string("proc_facts_test"));
  // Far above the highest pid Linux hands out, so the open fails.
  EXPECT_EQ(handles.commOf(999999999), std::nullopt);
}

}  // namespace
}  // namespace micwatch::platform_linux
