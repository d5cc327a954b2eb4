// Fuzz target: the bytes of one receive from the kernel's socket
// diagnostics, walked as every dump walks them (walkDiagMessages), each
// message handed on parsed as the dumps parse theirs: a Unix socket
// (parseUnixDiag, listeningSocketFile) and a TCP socket (parseTcpSocket,
// parseTcpListener).
//
// Input: the received bytes, as they are.
//
// Properties: each message handed on lies whole within the bytes, right
// after the one before it (padded to the netlink alignment), and is
// neither the answer's end nor an error; the walk says it ended, or failed,
// only where such a message lies (or, failed, where the bytes left hold no
// whole message), and more is to come only when no byte is left.
// A parsed socket holds nothing its message does not (its name and queued
// inodes fit in it), and rebuilt as the kernel lays a message out, parses
// back to the same socket.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/kernel/inet_sockets.h"
#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/socket_files.h"
#include "platform/linux/kernel/unix_diag.h"
#include "property.h"
#include "support/diag_message.h"

namespace {

using fuzz::check;
using micwatch::platform_linux::DiagWalk;
using micwatch::platform_linux::kListening;
using micwatch::platform_linux::TcpEndpoint;
using micwatch::platform_linux::TcpListener;
using micwatch::platform_linux::TcpSocket;
using micwatch::platform_linux::UnixDiagSocket;

// The kernel's own macros lay out netlink messages; they are C and cast the
// C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-align"

constexpr std::size_t kUnixHeaderSize = NLMSG_LENGTH(sizeof(unix_diag_msg));
constexpr std::size_t kInetHeaderSize = NLMSG_LENGTH(sizeof(inet_diag_msg));

bool sameUnixSocket(const UnixDiagSocket& a, const UnixDiagSocket& b) {
  return a.state == b.state && a.inode == b.inode && a.peer == b.peer && a.name == b.name &&
         a.file == b.file && a.queued == b.queued;
}

// The socket as the kernel would have described it: each attribute the
// socket shows, once.
UnixDiagSocket unixRoundTrip(const UnixDiagSocket& socket) {
  support::DiagMessage message(socket.state, socket.inode);
  if (socket.peer != 0) message.attribute(UNIX_DIAG_PEER, &socket.peer, sizeof socket.peer);
  if (!socket.name.empty()) message.attribute(UNIX_DIAG_NAME, socket.name.data(), socket.name.size());
  if (socket.file) message.boundFile(socket.file->device, socket.file->inode);
  if (!socket.queued.empty()) {
    message.attribute(UNIX_DIAG_ICONS, socket.queued.data(), socket.queued.size() * sizeof(std::uint32_t));
  }
  const auto again = micwatch::platform_linux::parseUnixDiag(message.header());
  check(again.has_value(), "a rebuilt Unix socket's message does not parse");
  return *again;
}

void checkUnix(const nlmsghdr& header) {
  const auto socket = micwatch::platform_linux::parseUnixDiag(header);
  const auto listening = micwatch::platform_linux::listeningSocketFile(header);
  check(socket.has_value() == (header.nlmsg_len >= kUnixHeaderSize),
        "a Unix socket parsed from a message too short, or refused from a long enough one");
  check(listening == (socket && socket->state == kListening ? socket->file : std::nullopt),
        "the listening socket's file is not the parsed socket's");
  if (!socket) return;
  const std::size_t room = header.nlmsg_len - kUnixHeaderSize;
  check(socket->name.size() <= room, "a name longer than its message", socket->name);
  check(socket->queued.size() * sizeof(std::uint32_t) <= room, "more queued inodes than the message holds");
  check(sameUnixSocket(unixRoundTrip(*socket), *socket), "a Unix socket rebuilt does not parse back the same",
        socket->name);
}

// The inet_diag message of a socket with these ends: IPv4 where both are
// IPv4-mapped, as the kernel gives an IPv4 socket's.
std::vector<std::uint32_t> inetMessage(const TcpEndpoint& local, const TcpEndpoint& remote,
                                       std::uint32_t inode, std::uint32_t uid) {
  const auto mapped = [](const TcpEndpoint& end) {
    return std::all_of(end.address.begin(), end.address.begin() + 10,
                       [](std::uint8_t b) { return b == 0; }) &&
           end.address[10] == 0xff && end.address[11] == 0xff;
  };
  const bool v4 = mapped(local) && mapped(remote);
  inet_diag_msg message{};
  message.idiag_family = v4 ? AF_INET : AF_INET6;
  message.id.idiag_sport = htons(local.port);
  message.id.idiag_dport = htons(remote.port);
  std::memcpy(message.id.idiag_src, local.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(message.id.idiag_dst, remote.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  message.idiag_inode = inode;
  message.idiag_uid = uid;
  std::vector<std::uint32_t> words(NLMSG_SPACE(sizeof message) / sizeof(std::uint32_t));
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof message);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  std::memcpy(words.data(), &header, sizeof header);
  std::memcpy(reinterpret_cast<char*>(words.data()) + NLMSG_HDRLEN, &message, sizeof message);
  return words;
}

const nlmsghdr& headerOf(const std::vector<std::uint32_t>& words) {
  return *reinterpret_cast<const nlmsghdr*>(words.data());
}

void checkInet(const nlmsghdr& header) {
  const auto socket = micwatch::platform_linux::parseTcpSocket(header);
  const auto listener = micwatch::platform_linux::parseTcpListener(header);
  check(socket.has_value() == listener.has_value(), "a socket and a listener parsed apart");
  if (!socket) return;
  check(header.nlmsg_len >= kInetHeaderSize, "a TCP socket parsed from a message too short");
  check(listener->local == socket->local, "a listener's end is not the socket's");
  const auto rebuilt = inetMessage(socket->local, socket->remote, socket->inode, listener->uid);
  const auto again = micwatch::platform_linux::parseTcpSocket(headerOf(rebuilt));
  const auto againListener = micwatch::platform_linux::parseTcpListener(headerOf(rebuilt));
  check(again == socket, "a TCP socket rebuilt does not parse back the same");
  check(againListener && againListener->local == listener->local && againListener->uid == listener->uid,
        "a TCP listener rebuilt does not parse back the same");
}

#pragma GCC diagnostic pop

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A buffer of exactly the bytes received, aligned as the receiving one is:
  // a read past them is the sanitizer's to see.
  const std::unique_ptr<char[]> bytes(new char[std::max<std::size_t>(size, 1)]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  std::size_t expected = 0;  // where the next message starts

  const DiagWalk walk =
      micwatch::platform_linux::walkDiagMessages(bytes.get(), size, [&](const nlmsghdr& header) {
        const auto at = static_cast<std::size_t>(reinterpret_cast<const char*>(&header) - bytes.get());
        check(at == expected, "a message handed on is not where the one before it ends");
        check(header.nlmsg_len >= sizeof(nlmsghdr) && at <= size && header.nlmsg_len <= size - at,
              "a message handed on does not lie whole within the bytes");
        check(header.nlmsg_type != NLMSG_DONE && header.nlmsg_type != NLMSG_ERROR,
              "the answer's end or an error handed on as a socket");
        expected = at + NLMSG_ALIGN(header.nlmsg_len);
        checkUnix(header);
        checkInet(header);
        return true;
      });

  // What the walk stopped at: a whole message of the type its answer says.
  nlmsghdr last{};
  const bool wholeAfter = expected <= size && size - expected >= sizeof last &&
                          (std::memcpy(&last, bytes.get() + expected, sizeof last), true) &&
                          last.nlmsg_len >= sizeof last && last.nlmsg_len <= size - expected;
  switch (walk) {
    case DiagWalk::kDone:
      check(wholeAfter && last.nlmsg_type == NLMSG_DONE, "the walk ended with no NLMSG_DONE");
      break;
    case DiagWalk::kFailed:
      check(wholeAfter ? last.nlmsg_type == NLMSG_ERROR : expected < size,
            "the walk failed with no error, no message cut short and every message taken");
      break;
    case DiagWalk::kMore:
      check(expected >= size, "the walk asked for more with bytes left");
      break;
  }
  return 0;
}
