#pragma once

// TCP connections as the kernel's socket table shows them (the inet_diag
// interface of sock_diag, IPv4 and IPv6): which socket owns which end of a
// connection, so that an address and port the sound server names for a
// client lead to the socket, and from there to the process holding it.

#include <linux/netlink.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// An address and port; IPv4 addresses are kept IPv4-mapped (::ffff:a.b.c.d)
// so that both ends of a connection compare alike whichever family each
// side's socket has.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  auto operator<=>(const TcpEndpoint&) const = default;
};

struct TcpSocket {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::uint32_t inode = 0;

  bool operator==(const TcpSocket&) const = default;
};

// Every established TCP socket of this network namespace; nothing when the
// kernel will not say.
std::optional<std::vector<TcpSocket>> establishedTcpSockets();

// A listening TCP socket, and the uid that made it.
struct TcpListener {
  TcpEndpoint local;
  std::uint32_t uid = 0;
};

// Every listening TCP socket of this network namespace; nothing when the
// kernel will not say.
std::optional<std::vector<TcpListener>> listeningTcpSockets();

// One message of an inet_diag dump made into a value: nothing for one too
// short to be a socket's or of another family. The dumps above parse each
// message so; declared here for the tests that hand them made-up ones.
std::optional<TcpSocket> parseTcpSocket(const nlmsghdr& header);
std::optional<TcpListener> parseTcpListener(const nlmsghdr& header);

// The endpoint of a server on this machine that a server string's entry
// names over TCP ("tcp:127.0.0.1:4713", "tcp6:[::1]:4713", "tcp:localhost",
// the port 4713 where none is given); nothing for any other entry, a host
// elsewhere included: only a listener here can be told by the kernel.
std::optional<TcpEndpoint> loopbackServerEndpoint(std::string_view entry);

// The uid of the listener a connection to the endpoint would reach: one on
// that address or on every address, at that port.
std::optional<std::uint32_t> tcpListenerUid(const std::vector<TcpListener>& listeners,
                                            const TcpEndpoint& server);

// The endpoint in a PulseAudio peer description, "TCP/IP client from
// 127.0.0.1:4242" or "TCP/IP client from [::1]:4242"; nothing for any
// other text (a Unix socket client, say).
std::optional<TcpEndpoint> tcpPeerEndpoint(std::string_view peer);

// Whether the server names this client's end as a TCP address.
bool isTcpPeer(std::string_view peer);

// The socket at the client's end of the connection whose far end is
// `client`: the one socket with that local endpoint whose peer socket (the
// server's end) is here too and, when serverSockets is not empty, is held
// by the server. Nothing for a peer on another host, or when several
// connections fit.
std::optional<std::uint32_t> tcpClientSocket(const std::vector<TcpSocket>& sockets, const TcpEndpoint& client,
                                             const std::set<std::uint32_t>& serverSockets);

}  // namespace micwatch::platform_linux
