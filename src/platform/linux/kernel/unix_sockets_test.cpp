/*
 * Exercises the socket lookups in two ways. The functions that only sift a list of UnixSocket get
 * fixed tables, so each answer can be worked out by hand. Those that read descriptors, /proc or
 * the kernel's socket diagnostics get real sockets that this process opens, playing client and
 * server at once. The live tests see the process's whole descriptor table, including what the test
 * runner has open, so they look for particular inodes or compare two readings instead of expecting
 * fixed totals.
 */
#include "platform/linux/kernel/unix_sockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/socket_files.h"
#include "support/local_sockets.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

TEST(SocketInode, ParsesOnlySocketLinks) {
  EXPECT_EQ(socketInode("socket:[12345]"), 12345U);
  // Each link fails at a different step: the wrong prefix, no digits, a parse that stops at the x
  // before the end, no closing bracket, no prefix at all, and a number too large for the 32-bit
  // inode, which from_chars reports as out of range.
  for (const char* link :
       {"pipe:[12345]", "socket:[]", "socket:[12x]", "socket:[12345", "/dev/null", "socket:[99999999999]"}) {
    EXPECT_EQ(socketInode(link), std::nullopt) << link;
  }
}

const std::string kServer = "/run/user/1000/pulse/native";
const std::string kSecond = "/srv/shared/pulse";
const std::string kDaemon = "/run/user/1000/pipewire-0";
// Device first, then inode; only the pair identifies a file. The look-alikes below keep inodes
// 1001 and 1006 and change the device from 0x2a to 0x2b, so matching by inode alone would take
// them for the real listeners.
constexpr SocketFile kServerFile{0x2a, 1001};
constexpr SocketFile kSecondFile{0x800001, 2002};
constexpr SocketFile kDaemonFile{0x2a, 1006};
constexpr SocketFile kBusFile{0x19, 4004};
// Listeners another user bound under the server's and the daemon's names,
// their files elsewhere (in a mount namespace of their own, under a link
// of theirs).
constexpr SocketFile kLookAlikeFile{0x2b, 1001};
constexpr SocketFile kLookAlikeDaemonFile{0x2b, 1006};

// A connecting end, with no name and no file. clientsOfServerProcess and listenerFilesConnectedTo
// rely on the empty name to tell it from an accepted end.
UnixSocket client(std::uint32_t inode, std::uint32_t peer) { return {inode, peer, "", std::nullopt}; }

// Our connection (100), another client's (200), a client of a further
// socket (300), a D-Bus connection (400), and the server's own connection
// to the PipeWire daemon (600) beside a client of the daemon (700). 800
// and 900 reached the look-alikes.
const std::vector<UnixSocket> kSockets = {
    client(100, 101),
    {101, 100, kServer, kServerFile},
    client(200, 201),
    {201, 200, kServer, kServerFile},
    client(300, 301),
    {301, 300, kSecond, kSecondFile},
    client(400, 401),
    {401, 400, "/run/dbus/system_bus_socket", kBusFile},
    {500, 0, kServer, kServerFile},  // unconnected, no peer
    client(600, 601),
    {601, 600, kDaemon, kDaemonFile},
    client(700, 701),
    {701, 700, kDaemon, kDaemonFile},
    client(800, 801),
    {801, 800, kServer, kLookAlikeFile},
    client(900, 901),
    {901, 900, kDaemon, kLookAlikeDaemonFile},
};

TEST(ServerClientSockets, AreThePeersOfTheServerEndsCarryingTheFileOfOurs) {
  // 7 is not in the table and is skipped. 100 leads to its peer 101 and so to kServerFile, which
  // 101, 201 and 500 carry; 500 has peer 0 and drops out, leaving clients 100 and 200.
  EXPECT_EQ(serverClientSockets(kSockets, {7, 100}), (std::set<std::uint32_t>{100, 200}))
      << "not the client of a listener bound under the server's name";
  EXPECT_EQ(serverClientSockets(kSockets, {400}), (std::set<std::uint32_t>{400})) << "another server";
  // The peer of 201 is 200, which carries no file, so the set of server files stays empty and no
  // client can match.
  EXPECT_TRUE(serverClientSockets(kSockets, {201}).empty()) << "a server end is no client";
  EXPECT_TRUE(serverClientSockets(kSockets, {}).empty());
  // The unknown 7 is passed over again and 101 is returned because it has a name. From 201 the far
  // end is 200, which has none.
  EXPECT_EQ(serverEndOf(kSockets, {7, 100}), 101U);
  EXPECT_EQ(serverEndOf(kSockets, {201}), std::nullopt);
}

