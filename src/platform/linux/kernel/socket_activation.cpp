#include "platform/linux/kernel/socket_activation.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/identity/sound_servers.h"
#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/socket_files.h"
#include "platform/linux/kernel/unix_diag.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

// Enough holders to tell a service manager alone from one beside a server.
constexpr std::size_t kHoldersLooked = 8;

// A Unix socket bound to a file. A listener's accepted connections share
// its file: the kernel gives them the listener's.
std::optional<UnixDiagSocket> parseBoundSocket(const nlmsghdr& header) {
  auto socket = parseUnixDiag(header);
  if (!socket || !socket->file) return std::nullopt;
  return socket;
}

// Whether the process's effective uid is uid: the owner of its directory
// in /proc, whether or not it may be dumped.
bool runsAs(std::int32_t pid, std::uint32_t uid) {
  struct stat entry {};
  return fstatat(procDirectory(), std::to_string(pid).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         entry.st_uid == uid;
}

bool namedServiceManager(std::int32_t pid) {
  std::array<char, 32> name{};
  return processName(pid, name.data(), name.size()) > 0 && std::string_view(name.data()) == "systemd";
}

// Whether every holder runs the service manager's program: one named as the
// manager is, and the others the same file. The manager's child starting a
// unit runs it too until it executes the unit's program, though it has
// renamed itself already. A program that cannot be looked at is no proof.
bool managerAlone(const std::vector<Holder>& holders) {
  const auto manager = std::find_if(holders.begin(), holders.end(),
                                    [](const Holder& holder) { return namedServiceManager(holder.pid); });
  return manager != holders.end() && std::all_of(holders.begin(), holders.end(), [&](const Holder& holder) {
           return holder.program == manager->program;
         });
}

// Whether the process has exited and waits to be reaped: it hides its
// files as one that may not be dumped does, but holds nothing.
bool exited(std::int32_t pid) {
  constexpr std::size_t kStatLimit = 4096;
  const auto stat = readBoundedAt(procDirectory(), (std::to_string(pid) + "/stat").c_str(), kStatLimit);
  if (!stat) return true;
  const auto state = processStateIn(*stat);
  return state == 'Z' || state == 'X';
}

// Whether a process of this user that hides its descriptors (one that may
// not be dumped) is named as a sound server is: it may hold the socket
// unseen, so the socket is not taken as held. Root sees every descriptor.
bool hiddenSoundServer(std::optional<std::uint32_t> owner) {
  const uid_t uid = owner.value_or(geteuid());
  if (geteuid() == 0) return false;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return false;
  while (const dirent* entry = readdir(proc.get())) {
    std::int32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || !runsAs(pid, uid)) continue;
    // Hidden: its program may not be looked at.
    struct stat program {};
    const std::string exe = std::string(name) + "/exe";
    if (fstatat(procDirectory(), exe.c_str(), &program, 0) == 0 || (errno != EACCES && errno != EPERM) ||
        exited(pid)) {
      continue;
    }
    std::array<char, 32> comm{};
    if (processName(pid, comm.data(), comm.size()) > 0 && isSoundServerName(comm.data())) return true;
  }
  return false;
}

}  // namespace

std::optional<FileId> programOf(std::int32_t pid) {
  struct stat program {};
  if (fstatat(procDirectory(), (std::to_string(pid) + "/exe").c_str(), &program, 0) != 0) return std::nullopt;
  return FileId{program.st_dev, program.st_ino};
}

std::optional<std::vector<Holder>> activationHolders(const std::string& path,
                                                     std::optional<std::uint32_t> owner) {
  const auto bound = socketFileAt(path);
  if (!bound) return std::nullopt;
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = (1U << kListening) | (1U << kEstablished);
  request.udiag_show = UDIAG_SHOW_VFS;
  std::vector<UnixDiagSocket> sockets;
  if (!dumpSockets(request, sockets, parseBoundSocket)) return std::nullopt;
  std::optional<std::uint32_t> listener;
  for (const UnixDiagSocket& socket : sockets) {
    if (socket.file != bound->file) continue;
    // A connection, accepted or still queued: a server is at work, or
    // someone else has already started it.
    if (socket.state == kEstablished) return std::nullopt;
    listener = socket.inode;
  }
  if (!listener) return std::nullopt;
  const std::vector<std::int32_t> pids =
      owner ? pidsHolding(*listener, kHoldersLooked, [&](std::int32_t pid) { return runsAs(pid, *owner); })
            : pidsHolding(*listener, kHoldersLooked);
  std::vector<Holder> holders;
  for (const std::int32_t pid : pids) {
    const auto program = programOf(pid);
    if (!program) return std::nullopt;
    holders.push_back({pid, *program});
  }
  if (!managerAlone(holders) || hiddenSoundServer(owner)) return std::nullopt;
  return holders;
}

bool heldForActivation(const std::string& path, std::optional<std::uint32_t> owner) {
  return activationHolders(path, owner).has_value();
}

std::optional<std::uint64_t> processesMade() {
  // Lines per processor and one holding a count per interrupt come before
  // it: room for thousands of either.
  constexpr std::size_t kStatLimit = 1 << 20;
  const auto stat = readBoundedAt(procDirectory(), "stat", kStatLimit, ReadsUntil::kEnd);
  return stat ? processesMadeIn(*stat) : std::nullopt;
}

std::optional<std::uint64_t> processesMadeIn(std::string_view procStat) {
  constexpr std::string_view kLine = "\nprocesses ";
  const auto at = procStat.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  const char* digits = procStat.data() + at + kLine.size();
  const char* last = procStat.data() + procStat.size();
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits, last, count);
  // A count cut short by the bound would stand still as processes are made.
  if (error != std::errc() || end == digits || end == last || *end != '\n') return std::nullopt;
  return count;
}

std::optional<char> processStateIn(std::string_view pidStat) {
  // The state follows the name, which may hold anything but ends at the
  // last ')'.
  const auto close = pidStat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= pidStat.size()) return std::nullopt;
  return pidStat[close + 2];
}

ActivationWatch::ActivationWatch(HolderLookup holdersOf, ProcessCounter processesMade,
                                 ProgramLookup programOf)
    : holdersOf_(std::move(holdersOf)),
      processesMade_(std::move(processesMade)),
      programOf_(std::move(programOf)) {}

bool ActivationWatch::holdersUnchanged(const std::vector<Holder>& holders) const {
  // A holder taken for the manager may have gone on to execute a server.
  return std::all_of(holders.begin(), holders.end(), [&](const Holder& holder) {
    const auto program = programOf_(holder.pid);
    return !program || *program == holder.program;
  });
}

bool ActivationWatch::held(const std::string& path, std::optional<std::uint32_t> owner) {
  struct stat file {};
  const auto made = processesMade_();
  if (stat(path.c_str(), &file) != 0 || !made) return holdersOf_(path, owner).has_value();
  const auto known =
      std::find_if(held_.begin(), held_.end(), [&](const Held& entry) { return entry.path == path; });
  if (known != held_.end()) {
    const bool sameFile = known->device == file.st_dev && known->inode == file.st_ino &&
                          known->changed.tv_sec == file.st_ctim.tv_sec &&
                          known->changed.tv_nsec == file.st_ctim.tv_nsec;
    if (sameFile && known->processesMade == *made && holdersUnchanged(known->holders)) return true;
    held_.erase(known);
  }
  auto holders = holdersOf_(path, owner);
  if (!holders) return false;
  held_.push_back({path, file.st_dev, file.st_ino, file.st_ctim, *made, std::move(*holders)});
  return true;
}

}  // namespace micwatch::platform_linux
