/*
 * Reads /proc afresh on each call and keeps nothing between calls. One parser turns a process's
 * status file into a map, and the rest builds on it: children are found by their PPid field, one
 * is chosen among them by Uid, and memory is sampled from the Vm fields. A process may exit
 * between two reads, so its fields can come back empty at any step.
 */
#include "support/process_status.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace support {

std::map<std::string, std::string> statusOf(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // "PPid:\t42" has its colon at 4 and its value at 6, so "42" is stored; tabs inside a value
    // are kept.
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::vector<pid_t> workersOf(pid_t tool) {
  std::vector<pid_t> workers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Leaves only all-digit names, so std::stoi below never meets text such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that has gone yields "", which equals no pid, so it is passed over.
    if (statusOf(pid)["PPid"] == std::to_string(tool)) workers.push_back(pid);
  }
  return workers;
}

std::optional<pid_t> workerOfUser(pid_t tool, uid_t uid) {
  for (const pid_t worker : workersOf(tool)) {
    // Uid holds several tab-separated ids, the real one first; the tab in the prefix keeps uid 100
    // from matching "1000\t".
    if (statusOf(worker)["Uid"].starts_with(std::to_string(uid) + "\t")) return worker;
  }
  return std::nullopt;
}

bool sampleHoldings(pid_t pid, Holdings& most) {
  auto status = statusOf(pid);
  if (status.empty()) return false;
  // "1234 kB"; the high-water mark is brought up to date lazily, so the
  // resident size now is taken too.
  long peak = 0;
  for (const char* key : {"VmHWM", "VmRSS"}) {
    const std::string& value = status[key];
    // std::stol stops at the space before the unit; a missing field leaves peak as it was.
    if (!value.empty()) peak = std::max(peak, std::stol(value));
  }
  most.peakKiB = std::max(most.peakKiB, peak);
  most.peaksKiB.push_back(peak);
  int descriptors = 0;
  std::error_code error;
  // The error_code overloads make a process that exits mid-listing end the loop instead of
  // throwing.
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++descriptors;
  }
  // A count cut short by an error is not recorded.
  if (error) return false;
  most.descriptors = std::max(most.descriptors, descriptors);
  most.descriptorCounts.push_back(descriptors);
  return true;
}

}  // namespace support
