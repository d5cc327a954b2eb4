/*
 * Checks the readers of Linux process, cgroup and ALSA status facts against three kinds of input:
 * files made on the spot in a temporary directory, live processes, and a read-only fixture tree
 * shaped like parts of /proc. The parsers take text, so most of their cases are tables of input
 * and expected result run through one loop, with the input printed on failure. The functions that
 * read files get a root path in place of /proc, which lets the fixtures stand in for it. Tests
 * share nothing but the constant fixture path, so they can run in any order.
 */
#include "platform/linux/proc_facts.h"

#include <sys/prctl.h>
#include <sys/stat.h>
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

#include <gtest/gtest.h>

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// MICWATCH_FIXTURES has to be defined by the build as a path. The tests use pids, alsa_status and
// asound below its proc directory.
const fs::path kProcFixtures = fs::path(MICWATCH_FIXTURES) / "proc";

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// empty text itself.
std::string fixtureText(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// A private directory for files a test makes itself, such as a FIFO, which
// a source tree cannot hold.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string. If it
    // fails, path_ stays empty and ok() reports it; a test must assert ok() first, or its files
    // would land relative to the working directory.
    std::string pattern = (fs::temp_directory_path() / "proc_facts_test.XXXXXX").native();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would own the same directory and remove it while the other still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path operator/(const std::string& name) const { return path_ / name; }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

// PR_GET_NAME gives the name of the calling thread, while /proc/PID/comm shows that of the main
// thread. The two agree as long as the tests run on the main thread.
std::string ownName() {
  std::array<char, 17> name{};  // the kernel writes up to 16 bytes
  prctl(PR_GET_NAME, name.data());
  return name.data();
}

TEST(ReadBounded, ReadsUpToTheCapAcrossManyReads) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string content;
  // Counting numbers instead of one repeated byte make a chunk that is lost, doubled or out of
  // place change the text.
  for (int i = 0; content.size() < 10000; ++i) content += std::to_string(i) + ",";
  content.resize(10000);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the first read.
  std::ofstream(dir / "big", std::ios::binary) << content;

  // The caps sit around the 4096-byte chunk of readBounded. 4097 takes a second read of one byte,
  // and 9000 takes 4096 + 4096 + 808. 10000 stops at the cap exactly at the end of the file, while
  // 20000 stops because the third read wants 4096 and gets 1808. A cap of 0 still yields a value,
  // the empty text.
  for (const std::size_t cap : {0u, 1u, 4095u, 4096u, 4097u, 9000u, 10000u, 20000u}) {
    const auto text = readBounded((dir / "big").native(), cap);
    ASSERT_TRUE(text.has_value()) << cap;
    EXPECT_EQ(*text, content.substr(0, cap)) << cap;
  }
}

TEST(ReadBounded, FollowsLinksOnTheWayButNotAtTheEnd) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "file") << "facts\n";
  // Link targets are relative to the directory holding the link, so "real" resolves inside the
  // temporary directory.
  fs::create_directory_symlink("real", dir / "dirlink");
  fs::create_symlink("file", dir / "real" / "filelink");

  // O_NOFOLLOW concerns the last path component alone: a linked directory on the way is followed,
  // a link as the file itself makes open fail.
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

  // These fail at different steps: the missing name at open, the directory at read, since a
  // directory can be opened read-only but not read as bytes.
  for (const auto& name : {"missing", "directory"}) {
    EXPECT_EQ(readBounded((dir / name).native(), 100), std::nullopt) << name;
  }
  // With no writer, a non-blocking open succeeds and read reports end of file, giving empty text.
  // value_or lets a refusal pass as well; what matters is that no bytes come back and the call
  // returns.
  EXPECT_EQ(readBounded((dir / "fifo").native(), 100).value_or(""), "");
  EXPECT_EQ(readBounded("/proc/999999999/comm", 100), std::nullopt);
}

