#pragma once

// A test fixture with a private PulseAudio server for each test; skips the
// test when PulseAudio is not installed. Every client
// started through it is killed at the end of the test, then the server.
// Needs MICWATCH_BINARY, the path of the tool, from the test's build.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pulse_server.h"

namespace support {

class PulseServerTest : public ::testing::Test {
 public:
  static constexpr const char* kServerName = "PulseAudio";

 protected:
  void SetUp() override {
    if (!pulseaudioInstalled()) GTEST_SKIP() << "PulseAudio is not installed";
    dir_ = makeTempDir();
    server_ = startPulseServer(dir_);
    ASSERT_GT(server_.pid, 0) << "private PulseAudio server did not start";
  }

  void TearDown() override {
    for (const pid_t pid : clients_) stopProcess(pid, SIGKILL, std::chrono::seconds(5));
    stopPulseServer(server_, SIGTERM);
    if (!dir_.empty()) removeTree(dir_);
  }

  pid_t startClient(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
    clients_.push_back(support::startClient(server_, argv, env));
    return clients_.back();
  }

  Child startTool(const std::vector<std::string>& argv) {
    return spawn(MICWATCH_BINARY, argv, pulseEnv(dir_));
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
  pid_t serverPid() const { return server_.pid; }

  void killServer() { stopPulseServer(server_, SIGKILL); }

  bool restartServer() {
    stopPulseServer(server_, SIGTERM);
    server_ = startPulseServer(dir_);
    return server_.pid > 0;
  }

  std::string dir_;
  PulseServer server_;
  std::vector<pid_t> clients_;
};

}  // namespace support
