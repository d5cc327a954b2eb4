#include "platform/linux/kernel/server_sockets.h"

#include <gtest/gtest.h>

namespace micwatch::platform_linux {
namespace {

const std::string kServer = "/run/user/1000/pulse/native";
const std::string kSecond = "/srv/shared/pulse";
const std::string kDaemon = "/run/user/1000/pipewire-0";

TcpEndpoint at(std::uint16_t port) {
  return *tcpPeerEndpoint("TCP/IP client from 127.0.0.1:" + std::to_string(port));
}

// The server process holds 11, 21, 31 (accepted Unix connections), 40 (its
// own connection to the PipeWire daemon) and 51 (an accepted TCP
// connection). We hold 10.
const std::vector<UnixSocket> kUnix = {
    {10, 11, ""},      {11, 10, kServer}, {20, 21, ""},      {21, 20, kServer}, {30, 31, ""},
    {31, 30, kSecond}, {40, 41, ""},      {41, 40, kDaemon}, {60, 61, ""},      {61, 60, kDaemon},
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
      {10, 11, ""}, {11, 10, kServer}, {60, 61, ""}, {61, 60, "/srv/pw.sock"}};
  EXPECT_EQ(withoutPipeWireDaemonConnections(renamed, {60, 10}, "pw.sock"), (std::vector<std::uint32_t>{10}));
}

TEST(ServerConnections, EverySocketOfTheServerProcessCounts) {
  const auto connections = serverConnections(kUnix, kTcp, {10}, {11, 21, 31, 40, 51}, "");
  EXPECT_EQ(connections.soundServer, (std::set<std::uint32_t>{10, 20, 30, 50}));
  EXPECT_EQ(connections.pipeWireDaemon, (std::set<std::uint32_t>{40, 60}))
      << "found from the server's own link";
  EXPECT_EQ(connections.tcp, kTcp);
  EXPECT_EQ(connections.serverSockets, (std::set<std::uint32_t>{11, 21, 31, 40, 51}));
}

TEST(ServerConnections, WithoutTheServerProcessOnlyOurSocketCounts) {
  const auto connections = serverConnections(kUnix, kTcp, {10}, {}, kDaemon);
  EXPECT_EQ(connections.soundServer, (std::set<std::uint32_t>{10, 20}));
  EXPECT_EQ(connections.pipeWireDaemon, (std::set<std::uint32_t>{40, 60})) << "from the usual path";
  EXPECT_TRUE(serverConnections(kUnix, kTcp, {10}, {}, "").pipeWireDaemon.empty());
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
  // We hold 10 (to kServer), 30 (to kSecond) and 60 (to the daemon).
  EXPECT_EQ(ownConnectionsTo(kUnix, {10, 30, 60, 99}, {kServer}), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(ownConnectionsTo(kUnix, {10, 30, 60}, {kSecond, kDaemon}), (std::vector<std::uint32_t>{30, 60}));
  // The listener's path as written differently ("//", "."), and an
  // unnamed peer, which no path names.
  EXPECT_EQ(ownConnectionsTo(kUnix, {10, 30}, {"/run/user/1000//pulse/./native"}),
            (std::vector<std::uint32_t>{10}));
  const std::vector<UnixSocket> unnamed = {{10, 11, ""}, {11, 10, ""}};
  EXPECT_TRUE(ownConnectionsTo(unnamed, {10}, {kServer}).empty());
}

}  // namespace
}  // namespace micwatch::platform_linux
