#include "platform/linux/claims/proc_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <set>
#include <utility>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/identity/pid_text.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/process/cgroup_app_id.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

constexpr std::size_t kStatusFileLimit = 16384;
constexpr std::size_t kLinkLimit = 4096;
constexpr std::size_t kAppFileLimit = 16384;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A link under /proc, named from there: looked up from the kept /proc
// descriptor rather than walked to from the root for every process.
std::string linkText(const std::string& underProc, std::size_t limit) {
  std::string text(limit, '\0');
  // readlinkat adds no terminator and returns the number of bytes written, so the resize sets the
  // real length. A failure (-1) becomes empty text, which the callers take as unreadable.
  const ssize_t length = readlinkat(procDirectory(), underProc.c_str(), text.data(), text.size());
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

std::vector<std::int32_t> allPids() {
  std::vector<std::int32_t> pids;
  const std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc.get())) {
    if (const auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::int32_t> pidsInOtherPidNamespaces() {
  std::vector<std::int32_t> pids;
  const std::string own = linkText("self/ns/pid", 64);
  const std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
  // Without our own link there is nothing to compare with: every readable process would count as
  // foreign, so the list stays empty.
  if (own.empty() || !proc) return pids;
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    // Unreadable (another user's process): not inspectable, not a candidate.
    const std::string theirs = linkText(std::string(entry->d_name) + "/ns/pid", 64);
    // The link reads like "pid:[4026531836]"; equal text means the same namespace, so a process
    // showing "pid:[4026532201]" there would be listed.
    if (!theirs.empty() && theirs != own) pids.push_back(*pid);
  }
  return pids;
}

// A process in our own pid namespace is known by its pid there too: one
// link read tells, where its status file is a few kilobytes of text.
std::optional<std::int32_t> innermostPidOf(std::int32_t pid, const std::string& own) {
  // An unreadable link is empty text too, so an empty own must not be compared: two failures would
  // pass for one namespace. The status file decides then.
  if (!own.empty() && linkText(std::to_string(pid) + "/ns/pid", 64) == own) return pid;
  const auto status =
      readBoundedAt(procDirectory(), (std::to_string(pid) + "/status").c_str(), kStatusFileLimit);
  return status ? innermostNamespacePid(*status) : std::nullopt;
}

std::string nameFromComm(std::int32_t pid) {
  std::array<char, 64> name{};
  return processName(pid, name.data(), name.size()) > 0 ? std::string(name.data()) : std::string();
}

std::string executableOf(std::int32_t pid) {
  return executableBaseName(linkText(std::to_string(pid) + "/exe", kLinkLimit));
}

// The process's own root may be anything its owner made it: the file is
// found relative to it without following a link at the last step, read
// only when it is a regular file (never a FIFO or a device) and only so
// far.
std::string appIdOf(std::int32_t pid) {
  const UniqueFd root(
      openat(procDirectory(), (std::to_string(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() >= 0) {
    const auto info = readRegularFileAt(root.get(), ".flatpak-info", kAppFileLimit);
    if (auto appId = info ? appIdFromFlatpakInfo(*info) : std::nullopt) return *appId;
  }
  const auto cgroup =
      readBoundedAt(procDirectory(), (std::to_string(pid) + "/cgroup").c_str(), kAppFileLimit);
  return cgroup ? appIdFromCgroup(*cgroup).value_or(std::string()) : std::string();
}

// Calls read only for a pid not yet in the map, and stores whatever it returns, nullopt and empty
// text included. The reference stays valid while other pids are added, since a map does not move
// its nodes; the lambdas in procView return copies.
template <typename Value, typename Read>
const Value& remembered(std::map<std::int32_t, Value>& known, std::int32_t pid, Read read) {
  auto found = known.find(pid);
  if (found == known.end()) found = known.emplace(pid, read(pid)).first;
  return found->second;
}

}  // namespace

std::optional<std::int32_t> innermostNamespacePid(std::string_view statusFile) {
  const auto line = statusLine(statusFile, "NSpid");
  if (!line) return std::nullopt;
  const auto last = line->find_last_of(" \t");
  // NSpid runs from the outermost namespace to the innermost, so the last field is wanted; a line
  // without a separator is parsed whole.
  return parsePid(last == std::string_view::npos ? *line : line->substr(last + 1));
}

std::string executableBaseName(std::string_view exeLink) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this mark to the link of an unlinked file. It goes first, then the
  // directories: "/usr/bin/pacat (deleted)" becomes "/usr/bin/pacat", then "pacat".
  if (exeLink.ends_with(kDeleted)) exeLink.remove_suffix(kDeleted.size());
  const auto slash = exeLink.rfind('/');
  return std::string(slash == std::string_view::npos ? exeLink : exeLink.substr(slash + 1));
}

ProcessView procView(ProcessFacts& facts, std::function<std::string(std::int32_t pid)> nameOf) {
  ProcessView view;
  view.socketsOf = [&facts](std::int32_t pid, const std::set<std::uint32_t>& among, std::size_t enough) {
    auto found = facts.sockets.find(pid);
    if (found == facts.sockets.end() || !answers(found->second, among, enough)) {
      auto [inodes, complete] = socketInodesOf(pid, among, enough);
      // Assigns over an existing entry: a plain emplace would leave the older, partial list in
      // place.
      found = facts.sockets.insert_or_assign(pid, ProcessSockets{std::move(inodes), complete}).first;
    }
    return found->second;
  };
  view.pidsInOtherPidNamespaces = [&facts] {
    // The optional tells "not read yet" from a list that was read and came out empty.
    if (!facts.otherPidNamespaces) facts.otherPidNamespaces = pidsInOtherPidNamespaces();
    return *facts.otherPidNamespaces;
  };
  view.innermostPid = [&facts](std::int32_t pid) {
    // Has to be set before the lambda below runs, which dereferences it.
    if (!facts.ownPidNamespace) facts.ownPidNamespace = linkText("self/ns/pid", 64);
    return remembered(facts.innermostPids, pid,
                      [&facts](std::int32_t of) { return innermostPidOf(of, *facts.ownPidNamespace); });
  };
  view.allPids = [&facts] {
    if (!facts.allPids) facts.allPids = allPids();
    return *facts.allPids;
  };
  // Chosen before the capture below moves nameOf into the view; calling an empty std::function
  // would throw.
  if (!nameOf) nameOf = nameFromComm;
  view.nameOf = [&facts, nameOf = std::move(nameOf)](std::int32_t pid) {
    return remembered(facts.names, pid, nameOf);
  };
  view.executableName = [&facts](std::int32_t pid) {
    return remembered(facts.executables, pid, executableOf);
  };
  view.appIdOf = [&facts](std::int32_t pid) { return remembered(facts.appIds, pid, appIdOf); };
  return view;
}

}  // namespace micwatch::platform_linux