TEST(ClientsOfServerProcess, CountEverySocketTheServerListensOn) {
  // Three accepted ends, a socket without a peer (500) and the server's own outgoing connection
  // (600). As 600 is unnamed, its peer 601 is not taken for a client.
  const std::set<std::uint32_t> server = {101, 201, 301, 500, 600};
  EXPECT_EQ(clientsOfServerProcess(kSockets, server), (std::set<std::uint32_t>{100, 200, 300}))
      << "not its own connection to the daemon";
  // 600 is the only unnamed socket in the set. Its peer's name ends in "pipewire-0", which is what
  // the prefix is compared with, so "dbus" finds nothing.
  EXPECT_EQ(listenerFilesConnectedTo(kSockets, server, "pipewire-"), (std::set<SocketFile>{kDaemonFile}));
  EXPECT_TRUE(listenerFilesConnectedTo(kSockets, server, "dbus").empty());
  EXPECT_EQ(clientsOfListeners(kSockets, {kDaemonFile}), (std::set<std::uint32_t>{600, 700}))
      << "not the client of a listener bound under the daemon's name";
  EXPECT_TRUE(clientsOfListeners(kSockets, {}).empty());
}

TEST(PidsHolding, FindsThisProcessBySocket) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  const auto self = static_cast<std::int32_t>(getpid());
  const auto mine = socketInodesOf(self);
  ASSERT_FALSE(mine.empty());
  // The limit of 2 leaves room for a second holder; with 1 the scan would stop at this process and
  // could not show that it is the only one found. The last socket read is used because one
  // inherited at a low number may be held by the parent too.
  EXPECT_EQ(pidsHolding(mine.back(), 2), (std::vector<std::int32_t>{self}));
  EXPECT_TRUE(holdsAnySocket(self, {mine.back()}));
  EXPECT_FALSE(holdsAnySocket(self, {}));
}

// Our own sockets are asked by descriptor rather than read from /proc: they
// must be the very sockets /proc names, and only sockets. A path opened on a
// bound socket's file stats as a socket too, with the file's inode.
TEST(OwnSockets, AreTheSocketsProcNamesWithTheirDescriptors) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  const UniqueFd first(pair[0]);
  const UniqueFd second(pair[1]);
  char directory[] = "/tmp/micwatch-own-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/listener";
  const UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy adds no terminating zero; the zeroed address and the byte held back supply it.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // O_PATH is needed because an ordinary open of a socket file fails.
  const UniqueFd socketFile(open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(socketFile);
  struct stat fileStatus {};
  ASSERT_EQ(fstat(socketFile.get(), &fileStatus), 0);
  ASSERT_TRUE(S_ISSOCK(fileStatus.st_mode));

  // Both readings are taken while the same descriptors are open. The file and then its directory
  // are removed before the results are checked, so a failed check below leaves nothing behind.
  const auto own = ownSockets();
  const auto fromProc = socketInodesOf(static_cast<std::int32_t>(getpid()));
  unlink(path.c_str());
  rmdir(directory);
  std::vector<std::uint32_t> inodes;
  inodes.reserve(own.size());
  for (const OwnSocket& socket : own) inodes.push_back(socket.inode);
  EXPECT_EQ(std::set<std::uint32_t>(inodes.begin(), inodes.end()),
            std::set<std::uint32_t>(fromProc.begin(), fromProc.end()));
  EXPECT_EQ(ownSocketInodes(), inodes);
  // The set comparison above would hide a socket listed twice; the lengths would not.
  EXPECT_EQ(inodes.size(), fromProc.size()) << "each socket once";
  EXPECT_EQ(std::count(inodes.begin(), inodes.end(), static_cast<std::uint32_t>(fileStatus.st_ino)), 0)
      << "the file's inode is no socket's";
  for (const int fd : {first.get(), second.get(), listener.get()}) {
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const auto found =
        std::find_if(own.begin(), own.end(), [&](const OwnSocket& socket) { return socket.fd == fd; });
    ASSERT_NE(found, own.end()) << fd;
    EXPECT_EQ(found->inode, status.st_ino) << fd;
  }
  // Looked up by descriptor as well: fstat calls this one a socket, so it is the failing SO_TYPE
  // query that keeps it out.
  EXPECT_EQ(std::count_if(own.begin(), own.end(),
                          [&](const OwnSocket& socket) { return socket.fd == socketFile.get(); }),
            0);
}

