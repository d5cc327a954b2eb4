#pragma once

// Report lines checked inside a test: a line that is not a whole report
// fails the test, which goes on with what could be read of it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/report_lines.h"

namespace support {

inline nlohmann::json expectReport(const std::string& line) {
  EXPECT_TRUE(isReport(line)) << line;
  return parseReport(line);
}

}  // namespace support
