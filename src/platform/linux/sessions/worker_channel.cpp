#include "platform/linux/sessions/worker_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace micwatch::platform_linux {
namespace {

// A peer may pass descriptors with a message; none is wanted, every one
// is closed, and a message that brought some is refused.
bool closePassedDescriptors(msghdr& header) {
  bool any = false;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t bytes = control->cmsg_len - CMSG_LEN(0);
    for (std::size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(control) + at, sizeof(int));
      close(fd);
      any = true;
    }
  }
  return any;
}

}  // namespace

bool isPacketChannel(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return false;
  size = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

Received receiveMessage(int fd, std::size_t maxBytes, bool wait, std::string& message) {
  // The next message's whole length, asked first: a buffer as big as the
  // largest message allowed would be filled with zeros on every receive.
  // MSG_TRUNC gives the whole length, whatever the buffer holds of it.
  char first = 0;
  ssize_t length = -1;
  do {
    length = recv(fd, &first, sizeof first, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    message.clear();
    return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kRefused;
  }
  message.resize(std::min(static_cast<std::size_t>(length), maxBytes) + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  iovec vector{message.data(), message.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got = -1;
  do {
    got = recvmsg(fd, &header, MSG_CMSG_CLOEXEC | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    message.clear();
    return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kRefused;
  }
  const bool passedDescriptors = closePassedDescriptors(header);
  if (got == 0) {
    message.clear();
    return passedDescriptors ? Received::kRefused : Received::kClosed;
  }
  if (static_cast<std::size_t>(got) > maxBytes || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      passedDescriptors) {
    message.clear();
    return Received::kRefused;
  }
  message.resize(static_cast<std::size_t>(got));
  return Received::kMessage;
}

bool sendMessage(int fd, std::string_view message) {
  ssize_t sent = -1;
  do {
    sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace micwatch::platform_linux
