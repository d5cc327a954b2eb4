#include "platform/linux/kernel/server_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

const std::string kServer = "/run/user/1000/pulse/native";
const std::string kSecond = "/srv/shared/pulse";
const std::string kDaemon = "/run/user/1000/pipewire-0";
constexpr SocketFile kServerFile{0x2a, 1001};
constexpr SocketFile kSecondFile{0x800001, 2002};
constexpr SocketFile kDaemonFile{0x2a, 1006};
// A listener another user bound under the server's name, its file elsewhere.
constexpr SocketFile kLookAlikeFile{0x2b, 1001};

TcpEndpoint at(std::uint16_t port) {
  return *tcpPeerEndpoint("TCP/IP client from 127.0.0.1:" + std::to_string(port));
}

UnixSocket client(std::uint32_t inode, std::uint32_t peer) { return {inode, peer, "", std::nullopt}; }

// The server process holds 11, 21, 31 (accepted Unix connections), 40 (its
// own connection to the PipeWire daemon) and 51 (an accepted TCP
// connection). We hold 10; 80 reached the look-alike.
const std::vector<UnixSocket> kUnix = {
    client(10, 11), {11, 10, kServer, kServerFile}, client(20, 21), {21, 20, kServer, kServerFile},
    client(30, 31), {31, 30, kSecond, kSecondFile}, client(40, 41), {41, 40, kDaemon, kDaemonFile},
    client(60, 61), {61, 60, kDaemon, kDaemonFile}, client(80, 81), {81, 80, kServer, kLookAlikeFile},
};
const std::vector<TcpSocket> kTcp = {
    {at(50000), at(4713), 50},
    {at(4713), at(50000), 51},  // a TCP client
    {at(50001), at(80), 70},
    {at(80), at(50001), 71},  // unrelated
};

TEST(ServerConnections, OurConnectionToThePipeWireDaemonIsNotTakenForTheServers) {
  // We hold 10 (to the server) and 60 (to the daemon); 99 is not in the dump.
  EXPECT_EQ(withoutPipeWireDaemonConnections(kUnix, {60, 10, 99}, ""), (std::vector<std::uint32_t>{10, 99}));
  EXPECT_EQ(serverEndOf(kUnix, withoutPipeWireDaemonConnections(kUnix, {60, 10}, "")), 11U);
  // A daemon socket of another name, given by PIPEWIRE_REMOTE.
  const std::vector<UnixSocket> renamed = {
      client(10, 11), {11, 10, kServer, kServerFile}, client(60, 61), {61, 60, "/srv/pw.sock", kDaemonFile}};
  EXPECT_EQ(withoutPipeWireDaemonConnections(renamed, {60, 10}, "pw.sock"), (std::vector<std::uint32_t>{10}));
}

TEST(ServerConnections, EverySocketOfTheServerProcessCounts) {
  const auto connections = serverConnections(kUnix, kTcp, {10}, {11, 21, 31, 40, 51}, std::nullopt);
  EXPECT_EQ(connections.soundServer, (std::set<std::uint32_t>{10, 20, 30, 50}));
  EXPECT_EQ(connections.pipeWireDaemon, (std::set<std::uint32_t>{40, 60}))
      << "found from the server's own link";
  EXPECT_EQ(connections.tcp, kTcp);
  EXPECT_EQ(connections.serverSockets, (std::set<std::uint32_t>{11, 21, 31, 40, 51}));
}

TEST(ServerConnections, WithoutTheServerProcessOnlyOurSocketCounts) {
  const auto connections = serverConnections(kUnix, kTcp, {10}, {}, kDaemonFile);
  EXPECT_EQ(connections.soundServer, (std::set<std::uint32_t>{10, 20}));
  EXPECT_EQ(connections.pipeWireDaemon, (std::set<std::uint32_t>{40, 60})) << "from the usual path's file";
  EXPECT_TRUE(serverConnections(kUnix, kTcp, {10}, {}, std::nullopt).pipeWireDaemon.empty());
}

TEST(LookForServerProcess, OnlyFindingItEndsTheLooking) {
  ServerProcess failedRead;
  lookForServerProcess(failedRead, std::nullopt, {10});
  EXPECT_FALSE(failedRead.lookedFor) << "the kernel gave no table: look again next time";
  ServerProcess notThere;
  lookForServerProcess(notThere, std::vector<UnixSocket>{}, {});
  EXPECT_FALSE(notThere.lookedFor);
  EXPECT_EQ(notThere.pid, std::nullopt);
  ServerProcess found{true, 4242};
  lookForServerProcess(found, std::nullopt, {});
  EXPECT_EQ(found.pid, 4242) << "found once: kept";
}

TEST(ServerEndOfOwnConnection, OverUnixOrTcp) {
  EXPECT_EQ(serverEndOfOwnConnection(kUnix, kTcp, {10}), 11U);
  EXPECT_EQ(serverEndOfOwnConnection(kUnix, kTcp, {50}), 51U) << "the tool itself over TCP";
  EXPECT_EQ(serverEndOfOwnConnection(kUnix, kTcp, {99}), std::nullopt);
}

TEST(ServerConnections, AmongSeveralServersOnlyTheConnectionToTheOnesOwnListenerLeadsToIt) {
  // We hold 10 (to kServer), 30 (to kSecond), 60 (to the daemon) and 80 (to
  // a listener bound under kServer's name).
  EXPECT_EQ(ownConnectionsTo(kUnix, {10, 30, 60, 80, 99}, {kServerFile}), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(ownConnectionsTo(kUnix, {10, 30, 60}, {kSecondFile, kDaemonFile}),
            (std::vector<std::uint32_t>{30, 60}));
  const std::vector<UnixSocket> unbound = {client(10, 11), {11, 10, kServer, std::nullopt}};
  EXPECT_TRUE(ownConnectionsTo(unbound, {10}, {kServerFile}).empty()) << "a peer bound to no file";
}

// The sockets the tool holds are no client's connection when claims are
// checked: they are read with the connections, each of them, whichever
// server they lead to.
TEST(ReadServerConnections, CarryEverySocketThisProcessHolds) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  ServerProcess server;
  const auto connections = readServerConnections(server, false, ServerPlace{{"/nonexistent/socket"}, {}});
  for (const int fd : {first.get(), second.get()}) {
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_TRUE(connections.ownSockets.contains(static_cast<std::uint32_t>(status.st_ino)));
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
