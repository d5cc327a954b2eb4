/*
 * Checks the text parsers and the table searches on made-up values, then the real kernel table on
 * a live loopback connection. The made-up tables list both ends of each local connection, because
 * tcpClientSocket needs the mirrored entry. The last test joins the parts: it goes from a peer
 * description to an inode, and from there to the sockets this process holds.
 */
#include "platform/linux/kernel/inet_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/unix_sockets.h"

namespace micwatch::platform_linux {
namespace {

// Dereferences the parsed result unchecked, so it takes only a valid dotted IPv4 address and a
// port above 0.
TcpEndpoint v4(const char* address, std::uint16_t port) {
  return *tcpPeerEndpoint("TCP/IP client from " + std::string(address) + ":" + std::to_string(port));
}

TEST(TcpPeerEndpoint, ReadsTheAddressThePulseAudioServerNames) {
  const auto loopback4 = tcpPeerEndpoint("TCP/IP client from 127.0.0.1:49884");
  ASSERT_TRUE(loopback4);
  EXPECT_EQ(loopback4->port, 49884);
  // The IPv4 address sits in the last four bytes, after the 0xff 0xff mark of the mapped form.
  EXPECT_EQ(loopback4->address,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  const auto loopback6 = tcpPeerEndpoint("TCP/IP client from [::1]:60506");
  ASSERT_TRUE(loopback6);
  EXPECT_EQ(loopback6->port, 60506);
  EXPECT_EQ(loopback6->address[15], 1);
  EXPECT_EQ(tcpPeerEndpoint("TCP/IP client from [::ffff:127.0.0.1]:49884"), loopback4)
      << "an IPv4-mapped address is the IPv4 one";
  // Each text breaks one rule: the prefix and its case, a missing host or port, the port's range,
  // text after the port, brackets that do not suit the family, or a name in place of an address.
  for (const char* other :
       {"UNIX socket client", "", "TCP/IP client from 127.0.0.1", "TCP/IP client from :80",
        "TCP/IP client from 127.0.0.1:0", "TCP/IP client from 127.0.0.1:65536",
        "TCP/IP client from 127.0.0.1:80x", "TCP/IP client from ::1:80", "TCP/IP client from [127.0.0.1]:80",
        "TCP/IP client from host.example:80", "tcp/ip client from 127.0.0.1:80"}) {
    EXPECT_EQ(tcpPeerEndpoint(other), std::nullopt) << other;
  }
  // isTcpPeer looks at the prefix alone, so it can be true where tcpPeerEndpoint gives nothing.
  EXPECT_TRUE(isTcpPeer("TCP/IP client from garbage"));
  EXPECT_FALSE(isTcpPeer("UNIX socket client"));
}

TEST(TcpClientSocket, IsTheLocalEndWhoseServerEndIsHere) {
  const TcpEndpoint server = v4("127.0.0.1", 4713);
  const TcpEndpoint client = v4("127.0.0.1", 50000);
  const TcpEndpoint otherClient = v4("127.0.0.1", 50001);
  const TcpEndpoint elsewhere = v4("192.0.2.7", 50000);
  const TcpEndpoint lan = v4("192.0.2.1", 4713);
  // Each local connection takes two rows with the endpoints swapped and an inode of its own for
  // each end; the last two rows have no mirror.
  const std::vector<TcpSocket> sockets = {
      {client, server, 11},
      {server, client, 12},  // a local client
      {otherClient, server, 21},
      {server, otherClient, 22},                         // another
      {lan, elsewhere, 32},                              // a remote client: its end is not here
      {v4("127.0.0.1", 50002), v4("10.0.0.1", 80), 41},  // one of ours to a remote web server
  };
  struct Case {
    const char* what;
    TcpEndpoint peer;
    std::set<std::uint32_t> serverSockets;
    std::optional<std::uint32_t> inode;
  };
  // Inode 12 is the server's end of the first client's connection. The set {12, 22} contains it
  // and leads to 11; the set {22} does not, so the client is not found.
  const Case cases[] = {
      {"local client", client, {}, 11},
      {"local client, server end held by the server", client, {12, 22}, 11},
      {"server end held by someone else", client, {22}, std::nullopt},
      {"remote peer", elsewhere, {}, std::nullopt},
      {"no server end for this local socket", v4("127.0.0.1", 50002), {}, std::nullopt},
      {"nobody", v4("127.0.0.1", 9), {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpClientSocket(sockets, c.peer, c.serverSockets), c.inode) << c.what;

  // The same local port may be reused towards two servers: then it says nothing.
  const TcpEndpoint secondServer = v4("127.0.0.1", 4714);
  auto reused = sockets;
  reused.push_back({client, secondServer, 51});
  reused.push_back({secondServer, client, 52});
  EXPECT_EQ(tcpClientSocket(reused, client, {}), std::nullopt);
  EXPECT_EQ(tcpClientSocket(reused, client, {12}), 11U) << "the server's own end decides";
}

TEST(LoopbackServerEndpoint, OnlyAServerOnThisMachineIsNamed) {
  const struct {
    const char* entry;
    std::optional<TcpEndpoint> endpoint;
  } cases[] = {
      {"tcp:127.0.0.1:4000", v4("127.0.0.1", 4000)},
      {"tcp4:127.0.0.2", v4("127.0.0.2", 4713)},
      {"tcp:localhost:4001", v4("127.0.0.1", 4001)},
      {"tcp6:[::1]:4002", tcpPeerEndpoint("TCP/IP client from [::1]:4002")},
      {"tcp6:[::1]", tcpPeerEndpoint("TCP/IP client from [::1]:4713")},
      {"tcp:192.168.1.5:4713", std::nullopt},  // a host elsewhere: the kernel cannot tell its listener
      {"tcp:127.0.0.1:0", std::nullopt},
      {"tcp:127.0.0.1:port", std::nullopt},
      {"/run/user/1000/pulse/native", std::nullopt},
      {"unix:/tmp/x", std::nullopt},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(loopbackServerEndpoint(entry.entry), entry.endpoint) << entry.entry;
}

TEST(TcpListenerUid, TheListenerOnTheAddressOrOnEveryAddressAtThePort) {
  const std::vector<TcpListener> listeners{{v4("127.0.0.1", 4000), 1000}, {v4("0.0.0.0", 4001), 0}};
  EXPECT_EQ(tcpListenerUid(listeners, v4("127.0.0.1", 4000)), 1000U);
  EXPECT_EQ(tcpListenerUid(listeners, v4("127.0.0.1", 4001)), 0U);
  EXPECT_FALSE(tcpListenerUid(listeners, v4("127.0.0.2", 4000)));
  EXPECT_FALSE(tcpListenerUid(listeners, v4("127.0.0.1", 4002)));
}

TEST(EstablishedTcpSockets, ShowsBothEndsOfALoopbackConnection) {
  const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads it back into
  // the address used to connect.
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the connection from the listen queue, so this blocking connect returns
  // before accept4 is called in the same thread.
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  sockaddr_in clientAddress{};
  length = sizeof clientAddress;
  // The client's port was also chosen by the kernel, and is needed to build the description a
  // server would give of this client.
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);

  const auto sockets = establishedTcpSockets();
  ASSERT_TRUE(sockets);
  const auto peer =
      tcpPeerEndpoint("TCP/IP client from 127.0.0.1:" + std::to_string(ntohs(clientAddress.sin_port)));
  ASSERT_TRUE(peer);
  // With an empty set the holder of the server end is not checked; here this process holds both
  // ends.
  const auto inode = tcpClientSocket(*sockets, *peer, {});
  ASSERT_TRUE(inode);
  const auto mine = socketInodesOf(static_cast<std::int32_t>(getpid()));
  EXPECT_NE(std::find(mine.begin(), mine.end(), *inode), mine.end()) << "the client end is ours";
}

}  // namespace
}  // namespace micwatch::platform_linux
