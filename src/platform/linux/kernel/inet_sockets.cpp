/*
 * Finds which local socket or listener belongs to a TCP address given as text. Two paths meet in
 * one endpoint form: the kernel's inet_diag messages are parsed into sockets and listeners, and
 * peer descriptions or server entries are parsed into endpoints. Both store 16 address bytes and a
 * host-order port, so plain equality joins them. A caller takes a table first, then searches it
 * with tcpClientSocket or tcpListenerUid, which read nothing from the kernel themselves.
 */
#include "platform/linux/kernel/inet_sockets.h"

#include "platform/linux/kernel/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace micwatch::platform_linux {
namespace {

constexpr std::string_view kTcpPeerPrefix = "TCP/IP client from ";

// Builds ::ffff:a.b.c.d: ten zero bytes from the default endpoint, two of 0xff, then the four
// address bytes in network order.
TcpEndpoint mappedV4(const std::uint8_t* v4, std::uint16_t port) {
  TcpEndpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, v4, 4);
  endpoint.port = port;
  return endpoint;
}

// The kernel gives the port in network order and it is swapped here, so it compares equal to ports
// read from text. An address other than AF_INET is copied as 16 bytes; tcpMessageIn has let only
// IPv4 and IPv6 through by then.
TcpEndpoint endpointOf(int family, const __be32* address, __be16 port) {
  const auto hostPort = ntohs(port);
  if (family == AF_INET) return mappedV4(reinterpret_cast<const std::uint8_t*>(address), hostPort);
  TcpEndpoint endpoint;
  std::memcpy(endpoint.address.data(), address, endpoint.address.size());
  endpoint.port = hostPort;
  return endpoint;
}

// One family's TCP sockets in one state, each parsed as parse gives it.
template <typename Socket, typename Parse>
bool dumpTcp(int family, int state, std::vector<Socket>& sockets, Parse parse) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  // The state field is a bit mask with one bit for each TCP state, so the shift asks for this
  // state alone.
  request.idiag_states = 1U << state;
  return dumpSockets(request, sockets, parse);
}

bool dumpListeners(int family, std::vector<TcpListener>& listeners) {
  return dumpTcp(family, kListening, listeners, parseTcpListener);
}

bool isLoopback(const TcpEndpoint& endpoint) {
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mappedV4Loopback = endpoint.address[10] == 0xff && endpoint.address[11] == 0xff &&
                                endpoint.address[12] == 127 &&
                                std::all_of(endpoint.address.begin(), endpoint.address.begin() + 10,
                                            [](std::uint8_t byte) { return byte == 0; });
  return mappedV4Loopback || endpoint.address == kV6Loopback;
}

bool dumpFamily(int family, std::vector<TcpSocket>& sockets) {
  return dumpTcp(family, kEstablished, sockets, parseTcpSocket);
}

// A port from 1 to 65535 with nothing after it: "65536" overflows the 16-bit type, "80x" leaves
// text over and "0" is refused by value.
std::optional<std::uint16_t> portOf(std::string_view digits) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port == 0) {
    return std::nullopt;
  }
  return port;
}

// The message of a TCP socket: nullptr for one too short to be a socket's
// or of a family other than IPv4 and IPv6.
const inet_diag_msg* tcpMessageIn(const nlmsghdr& header) {
  const auto* message = diagMessageIn<inet_diag_msg>(header);
  if (message == nullptr) return nullptr;
  return message->idiag_family == AF_INET || message->idiag_family == AF_INET6 ? message : nullptr;
}

}  // namespace

std::optional<TcpSocket> parseTcpSocket(const nlmsghdr& header) {
  const inet_diag_msg* message = tcpMessageIn(header);
  if (message == nullptr) return std::nullopt;
  const int family = message->idiag_family;
  return TcpSocket{endpointOf(family, message->id.idiag_src, message->id.idiag_sport),
                   endpointOf(family, message->id.idiag_dst, message->id.idiag_dport), message->idiag_inode};
}

std::optional<TcpListener> parseTcpListener(const nlmsghdr& header) {
  const inet_diag_msg* message = tcpMessageIn(header);
  if (message == nullptr) return std::nullopt;
  return TcpListener{endpointOf(message->idiag_family, message->id.idiag_src, message->id.idiag_sport),
                     message->idiag_uid};
}

std::optional<std::vector<TcpSocket>> establishedTcpSockets() {
  std::vector<TcpSocket> sockets;
  // Only a failed IPv4 dump makes the whole answer unknown.
  if (!dumpFamily(AF_INET, sockets)) return std::nullopt;
  // A kernel without IPv6 has no IPv6 sockets either.
  dumpFamily(AF_INET6, sockets);
  return sockets;
}

