#include "platform/linux/kernel/sock_diag.h"

#include "platform/linux/base/unique_fd.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <climits>

namespace micwatch::platform_linux {
namespace {

bool sendRequest(int fd, const void* message, std::size_t size) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(size);
}

bool readAnswer(int fd, const std::function<bool(const nlmsghdr& header)>& onMessage) {
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    const DiagWalk walk = walkDiagMessages(buffer.data(), static_cast<std::size_t>(got), onMessage);
    if (walk != DiagWalk::kMore) return walk == DiagWalk::kDone;
  }
}

}  // namespace

// The kernel's own macros walk netlink messages and reach into them; they
// are C and cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wsign-compare"

DiagWalk walkDiagMessages(const char* bytes, std::size_t size,
                          const std::function<bool(const nlmsghdr& header)>& onMessage) {
  // Signed, as the macros take it: a last message whose length is not
  // padded to the alignment takes what is left below zero, which ends the
  // walk. Unsigned, it would wrap and walk on past the bytes.
  auto length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (auto* header = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_DONE) return DiagWalk::kDone;
    if (header->nlmsg_type == NLMSG_ERROR || !onMessage(*header)) return DiagWalk::kFailed;
  }
  // Bytes left that hold no whole message: the kernel sends whole ones
  // only, so the answer was cut short.
  return length > 0 ? DiagWalk::kFailed : DiagWalk::kMore;
}

const void* diagPayload(const nlmsghdr& header, std::size_t size) {
  if (header.nlmsg_len < NLMSG_LENGTH(size)) return nullptr;
  return NLMSG_DATA(&header);
}

#pragma GCC diagnostic pop

bool sockDiagExchange(const void* message, std::size_t size,
                      const std::function<bool(const nlmsghdr& header)>& onMessage) {
  DiagSocket diag;
  return diag.exchange(message, size, onMessage);
}

bool DiagSocket::exchange(const void* message, std::size_t size,
                          const std::function<bool(const nlmsghdr& header)>& onMessage) {
  if (!fd_) {
    UniqueFd made(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!made) return false;
    const timeval timeout{1, 0};  // the kernel answers at once; this only bounds a surprise
    setsockopt(made.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    fd_.reset(made.release());
  }
  if (sendRequest(fd_.get(), message, size) && readAnswer(fd_.get(), onMessage)) return true;
  fd_.reset();
  return false;
}

}  // namespace micwatch::platform_linux
