/*
 * Checks how a pid that a sound client claims is traced to a real host process using kernel facts
 * alone. The first tests cover the pieces: reading a namespace pid from status text, an inode from
 * a socket link, and the client ends of a server's connections. The last test joins such client
 * inodes with a fake process table, which reaches the code under test as a set of callbacks, so no
 * real /proc is read.
 */
#include "platform/linux/kernel_pids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/linux/unix_sockets.h"

namespace micwatch::platform_linux {
namespace {

TEST(InnermostNamespacePid, IsTheLastNSpidField) {
  struct Case {
    std::string status;
    std::optional<std::int32_t> pid;
  };
  // A last field that is not a number gives nothing: "4242\tx" must not fall back to 4242. The
  // third case ends without a newline and still counts.
  const Case cases[] = {
      {"Name:\tparecord\nNSpid:\t4242\t2\nNSsid:\t1\n", 2},
      {"Name:\tparecord\nNSpid:\t4242\n", 4242},
      {"Name:\tparecord\nNSpid:\t4242 17 3", 3},
      {"Name:\tparecord\nPid:\t4242\n", std::nullopt},
      {"Name:\tNSpid:\t7\n", std::nullopt},  // only a real line counts
      {"Name:\tx\nNSpid:\t4242\tx\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(innermostNamespacePid(c.status), c.pid) << c.status;
}

TEST(SocketInode, ParsesOnlySocketLinks) {
  EXPECT_EQ(socketInode("socket:[12345]"), 12345U);
  // Inodes are kept as 32-bit values in these tests, and 99999999999 is above their maximum of
  // 4294967295, so it must be refused, not wrapped.
  for (const char* link :
       {"pipe:[12345]", "socket:[]", "socket:[12x]", "socket:[12345", "/dev/null", "socket:[99999999999]"}) {
    EXPECT_EQ(socketInode(link), std::nullopt) << link;
  }
}

TEST(ServerClientSockets, AreThePeersOfTheServerEndsNamedLikeOurs) {
  const std::string server = "/run/user/1000/pulse/native";
  const std::vector<UnixSocket> sockets = {
      {100, 101, ""},   {101, 100, server},  // our own connection
      {200, 201, ""},   {201, 200, server},  // another client's
      {300, 301, ""},   {301, 300, server}, {400, 401, ""}, {401, 400, "/run/dbus/system_bus_socket"},
      {500, 0, server},  // unconnected, no peer
  };
  // Inode 7 is not in the table and adds nothing. 100 leads to its peer 101, whose name picks the
  // server; the other ends with that name, 201 and 301, then give 200 and 300. 500 has the name
  // too, but its peer 0 must not appear.
  EXPECT_EQ(serverClientSockets(sockets, {7, 100}), (std::set<std::uint32_t>{100, 200, 300}));
  EXPECT_EQ(serverClientSockets(sockets, {400}), (std::set<std::uint32_t>{400})) << "another server";
  EXPECT_TRUE(serverClientSockets(sockets, {200 + 1}).empty()) << "a server end is no client";
  EXPECT_TRUE(serverClientSockets(sockets, {}).empty());
}

// Processes as /proc would show them: host pid -> sockets, namespace pid, name.
struct FakeProcess {
  std::vector<std::uint32_t> sockets;
  std::optional<std::int32_t> innermostPid;  // set: lives in another pid namespace
  std::string name;
};

// The callbacks keep a reference to the map, so it must outlive the view.
ProcessView viewOf(const std::map<std::int32_t, FakeProcess>& processes) {
  ProcessView view;
  view.holdsAnyOf = [&processes](std::int32_t pid, const std::set<std::uint32_t>& sockets) {
    const auto found = processes.find(pid);
    if (found == processes.end()) return false;
    const auto& held = found->second.sockets;
    return std::any_of(held.begin(), held.end(),
                       [&](std::uint32_t inode) { return sockets.contains(inode); });
  };
  view.pidsInOtherPidNamespaces = [&processes] {
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : processes) {
      if (process.innermostPid) pids.push_back(pid);
    }
    return pids;
  };
  // Unlike holdsAnyOf, which answers false for an unknown pid, this and nameOf throw through at(),
  // so they may be asked only about pids in the map.
  view.innermostPid = [&processes](std::int32_t pid) { return processes.at(pid).innermostPid; };
  view.nameOf = [&processes](std::int32_t pid) { return processes.at(pid).name; };
  return view;
}

TEST(KernelBackedPid, ClaimsAreBackedByTheProcessHoldingTheConnection) {
  const std::set<std::uint32_t> clients = {10, 20, 30, 40};
  const std::map<std::int32_t, FakeProcess> processes = {
      {1, {{}, std::nullopt, "systemd"}},
      {2, {{99}, std::nullopt, "bash"}},           // host pid 2 holds no connection
      {500, {{5, 10}, std::nullopt, "parecord"}},  // an ordinary client
      {600, {{20}, 2, "zoom"}},                    // sandboxed, pid 2 inside
      {700, {{30}, 2, "firefox"}},                 // another sandbox, pid 2 too
      {800, {{77}, 3, "chromium"}},                // sandboxed, holds no connection
      {900, {{40}, 9, "discord"}},
  };
  struct Case {
    const char* what;
    std::int32_t claim;
    std::string binary;
    std::optional<std::int32_t> pid;
  };
  // Claim 2 matches host pid 2, whose socket 99 is no client's, and the namespace pid of both 600
  // and 700, which hold 20 and 30. Only the name "zoom" singles out 600. Linux cuts process names
  // to 15 characters, so the long binary becomes "firefox-bin-wit", which is not "firefox".
  const Case cases[] = {
      {"claim checks out", 500, "parecord", 500},
      {"sandboxed app by its namespace pid", 9, "discord", 900},
      {"namespace pid shared: the binary decides", 2, "zoom", 600},
      {"binary cut like the kernel's name", 2, "firefox-bin-with-a-long-name", std::nullopt},
      {"namespace pid shared, no binary", 2, "", std::nullopt},
      {"candidate holds no connection", 3, "chromium", std::nullopt},
      {"claim of someone else's pid", 1, "parecord", std::nullopt},
      {"claim of nobody", 4242, "parecord", std::nullopt},
  };
  const ProcessView view = viewOf(processes);
  for (const auto& c : cases) EXPECT_EQ(kernelBackedPid(c.claim, c.binary, clients, view), c.pid) << c.what;
}

}  // namespace
}  // namespace micwatch::platform_linux
