#pragma once

// The built tool in watch mode, every line it prints checked to be a whole
// report. Needs MICWATCH_BINARY, the path of the tool, from the test's
// build.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/report_expectations.h"

namespace support {

class Watch {
 public:
  using Milliseconds = std::chrono::milliseconds;

  explicit Watch(const EnvChanges& env) : tool_(spawn(MICWATCH_BINARY, {"micwatch"}, env)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (tool_.pid <= 0) return;
    closeStdin(tool_);
    wait(tool_, std::chrono::seconds(10));
  }

  // Reads lines until one whose report is wanted: that report, or nothing
  // when the output ended or the time ran out.
  std::optional<nlohmann::json> until(const std::function<bool(const nlohmann::json&)>& wanted,
                                      Milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= Milliseconds(0)) return std::nullopt;
      const auto line = readLine(tool_, left);
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      nlohmann::json report = expectReport(*line);
      if (wanted(report)) return report;
    }
  }

  std::optional<nlohmann::json> untilListed(pid_t pid, Milliseconds timeout) {
    return until([pid](const nlohmann::json& report) { return lists(report, pid); }, timeout);
  }

  // The lines printed since the mark.
  std::size_t mark() const { return lines_.size(); }
  std::vector<std::string> linesSince(std::size_t mark) const {
    return {lines_.begin() + static_cast<std::ptrdiff_t>(mark), lines_.end()};
  }
  const std::vector<std::string>& lines() const { return lines_; }
  pid_t pid() const { return tool_.pid; }

  // Ends the run by closing its standard input: a clean exit, nothing more.
  // How it ended (its peak memory among it).
  Exit finish() {
    closeStdin(tool_);
    Exit exit = wait(tool_, std::chrono::seconds(10));
    tool_.pid = -1;
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_EQ(exit.out, "");
    return exit;
  }

 private:
  Child tool_;
  std::vector<std::string> lines_;
};

}  // namespace support
