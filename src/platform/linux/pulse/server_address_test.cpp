/*
 * Checks how the server address, the client settings and the cookie are found, mostly without
 * touching the machine the tests run on. FakeSystem turns a few maps into an AddressSources, and
 * the table-driven tests build a fresh one for each case, call serverAddress or cookieFile and
 * compare the result with the expected value. The parser tests need no system at all: they hand
 * applyClientConfig a text and a small include reader. Two tests go through systemAddressSources
 * to real entries under /tmp, because link targets, permission bits and FIFOs cannot be expressed
 * in the maps.
 */
#include "platform/linux/pulse/server_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace micwatch::platform_linux {
namespace {

// A made-up system: variables, files (with their text, or nullopt for one
// that exists and cannot be read) and the directories that exist, the
// user's own and private all of them (a runtime link among them leads to
// one). Records every file it was asked to read.
struct FakeSystem {
  std::map<std::string, std::string> environment;
  // A path mapped to nullopt still counts as existing, so clientConfigPath can choose it and the
  // read then fails; a path left out of the map is passed over for the next candidate.
  std::map<std::string, std::optional<std::string>> files;
  // One set answers both exists and linksToOwnPrivateDirectory, so a runtime link listed here is
  // accepted, and one left out is refused.
  std::set<std::string> directories;
  // Differs from the /home/u that the address cases put in HOME, so an expected value shows which
  // of the two sources was used.
  std::string passwdHome = "/home/pw";
  std::string hostName = "host";
  // Filled by readFile alone; asking whether a path exists or listing a directory leaves no trace
  // here.
  std::vector<std::string> reads;

