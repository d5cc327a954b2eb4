// Where the tool looks for the sound server, checked against where pactl
// connects in the same environment: server addresses in variables, in
// client.conf files in a temporary home, and the runtime directory the
// client library keeps in the home when XDG_RUNTIME_DIR is unset.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/pulse/server_address.h"
#include "support/local_sockets.h"
#include "support/report_lines.h"
#include "support/sound_server_fixture.h"
#include "support/stand_in_manager.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

struct AddressCase {
  const char* what;
  // Variables on top of the server's own environment, whose HOME is the
  // case's and whose XDG_RUNTIME_DIR is unset; {server} is the server's
  // socket, {home} the case's home, {elsewhere} an empty directory.
  support::EnvChanges env;
  std::map<std::string, std::string> files;  // under {home}
  bool runtimeLink = false;                  // the client library's link to the server's runtime directory
  bool reachable = true;                     // what pactl is expected to find
};

std::vector<AddressCase> addressCases() {
  const std::string server = "default-server = unix:{server}\n";
  const std::string nowhere = "default-server = unix:{elsewhere}/none\n";
  return {
      {"PULSE_SERVER", {{"PULSE_SERVER", "unix:{server}"}}, {}},
      {"PULSE_SERVER wins over client.conf",
       {{"PULSE_SERVER", "unix:{server}"}},
       {{".config/pulse/client.conf", nowhere}}},
      {"PULSE_RUNTIME_PATH", {{"PULSE_RUNTIME_PATH", "{serverdir}"}}, {}},
      {"XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", "{runtime}"}}, {}},
      {"no XDG_RUNTIME_DIR: the runtime link in ~/.config/pulse", {}, {}, true},
      {"no XDG_RUNTIME_DIR and no link: nothing", {}, {}, false, false},
      {"~/.config/pulse/client.conf", {}, {{".config/pulse/client.conf", server}}},
      {"~/.pulse/client.conf before ~/.config/pulse/client.conf",
       {},
       {{".pulse/client.conf", server}, {".config/pulse/client.conf", nowhere}}},
      {"client.conf over XDG_RUNTIME_DIR",
       {{"XDG_RUNTIME_DIR", "{runtime}"}},
       {{".config/pulse/client.conf", nowhere}},
       false,
       false},
      {"PULSE_CLIENTCONFIG", {{"PULSE_CLIENTCONFIG", "{home}/named.conf"}}, {{"named.conf", server}}},
      {"client.conf.d overrides client.conf",
       {},
       {{".config/pulse/client.conf", nowhere},
        {".config/pulse/client.conf.d/10-first.conf", nowhere},
        {".config/pulse/client.conf.d/20-last.conf", server}}},
      {"a bad line ends client.conf before the setting",
       {{"XDG_RUNTIME_DIR", "{elsewhere}"}},
       {{".config/pulse/client.conf", "no equals sign here\n" + server}},
       false,
       false},
      {"comments, blanks and other keys",
       {},
       {{".config/pulse/client.conf", "# a comment\n\n  autospawn = no ; no server started\n" + server}}},
  };
}

std::string substituted(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(entry.path().string());
  return paths;
}

template <typename Server>
class ServerAddress : public Server {};

TYPED_TEST_SUITE(ServerAddress, support::SoundServerTests, support::SoundServerNames);

