#include "platform/linux/process/proc_files.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// MICWATCH_FIXTURES has to come from the build. The pids directory below this path stands in for
// /proc.
const fs::path kProcFixtures = fs::path(MICWATCH_FIXTURES) / "proc";

// A private directory for files a test makes itself, such as a FIFO, which
// a source tree cannot hold.
class TempDir {
 public:
  // mkdtemp writes the final name over the X's in place, so it needs a mutable string. On failure
  // path_ stays empty, which ok() reports.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "proc_files_test.XXXXXX").native();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, and the first removal would take it from
  // the other owner.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // With an empty path_ the result would be relative to the working directory, so check ok()
  // first.
  fs::path operator/(const std::string& name) const { return path_ / name; }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

std::string ownName() {
  std::array<char, 17> name{};  // the kernel writes up to 16 bytes
  prctl(PR_GET_NAME, name.data());
  return name.data();
}

TEST(ReadBounded, ReadsUpToTheCapAcrossManyReads) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string content;
  // Running numbers rather than one repeated byte, so that a chunk lost, doubled or misplaced
  // changes the text.
  for (int i = 0; content.size() < 10000; ++i) content += std::to_string(i) + ",";
  content.resize(10000);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(dir / "big", std::ios::binary) << content;

  // The caps surround the 4096-byte chunk. 0 never enters the read loop and gives an empty string,
  // not nullopt; 4097 takes a full chunk and then one byte; 20000 reads 4096, 4096 and 1808 bytes,
  // and that short read ends it.
  for (const std::size_t cap : {0u, 1u, 4095u, 4096u, 4097u, 9000u, 10000u, 20000u}) {
    const auto text = readBounded((dir / "big").native(), cap);
    ASSERT_TRUE(text.has_value()) << cap;
    EXPECT_EQ(*text, content.substr(0, cap)) << cap;
  }
}

// The kernel hands a long /proc table over a few whole lines a read, each
// read short of a page: read to the end, it is all there.
TEST(ReadBounded, ATableLongerThanAReadIsReadToTheEnd) {
  // "self" is a symlink, but not the last component, so O_NOFOLLOW lets it pass.
  const auto firstRead = readBoundedAt(procDirectory(), "self/smaps", 1 << 20);
  const auto whole = readBoundedAt(procDirectory(), "self/smaps", 1 << 20, ReadsUntil::kEnd);
  ASSERT_TRUE(firstRead && whole);
  EXPECT_LT(firstRead->size(), whole->size()) << "the first read stops short of the end";
  EXPECT_GT(whole->size(), 4096u);
  EXPECT_TRUE(whole->ends_with('\n'));
}

TEST(ReadBounded, FollowsLinksOnTheWayButNotAtTheEnd) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "file") << "facts\n";
  // The target is resolved from the link's own directory, so "real" means the one just made.
  fs::create_directory_symlink("real", dir / "dirlink");
  fs::create_symlink("file", dir / "real" / "filelink");

  EXPECT_EQ(readBounded((dir / "dirlink" / "file").native(), 100), "facts\n");
  EXPECT_EQ(readBounded((dir / "real" / "filelink").native(), 100), std::nullopt);
  EXPECT_EQ(readBounded((dir / "dirlink" / "filelink").native(), 100), std::nullopt);
}

TEST(ReadBounded, NothingForWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Nobody ever opens the FIFO for writing: a blocking open would hang here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "directory");

  for (const auto& name : {"missing", "directory"}) {
    EXPECT_EQ(readBounded((dir / name).native(), 100), std::nullopt) << name;
  }
  // O_NONBLOCK lets the open succeed without a writer, and the read then reports the end at once,
  // giving an empty string. value_or accepts nullopt as well.
  EXPECT_EQ(readBounded((dir / "fifo").native(), 100).value_or(""), "");
  EXPECT_EQ(readBounded("/proc/999999999/comm", 100), std::nullopt);
}

// What a process's own root holds is its owner's doing: whatever stands
// at the name is read only when it is a regular file, and never waited on.
TEST(ReadRegularFileAt, ReadsNothingButARegularFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string info = "[Application]\nname=org.example.App\n";
  std::ofstream(dir / "file") << info;
  // Nobody ever opens the FIFO for writing: a blocking open would hang here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "directory");
  fs::create_symlink("file", dir / "link");
  // Made only by root: a node of the kernel's zero device, read as zeros.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir / "zeros").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  }
  const UniqueFd directory(open((dir / "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"file", info},         {"fifo", std::nullopt},    {"directory", std::nullopt},
      {"link", std::nullopt}, {"missing", std::nullopt}, {"zeros", std::nullopt},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "zeros" && !root) continue;
    EXPECT_EQ(readRegularFileAt(directory.get(), c.name, 64), c.text) << c.name;
  }
}

// In a process of its own (a fresh copy of this test program), so that no
// earlier test has opened /proc yet: descriptors run out at the first
// attempt, and the next attempt, with room again, must still open it.
[[noreturn]] void openProcWhenDescriptorsRunOutOnce() {
  rlimit limits{};
  getrlimit(RLIMIT_NOFILE, &limits);
  rlimit none = limits;
  // Only the soft limit drops; with the hard limit untouched, the old value can be restored
  // without privileges.
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &none);
  const int failed = procDirectory();
  setrlimit(RLIMIT_NOFILE, &limits);
  const int opened = procDirectory();
  // Status 0 needs all three: the first call failed, the second opened /proc, and a third returned
  // the same descriptor.
  _exit(failed < 0 && opened >= 0 && procDirectory() == opened ? 0 : 1);
}