  // The lambdas hold a pointer to this object, so it must outlive the returned sources, and later
  // changes to its maps are seen through them. They are matched to the fields of AddressSources by
  // position: exists and linksToOwnPrivateDirectory have the same signature, as do passwdHome and
  // hostName, so swapping either pair would still compile.
  AddressSources sources() {
    return {
        [this](const std::string& name) -> std::optional<std::string> {
          const auto found = environment.find(name);
          return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        [this](const std::string& path) -> std::optional<std::string> {
          // Recorded before the lookup, so attempts on missing files count as reads too.
          reads.push_back(path);
          const auto found = files.find(path);
          return found == files.end() ? std::nullopt : found->second;
        },
        [this](const std::string& path) {
          std::vector<std::string> names;
          for (const auto& [file, text] : files) {
            // The added slash keeps out siblings that merely share the prefix. Listing
            // /etc/pulse/client.conf.d turns /etc/pulse/client.conf.d/10-a.conf into 10-a.conf.
            if (file.starts_with(path + "/")) names.push_back(file.substr(path.size() + 1));
          }
          // Listed out of order, as a directory may list them.
          std::reverse(names.begin(), names.end());
          // The map iterates in ascending order, so without the reversal the names would arrive
          // sorted and the drop-in case would pass even if clientConfig did not sort them.
          return names;
        },
        [this](const std::string& path) { return files.contains(path) || directories.contains(path); },
        [this](const std::string& link) { return directories.contains(link); },
        [this] { return passwdHome; },
        [this] { return hostName; },
    };
  }
};

// The result for the default variables with no server configured: XDG_RUNTIME_DIR plus
// /pulse/native, a space, then the system-wide socket.
const std::string kUserSocket = "unix:/run/user/1000/pulse/native unix:/var/run/pulse/native";
// Exactly 32 characters, the most machineId keeps, so it appears uncut in the name of the runtime
// link.
const std::string kMachineId = "0123456789abcdef0123456789abcdef";

// One made-up system and the address it must lead to. The tables fill this by position, so a new
// field in the middle would shift the values of each row.
struct AddressCase {
  const char* what;
  std::map<std::string, std::string> environment;
  std::map<std::string, std::optional<std::string>> files;
  std::set<std::string> directories;
  std::string expected;
};

std::vector<AddressCase> addressCases() {
  // The starting environment for most rows. HOME and XDG_RUNTIME_DIR are both set, so a row has to
  // remove the latter to reach the runtime link rules.
  const std::map<std::string, std::string> user = {{"HOME", "/home/u"},
                                                   {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  // Works on a copy, so rows do not affect each other; a name already in the base is overwritten.
  auto with = [&](const std::map<std::string, std::string>& more) {
    auto env = user;
    for (auto& [name, value] : more) env[name] = value;
    return env;
  };
  auto without = [&](const std::string& name) {
    auto env = user;
    env.erase(name);
    return env;
  };
  // For the drop-in row the fake lists 99-z.txt, 20-b.conf, 10-a.conf. After sorting, 10-a.conf
  // changes /base to /ten, 20-b.conf changes that to /twenty, and 99-z.txt is dropped for its
  // suffix. The row without HOME has no XDG_RUNTIME_DIR either, which does not matter there:
  // default-server is found before the runtime directory is looked for.
  return {
      {"nothing configured: the user's socket, then the system's", user, {}, {}, kUserSocket},
      {"PULSE_SERVER wins over everything",
       with({{"PULSE_SERVER", "tcp:box:4713"}, {"PULSE_RUNTIME_PATH", "/r"}}),
       {{"/home/u/.config/pulse/client.conf", "default-server = unix:/conf"}},
       {},
       "tcp:box:4713"},
      {"an empty PULSE_SERVER is passed on (the library refuses it too)",
       with({{"PULSE_SERVER", ""}}),
       {},
       {},
       ""},
      {"PULSE_RUNTIME_PATH names the runtime directory",
       with({{"PULSE_RUNTIME_PATH", "/r"}}),
       {},
       {},
       "unix:/r/native unix:/var/run/pulse/native"},
      {"the system's client.conf",
       user,
       {{"/etc/pulse/client.conf", "default-server = unix:/etc-server\n"}},
       {},
       "unix:/etc-server"},
      {"the user's ~/.config/pulse/client.conf replaces the system's",
       user,
       {{"/home/u/.config/pulse/client.conf", "default-server=unix:/mine"},
        {"/etc/pulse/client.conf", "default-server = unix:/etc-server"}},
       {},
       "unix:/mine"},
      {"~/.pulse/client.conf comes before ~/.config/pulse/client.conf",
       user,
       {{"/home/u/.pulse/client.conf", "default-server = unix:/legacy"},
        {"/home/u/.config/pulse/client.conf", "default-server = unix:/mine"}},
       {},
       "unix:/legacy"},
      {"a user's file without the key still hides the system's",
       user,
       {{"/home/u/.config/pulse/client.conf", "autospawn = no"},
        {"/etc/pulse/client.conf", "default-server = unix:/etc-server"}},
       {},
       kUserSocket},
      {"XDG_CONFIG_HOME does not move client.conf",
       with({{"XDG_CONFIG_HOME", "/xdg"}}),
       {{"/xdg/pulse/client.conf", "default-server = unix:/xdg"}},
       {},
       kUserSocket},
      {"PULSE_CONFIG_PATH holds the user's client.conf",
       with({{"PULSE_CONFIG_PATH", "/cfg"}}),
       {{"/cfg/client.conf", "default-server = unix:/cfg"},
        {"/home/u/.config/pulse/client.conf", "default-server = unix:/mine"}},
       {},
       "unix:/cfg"},
      {"PULSE_CLIENTCONFIG names the one file",
       with({{"PULSE_CLIENTCONFIG", "/c.conf"}}),
       {{"/c.conf", "default-server = unix:/named"},
        {"/home/u/.config/pulse/client.conf", "default-server = unix:/mine"}},
       {},
       "unix:/named"},
      {"a missing PULSE_CLIENTCONFIG file means no configuration at all",
       with({{"PULSE_CLIENTCONFIG", "/missing.conf"}}),
       {{"/etc/pulse/client.conf", "default-server = unix:/etc-server"}},
       {},
       kUserSocket},
      {"client.conf.d files in name order, a later one overriding",
       user,
       {{"/etc/pulse/client.conf", "default-server = unix:/base"},
        {"/etc/pulse/client.conf.d/10-a.conf", "default-server = unix:/ten"},
        {"/etc/pulse/client.conf.d/20-b.conf", "default-server = unix:/twenty"},
        {"/etc/pulse/client.conf.d/99-z.txt", "default-server = unix:/not-conf"}},
       {},
       "unix:/twenty"},
      {"the .d directory beside the user's file",
       user,
       {{"/home/u/.config/pulse/client.conf", ""},
        {"/home/u/.config/pulse/client.conf.d/x.conf", "default-server = unix:/dropin"},
        {"/etc/pulse/client.conf.d/x.conf", "default-server = unix:/etc-dropin"}},
       {},
       "unix:/dropin"},
      {"an empty value clears an earlier one",
       user,
       {{"/etc/pulse/client.conf", "default-server = unix:/base"},
        {"/etc/pulse/client.conf.d/50.conf", "default-server ="}},
       {},
       kUserSocket},
      {"an unreadable, huge or special file is skipped, the drop-ins still count",
       user,
       {{"/etc/pulse/client.conf", "default-server = unix:/base"},
        {"/etc/pulse/client.conf.d/10.conf", std::nullopt},
        {"/etc/pulse/client.conf.d/20.conf", "default-server = unix:/twenty"},
        {"/etc/pulse/client.conf.d/30.conf", std::nullopt}},
       {},
       "unix:/twenty"},
      {"an unreadable chosen file: no configuration",
       user,
       {{"/home/u/.config/pulse/client.conf", std::nullopt},
        {"/etc/pulse/client.conf", "default-server = unix:/etc-server"}},
       {},
       kUserSocket},
      {"no XDG_RUNTIME_DIR: the machine's runtime link in ~/.config/pulse",
       without("XDG_RUNTIME_DIR"),
       {{"/etc/machine-id", kMachineId + "\n"}},
       {"/home/u/.config/pulse/" + kMachineId + "-runtime"},
       "unix:/home/u/.config/pulse/" + kMachineId + "-runtime/native unix:/var/run/pulse/native"},
      {"no XDG_RUNTIME_DIR, the link leads nowhere private: the system's socket only",
       without("XDG_RUNTIME_DIR"),
       {{"/etc/machine-id", kMachineId + "\n"}},
       {},
       "unix:/var/run/pulse/native"},
      {"no XDG_RUNTIME_DIR, ~/.pulse exists: the link is there",
       without("XDG_RUNTIME_DIR"),
       {{"/etc/machine-id", kMachineId}},
       {"/home/u/.pulse", "/home/u/.pulse/" + kMachineId + "-runtime"},
       "unix:/home/u/.pulse/" + kMachineId + "-runtime/native unix:/var/run/pulse/native"},
      {"no XDG_RUNTIME_DIR, XDG_CONFIG_HOME set: the link is under it",
       [&] {
         // This row needs one variable removed and another added, which neither helper does alone,
         // so the environment is built in a lambda called on the spot.
         auto env = without("XDG_RUNTIME_DIR");
         env["XDG_CONFIG_HOME"] = "/xdg";
         return env;
       }(),
       {{"/var/lib/dbus/machine-id", kMachineId + "\n"}},
       {"/xdg/pulse/" + kMachineId + "-runtime"},
       "unix:/xdg/pulse/" + kMachineId + "-runtime/native unix:/var/run/pulse/native"},
      {"no machine id: the host name",
       without("XDG_RUNTIME_DIR"),
       {},
       {"/home/u/.config/pulse/host-runtime"},
       "unix:/home/u/.config/pulse/host-runtime/native unix:/var/run/pulse/native"},
      {"no HOME: the home directory from the user database",
       {},
       {{"/etc/machine-id", kMachineId}, {"/home/pw/.config/pulse/client.conf", "default-server = unix:/pw"}},
       {},
       "unix:/pw"},
  };
}

TEST(ServerAddress, FoundAsTheClientLibraryFindsIt) {
  for (const auto& c : addressCases()) {
    // A new system for each row, so no files or recorded reads carry over.
    FakeSystem system;
    system.environment = c.environment;
    system.files = c.files;
    system.directories = c.directories;
    EXPECT_EQ(serverAddress(system.sources()), c.expected) << c.what;
  }
}

TEST(ServerAddress, ReadsNoFileWhenPulseServerIsSet) {
  FakeSystem system;
  system.environment = {{"PULSE_SERVER", "unix:/s"}};
  system.files = {{"/etc/pulse/client.conf", "default-server = x"}};
  EXPECT_EQ(serverAddress(system.sources()), "unix:/s");
  // Holds because serverAddress returns on PULSE_SERVER before it calls clientConfig. The
  // client.conf above would be read if that order changed.
  EXPECT_TRUE(system.reads.empty());
}

TEST(ServerAddress, RuntimeLinkFollowedOnlyIntoTheUsersPrivateDirectory) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/micwatch-runtime-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string target = base + "/pulse-target";
  const std::string link = base + "/id-runtime";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // Taken out of the temporary AddressSources into an object of its own, so it stays usable after
  // this statement.
  const auto follows = systemAddressSources().linksToOwnPrivateDirectory;
  const struct {
    const char* what;
    std::string linkTo;
    mode_t mode;
    // Each refused row breaks one condition and keeps the others: the mode rows use a proper
    // absolute link, and the link rows keep the directory at 0700. That way a refusal can be
    // traced to a single check.
    bool expected;
  } cases[] = {
      {"the user's directory, mode 0700", target, 0700, true},
      {"others may enter", target, 0755, false},
      {"the group may enter", target, 0750, false},
      {"a relative link", "pulse-target", 0700, false},
      {"a link to a link to the directory", base + "/via", 0700, false},
      {"a link to nothing", base + "/gone", 0700, false},
  };
  // The table only stores this path; the link itself must exist before the loop. It leads to a
  // good directory, yet is refused because lstat looks at the link and does not follow it.
  ASSERT_EQ(symlink(target.c_str(), (base + "/via").c_str()), 0);
  for (const auto& c : cases) {
    // Set for every row, since the row before may have left the directory at 0755 or 0750. chmod
    // also gives the exact bits whatever the umask is.
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(symlink(c.linkTo.c_str(), link.c_str()), 0);
    EXPECT_EQ(follows(link), c.expected) << c.what;
    // symlink fails when the name is already taken, so the link has to go before the next row
    // makes it again.
    unlink(link.c_str());
  }
  // The last row left the directory at 0700, so its mode is not the reason for the refusal:
  // readlink fails on anything that is not a link.
  EXPECT_FALSE(follows(target)) << "a directory, not a link";
  // rmdir removes only empty directories, so the contents go first and the base directory last.
  unlink((base + "/via").c_str());
  rmdir(target.c_str());
  rmdir(dir);
}

struct ConfigCase {
  const char* what;
  std::string text;
  // nullopt means that default-server ends up unset, either never reached or skipped as a comment.
  std::optional<std::string> expected;
};

TEST(ClientConfig, DefaultServerAsTheClientLibraryParsesIt) {
  // loop.conf names itself. Its text is read 8 times, then the include at depth 8 is refused and
  // the stop passes up through all the levels, so the line after the include in the main text is
  // not applied.
  const std::map<std::string, std::string> included = {{"/inc/more.conf", "default-server = unix:/included"},
                                                       {"/inc/loop.conf", ".include /inc/loop.conf"}};
  const auto includeFile = [&](const std::string& path) -> std::optional<std::string> {
    const auto found = included.find(path);
    return found == included.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  // Some rows rest on details of the parser. CRLF works because the carriage return is stripped as
  // whitespace; 0x1000 is accepted because strtoul is called with base 0; -1 needs its own check,
  // since strtoul would take the minus sign and wrap the value around. The junk row passes its
  // length because the literal starts with a NUL, which would otherwise end it at once.
  const ConfigCase cases[] = {
      {"plain", "default-server = unix:/a\n", "unix:/a"},
      {"no spaces, CRLF", "default-server=unix:/a\r\n", "unix:/a"},
      {"indented, trailing blanks", "   default-server =   unix:/a   \n", "unix:/a"},
      {"a list of servers stays whole", "default-server = unix:/a tcp:b", "unix:/a tcp:b"},
      {"the last setting wins", "default-server = unix:/a\ndefault-server = unix:/b", "unix:/b"},
      {"comments with # and ;", "# default-server = unix:/x\n; default-server = unix:/y\n", std::nullopt},
      {"a comment ends the value", "default-server = unix:/a ; note", "unix:/a"},
      {"sections do not matter", "[client]\ndefault-server = unix:/a", "unix:/a"},
      {"other keys are fine", "autospawn = no\nshm-size-bytes = 0x1000\ndefault-server = unix:/a", "unix:/a"},
      {"a line without '=' ends the file", "default-server = unix:/a\ngarbage\ndefault-server = unix:/b",
       "unix:/a"},
      {"an unknown key ends the file", "nonsense = 1\ndefault-server = unix:/a", std::nullopt},
      {"a bad boolean ends the file", "autospawn = maybe\ndefault-server = unix:/a", std::nullopt},
      {"a bad size ends the file", "shm-size-bytes = -1\ndefault-server = unix:/a", std::nullopt},
      {"a bad section header ends the file", "[client\ndefault-server = unix:/a", std::nullopt},
      {"keys are case-sensitive", "Default-Server = unix:/a", std::nullopt},
      {".include reads another file", ".include /inc/more.conf\n", "unix:/included"},
      {".include of a missing file is no error", ".include /inc/none.conf\ndefault-server = unix:/a",
       "unix:/a"},
      {".include that includes itself ends", ".include /inc/loop.conf\ndefault-server = unix:/a",
       std::nullopt},
      {"binary junk", std::string("\0\xff\x01=\n", 5), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyClientConfig(c.text, {}, includeFile).server, c.expected) << c.what;
  }
  // Starts from settings already made, as clientConfig does when it applies a drop-in on top of
  // the main file.
  EXPECT_EQ(applyClientConfig("autospawn = no", {"unix:/before", "/c"}, includeFile),
            (ClientConfig{"unix:/before", "/c"}))
      << "a file without the keys keeps the earlier values";
  // The last line clears only cookie-file; the server set between the two cookie lines must
  // survive.
  EXPECT_EQ(applyClientConfig("cookie-file = /k\ndefault-server = unix:/a\ncookie-file =", {}, includeFile),
            (ClientConfig{"unix:/a", std::nullopt}));
}

// Files that each include the next several times multiply: five levels of
// four are 341 reads, and a few more levels or lines millions.
TEST(ClientConfig, IncludedFilesAreReadAFewDozenTimesAtMost) {
  int reads = 0;
  const auto includeFile = [&](const std::string& path) -> std::optional<std::string> {
    ++reads;
    // The level is the last character of the path, so /inc/3 gives 3 and its text includes /inc/4
    // four times.
    const int level = path.back() - '0';
    // A valid line, so the leaves do not stop the parser themselves. The nesting reaches only 5,
    // below the depth limit of 8, which leaves the limit on the number of files as what ends the
    // reading.
    if (level == 5) return "autospawn = no";
    const std::string next = ".include /inc/" + std::to_string(level + 1) + "\n";
    return next + next + next + next;
  };

  const auto config = applyClientConfig(
      "default-server = unix:/before\n.include /inc/1\ndefault-server = unix:/after", {}, includeFile);
  // The count is shared by all levels through one Includes object. The 65th include finds nothing
  // left and stops without calling the reader.
  EXPECT_LE(reads, 64);
  EXPECT_EQ(config.server, "unix:/before") << "reading stops there, keeping what came before";
}

TEST(Cookie, TheFirstRegularFileHoldingOne) {
  const std::string key(kCookieSize, 'k');
  // 260 bytes, longer than a cookie but still accepted, because cookieFile asks for at least
  // kCookieSize bytes. In the rows where it appears it is a valid lower-ranked candidate, so only
  // the order of the candidates decides.
  const std::string other = std::string(kCookieSize, 'o') + "more";
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::map<std::string, std::optional<std::string>> files;
    // The path that is chosen, not the contents of the file.
    std::optional<std::string> expected;
  } cases[] = {
      {"none: nothing to create", {{"HOME", "/h"}}, {}, std::nullopt},
      {"PULSE_COOKIE",
       {{"HOME", "/h"}, {"PULSE_COOKIE", "/k"}},
       {{"/k", key}, {"/h/.config/pulse/cookie", other}},
       "/k"},
      {"a missing PULSE_COOKIE is not created",
       {{"HOME", "/h"}, {"PULSE_COOKIE", "/k"}},
       {{"/h/.pulse-cookie", key}},
       "/h/.pulse-cookie"},
      {"a short file would be filled: skipped",
       {{"HOME", "/h"}, {"PULSE_COOKIE", "/k"}},
       {{"/k", "short"}, {"/h/.pulse-cookie", key}},
       "/h/.pulse-cookie"},
      {"a FIFO, a device or an unreadable file: skipped",
       {{"HOME", "/h"}, {"PULSE_COOKIE", "/k"}},
       {{"/k", std::nullopt}, {"/h/.config/pulse/cookie", std::nullopt}},
       std::nullopt},
      {"cookie-file from client.conf",
       {{"HOME", "/h"}},
       {{"/etc/pulse/client.conf", "cookie-file = /c"}, {"/c", key}, {"/h/.config/pulse/cookie", other}},
       "/c"},
      {"~/.config/pulse/cookie before ~/.pulse-cookie",
       {{"HOME", "/h"}},
       {{"/h/.config/pulse/cookie", key}, {"/h/.pulse-cookie", other}},
       "/h/.config/pulse/cookie"},
      {"under XDG_CONFIG_HOME",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
       {{"/x/pulse/cookie", key}},
       "/x/pulse/cookie"},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.environment = c.environment;
    system.files = c.files;
    EXPECT_EQ(cookieFile(system.sources()), c.expected) << c.what;
  }
}

TEST(Cookie, TheStartOfTheFileElseZeros) {
  FakeSystem system;
  system.environment = {{"HOME", "/h"}};
  // With no candidate file the result still has the full kCookieSize bytes, so callers get one
  // length in both cases.
  EXPECT_EQ(cookie(system.sources()), std::string(kCookieSize, '\0'));
  // sources() reads this map through its pointer to the system, so the change takes effect on the
  // next call. The four bytes of the tail must be cut off.
  system.files = {{"/h/.pulse-cookie", std::string(kCookieSize, 'a') + "tail"}};
  EXPECT_EQ(cookie(system.sources()), std::string(kCookieSize, 'a'));
}

TEST(Cookie, AFifoIsNeitherWaitedOnNorRead) {
  char dir[] = "/tmp/micwatch-cookie-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/cookie";
  // Nobody ever opens the FIFO for writing: a blocking open would hang here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Goes through the real reader: O_NONBLOCK lets the open return without a writer, and fstat then
  // shows that this is no regular file, so nothing is read from it.
  EXPECT_EQ(systemAddressSources().readFile(fifo), std::nullopt);
  unlink(fifo.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace micwatch::platform_linux
