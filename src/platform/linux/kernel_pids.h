#pragma once

// A pid a sound-server client claims for itself is only a claim: a
// sandboxed app claims its pid inside its own pid namespace, and any client
// can claim any number. These functions find the pid the kernel backs.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// What /proc shows of processes, as far as checking a claim needs.
struct ProcessView {
  std::function<bool(std::int32_t pid, const std::set<std::uint32_t>& sockets)> holdsAnyOf;
  std::function<std::vector<std::int32_t>()> pidsInOtherPidNamespaces;
  std::function<std::optional<std::int32_t>(std::int32_t pid)> innermostPid;  // NSpid's last
  std::function<std::string(std::int32_t pid)> nameOf;
};

// The real /proc, seen from this process.
ProcessView procView();

// The pid of the process in its own innermost pid namespace, from the text
// of /proc/PID/status ("NSpid:\t4242\t2" gives 2).
std::optional<std::int32_t> innermostNamespacePid(std::string_view statusFile);

// The claim when the claimed process holds a connection to the server
// (clientSockets: the client ends of every connection to it). Otherwise
// the host pid of the one process in another pid namespace that holds such
// a connection and is known there by the claimed pid (several: the one
// whose name matches the claimed binary). Otherwise nothing.
std::optional<std::int32_t> kernelBackedPid(std::int32_t claim, std::string_view claimedBinary,
                                            const std::set<std::uint32_t>& clientSockets,
                                            const ProcessView& view);

}  // namespace micwatch::platform_linux