std::optional<std::vector<TcpListener>> listeningTcpSockets() {
  std::vector<TcpListener> listeners;
  if (!dumpListeners(AF_INET, listeners)) return std::nullopt;
  // The result is ignored for the same reason as in establishedTcpSockets: the IPv4 listeners
  // still count.
  dumpListeners(AF_INET6, listeners);
  return listeners;
}

std::optional<TcpEndpoint> loopbackServerEndpoint(std::string_view entry) {
  constexpr std::uint16_t kDefaultPort = 4713;
  for (const std::string_view prefix : {"tcp4:", "tcp6:", "tcp:"}) {
    if (!entry.starts_with(prefix)) continue;
    auto hostPort = entry.substr(prefix.size());
    std::uint16_t port = kDefaultPort;
    const auto colon = hostPort.rfind(':');
    // A colon with a ']' somewhere after it belongs to an IPv6 address, not to a port. In "[::1]"
    // the last colon is inside the brackets, so port 4713 stays; in "[::1]:4002" it is outside and
    // gives 4002.
    if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
      const auto given = portOf(hostPort.substr(colon + 1));
      if (!given) return std::nullopt;
      port = *given;
      hostPort = hostPort.substr(0, colon);
    }
    // No name is looked up: localhost is the one host name understood, and others fail in the
    // address parser below.
    if (hostPort == "localhost") hostPort = "127.0.0.1";
    const bool bracketed = hostPort.starts_with('[') && hostPort.ends_with(']');
    // The entry is rewritten as a peer description so that tcpPeerEndpoint does the address
    // parsing and both kinds of text give identical endpoints.
    const auto endpoint =
        tcpPeerEndpoint(std::string(kTcpPeerPrefix) + std::string(hostPort) + ":" + std::to_string(port));
    if (!endpoint || (bracketed && hostPort.size() < 3) || !isLoopback(*endpoint)) return std::nullopt;
    return endpoint;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> tcpListenerUid(const std::vector<TcpListener>& listeners,
                                            const TcpEndpoint& server) {
  const TcpEndpoint everyV4 = mappedV4(std::array<std::uint8_t, 4>{}.data(), server.port);
  const TcpEndpoint everyV6{{}, server.port};
  for (const TcpListener& listener : listeners) {
    if (listener.local == server || listener.local == everyV4 || listener.local == everyV6)
      return listener.uid;
  }
  return std::nullopt;
}

bool isTcpPeer(std::string_view peer) { return peer.starts_with(kTcpPeerPrefix); }

std::optional<TcpEndpoint> tcpPeerEndpoint(std::string_view peer) {
  if (!isTcpPeer(peer)) return std::nullopt;
  const auto text = peer.substr(kTcpPeerPrefix.size());
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = portOf(text.substr(colon + 1));
  auto host = text.substr(0, colon);
  // Brackets decide the family: IPv6 must have them and IPv4 must not. "::1:80" would split into
  // host "::1" and port 80, but is refused for want of brackets.
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!port || host.empty() || host.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string hostText(host);
  TcpEndpoint endpoint;
  std::array<std::uint8_t, 4> v4{};
  if (!bracketed && inet_pton(AF_INET, hostText.c_str(), v4.data()) == 1) return mappedV4(v4.data(), *port);
  if (bracketed && inet_pton(AF_INET6, hostText.c_str(), endpoint.address.data()) == 1) {
    endpoint.port = *port;
    return endpoint;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> tcpClientSocket(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                                             const std::set<std::uint32_t>& serverSockets) {
  std::optional<std::uint32_t> found;
  for (const TcpSocket& candidate : sockets) {
    // An inode of 0 names no socket that could be traced to a process.
    if (candidate.local != client || candidate.inode == 0) continue;
    // The other end of a local connection is in the same table with its two endpoints swapped. A
    // remote client's own end is not there, so nothing matches it.
    const bool serverEndHere = std::any_of(sockets.begin(), sockets.end(), [&](const TcpSocket& other) {
      return other.local == candidate.remote && other.remote == client &&
             (serverSockets.empty() || serverSockets.contains(other.inode));
    });
    if (!serverEndHere) continue;
    if (found) return std::nullopt;  // one port, several connections: which one is unknown
    found = candidate.inode;
  }
  return found;
}

}  // namespace micwatch::platform_linux