// Descriptors are asked for by number from 0, then listed past a gap: a
// socket far above the others is found, and none is counted twice.
TEST(SocketInodesOf, FindsEveryDescriptorOnceAcrossGaps) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  // Above kMaxAskedByNumber (256), so only the directory listing can reach it. Closing the
  // original after dup3 leaves one descriptor for the socket, which the count of 1 below depends
  // on.
  constexpr int kFar = 900;
  ASSERT_EQ(dup3(pair[0], kFar, O_CLOEXEC), kFar);
  close(pair[0]);
  const UniqueFd far(kFar);
  const UniqueFd near(pair[1]);
  const auto self = static_cast<std::int32_t>(getpid());
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one.
  const auto inodeOf = [](int fd) {
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return static_cast<std::uint32_t>(status.st_ino);
  };
  const std::uint32_t farInode = inodeOf(far.get());
  const std::uint32_t nearInode = inodeOf(near.get());
  auto read = socketInodesOf(self);
  EXPECT_EQ(std::count(read.begin(), read.end(), farInode), 1);
  // The listing names low descriptors again after they were asked for by number; skipping the
  // numbers below `asked` keeps this at 1.
  EXPECT_EQ(std::count(read.begin(), read.end(), nearInode), 1);
  auto own = ownSocketInodes();
  std::sort(read.begin(), read.end());
  std::sort(own.begin(), own.end());
  EXPECT_EQ(read, own) << "the same sockets as our own descriptors show";
  // Reading stops on the visit that reaches `enough`, so the wanted inode comes last and the read
  // is reported as incomplete. Asking for 2 can never be met by one inode, so that read runs to
  // the end.
  const auto [toFar, complete] = socketInodesOf(self, {farInode}, 1);
  ASSERT_FALSE(toFar.empty());
  EXPECT_EQ(toFar.back(), farInode);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(socketInodesOf(self, {farInode}, 2).second) << "not enough: read to the end";
  EXPECT_EQ(ownDescriptorOf(nearInode), near.get());
  EXPECT_EQ(ownDescriptorOf(farInode), kFar) << "past the gap, from the listing";
  // A descriptor that is no socket yields nullopt, which must not compare equal to inode 0.
  EXPECT_EQ(ownDescriptorOf(0), std::nullopt);
}

// Tells a server at work on our requests from one that leaves them unread
// (stopped, hung): only connections to listeners bound at the paths count.
TEST(UnreadByListenerAt, WhatTheListenerHasNotReadOfEveryConnectionToIt) {
  const support::TempDir dir("unix_sockets_test");
  const std::string server = dir / "native";
  const std::string other = dir / "other";
  // Strictly less, to leave room for the terminating zero in sun_path.
  ASSERT_LT(server.size(), sizeof(sockaddr_un::sun_path));
  // The write succeeds before anyone accepts: a stream connection is usable as soon as it waits in
  // the listener's queue.
  const auto connected = [&](const std::string& path, const std::string& sent) {
    const int fd = support::connectedTo(path);
    EXPECT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    return fd;
  };
  // Returns the accepted end so that the caller keeps it open. Once closed it is no longer among
  // the kernel's sockets, the client's peer leads to no file, and the answer would be nothing
  // instead of 0.
  const auto drained = [](const UniqueFd& listener) {
    const int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    std::array<char, 64> buffer{};
    EXPECT_GT(read(accepted, buffer.data(), buffer.size()), 0);
    return accepted;
  };
  const UniqueFd serverListener(support::listeningAt(server));
  const UniqueFd otherListener(support::listeningAt(other));
  // This process holds the listener itself, but a listening socket is not a connection that
  // reached one, so there is no total at all.
  EXPECT_EQ(unreadByListenerAt({server}), std::nullopt) << "no connection to it";

  const UniqueFd first(connected(server, "auth"));
  const UniqueFd elsewhere(connected(other, "unread"));
  const auto queued = unreadByListenerAt({server});
  ASSERT_TRUE(queued.has_value());
  EXPECT_GT(*queued, 0) << "waiting in the listener's queue, unread";
  const UniqueFd firstAccepted(drained(serverListener));
  // 0 and not nullopt: the connection still counts, with nothing left unread. The accepted end is
  // also ours, but its peer carries no file, so it adds nothing.
  EXPECT_EQ(unreadByListenerAt({server}), 0) << "another listener's unread bytes do not count";
  EXPECT_GT(unreadByListenerAt({dir / "missing", other}).value_or(0), 0);

  const UniqueFd second(connected(server, "auth"));
  EXPECT_GT(unreadByListenerAt({server}).value_or(0), 0) << "one of two connections unread";
  const UniqueFd secondAccepted(drained(serverListener));
  EXPECT_EQ(unreadByListenerAt({dir / "missing", server}), 0);
}