TEST(ProcessExists, TellsLiveFromReapedProcesses) {
  EXPECT_TRUE(processExists(getpid()));
  // Without privileges the signal check on pid 1 fails with EPERM, which processExists counts as
  // proof that the process is there.
  EXPECT_TRUE(processExists(1)) << "init: another user's or not, it exists";
  const pid_t child = fork();
  // _exit leaves at once, so the child neither runs the exit handlers nor flushes the buffered
  // output it inherited from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped before the check: until then it is a zombie, and kill with signal 0
  // still finds it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processExists(child));
  // kill gives 0 and negative numbers a meaning of their own (process groups, or every process it
  // may signal), so these must be turned down before the call.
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
  // A shorter name would not fill the four bytes expected below.
  ASSERT_GE(own.size(), 4u);
  std::array<char, 8> buffer;
  buffer.fill('x');
  // The array has 8 bytes but the call is told 5: four for the name, at indexes 0 to 3, and the
  // zero byte at index 4. Index 5 is the first that must keep its filler.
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
    // The filler shows that the zero byte checked below was written by processName, which ends the
    // string even when it finds no name.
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
  // An empty name and a missing process both give 0 and an empty string, so the result does not
  // tell them apart.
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

TEST(AppIdFromCgroup, FindsTheApplicationIdOfTheInnermostAppUnit) {
  const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  struct Case {
    std::string cgroup;
    std::optional<std::string> appId;
  };
  // For app-gnome-org.gnome.Terminal-1234.scope the prefix and suffix go, the rest splits into
  // gnome, org.gnome.Terminal and 1234, and the last field is dropped. Two fields remain and the
  // first has no dot, so the second is the id. A service is cut at '@' before the split, so the
  // dash in @12-34 does no harm. Raw strings keep \x2d as four characters, as systemd writes it;
  // unescaping comes after the split, so that dash stays inside its field.
  const Case cases[] = {
      {user + "app-gnome-org.gnome.Terminal-1234.scope\n", "org.gnome.Terminal"},
      {user + "app-org.kde.konsole-1a2b3c.scope\n", "org.kde.konsole"},
      {user + "app-org.kde.dolphin@a1b2.service\n", "org.kde.dolphin"},
      {user + "app-gnome-org.gnome.Nautilus@12-34.service\n", "org.gnome.Nautilus"},
      {user + "app-org.example.Daemon.service\n", "org.example.Daemon"},
      {user + "app-flatpak-org.mozilla.firefox-2044.scope\n", "org.mozilla.firefox"},
      {user + R"(app-flatpak-org.example.My\x2dApp-5678.scope)"
              "\n",
       "org.example.My-App"},
      {user + R"(app-flatpak-org.example.My\x2DApp-5678.scope)"
              "\n",
       "org.example.My-App"},
      {user + R"(app-org.example.Caf\xc3\xa9-9.scope)"
              "\n",
       "org.example.Caf\xC3\xA9"},
      // Delegated subgroups and nested units: the innermost app unit counts.
      {user + "app-org.example.Editor@3.service/worker\n", "org.example.Editor"},
      {user + "app-org.example.Outer-1.scope/app-gnome-org.example.Inner-2.scope\n", "org.example.Inner"},
      // cgroup v1: one line per hierarchy; not every line shows the unit.
      {"12:pids:/user.slice/user-1000.slice/user@1000.service\n"
       "11:cpu,cpuacct:/user.slice\n"
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-org.kde.konsole-1a2b3c.scope\n",
       "org.kde.konsole"},
      {user + R"(app-org.gnome.Evolution\x2dalarm\x2dnotify@autostart.service)"
              "\n",
       "org.gnome.Evolution-alarm-notify"},
      // No dot: no application id, only a launcher or a plain name.
      {user + R"(app-gnome-firefox\x2desr-1234.scope)"
              "\n",
       std::nullopt},
      {user + "app-konsole-1a2b3c.scope\n", std::nullopt},
      {user + "app-gnome-1234.scope\n", std::nullopt},
      // A scope always ends in its random part.
      {user + "app-org.example.Lonely.scope\n", std::nullopt},
      {user + "app-gnome-org.example.Lonely.scope\n", std::nullopt},
      // An id holding an unescaped '-' is not guessed at.
      {user + "app-org.example.My-App-5678.scope\n", std::nullopt},
      {user + "app-flatpak-org.example.My-App-5678.scope\n", std::nullopt},
      {user + "app-org.example.My-App.service\n", std::nullopt},
      {user + "app-org.example.Launcher-org.example.App-1.scope\n", std::nullopt},
      {user + "app-gnome-extra-org.example.App-1.scope\n", std::nullopt},
      // Not app units.
      {user + "snap.firefox.firefox-0f1e2d3c-aaaa-bbbb-cccc-0123456789ab.scope\n", std::nullopt},
      {user + "pipewire.service\n", std::nullopt},
      {user + "app-org.example.Group.slice\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/app.slice\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", std::nullopt},
      {"0::/init.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
      {"app-org.example.NoPath-1.scope\n", std::nullopt},
      // Escapes that systemd would not write, or that yield unusable text.
      {user + R"(app-org.example.Bad\x2g-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Cut\x2-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Odd\y41-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Bell\x07-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.Next\xc2\x85Line-1.scope)"
              "\n",
       std::nullopt},
      {user + R"(app-org.example.\xff-1.scope)"
              "\n",
       std::nullopt},
      {user + "app--org.example.Empty-1.scope\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appIdFromCgroup(c.cgroup), c.appId) << c.cgroup;
}

TEST(ParseAlsaStatus, ReadsOwnerAndRunningStateOfKernelStatusFiles) {
  struct Case {
    const char* file;
    std::optional<AlsaCapture> capture;
  };
  const Case cases[] = {
      {"running", AlsaCapture{4242, true}},
      {"prepared", AlsaCapture{5120, false}},
      {"paused", AlsaCapture{6001, false}},
      {"xrun", AlsaCapture{6002, false}},
      {"closed", std::nullopt},
      {"no_owner_pid", std::nullopt},  // kernels that do not show the owner
  };
  for (const auto& c : cases) {
    const auto text = fixtureText(kProcFixtures / "alsa_status" / c.file);
    // Empty text also parses to nullopt, so without this check a missing fixture would pass for
    // "closed" and "no_owner_pid".
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_EQ(parseAlsaStatus(text), c.capture) << c.file;
  }
}

TEST(ParseAlsaStatus, AcceptsOnlyAPositive32BitOwnerAndExactRunning) {
  struct Case {
    std::string text;
    std::optional<AlsaCapture> capture;
  };
  // A missing state line still gives a capture, one that is not running; a missing or unusable
  // owner gives none. 2147483647 is the largest 32-bit pid and one more overflows. "+5" fails
  // because from_chars takes no plus sign, and "12abc" because digits must reach the end of the
  // value.
  const Case cases[] = {
      {"state:\tRUNNING\nowner_pid\t:\t77\n", AlsaCapture{77, true}},
      {"owner_pid:77\nstate:RUNNING", AlsaCapture{77, true}},
      {"state: DRAINING\nowner_pid   : 77\n", AlsaCapture{77, false}},
      {"state: RUNNING_NOT\nowner_pid   : 77\n", AlsaCapture{77, false}},
      {"owner_pid   : 77\n", AlsaCapture{77, false}},
      {"state: RUNNING\nowner_pid   : 2147483647\n", AlsaCapture{2147483647, true}},
      {"state: RUNNING\nowner_pid   : 2147483648\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : 0\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : -1\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : +5\n", std::nullopt},
      {"state: RUNNING\nowner_pid   : 12abc\n", std::nullopt},
      {"state: RUNNING\nowner_pid   :\n", std::nullopt},
      {"state: RUNNING\nnot_owner_pid : 77\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAlsaStatus(c.text), c.capture) << c.text;
}

TEST(AlsaCaptures, ListsOpenCaptureSubstreamsOnce) {
  // card0 has a running and a closed capture substream and a playback
  // device; card1 a prepared one and one without owner. PCH links to card0
  // as the kernel's card id links do, card7 is a link named like a card.
  for (const auto* link : {"PCH", "card7"}) {
    // If a checkout turned the links into plain files, the test below would pass without showing
    // that links are skipped.
    ASSERT_TRUE(fs::is_symlink(kProcFixtures / "asound" / link)) << link;
  }
  // The order is fixed because alsaCaptures sorts the directories at each level, so card0 comes
  // before card1.
  const std::vector<AlsaCapture> expected = {{4242, true}, {5120, false}};
  EXPECT_EQ(alsaCaptures((kProcFixtures / "asound").native()), expected);
}

TEST(AlsaCaptures, EmptyWithoutSoundCards) {
  EXPECT_TRUE(alsaCaptures((kProcFixtures / "no-such-asound").native()).empty());
}

TEST(IsSoundServerName, MatchesServerNamesExactly) {
  struct Case {
    const char* comm;
    bool server;
  };
  // "pipewire-media-" has 15 characters, the most comm can hold, so it stands for a longer name
  // cut short. Sharing a beginning with a server name must not make it match.
  const Case cases[] = {
      {"pulseaudio", true},  {"pipewire", true},   {"pipewire-pulse", true},
      {"wireplumber", true}, {"jackd", true},      {"jackdbus", true},
      {"pw-record", false},  {"parecord", false},  {"pipewire-media-", false},
      {"PulseAudio", false}, {"pipewire ", false}, {"jack", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSoundServerName(c.comm), c.server) << c.comm;
}

TEST(ParsePid, AcceptsOnlyPositiveDecimal32BitNumbers) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> pid;
  };
  // The whole text has to be the number: "12 " fails because trimming is left to the caller, and
  // "0x10" because parsing stops at the x.
  const Case cases[] = {{"1234", 1234},        {"2147483647", 2147483647}, {"2147483648", std::nullopt},
                        {"0", std::nullopt},   {"-5", std::nullopt},       {"", std::nullopt},
                        {"12 ", std::nullopt}, {"0x10", std::nullopt},     {"+7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace micwatch::platform_linux
