#pragma once

// A test fixture with a private PipeWire session for each test, used like
// PulseServerTest. Skips the test when PipeWire is not installed. Every
// client started through it is killed at the end of the test, then the
// session. Needs MICWATCH_BINARY, the path of the tool, from the test's build.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pipewire_session.h"

namespace support {

class PipewireSessionTest : public ::testing::Test {
 public:
  static constexpr const char* kServerName = "PipeWire";

 protected:
  void SetUp() override {
    if (!pipewireInstalled()) GTEST_SKIP() << "PipeWire, WirePlumber or pipewire-pulse is not installed";
    dir_ = makeTempDir();
    session_ = startPipewireSession(dir_);
    ASSERT_GT(session_.pid, 0) << "private PipeWire session did not start";
  }

  void TearDown() override {
    for (const pid_t pid : clients_) stopProcess(pid, SIGKILL, std::chrono::seconds(5));
    stopPipewireSession(session_);
    if (!dir_.empty()) removeTree(dir_);
  }

  pid_t startClient(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
    clients_.push_back(support::startClient(session_, argv, env));
    return clients_.back();
  }

  Child startTool(const std::vector<std::string>& argv) {
    return spawn(MICWATCH_BINARY, argv, pipewireEnv(dir_));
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
  pid_t serverPid() const { return session_.pulsePid; }

  // Kills that process; the rest of the session goes too.
  void killServer() {
    kill(session_.pulsePid, SIGKILL);
    stopPipewireSession(session_);
  }

  bool restartServer() {
    stopPipewireSession(session_);
    session_ = startPipewireSession(dir_);
    return session_.pid > 0;
  }

  std::string dir_;
  PipewireSession session_;
  std::vector<pid_t> clients_;
};

}  // namespace support