// A listener moved away and another bound at its path: the file at the
// path tells which connections count, not the name each was bound under.
TEST(UnreadByListenerAt, CountsConnectionsToTheFileAtThePath) {
  const support::TempDir dir("unix_sockets_test");
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0700), 0);
  const UniqueFd moved(support::listeningAt(dir / "old/native"));
  const UniqueFd client(support::connectedTo(dir / "old/native"));
  ASSERT_EQ(write(client.get(), "auth", 4), 4);
  // Renaming the directory takes the socket file along with its inode, so the waiting connection
  // still belongs to it, while the next listener creates a new file under the old path.
  ASSERT_EQ(rename((dir / "old").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0700), 0);
  const UniqueFd inItsPlace(support::listeningAt(dir / "old/native"));
  EXPECT_EQ(unreadByListenerAt({dir / "old/native"}), std::nullopt)
      << "bound under the name, not the file there";
  EXPECT_GT(unreadByListenerAt({dir / "moved/native"}).value_or(0), 0) << "still queued at the file moved";
  // Accepting changes how the connection is matched: until now through the listener's queue, from
  // here on through the file its peer carries. Both routes must count it.
  const UniqueFd accepted(accept4(moved.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_GT(unreadByListenerAt({dir / "moved/native"}).value_or(0), 0) << "accepted, not yet read";
}

// A bound name is only the text its binder gave bind(): the file the
// accepted connections carry tells the listener.
TEST(AcceptedConnectionsAt, OnlyAConnectionCarryingTheSocketFileShowsAServerAtWork) {
  const support::TempDir dir("unix_sockets_test");
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  const std::string path = dir / "real/pipewire-0";
  // A socket file that nobody listens on is enough, since only its device and inode are compared
  // with the sockets passed in.
  ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
  const auto found = socketFileAt(path);
  ASSERT_TRUE(found.has_value());
  const SocketFile file = found->file;
  struct Case {
    const char* what;
    std::vector<UnixSocket> sockets;
    bool accepted;
  };
  // The two near misses change one half of the identity each, inode + 1 and device + 1, so both
  // halves have to be compared.
  const std::vector<Case> cases = {
      {"the server's accepted end carries the file", {client(10, 11), {11, 10, path, file}}, true},
      {"found by its file, whatever name it was bound under", {{11, 10, dir / "old/pipewire-0", file}}, true},
      {"a name that leads to the path, another file",
       {{11, 10, dir / "l/../real/pipewire-0", {{file.device, file.inode + 1}}}},
       false},
      {"the very path, another device", {{11, 10, path, {{file.device + 1, file.inode}}}}, false},
      {"the path's name, bound to no file", {{11, 10, path, std::nullopt}}, false},
      {"only the service manager listens: no connection carries it", {client(20, 21)}, false},
  };
  for (const Case& test : cases)
    EXPECT_EQ(acceptedConnectionsAt(test.sockets, path), test.accepted) << test.what;
  EXPECT_TRUE(acceptedConnectionsAt({{11, 10, path, file}}, dir / "link/pipewire-0"))
      << "asked through a link";
  // With no file at the path there is nothing to compare, and the answer is false whatever the
  // sockets carry.
  EXPECT_FALSE(acceptedConnectionsAt({{11, 10, path, file}}, dir / "missing"));
}

}  // namespace
}  // namespace micwatch::platform_linux
