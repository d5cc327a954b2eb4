#pragma once

// The processes behind sound-server connections as /proc shows them: the
// sockets each holds, its pid namespaces and its names. Read without trust
// and with bounds, like every other file under /proc.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/claims/claim_rules.h"

namespace micwatch::platform_linux {

// The pid of the process in its own innermost pid namespace, from the text
// of /proc/PID/status ("NSpid:\t4242\t2" gives 2).
std::optional<std::int32_t> innermostNamespacePid(std::string_view statusFile);

// The file name in the target of /proc/PID/exe ("/usr/bin/pacat" gives
// "pacat"; a deleted file keeps its name).
std::string executableBaseName(std::string_view exeLink);

// What was read, kept for as long as the view of the server's connections
// it was read with.
struct ProcessFacts {
  std::map<std::int32_t, ProcessSockets> sockets;
  std::optional<std::vector<std::int32_t>> otherPidNamespaces;
  std::optional<std::vector<std::int32_t>> allPids;
  std::optional<std::string> ownPidNamespace;  // the link's text: the same in every process of it
  std::map<std::int32_t, std::optional<std::int32_t>> innermostPids;
  std::map<std::int32_t, std::string> names;
  std::map<std::int32_t, std::string> executables;
  std::map<std::int32_t, std::string> appIds;
};

// The real /proc, seen from this process, each fact read once into facts.
// nameOf, when given, reads names instead of /proc/PID/comm by pid.
ProcessView procView(ProcessFacts& facts, std::function<std::string(std::int32_t pid)> nameOf = {});

}  // namespace micwatch::platform_linux
