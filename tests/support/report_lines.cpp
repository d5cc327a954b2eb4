/*
 * Checks report lines strictly and reads them leniently. The check demands the exact form, while
 * the lookups test the shape of what they touch and skip what does not fit, because parsing also
 * lets through valid JSON that is no report, such as a bare 5. Waiting for a pid reads, parses and
 * looks up line by line.
 */
#include "support/report_lines.h"

#include <algorithm>

namespace support {

using Json = nlohmann::json;

bool isReport(const std::string& line) {
  if (!Json::accept(line)) return false;
  const Json report = Json::parse(line);
  if (!report.is_object() || report.size() != 1 || !report.contains("inputs") ||
      !report["inputs"].is_array()) {
    return false;
  }
  // True for an empty array, so {"inputs":[]} is a whole report.
  return std::all_of(report["inputs"].begin(), report["inputs"].end(), [](const Json& input) {
    return input.is_object() && input.size() == 3 && input.contains("pid") &&
           input["pid"].is_number_integer() && input.contains("bundleId") && input["bundleId"].is_string() &&
           input.contains("name") && input["name"].is_string();
  });
}

Json parseReport(const std::string& line) {
  if (!Json::accept(line)) return Json::object({{"inputs", Json::array()}});
  return Json::parse(line);
}

// The pointer leads into report and is valid only as long as that document lives unchanged.
const Json* inputWithPid(const Json& report, pid_t pid) {
  if (!report.is_object() || !report.contains("inputs") || !report["inputs"].is_array()) return nullptr;
  for (const Json& input : report["inputs"]) {
    // JSON numbers compare by value and other types are unequal: 12 matches pid 12, "12" does not.
    if (input.is_object() && input.contains("pid") && input["pid"] == pid) return &input;
  }
  return nullptr;
}

bool lists(const Json& report, pid_t pid) { return inputWithPid(report, pid) != nullptr; }

// An empty pids gives true, whatever the report holds.
bool listsAll(const Json& report, const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) { return lists(report, pid); });
}

std::set<std::int64_t> pidsIn(const Json& report) {
  std::set<std::int64_t> pids;
  for (const auto& [pid, name] : namesByPid(report)) pids.insert(pid);
  return pids;
}

std::map<std::int64_t, std::string> namesByPid(const Json& report) {
  std::map<std::int64_t, std::string> names;
  if (!report.is_object() || !report.contains("inputs") || !report["inputs"].is_array()) return names;
  for (const Json& input : report["inputs"]) {
    if (!input.is_object() || !input.contains("pid") || !input["pid"].is_number_integer()) continue;
    const Json name = input.value("name", Json(""));
    // When a pid is listed twice the later name wins; a missing or non-string name becomes empty.
    names[input["pid"].get<std::int64_t>()] = name.is_string() ? name.get<std::string>() : "";
  }
  return names;
}

std::optional<std::string> awaitLineListing(Child& child, pid_t pid, std::chrono::milliseconds timeout,
                                            std::vector<std::string>* seen) {
  // The timeout starts anew for each line, so a child that keeps writing can hold this loop far
  // longer.
  while (auto line = readLine(child, timeout)) {
    if (seen != nullptr) seen->push_back(*line);
    if (lists(parseReport(*line), pid)) return line;
  }
  return std::nullopt;
}

}  // namespace support
