/*
 * Brings paths and the kernel's socket diagnostics to one key, SocketFile, so that a file found by
 * stat() can be compared with the one a listener is bound to. The path side converts the device
 * and cuts the inode to the kernel's form; the other side dumps the listening sockets and keeps
 * the file each one reports.
 */
#include "platform/linux/kernel/socket_files.h"

#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/linux/kernel/sock_diag.h"

namespace micwatch::platform_linux {

// The C library packs a dev_t in another way, so the raw value would not match. Major 8 and minor
// 1 give 8 << 20 | 1, which is 0x00800001.
std::uint32_t kernelDeviceNumber(dev_t device) {
  return static_cast<std::uint32_t>((major(device) << 20U) | minor(device));
}

std::optional<SocketFileAndOwner> socketFileAt(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
  // The kernel gives the low 32 bits of the inode number.
  return SocketFileAndOwner{{kernelDeviceNumber(file.st_dev), static_cast<std::uint32_t>(file.st_ino)},
                            file.st_uid};
}

std::set<SocketFile> socketFilesAt(const std::vector<std::string>& paths) {
  std::set<SocketFile> files;
  for (const std::string& path : paths) {
    if (const auto found = socketFileAt(path)) files.insert(found->file);
  }
  return files;
}

std::optional<SocketFile> listeningSocketFile(const nlmsghdr& header) {
  const auto socket = parseUnixDiag(header);
  // The state must be checked, as an accepted connection reports its listener's file too.
  if (!socket || socket->state != kListening) return std::nullopt;
  return socket->file;
}

std::optional<std::set<SocketFile>> listeningSocketFiles() {
  DiagSocket diag;
  return listeningSocketFiles(diag);
}

std::optional<std::set<SocketFile>> listeningSocketFiles(DiagSocket& diag) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = 1U << kListening;
  request.udiag_show = UDIAG_SHOW_VFS;
  std::vector<SocketFile> files;
  // A failed dump gives nothing, which callers can tell from an empty set: that one says no
  // listener is bound to a file.
  if (!dumpSockets(diag, request, files, listeningSocketFile)) return std::nullopt;
  return std::set<SocketFile>(files.begin(), files.end());
}

}  // namespace micwatch::platform_linux
