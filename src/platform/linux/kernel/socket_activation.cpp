#include "platform/linux/kernel/socket_activation.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

constexpr int kEstablished = 1;  // TCP_ESTABLISHED, also a connected Unix socket
constexpr int kListening = 10;   // TCP_LISTEN
// Enough holders to tell a service manager alone from one beside a server.
constexpr std::size_t kHoldersLooked = 8;

// A Unix socket and the file it is bound to. A listener's accepted
// connections share its file: the kernel gives them the listener's.
struct BoundSocket {
  std::uint8_t state = 0;
  std::uint32_t inode = 0;
  unix_diag_vfs file{};
};

// The kernel's own macros walk netlink attributes; they are C and cast the
// C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"

std::optional<BoundSocket> parseBoundSocket(const nlmsghdr& header) {
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
  BoundSocket socket{message->udiag_state, message->udiag_ino, {}};
  bool bound = false;
  auto length = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(attribute) >= sizeof socket.file) {
      std::memcpy(&socket.file, RTA_DATA(attribute), sizeof socket.file);
      bound = true;
    }
  }
  if (!bound) return std::nullopt;
  return socket;
}

#pragma GCC diagnostic pop

// Whether the process's effective uid is uid: the owner of its directory
// in /proc, whether or not it may be dumped.
bool runsAs(std::int32_t pid, std::uint32_t uid) {
  struct stat entry {};
  return fstatat(procDirectory(), std::to_string(pid).c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         entry.st_uid == uid;
}

bool isServiceManager(std::int32_t pid) {
  std::array<char, 32> name{};
  return processName(pid, name.data(), name.size()) > 0 && std::string_view(name.data()) == "systemd";
}

}  // namespace

std::uint32_t kernelDeviceNumber(dev_t device) {
  return static_cast<std::uint32_t>((major(device) << 20U) | minor(device));
}

bool heldForActivation(const std::string& path, std::optional<std::uint32_t> owner) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = (1U << kListening) | (1U << kEstablished);
  request.udiag_show = UDIAG_SHOW_VFS;
  std::vector<BoundSocket> sockets;
  if (!dumpSockets(request, sockets, parseBoundSocket)) return false;
  std::optional<std::uint32_t> listener;
  for (const BoundSocket& socket : sockets) {
    // The kernel gives the low 32 bits of the inode number.
    if (socket.file.udiag_vfs_ino != static_cast<std::uint32_t>(file.st_ino) ||
        socket.file.udiag_vfs_dev != kernelDeviceNumber(file.st_dev)) {
      continue;
    }
    // A connection, accepted or still queued: a server is at work, or
    // someone else has already started it.
    if (socket.state == kEstablished) return false;
    listener = socket.inode;
  }
  if (!listener) return false;
  const std::vector<std::int32_t> holders =
      owner ? pidsHolding(*listener, kHoldersLooked, [&](std::int32_t pid) { return runsAs(pid, *owner); })
            : pidsHolding(*listener, kHoldersLooked);
  return !holders.empty() && std::all_of(holders.begin(), holders.end(), isServiceManager);
}

std::optional<std::uint64_t> processesMade() {
  // A line per processor before it: room for a few thousand.
  constexpr std::size_t kStatLimit = 1 << 20;
  const auto stat = readBoundedAt(procDirectory(), "stat", kStatLimit, ReadsUntil::kEnd);
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nprocesses ");
  if (at == std::string::npos) return std::nullopt;
  const char* digits = stat->data() + at + std::string_view("\nprocesses ").size();
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits, stat->data() + stat->size(), count);
  if (error != std::errc() || end == digits) return std::nullopt;
  return count;
}

ActivationWatch::ActivationWatch(Check check, Count processesMade)
    : check_(std::move(check)), processesMade_(std::move(processesMade)) {}

bool ActivationWatch::held(const std::string& path, std::optional<std::uint32_t> owner) {
  struct stat file {};
  const auto made = processesMade_();
  if (stat(path.c_str(), &file) != 0 || !made) return check_(path, owner);
  const auto known =
      std::find_if(held_.begin(), held_.end(), [&](const Held& entry) { return entry.path == path; });
  if (known != held_.end()) {
    const bool sameFile = known->device == file.st_dev && known->inode == file.st_ino &&
                          known->changed.tv_sec == file.st_ctim.tv_sec &&
                          known->changed.tv_nsec == file.st_ctim.tv_nsec;
    if (sameFile && known->processesMade == *made) return true;
    held_.erase(known);
  }
  if (!check_(path, owner)) return false;
  held_.push_back({path, file.st_dev, file.st_ino, file.st_ctim, *made});
  return true;
}

}  // namespace micwatch::platform_linux
