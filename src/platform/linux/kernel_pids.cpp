/*
 * Decides which process stands behind a claimed pid by the sockets processes hold. The claimed pid
 * is tried first; only if it holds none of the client sockets are processes in other pid
 * namespaces searched, by their innermost pid and, on a tie, by name. The decision sees processes
 * only through a ProcessView, which procView fills with the readers of /proc.
 */
#include "platform/linux/kernel_pids.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/linux/proc_facts.h"
#include "platform/linux/unix_sockets.h"

namespace micwatch::platform_linux {
namespace {

constexpr std::size_t kStatusFileLimit = 16384;
constexpr std::size_t kCommLength = 15;  // the kernel keeps at most this much of a name

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::string linkText(const std::string& path) {
  std::array<char, 64> text{};
  // readlink writes no terminating zero, so the text is cut by the length it returns.
  const ssize_t length = readlink(path.c_str(), text.data(), text.size());
  return length > 0 ? std::string(text.data(), static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::int32_t> pidsInOtherPidNamespaces() {
  std::vector<std::int32_t> pids;
  const std::string own = linkText("/proc/self/ns/pid");
  const std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  // Without our own namespace to compare with, every readable process would look foreign.
  if (own.empty() || !proc) return pids;
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    // Unreadable (another user's process): not inspectable, not a candidate.
    const std::string theirs = linkText("/proc/" + std::string(entry->d_name) + "/ns/pid");
    if (!theirs.empty() && theirs != own) pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::int32_t> innermostPidOf(std::int32_t pid) {
  const auto status = readBounded("/proc/" + std::to_string(pid) + "/status", kStatusFileLimit);
  return status ? innermostNamespacePid(*status) : std::nullopt;
}

std::string nameOf(std::int32_t pid) {
  std::array<char, 64> name{};
  return processName(pid, name.data(), name.size()) > 0 ? std::string(name.data()) : std::string();
}

}  // namespace

ProcessView procView() { return {holdsAnySocket, pidsInOtherPidNamespaces, innermostPidOf, nameOf}; }

std::optional<std::int32_t> innermostNamespacePid(std::string_view statusFile) {
  // The leading newline ties the key to the start of a line.
  constexpr std::string_view kKey = "\nNSpid:";
  const auto at = statusFile.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto line = statusFile.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  // The last number is the innermost pid: "\t4242\t2" gives 2, and "\t4242" gives 4242.
  const auto last = line.find_last_of(" \t");
  return parsePid(last == std::string_view::npos ? line : line.substr(last + 1));
}

std::optional<std::int32_t> kernelBackedPid(std::int32_t claim, std::string_view claimedBinary,
                                            const std::set<std::uint32_t>& clientSockets,
                                            const ProcessView& view) {
  const auto holdsConnection = [&](std::int32_t pid) { return view.holdsAnyOf(pid, clientSockets); };
  if (holdsConnection(claim)) return claim;
  std::vector<std::int32_t> candidates;
  for (const std::int32_t pid : view.pidsInOtherPidNamespaces()) {
    // An unknown innermost pid is an empty optional, which never equals the claim.
    if (view.innermostPid(pid) == claim && holdsConnection(pid)) candidates.push_back(pid);
  }
  if (candidates.size() > 1) {
    // Sandboxes often give their first process the same small pid.
    const auto binary = claimedBinary.substr(0, kCommLength);
    // With no binary claimed, all candidates go, so the tie ends without an answer.
    std::erase_if(candidates, [&](std::int32_t pid) { return binary.empty() || view.nameOf(pid) != binary; });
  }
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

}  // namespace micwatch::platform_linux