TEST(ProcDirectory, AFailedOpenIsTriedAgainNotKept) {
  // The threadsafe style runs the test program anew; a plain fork would inherit a /proc descriptor
  // kept by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(openProcWhenDescriptorsRunOutOnce(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessExists, TellsLiveFromReapedProcesses) {
  EXPECT_TRUE(processExists(getpid()));
  EXPECT_TRUE(processExists(1)) << "init: another user's or not, it exists";
  const pid_t child = fork();
  // _exit keeps the child from running the remaining tests or flushing buffers copied from the
  // parent.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child is a zombie that kill(pid, 0) still finds.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processExists(child));
  // To kill, 0 and -1 mean groups of processes, so processExists must turn them down before the
  // call.
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-1));
}

TEST(ProcessName, NamesThisProcess) {
  std::array<char, 64> buffer{};
  const std::string expected = ownName();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(processName(getpid(), buffer.data(), buffer.size()), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST(ProcessName, TruncatesToTheBufferAndStillTerminates) {
  const std::string own = ownName();
  ASSERT_GE(own.size(), 4u);
  std::array<char, 8> buffer;
  buffer.fill('x');
  // Size 5 leaves room for four name bytes and the zero at index 4, so index 5 must keep its 'x'.
  EXPECT_EQ(processName(getpid(), buffer.data(), 5), 4);
  EXPECT_EQ(std::string(buffer.data()), own.substr(0, 4));
  EXPECT_EQ(buffer[5], 'x') << "wrote past the given size";
}

TEST(ProcessName, ZeroWithoutAProcessOrRoom) {
  struct Case {
    int pid;
    std::uint32_t size;
    const char* why;
  };
  const Case cases[] = {
      {INT_MAX, 16, "above any pid_max"},
      {0, 16, "pid 0"},
      {-1, 16, "negative pid"},
      {getpid(), 1, "room for the zero byte only"},
  };
  for (const auto& c : cases) {
    std::array<char, 16> buffer;
    // The fill proves that the zero byte checked below was written by the call.
    buffer.fill('x');
    EXPECT_EQ(processName(c.pid, buffer.data(), c.size), 0) << c.why;
    EXPECT_EQ(buffer[0], '\0') << c.why;
  }
  std::array<char, 16> untouched;
  untouched.fill('x');
  EXPECT_EQ(processName(getpid(), untouched.data(), 0), 0);
  EXPECT_EQ(untouched[0], 'x') << "wrote into a buffer of size 0";
}

TEST(ProcessName, CopiesCommBytesWithoutTheFinalLineFeed) {
  struct Case {
    int pid;
    std::string name;
  };
  // An empty comm and a missing process both give 0 and an empty string, so a caller cannot tell
  // them apart.
  const Case cases[] = {
      {4242, "parecord"},
      {5120, "two\nlines"},  // only the kernel's own line feed goes
      {8000, "no-line-feed"},
      {7000, "\xFFrec"},  // raw bytes: the report replaces them, not this
      {6000, ""},
      {9999, ""},  // no such directory
  };
  const std::string root = (kProcFixtures / "pids").native();
  for (const auto& c : cases) {
    std::array<char, 64> buffer;
    buffer.fill('x');
    EXPECT_EQ(processName(root, c.pid, buffer.data(), buffer.size()), static_cast<int>(c.name.size()))
        << c.pid;
    EXPECT_EQ(std::string(buffer.data()), c.name) << c.pid;
  }
}

TEST(EffectiveUid, TheSecondOfTheFourUidsInTheStatusFile) {
  // 4294967294 fits 32 unsigned bits and 4294967296 does not. A line with two uids is refused,
  // although its second field would parse.
  const struct {
    std::string status;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tsu\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", 0U},
      {"Name:\tx\nUid:\t0\t4294967294\t0\t0\n", 4294967294U},
      // Only the line that starts "Uid:" counts; a name cannot start one.
      {"Name:\tUid:\t7\t7\t7\t7\nUid:\t8\t9\t9\t9\n", 9U},
      {"Name:\tx\nUid:\t1000\t1000\n", std::nullopt},
      {"Name:\tx\nUid:\t1000\t-1\t0\t0\n", std::nullopt},
      {"Name:\tx\nUid:\t1000\t4294967296\t0\t0\n", std::nullopt},
      {"Name:\tx\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effectiveUidFromStatus(c.status), c.uid) << c.status;
  const auto own = readBounded("/proc/self/status", 16384);
  ASSERT_TRUE(own);
  EXPECT_EQ(effectiveUidFromStatus(*own), geteuid());
}

}  // namespace
}  // namespace micwatch::platform_linux
