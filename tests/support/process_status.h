#pragma once

// What /proc tells of the processes a test started: their status fields,
// the tool's session workers, and what each holds.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// The lines of /proc/PID/status, by key; empty once the process is gone.
std::map<std::string, std::string> statusOf(pid_t pid);

// The tool's children: its session workers.
std::vector<pid_t> workersOf(pid_t tool);

// The worker of the tool's that runs as uid, if one does.
std::optional<pid_t> workerOfUser(pid_t tool, uid_t uid);

// The most memory and descriptors a process was seen to hold.
struct Holdings {
  long peakKiB = 0;  // the kernel's high-water mark of its resident memory
  int descriptors = 0;
  std::vector<long> peaksKiB{};         // the high-water mark at each sample, in order
  std::vector<int> descriptorCounts{};  // the descriptors open at each sample, in order
};

// Takes in what the process holds now; false once it is gone.
bool sampleHoldings(pid_t pid, Holdings& most);

}  // namespace support
