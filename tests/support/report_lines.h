#pragma once

// The tool's report lines, read back: each is one JSON object,
// {"inputs":[{"pid":N,"bundleId":"...","name":"..."},...]}.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace support {

// The report of no process capturing audio input.
inline const std::string kEmptyLine = R"({"inputs":[]})";

// Whether the line is whole JSON in the report's form: the one member
// "inputs", and each input exactly an integer pid, a bundleId and a name.
bool isReport(const std::string& line);

// The line parsed; a line that is not JSON reads as the empty report, so
// that a test goes on to say what else is wrong.
nlohmann::json parseReport(const std::string& line);

// The input listed under pid, or nullptr; a document that is not a report
// lists nothing.
const nlohmann::json* inputWithPid(const nlohmann::json& report, pid_t pid);
bool lists(const nlohmann::json& report, pid_t pid);
bool listsAll(const nlohmann::json& report, const std::vector<pid_t>& pids);

// The pids listed, and the name listed under each.
std::set<std::int64_t> pidsIn(const nlohmann::json& report);
std::map<std::int64_t, std::string> namesByPid(const nlohmann::json& report);

// Reads the child's lines, each within timeout, until one lists pid: that
// line, or nothing when the output ends or the time for a line is up.
// Every line read is added to seen when given, for the caller to check.
std::optional<std::string> awaitLineListing(Child& child, pid_t pid, std::chrono::milliseconds timeout,
                                            std::vector<std::string>* seen = nullptr);

}  // namespace support
