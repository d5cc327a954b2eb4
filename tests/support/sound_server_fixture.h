#pragma once

// Test fixtures with a private sound server for each test: PulseServerTest
// with a PulseAudio server, PipeWireSessionTest with a PipeWire session, one
// used like the other. Each skips its tests when its server is not
// installed. Every client started through a fixture is killed at the end of
// the test, then the server. Needs MICWATCH_BINARY, the path of the tool,
// from the test's build.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sound_server_kinds.h"
#include "support/temp_dir.h"

namespace support {

// The fixture's part that does not depend on the server; Kind says how its
// server is found, started, stopped and killed.
template <typename Kind>
class SoundServerTest : public ::testing::Test {
 public:
  static constexpr const char* kServerName = Kind::kName;
  using ServerKind = Kind;

 protected:
  void SetUp() override {
    if (!Kind::installed()) GTEST_SKIP() << Kind::kMissing;
    dir_ = makeTempDir();
    server_ = Kind::start(dir_);
    ASSERT_GT(server_.pid, 0) << "private " << Kind::kName << " server did not start";
  }

  void TearDown() override {
    for (const pid_t pid : clients_) stopProcess(pid, SIGKILL, std::chrono::seconds(5));
    Kind::stop(server_);
    if (!dir_.empty()) removeTree(dir_);
  }

  pid_t startClient(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
    clients_.push_back(Kind::startClient(server_, argv, env));
    return clients_.back();
  }

  Child startTool(const std::vector<std::string>& argv, const EnvChanges& more = {}) {
    EnvChanges env = Kind::env(dir_);
    for (const auto& [name, value] : more) env[name] = value;
    return spawn(MICWATCH_BINARY, argv, env);
  }

  // One run of --once: its report, checked for a clean exit.
  nlohmann::json once() {
    Child child = startTool({"micwatch", "--once"});
    const auto exit = wait(child, std::chrono::seconds(10));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    return nlohmann::json::parse(exit.out, nullptr, false);
  }

  // The process that speaks the PulseAudio protocol to clients.
  pid_t serverPid() const { return Kind::protocolPid(server_); }

  void killServer() { Kind::kill(server_); }

  // Sends a signal to every process of the server (SIGSTOP freezes it whole).
  void signalServer(int signal) { Kind::signalEvery(server_, signal); }

  bool restartServer() {
    Kind::stop(server_);
    server_ = Kind::start(dir_);
    return server_.pid > 0;
  }

  std::string dir_;
  typename Kind::Server server_;
  std::vector<pid_t> clients_;
};

using PulseServerTest = SoundServerTest<PulseKind>;

using PipeWireSessionTest = SoundServerTest<PipeWireKind>;

// The fixture of each kind of server, for typed tests run against every one
// the machine has, named after their server by SoundServerNames.
template <typename... Kinds>
using SoundServerTestsOf = ::testing::Types<SoundServerTest<Kinds>...>;
using SoundServerTests = EachSoundServerKind<SoundServerTestsOf>;

struct SoundServerNames {
  template <typename Fixture>
  static std::string GetName(int) {
    return Fixture::kServerName;
  }
};

}  // namespace support
