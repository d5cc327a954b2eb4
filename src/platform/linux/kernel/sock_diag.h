#pragma once

// One dump of the kernel's socket diagnostics (NETLINK_SOCK_DIAG): a request
// for every socket of a family in given states, and the sockets of the
// answer, each made into a value by the caller. The answer comes from
// outside and is read with bounds: a timeout on each receive, and no more
// than kMaxDumpedSockets sockets however long the kernel goes on.

#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

inline constexpr std::size_t kMaxDumpedSockets = 1 << 20;

// Socket states as the diagnostics name them: TCP's numbering, which the
// kernel gives Unix sockets too (a connected one is established).
inline constexpr int kEstablished = 1;  // TCP_ESTABLISHED
inline constexpr int kListening = 10;   // TCP_LISTEN

// Sends message, a whole netlink request, on a socket diagnostics socket of
// its own and calls onMessage with each message of the answer up to its end.
// False when the socket cannot be had, the request is not taken, the kernel
// answers an error, the answer is cut short or onMessage answers false.
bool sockDiagExchange(const void* message, std::size_t size,
                      const std::function<bool(const nlmsghdr& header)>& onMessage);

// A socket diagnostics socket kept from one exchange to the next, for a
// dump asked for again and again. It is made when first needed and made
// anew after any exchange that did not end at its answer's end: what was
// left of one answer is never read as part of the next.
class DiagSocket {
 public:
  // As sockDiagExchange, on the kept socket.
  bool exchange(const void* message, std::size_t size,
                const std::function<bool(const nlmsghdr& header)>& onMessage);

 private:
  UniqueFd fd_{-1};
};

// What the messages of one receive came to: more are to come, the answer
// ended (NLMSG_DONE), or it failed (NLMSG_ERROR, onMessage answered false,
// a message cut short).
enum class DiagWalk { kMore, kDone, kFailed };

// Calls onMessage with each message in the bytes of one receive, up to the
// answer's end. The bytes are aligned as a netlink header is; each message
// handed on lies within them.
DiagWalk walkDiagMessages(const char* bytes, std::size_t size,
                          const std::function<bool(const nlmsghdr& header)>& onMessage);

// Where the payload of one message of an answer starts, when the message
// holds at least size bytes of it; nullptr for one too short.
const void* diagPayload(const nlmsghdr& header, std::size_t size);

// The message of one socket in an answer, a Message (an inet_diag_msg, a
// unix_diag_msg...) after the netlink header; nullptr for a message too
// short to hold one.
template <typename Message>
const Message* diagMessageIn(const nlmsghdr& header) {
  return static_cast<const Message*>(diagPayload(header, sizeof(Message)));
}

// Dumps the sockets request asks for (an inet_diag_req_v2, a unix_diag_req...)
// and appends to sockets what parse makes of each socket's message; parse
// answers nothing for a socket to leave out. False, with sockets holding what
// came before the failure, when the dump fails or would take sockets past
// kMaxDumpedSockets.
template <typename Request, typename Socket, typename Parse>
bool dumpSockets(DiagSocket& diag, const Request& request, std::vector<Socket>& sockets, Parse parse) {
  struct {
    nlmsghdr header;
    Request request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request = request;
  return diag.exchange(&message, sizeof message, [&](const nlmsghdr& header) {
    if (sockets.size() >= kMaxDumpedSockets) return false;
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return true;
    std::optional<Socket> socket = parse(header);
    if (socket) sockets.push_back(std::move(*socket));
    return true;
  });
}

// The same on a socket of its own, closed after the dump.
template <typename Request, typename Socket, typename Parse>
bool dumpSockets(const Request& request, std::vector<Socket>& sockets, Parse parse) {
  DiagSocket diag;
  return dumpSockets(diag, request, sockets, parse);
}

}  // namespace micwatch::platform_linux
