#include "platform/linux/pulse/server_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

namespace micwatch::platform_linux {
namespace {

// The most descriptors one message can carry (the kernel's SCM_MAX_FD):
// room for all of them, so that none is left for the kernel to drop
// unseen and each is closed here.
constexpr std::size_t kMostPassed = 253;

// A stream socket connected to an address: a server's, Unix or TCP. Not a
// socket pair's end (its peer has no address), nor a datagram socket (the
// client library's resolver talks to its helper over a pair of those).
bool isServerConnection(int fd) {
  struct stat file {};
  int type = 0;
  socklen_t typeLength = sizeof type;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return fstat(fd, &file) == 0 && S_ISSOCK(file.st_mode) &&
         getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         (peer.ss_family != AF_UNIX || length > offsetof(sockaddr_un, sun_path));
}

// Closes every descriptor a message passed.
void closePassed(msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = CMSG_DATA(header);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::copy_n(data + i * sizeof(int), sizeof(int), reinterpret_cast<unsigned char*>(&fd));
      close(fd);
    }
  }
}

enum class Read { kBytes, kNone, kEnded };

// Reads what is there, up to room bytes (at most the scratch buffer's),
// onto the end of into; every descriptor passed along is closed at once.
// Read into scratch and appended, so that only what arrived is copied: a
// read that finds nothing, as most do, touches none of into.
Read readSome(int fd, std::span<char> scratch, std::string& into, std::size_t room, std::string_view* taken) {
  const std::size_t had = into.size();
  iovec data{scratch.data(), std::min(room, scratch.size())};
  alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(int) * kMostPassed)> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = -1;
  do {
    got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    closePassed(message);
    into.append(scratch.data(), static_cast<std::size_t>(got));
    *taken = std::string_view(into).substr(had);
    return Read::kBytes;
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::kNone : Read::kEnded;
}

// Writes what it can of from without waiting; false once the other side
// is gone.
bool writeSome(int fd, std::string& from) {
  while (!from.empty()) {
    const ssize_t wrote = send(fd, from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    from.erase(0, static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

LibrarySocket librarySocketAmong(const pollfd* polls, std::size_t count) {
  LibrarySocket found;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isServerConnection(polls[i].fd) || found.fd == polls[i].fd) continue;
    if (found.fd) return {std::nullopt, true};
    found.fd = polls[i].fd;
  }
  return found;
}

std::unique_ptr<ServerRelay> ServerRelay::interpose(int librarySocket) {
  UniqueFd server(fcntl(librarySocket, F_DUPFD_CLOEXEC, 0));
  std::array<int, 2> pair{-1, -1};
  if (!server || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    return nullptr;
  }
  const UniqueFd libraryEnd(pair[0]);
  UniqueFd ours(pair[1]);
  // One step: the library's descriptor never stands closed, nor for
  // anything else.
  if (dup3(libraryEnd.get(), librarySocket, O_CLOEXEC) < 0) return nullptr;
  return std::unique_ptr<ServerRelay>(new ServerRelay(server.release(), ours.release()));
}

void ServerRelay::end() {
  serverReady_.reset();
  libraryReady_.reset();
  server_.reset();
  library_.reset();
  toLibrary_.clear();
  toServer_.clear();
}

void ServerRelay::fromServer() {
  while (!serverEnded_ && toLibrary_.size() < kRelayBuffer) {
    std::string_view taken;
    const Read read =
        readSome(server_->get(), *scratch_, toLibrary_, kRelayBuffer - toLibrary_.size(), &taken);
    if (read == Read::kNone) return;
    if (read == Read::kEnded) {
      serverEnded_ = true;
      return;
    }
    if (!screen_.take(taken)) {
      end();
      return;
    }
  }
}

void ServerRelay::toLibrary() {
  const std::size_t before = toLibrary_.size();
  if (!writeSome(library_->get(), toLibrary_)) {
    end();
    return;
  }
  delivered_ = delivered_ || toLibrary_.size() < before;
}

void ServerRelay::fromLibrary() {
  while (toServer_.size() < kRelayBuffer) {
    std::string_view taken;
    const Read read =
        readSome(library_->get(), *scratch_, toServer_, kRelayBuffer - toServer_.size(), &taken);
    if (read == Read::kNone) return;
    if (read == Read::kEnded) {
      end();
      return;
    }
  }
}

void ServerRelay::toServer() {
  if (!serverEnded_ && !writeSome(server_->get(), toServer_)) serverEnded_ = true;
  if (serverEnded_) toServer_.clear();
}

void ServerRelay::pump() {
  delivered_ = false;
  for (const auto step : {&ServerRelay::fromServer, &ServerRelay::toLibrary, &ServerRelay::fromLibrary,
                          &ServerRelay::toServer}) {
    if (ended()) return;
    (this->*step)();
  }
  // A server gone is passed on once the library has all it sent.
  if (!ended() && serverEnded_ && toLibrary_.empty()) end();
}

void ServerRelay::watchWith(ReadySet& set) {
  if (ended() || watched()) return;
  serverReady_.emplace(set, server_->get());
  libraryReady_.emplace(set, library_->get());
}

bool ServerRelay::quiet() const {
  return !ended() && !serverEnded_ && toLibrary_.empty() && toServer_.empty() && serverReady_ &&
         serverReady_->quiet() && libraryReady_ && libraryReady_->quiet();
}

void ServerRelay::addPolls(std::vector<pollfd>& polls) const {
  if (ended()) return;
  const auto add = [&](int fd, bool read, bool write) {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (events != 0) polls.push_back(pollfd{fd, events, 0});
  };
  add(server_->get(), !serverEnded_ && toLibrary_.size() < kRelayBuffer, !serverEnded_ && !toServer_.empty());
  add(library_->get(), toServer_.size() < kRelayBuffer, !toLibrary_.empty());
}

}  // namespace micwatch::platform_linux