TYPED_TEST(ServerAddress, ToolFindsTheServerWherePactlDoes) {
  const pid_t recorder = this->startClient({"parecord", "--device=mic", "/dev/null"});
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    const Json report = this->once();
    if (report.is_object() && report["inputs"].size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string serverDir = this->dir_ + "/pulse";
  int number = 0;
  for (const auto& c : addressCases()) {
    SCOPED_TRACE(c.what);
    const std::string home = this->dir_ + "/home" + std::to_string(++number);
    const std::string elsewhere = this->dir_ + "/elsewhere" + std::to_string(number);
    fs::create_directories(home);
    fs::create_directories(elsewhere);
    chmod(elsewhere.c_str(), 0700);
    const std::map<std::string, std::string> values = {{"{serverdir}", serverDir},
                                                       {"{server}", serverDir + "/native"},
                                                       {"{runtime}", this->dir_},
                                                       {"{home}", home},
                                                       {"{elsewhere}", elsewhere}};
    support::EnvChanges env = {{"HOME", home},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"XDG_CONFIG_HOME", std::nullopt},
                               {"PULSE_SERVER", std::nullopt},
                               {"PULSE_CLIENTCONFIG", std::nullopt},
                               {"PULSE_CONFIG_PATH", std::nullopt},
                               {"PULSE_RUNTIME_PATH", std::nullopt},
                               {"DISPLAY", std::nullopt},
                               // Where a PipeWire daemon answers, the tool reads its graph
                               // instead: the PulseAudio-protocol path is what is looked at.
                               {"PIPEWIRE_REMOTE", "/nonexistent/pipewire-0"}};
    for (const auto& [name, value] : c.env)
      env[name] = value ? std::optional(substituted(*value, values)) : value;
    for (const auto& [path, text] : c.files) {
      const fs::path file = fs::path(home) / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << substituted(text, values);
    }
    if (c.runtimeLink) {
      fs::create_directories(home + "/.config/pulse");
      // Named after the machine as the tool names it: a system without
      // /etc/machine-id keeps its id elsewhere.
      const std::string machine =
          micwatch::platform_linux::machineId(micwatch::platform_linux::systemAddressSources());
      fs::create_directory_symlink(serverDir, fs::path(home) / ".config/pulse" / (machine + "-runtime"));
    }

    // The tool first: the client library creates files in the home.
    const auto before = treeOf(home);
    support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, env);
    const auto exit = support::wait(tool, 10s);
    EXPECT_EQ(exit.err, "");
    const Json report = Json::parse(exit.out, nullptr, false);
    EXPECT_EQ(treeOf(home), before) << "the tool wrote into the home directory";

    const bool pactlReaches = support::runQuiet("pactl", {"pactl", "info"}, env) == 0;
    EXPECT_EQ(pactlReaches, c.reachable) << "the client library finds the server otherwise";
    ASSERT_TRUE(report.is_object()) << exit.out;
    const bool toolReaches = report["inputs"].size() == 1 && report["inputs"][0]["pid"] == recorder;
    EXPECT_EQ(toolReaches, pactlReaches) << exit.out;
  }
}

// Without a cookie anywhere the client library would make one; the tool
// hands it one of its own instead. The library locks what it is handed and
// waits for the lock, and a shared file such as /dev/zero can be locked by
// any local user.
TYPED_TEST(ServerAddress, NoCookieAnywhereAndALockedDevZeroHoldNobodyUp) {
  const pid_t recorder = this->startClient({"parecord", "--device=mic", "/dev/null"});
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    const Json report = this->once();
    if (report.is_object() && report["inputs"].size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(zero, F_SETLK, &lock), 0);
  const std::string home = this->dir_ + "/cookieless";
  fs::create_directories(home);
  const support::EnvChanges env = {{"HOME", home},
                                   {"XDG_CONFIG_HOME", std::nullopt},
                                   {"PULSE_COOKIE", std::nullopt},
                                   {"PULSE_CLIENTCONFIG", std::nullopt},
                                   {"PULSE_SERVER", "unix:" + this->dir_ + "/pulse/native"},
                                   {"DISPLAY", std::nullopt}};
  support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, env);
  const auto exit = support::wait(tool, 10s);
  close(zero);
  EXPECT_EQ(exit.status, 0) << "held up by the lock";
  const Json report = Json::parse(exit.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << exit.out;
  ASSERT_EQ(report["inputs"].size(), 1U) << exit.out;
  EXPECT_EQ(report["inputs"][0]["pid"], recorder);
  EXPECT_TRUE(fs::is_empty(home)) << "a cookie file was made";
}

// A socket the service manager holds for a server not yet started (socket
// activation, as in a session without sound): connecting would start the
// server.
TEST(ServerNotStarted, ItsSocketIsNotConnectedTo) {
  const support::TempDir dir("micwatch-held");
  fs::create_directories(dir / "pulse");
  const std::string path = dir / "pulse/native";
  std::optional<micwatch::platform_linux::UniqueFd> listener(std::in_place, support::listeningAt(path));
  const support::StandInManager manager(listener->get());
  listener.reset();

  for (const auto& named : {support::EnvChanges{}, support::EnvChanges{{"PULSE_SERVER", "unix:" + path}}}) {
    support::EnvChanges env = support::privateSessionEnv(dir.path().string());
    for (const auto& [name, value] : named) env[name] = value;
    support::Child tool = support::spawn(MICWATCH_BINARY, {"micwatch", "--once"}, env);
    const auto exit = support::wait(tool, 10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, support::kEmptyLine + "\n");
    EXPECT_FALSE(manager.connectionPending()) << "the tool connected to a socket held for activation";
  }
}

}  // namespace
