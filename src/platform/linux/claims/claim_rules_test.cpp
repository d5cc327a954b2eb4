/*
 * Feeds hand-written process tables and socket tables to backedPids and decideClaims and compares
 * the host pids they return with expected ones. A fake of /proc, handed over as a set of
 * callbacks, logs the reads made through it, so some tests check the cost of a decision as well as
 * its result. The BackedPids tests mostly share one scene of connections and processes whose inode
 * numbers must agree with each other; the DecideClaims tests build the server's connections from
 * the processes present in each case. Most tests are tables of cases, with a new fake for each row
 * so that logs and state do not carry over.
 */
#include "platform/linux/claims/claim_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace micwatch::platform_linux {
namespace {

// Processes as /proc would show them, by host pid.
struct FakeProcess {
  // Socket inodes in descriptor order. The order matters, because a read that stops early sees
  // only the front of this list.
  std::vector<std::uint32_t> sockets;
  std::optional<std::int32_t> innermostPid;  // set: lives in another pid namespace
  // The two names can differ, as with "parecord" run from "pacat". Claims in these tests name
  // either one: pid 500 is claimed as "pacat", its executable, and a claim on inner pid 6 names
  // "parecord", which fits 640 and not 740.
  std::string name;
  std::string executable;
  std::string appId{};
};

// Records which pids it was asked about and how many descriptors it read,
// so that tests can see what a decision cost. Reads stop where asked, as
// the real reading does.
struct FakeProcesses {
  // Ordered by host pid, so both pid listings come out ascending and a run is repeatable.
  std::map<std::int32_t, FakeProcess> processes;
  // One entry for each call of socketsOf, in call order, also for pids that are not in the map.
  std::vector<std::int32_t> socketReads;
  // Descriptors visited, summed over all the reads of this fake; the descriptor that ends a read
  // early is included.
  std::size_t socketsRead = 0;
  // Counts calls of allPids only, the listing meant for elimination. Listing the sandboxed
  // processes does not raise it.
  std::size_t processListings = 0;

  // The callbacks capture this, so the fake must outlive the view and must not be moved while the
  // view is in use. Views taken from one fake add to the same logs.
  ProcessView view() {
    ProcessView view;
    view.socketsOf = [this](std::int32_t pid, const std::set<std::uint32_t>& among, std::size_t enough) {
      socketReads.push_back(pid);
      ProcessSockets read;
      std::size_t found = 0;
      // at() returns a copy, and naming its member directly here keeps that whole temporary alive
      // for the loop. Going through a function that returns a reference into it would leave the
      // loop reading a destroyed object.
      for (const std::uint32_t inode : at(pid).sockets) {
        ++socketsRead;
        read.inodes.push_back(inode);
        if (among.contains(inode)) ++found;
        // With enough 0 this branch is not taken and the read is complete. Otherwise the read
        // counts as partial even when the stop falls on the last descriptor: {1, 2, 3, 100} with
        // enough 1 visits all four and still reports complete as false, since the reader has not
        // looked for a fifth.
        if (enough > 0 && found >= enough) {
          read.complete = false;
          break;
        }
      }
      return read;
    };
    view.pidsInOtherPidNamespaces = [this] {
      std::vector<std::int32_t> pids;
      // A set innermostPid is the fake's only mark of a sandbox, so a process with nullopt is not
      // offered as a candidate for a pid inside one.
      for (const auto& [pid, process] : processes) {
        if (process.innermostPid) pids.push_back(pid);
      }
      return pids;
    };
    view.innermostPid = [this](std::int32_t pid) { return at(pid).innermostPid; };
    view.nameOf = [this](std::int32_t pid) { return at(pid).name; };
    view.executableName = [this](std::int32_t pid) { return at(pid).executable; };
    view.appIdOf = [this](std::int32_t pid) { return at(pid).appId; };
    // Lists sandboxed and ordinary processes alike, by host pid. Elimination needs both, as the
    // holder of a left-over connection may be either.
    view.allPids = [this] {
      ++processListings;
      std::vector<std::int32_t> pids;
      for (const auto& entry : processes) pids.push_back(entry.first);
      return pids;
    };
    return view;
  }

  // An unknown pid yields an empty process: no sockets, no inner pid, empty names. Its read is
  // then empty and complete, which is how ProcessSockets describes a process that is gone, so the
  // claim of pid 4242 needs no special handling.
  FakeProcess at(std::int32_t pid) const {
    const auto found = processes.find(pid);
    return found == processes.end() ? FakeProcess{} : found->second;
  }
};

const auto kIsSoundServer = [](std::string_view name) {
  return name == "pipewire-pulse" || name == "pulseaudio";
};

// Goes through tcpPeerEndpoint, so that table rows hold the same form of address that a claim's
// peer text is parsed into. The result is dereferenced unchecked, so the address must be one the
// parser accepts.
TcpEndpoint endpoint(const char* address, std::uint16_t port) {
  return *tcpPeerEndpoint("TCP/IP client from " + std::string(address) + ":" + std::to_string(port));
}

// Must build the same text as endpoint() above: a claim finds its row in the TCP table only if
// both lead to the same address and port.
std::string peerText(const char* address, std::uint16_t port) {
  return "TCP/IP client from " + std::string(address) + ":" + std::to_string(port);
}

// The parameters are in another order than the fields of Claim: capturing comes before peer here,
// so that most calls can leave out the peer and the pool.
Claim claim(std::int32_t pid, std::string binary, bool capturing, std::string peer = "",
            ClaimPool pool = ClaimPool::kSoundServer) {
  // Positional initialisation, so it depends on the order of the first five fields of Claim. The
  // later ones keep their defaults: not vouched, not overTcp, no app id, connected.
  return Claim{pid, std::move(binary), std::move(peer), pool, capturing};
}

Claim unconnected(Claim claim) {
  claim.connected = false;
  return claim;
}

Claim ofApp(Claim claim, std::string appId) {
  claim.appId = std::move(appId);
  return claim;
}

// The sockets of the scene: 1xx are Unix connections to the server (its own
// socket or a further one, the pool does not tell them apart), 2xx TCP
// connections to it, 3xx connections to the PipeWire daemon.
ServerConnections sceneConnections() {
  // Each connection on this host has two rows, one from either end, and the inode belongs to the
  // end named first. Port 50000 is held by the client as 200 and by the server as 900. The client
  // on the other host has only the server's row, 903, so no local process can be found for its
  // address.
  const TcpEndpoint server = endpoint("127.0.0.1", 4713);
  ServerConnections connections;
  // TCP inodes are in the same pool as the Unix ones, so both kinds are counted together. The
  // server's own ends, 900 to 904, are left out because no client holds them. 110 belongs to no
  // process of the scene, which leaves it free for a test that adds one.
  connections.soundServer = {100, 101, 102, 103, 104, 105, 106, 107, 108,
                             109, 110, 111, 112, 113, 200, 201, 202, 203};
  connections.pipeWireDaemon = {300, 301};
  connections.tcp = {
      {endpoint("127.0.0.1", 50000), server, 200},
      {server, endpoint("127.0.0.1", 50000), 900},
      {endpoint("127.0.0.1", 50001), server, 201},
      {server, endpoint("127.0.0.1", 50001), 901},
      {endpoint("127.0.0.1", 50002), server, 202},
      {server, endpoint("127.0.0.1", 50002), 902},
      {endpoint("127.0.0.1", 50003), server, 203},
      {server, endpoint("127.0.0.1", 50003), 904},
      {endpoint("127.0.0.1", 4713), endpoint("192.0.2.7", 50000), 903},  // a client on another host
  };
  return connections;
}

// Returns a new map each time, so a test can add processes to its own copy. Pids and inodes are
// separate number spaces though they overlap here: pid 300 holds no socket, while inode 300 is
// held by pid 1000. Host pids 1 and 2 exist without a server connection, so claims of those
// numbers can only be met by the sandboxes that have them inside.
std::map<std::int32_t, FakeProcess> sceneProcesses() {
  return {
      {1, {{}, std::nullopt, "systemd", "systemd"}},
      {2, {{999}, std::nullopt, "kthreadd", ""}},
      {300, {{}, std::nullopt, "pulseaudio", "pulseaudio"}},
      {310, {{301}, std::nullopt, "pipewire-pulse", "pipewire-pulse"}},  // connected to the PipeWire daemon
      {320, {{203}, std::nullopt, "pulseaudio", "pulseaudio"}},  // a sound server tunnelling to ours over TCP
      {500, {{5, 100}, std::nullopt, "parecord", "pacat"}},      // an ordinary recorder
      {510, {{101}, std::nullopt, "pactl", "pactl"}},            // idle: pactl subscribe
      {520, {{102, 103}, std::nullopt, "obs", "obs"}},           // two connections
      {600, {{104}, 1, "parecord", "pacat"}},                    // sandboxes, pid 1 inside
      {700, {{105}, 1, "parecord", "pacat"}},
      {610, {{106}, 2, "zoom", "zoom"}},  // sandboxes, pid 2 inside, told apart by name
      {710, {{107}, 2, "firefox-bin-wit", "firefox-bin-with-a-long-name"}},
      {620, {{108}, 3, "chromium", "chromium"}},  // idle sandbox, pid 3 inside
      {630, {{77}, 4, "discord", "discord"}},     // sandboxed, no connection
      // sandboxes of two apps running one binary, pid 6 inside
      {640, {{112}, 6, "parecord", "pacat", "org.example.Recorder"}},
      {740, {{113}, 6, "paplay", "pacat", "org.example.Player"}},
      {800, {{109}, std::nullopt, "arecord-bridge", "bridge"}},
      {900, {{200}, std::nullopt, "parecord", "pacat"}},            // over TCP
      {901, {{201}, std::nullopt, "pactl", "pactl"}},               // idle, over TCP
      {950, {{202}, 5, "parecord", "pacat"}},                       // sandboxed, over TCP
      {1000, {{300}, std::nullopt, "pw-loopback", "pw-loopback"}},  // native PipeWire client
  };
}

// Each row gives claims and the pids expected for them in the same order. Where claims compete,
// the rows expect all of them to fail unless something tells them apart, because believing the
// wrong one would list an innocent process.
TEST(BackedPids, ClaimsAreBelievedOnlyOnEvidence) {
  using Pids = std::vector<std::optional<std::int32_t>>;
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<Claim> claims;
    Pids pids;
  };
  // Some rows traced. Pid 510 holds only 101, so two claimants exceed one connection and both
  // fail; 520 holds 102 and 103, enough for two. For inner pid 1 with one claimant capturing, the
  // capturing process is 600 in one pairing and 700 in the other, so nothing is decided. Pid 620
  // holds only 108: claimed by host pid and by inner pid 3 it backs neither, but a host pid claim
  // in the PipeWire pool leaves 108 free, and the inner claim stands.
  const Case cases[] = {
      {"an ordinary claim", {claim(500, "pacat", true)}, {500}},
      {"one claimant per connection", {claim(520, "obs", true), claim(520, "obs", false)}, {520, 520}},
      {"liar on an idle connected process",
       {claim(510, "pactl", false), claim(510, "parecord", true)},
       {none, none}},
      {"two claimants, one connection", {claim(500, "pacat", true), claim(500, "pacat", true)}, {none, none}},
      {"claim of a process holding no connection", {claim(2, "kthreadd", true)}, {none}},
      {"claim of nobody", {claim(4242, "pacat", true)}, {none}},
      {"claim of a sound server", {claim(300, "pulseaudio", true)}, {none}},
      {"two sandboxes share an inner pid, both capturing",
       {claim(1, "pacat", true), claim(1, "pacat", true)},
       {600, 700}},
      {"two sandboxes share an inner pid, one capturing: which one is unknown",
       {claim(1, "pacat", true), claim(1, "pacat", false)},
       {none, none}},
      {"two sandboxes share an inner pid, the binaries tell them apart",
       {claim(2, "firefox-bin-with-a-long-name", false), claim(2, "zoom", true)},
       {710, 610}},
      {"binary cut like the kernel's name",
       {claim(2, "firefox-bin-wit", true), claim(2, "zoom", true)},
       {710, 610}},
      {"one sandbox left: its claim stands", {claim(3, "chromium", true)}, {620}},
      {"liar on an idle sandbox's inner pid",
       {claim(3, "chromium", false), claim(3, "parecord", true)},
       {none, none}},
      {"a sandbox claimed by its host pid and its pid inside, one connection",
       {claim(620, "chromium", true), claim(3, "chromium", false)},
       {none, none}},
      {"the same, the host pid's claimant in another pool",
       {claim(620, "chromium", true, "", ClaimPool::kPipeWireDaemon), claim(3, "chromium", true)},
       {none, 620}},
      {"sandboxed claimant holding no connection", {claim(4, "discord", true)}, {none}},
      {"two sandboxed apps alike but for their app ids, one recording",
       {ofApp(claim(6, "pacat", true), "org.example.Recorder"),
        ofApp(claim(6, "pacat", false), "org.example.Player")},
       {640, 740}},
      {"the same without app ids: which one records is unknown",
       {claim(6, "pacat", true), claim(6, "pacat", false)},
       {none, none}},
      {"the binary fits one sandbox, the app id neither",
       {ofApp(claim(6, "parecord", true), "org.example.Other")},
       {none}},
      {"a client of a further socket of the server", {claim(800, "bridge", true)}, {800}},
      {"TCP peer held by the claimant", {claim(900, "pacat", true, peerText("127.0.0.1", 50000))}, {900}},
      {"TCP peer held by another process than the claimed one",
       {claim(900, "pacat", true, peerText("127.0.0.1", 50001))},
       {none}},
      {"TCP liar on an idle process",
       {claim(901, "pactl", false, peerText("127.0.0.1", 50001)),
        claim(901, "pacat", true, peerText("127.0.0.1", 50000))},
       {901, none}},
      {"two claims naming one TCP connection: neither is its own for sure",
       {claim(900, "pacat", true, peerText("127.0.0.1", 50000)),
        claim(900, "pacat", false, peerText("127.0.0.1", 50000))},
       {none, none}},
      {"TCP peer on another host", {claim(900, "pacat", true, peerText("192.0.2.7", 50000))}, {none}},
      {"TCP peer text the server would not write",
       {claim(900, "pacat", true, "TCP/IP client from x")},
       {none}},
      {"sandboxed TCP peer", {claim(5, "pacat", true, peerText("127.0.0.1", 50002))}, {950}},
      {"a sound server tunnelling over TCP claims its own connection",
       {claim(320, "pulseaudio", true, peerText("127.0.0.1", 50003))},
       {none}},
      {"a TCP connection matched exactly backs no other claim",
       {claim(900, "pacat", true, peerText("127.0.0.1", 50000)), claim(900, "pacat", true)},
       {900, none}},
      {"Unix peer: counted", {claim(500, "pacat", true, "UNIX socket client")}, {500}},
      {"native PipeWire client's stream",
       {claim(1000, "pw-loopback", true, "", ClaimPool::kPipeWireDaemon)},
       {1000}},
      {"native stream claiming a native client's own connection",
       {claim(1000, "pw-loopback", true, "", ClaimPool::kPipeWireDaemon),
        Claim{1000, "", "", ClaimPool::kPipeWireDaemon, false, true}},
       {none, 1000}},
      {"native stream claiming a sound server that holds a connection to the daemon",
       {claim(310, "pipewire-pulse", true, "", ClaimPool::kPipeWireDaemon)},
       {none}},
      {"native stream claiming a client of the other pool",
       {claim(500, "pacat", true, "", ClaimPool::kPipeWireDaemon)},
       {none}},
      {"a connection to the PipeWire daemon backs no PulseAudio client",
       {claim(1000, "pw-loopback", true)},
       {none}},
  };
  const ServerConnections connections = sceneConnections();
  for (const auto& c : cases) {
    // A new fake for each row, with both the scene and the logs unused. The empty own-pid set
    // passed below means that no process is ruled out as the tool's.
    FakeProcesses fake{sceneProcesses(), {}};
    EXPECT_EQ(backedPids(c.claims, connections, fake.view(), kIsSoundServer, {}), c.pids) << c.what;
  }
}

TEST(BackedPids, SandboxesRecordingAlikeAreListedWhicheverPairingIsTrue) {
  // Three sandboxed recorders with pid 1 inside, told apart by nothing:
  // whichever claimant is which, the same three processes are capturing.
  auto processes = sceneProcesses();
  // Holds 110, which is already in the scene's pool, so three connections face three claimants and
  // every pairing lists 600, 650 and 700.
  processes[650] = {{110}, 1, "parecord", "pacat"};
  const std::vector<Claim> claims = {claim(1, "pacat", true), claim(1, "pacat", true),
                                     claim(1, "pacat", true)};
  FakeProcesses fake{processes, {}};
  auto pids = backedPids(claims, sceneConnections(), fake.view(), kIsSoundServer, {});
  // Which claimant gets which pid is left open, so the lists are compared sorted. An empty
  // optional sorts before any pid, so a single disbelieved claim would still show as a difference.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::optional<std::int32_t>>{600, 650, 700}));

  // Too many sandboxes alike to try every pairing, all recording: all listed.
  auto many = sceneProcesses();
  ServerConnections connections = sceneConnections();
  // Kept in ascending order, 600 and 700 before 2000 to 2005, so the sorted result can be compared
  // with it directly. That makes eight sandboxes for eight claimants, or 8! = 40320 pairings.
  std::vector<std::int32_t> sandboxes = {600, 700};
  for (std::int32_t pid = 2000; pid < 2006; ++pid) {
    // Ten times the pid gives 20000 to 20050, which are distinct and clear of the scene's inodes.
    const auto inode = static_cast<std::uint32_t>(pid) * 10;
    many[pid] = {{inode}, 1, "parecord", "pacat"};
    connections.soundServer.insert(inode);
    sandboxes.push_back(pid);
  }
  FakeProcesses manyFake{many, {}};
  auto all = backedPids(std::vector<Claim>(8, claim(1, "pacat", true)), connections, manyFake.view(),
                        kIsSoundServer, {});
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::optional<std::int32_t>>(sandboxes.begin(), sandboxes.end())));

  // Two recorders among three candidates: which two is unknown.
  const std::vector<Claim> two = {claim(1, "pacat", true), claim(1, "pacat", true)};
  EXPECT_EQ(backedPids(two, sceneConnections(), fake.view(), kIsSoundServer, {}),
            (std::vector<std::optional<std::int32_t>>{std::nullopt, std::nullopt}));
}

TEST(BackedPids, PairingsFailingLateEndTheSearchUnbelieved) {
  // The first and last claimants fit only one sandbox, the others fit any:
  // every partial pairing fails at the last claimant, and there are
  // billions of them.
  auto processes = sceneProcesses();
  ServerConnections connections = sceneConnections();
  for (std::int32_t pid = 2000; pid < 2063; ++pid) {
    const auto inode = static_cast<std::uint32_t>(pid) * 10;
    processes[pid] = {{inode}, 9, "sandboxed", "sandboxed"};
    connections.soundServer.insert(inode);
  }
  processes[2063] = {{20630}, 9, "lonely", "lonely"};
  connections.soundServer.insert(20630);
  // Both "lonely" claims need pid 2063, which has a single connection, so no pairing can succeed.
  // With the first placed there, the six between can take the 63 other sandboxes in
  // 63*62*61*60*59*58 ways, about 49 billion. A search that tried them all would hang here instead
  // of failing an expectation.
  std::vector<Claim> claims = {claim(9, "lonely", true)};
  for (int k = 0; k < 6; ++k) claims.push_back(claim(9, "", true));
  claims.push_back(claim(9, "lonely", true));
  FakeProcesses fake{processes, {}};
  EXPECT_EQ(backedPids(claims, connections, fake.view(), kIsSoundServer, {}),
            std::vector<std::optional<std::int32_t>>(claims.size(), std::nullopt));
}

// Twenty connections, 400 to 419, cover twenty claimants, who are all believed. With a
// twenty-first the count no longer fits and nothing shows which claimant is the extra one, so all
// of them are refused, not just the last.
TEST(BackedPids, ManyClaimantsOfOneProcessWithAsManyConnections) {
  // A browser with a connection per tab: counting needs no pairing.
  auto processes = sceneProcesses();
  std::vector<std::uint32_t> sockets;
  ServerConnections connections = sceneConnections();
  for (std::uint32_t inode = 400; inode < 420; ++inode) {
    sockets.push_back(inode);
    connections.soundServer.insert(inode);
  }
  processes[1200] = {sockets, std::nullopt, "firefox", "firefox"};
  FakeProcesses fake{processes, {}};
  const std::vector<Claim> claims(20, claim(1200, "firefox", true));
  EXPECT_EQ(backedPids(claims, connections, fake.view(), kIsSoundServer, {}),
            std::vector<std::optional<std::int32_t>>(20, 1200));
  const std::vector<Claim> tooMany(21, claim(1200, "firefox", true));
  EXPECT_EQ(backedPids(tooMany, connections, fake.view(), kIsSoundServer, {}),
            std::vector<std::optional<std::int32_t>>(21, std::nullopt));
}

// A process's descriptors are read only until its connections cover its
// claimants; the answer is the one a whole read gives.
TEST(BackedPids, ReadsDescriptorsOnlyUntilTheClaimantsAreCovered) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> sockets;
    std::size_t claimants;
    bool believed;
    // Descriptors visited in total. For refused claims this equals the length of the list, which
    // also shows that the process is not read a second time.
    std::size_t read;
  };
  // The number of claimants is the number of hits a read waits for. {100, 1, 101, 2, 3} with two
  // claimants ends at the third descriptor, where 101 is the second hit. {100, 1, 2, 3} with two
  // finds one hit and has to go to the end, since only a complete read can prove that there are
  // too few connections.
  const Case cases[] = {
      {"connection first", {100, 1, 2, 3, 4}, 1, true, 1},
      {"connection last", {1, 2, 3, 100}, 1, true, 4},
      {"two connections, two claimants", {100, 1, 101, 2, 3}, 2, true, 3},
      {"one connection, two claimants", {100, 1, 2, 3}, 2, false, 4},
      {"no connection", {1, 2, 3}, 1, false, 3},
  };
  for (const Case& c : cases) {
    FakeProcesses fake{{{40, {c.sockets, std::nullopt, "parecord", "pacat"}}}, {}};
    const std::vector<Claim> claims(c.claimants, claim(40, "pacat", true));
    const auto pids = backedPids(claims, sceneConnections(), fake.view(), kIsSoundServer, {});
    EXPECT_EQ(pids, std::vector<std::optional<std::int32_t>>(
                        c.claimants, c.believed ? std::optional<std::int32_t>(40) : std::nullopt))
        << c.what;
    EXPECT_EQ(fake.socketsRead, c.read) << c.what;
  }
}

// A sandboxed process claimed by its host pid and by its pid inside: the
// host pid's claim is decided first, from descriptors read only until its
// connections covered both claims; the pairing for the pid inside then
// reads them all.
TEST(BackedPids, ADescriptorListReadInPartIsReadWholeForAPairing) {
  // Holds two connections of the pool, 104 and 105, one for each claim. Its inner pid 700 is not a
  // host pid in this fake, so the second claim can only be met through the sandbox.
  FakeProcesses fake{{{600, {{104, 1, 105, 2}, 700, "parecord", "pacat"}}}, {}};
  const std::vector<Claim> claims = {claim(600, "pacat", true), claim(700, "pacat", true)};
  EXPECT_EQ(backedPids(claims, sceneConnections(), fake.view(), kIsSoundServer, {}),
            (std::vector<std::optional<std::int32_t>>{600, 600}));
  // The first read of 600 waits for two hits and stops at 105 after three descriptors. 700 is then
  // tried as a host pid and has nothing to read. The last read takes all four descriptors of 600,
  // because a partial list cannot give the connection count that a pairing compares.
  EXPECT_EQ(fake.socketReads, (std::vector<std::int32_t>{600, 700, 600}));
  EXPECT_EQ(fake.socketsRead, 3U + 0U + 4U);
}

// Inner pid 1 is claimed twice and has two candidate sandboxes, so reading per claim or per
// pairing would show up as repeated pids. Sorting brings repeats next to each other for
// adjacent_find.
TEST(BackedPids, ReadsEachProcessOnce) {
  FakeProcesses fake{sceneProcesses(), {}};
  const std::vector<Claim> claims = {claim(500, "pacat", true), claim(1, "pacat", true),
                                     claim(1, "pacat", true), claim(520, "obs", true)};
  backedPids(claims, sceneConnections(), fake.view(), kIsSoundServer, {});
  auto reads = fake.socketReads;
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(std::adjacent_find(reads.begin(), reads.end()), reads.end()) << "a pid read twice";
  EXPECT_TRUE(backedPids({}, sceneConnections(), fake.view(), kIsSoundServer, {}).empty());
}

// What is left once the claims the kernel backs have their connections:
// clients whose claims failed or who declared nothing, against the
// connections no backed claim uses. The pool is exactly the connections of
// the processes present, as the kernel would show it.
TEST(DecideClaims, LeftOverClientsAreDecidedByElimination) {
  // A stock of processes from which each row picks by pid, so that a row's pool holds just the
  // connections of the processes it names.
  const std::map<std::int32_t, FakeProcess> catalog = {
      {1, {{}, std::nullopt, "systemd", "systemd"}},
      {310, {{111}, std::nullopt, "pipewire-pulse", "pipewire-pulse"}},  // a sound server as a client
      {500, {{5, 100}, std::nullopt, "parecord", "pacat"}},              // honest
      {510, {{101}, std::nullopt, "pactl", "pactl"}},                    // idle: pactl subscribe
      {520, {{102}, std::nullopt, "parecord", "pacat"}},
      {530, {{103}, std::nullopt, "parecord", "pacat"}},
      {540, {{105}, std::nullopt, "rawclient", "rawclient"}},
      {550, {{106, 107}, std::nullopt, "obs", "obs"}},
      {560, {{108}, std::nullopt, "parent", "parent"}},  // 560 and 561 share one inherited connection
      {561, {{108}, std::nullopt, "child", "child"}},
      {600, {{104}, 1, "parecord", "pacat"}},  // sandboxed, pid 1 inside
  };
  using Pids = std::vector<std::optional<std::int32_t>>;
  const auto none = std::nullopt;
  const auto nothing = kNoDeclaredPid;
  struct Case {
    const char* what;
    std::vector<std::int32_t> present;
    std::vector<Claim> claims;
    Pids pids;
    std::vector<std::int32_t> capturing;
  };
  // Some rows traced. One liar: 500 uses up 100, leaving one client, connection 102 and no idle
  // client, so 520 with 1 > 0 captures. Liar and idle client: 520 and 540 hold one each, and 1 > 1
  // is false. Pid 550 holds 106 and 107 against one idle client, and 2 > 1 proves that it
  // captures. Two claims against the single connection 102 differ in count, so nothing is
  // concluded.
  const Case cases[] = {
      {"one liar left over",
       {1, 500, 520},
       {claim(500, "pacat", true), claim(1, "pacat", true)},
       {500, none},
       {520}},
      {"an idle liar is not listed", {1, 520}, {claim(1, "pacat", false)}, {none}, {}},
      {"a liar and an idle client declaring nothing: which captures is unknown",
       {1, 520, 540},
       {claim(1, "pacat", true), claim(nothing, "", false)},
       {none, none},
       {}},
      {"two liars, both capturing, on two processes",
       {1, 520, 530},
       {claim(1, "pacat", true), claim(4242, "pacat", true)},
       {none, none},
       {520, 530}},
      {"a liar beside a sandbox, both claiming pid 1",
       {1, 520, 600},
       {claim(1, "pacat", true), claim(1, "pacat", true)},
       {none, none},
       {520, 600}},
      {"a client declaring nothing", {540}, {claim(nothing, "", true)}, {none}, {540}},
      {"framing an idle process: mixed, unknown",
       {500, 510, 520},
       {claim(500, "pacat", true), claim(510, "pactl", false), claim(510, "pacat", true)},
       {500, none, none},
       {}},
      {"mixed, one process holding more left-over connections than there are idle clients",
       {550},
       {claim(nothing, "", true), claim(nothing, "", false)},
       {none, none},
       {550}},
      {"counts differ: a client connected while the kernel was read",
       {1, 520},
       {claim(1, "pacat", true), claim(4242, "pacat", true)},
       {none, none},
       {}},
      {"a sound server holding a left-over connection is not listed",
       {1, 310, 520},
       {claim(1, "pacat", true), claim(1, "pacat", true)},
       {none, none},
       {520}},
      {"a connection held by two processes is neither's", {560, 561}, {claim(nothing, "", true)}, {none}, {}},
      {"a client the server made for itself holds no connection",
       {1, 520},
       {claim(1, "pacat", true), unconnected(claim(310, "pipewire-pulse", false))},
       {none, none},
       {520}},
      {"a TCP client on another host holds no connection here",
       {1, 520},
       {claim(1, "pacat", true), claim(900, "pacat", false, peerText("192.0.2.7", 50000))},
       {none, none},
       {520}},
  };
  for (const Case& c : cases) {
    FakeProcesses fake;
    ServerConnections connections;
    // Needed for the row with a client on another host, whose address appears there only as the
    // far end. The local TCP inodes of this table are not in the pool here and so do not disturb
    // the counts.
    connections.tcp = sceneConnections().tcp;
    for (const std::int32_t pid : c.present) {
      const FakeProcess& process = catalog.at(pid);
      fake.processes.emplace(pid, process);
      for (const std::uint32_t inode : process.sockets) {
        // Inodes below 100 stand for sockets unrelated to the server, such as 5 held by pid 500.
        // The pool is a set, so 108, held by both 560 and 561, counts as one connection.
        if (inode >= 100) connections.soundServer.insert(inode);
      }
    }
    const Backing backing = decideClaims(c.claims, connections, fake.view(), kIsSoundServer, {});
    EXPECT_EQ(backing.pids, c.pids) << c.what;
    auto capturing = backing.capturing;
    std::sort(capturing.begin(), capturing.end());
    EXPECT_EQ(capturing, c.capturing) << c.what;
    // Every process is looked at once at most, and only when a left-over
    // client captures.
    const bool leftIdle = c.what == std::string_view("an idle liar is not listed");
    // An upper bound, so a row may also be settled without listing the processes at all.
    EXPECT_LE(fake.processListings, leftIdle ? 0U : 1U) << c.what;
  }
}

// The tool captures nothing. A server that leaves the tool's own client out
// of its list, or hands the connections it accepted to another process, so
// that the kernel shows the tool's connection as the only one left, must
// not get the tool listed: its pids (its own, a worker's parent's) back no
// claim and are no one elimination finds, and its sockets (100 and the TCP
// end 200 here) are no client's connection, whoever holds a copy of them.
TEST(DecideClaims, TheToolsOwnProcessesAndConnectionsAreNeverCandidates) {
  constexpr std::int32_t kTool = 4000;
  constexpr std::int32_t kParent = 4001;  // a worker's parent
  constexpr std::int32_t kHelper = 4100;  // holds a copy of one of the tool's sockets
  const FakeProcess tool{{100}, std::nullopt, "micwatch", "micwatch"};
  const FakeProcess toolOverTcp{{200}, std::nullopt, "micwatch", "micwatch"};
  const FakeProcess parent{{101}, std::nullopt, "micwatch", "micwatch"};
  const FakeProcess recorder{{105}, std::nullopt, "parecord", "pacat"};
  const std::string toolsTcpEnd = peerText("127.0.0.1", 50010);
  using Pids = std::vector<std::optional<std::int32_t>>;
  const auto none = std::nullopt;
  const auto nothing = kNoDeclaredPid;
  struct Case {
    const char* what;
    std::map<std::int32_t, FakeProcess> processes;
    std::vector<Claim> claims;
    Pids pids;
    std::vector<std::int32_t> capturing;
  };
  // In the last row both claims name the tool's pid. The idle one is set against socket 100 first,
  // which leaves the capturing client facing connection 105 alone, so 540 is found. Matching the
  // capturing claim to 100 instead would leave an idle client and hide the recorder.
  const Case cases[] = {
      {"a claim of the tool's own pid", {{kTool, tool}}, {claim(kTool, "micwatch", true)}, {none}, {}},
      {"a claim of the tool's own pid naming its own TCP end",
       {{kTool, toolOverTcp}},
       {claim(kTool, "micwatch", true, toolsTcpEnd)},
       {none},
       {}},
      {"a claim of a worker's parent", {{kParent, parent}}, {claim(kParent, "micwatch", true)}, {none}, {}},
      {"a sandboxed claim whose only candidate is the tool, pid 2 in its container",
       {{kTool, {{100}, 2, "micwatch", "micwatch"}}},
       {claim(2, "micwatch", true)},
       {none},
       {}},
      {"a claim of a process holding only a copy of the tool's connection",
       {{kTool, tool}, {kHelper, {{100}, std::nullopt, "helper", "helper"}}},
       {claim(kHelper, "helper", true)},
       {none},
       {}},
      {"a claim naming the tool's TCP end, of a process holding a copy of it",
       {{kTool, toolOverTcp}, {kHelper, {{200}, std::nullopt, "helper", "helper"}}},
       {claim(kHelper, "helper", true, toolsTcpEnd)},
       {none},
       {}},
      {"elimination that leaves only the tool", {{kTool, tool}}, {claim(nothing, "", true)}, {none}, {}},
      {"elimination that leaves only a worker's parent",
       {{kParent, parent}},
       {claim(nothing, "", true)},
       {none},
       {}},
      {"the tool's own client listed: a recorder beside it is still found",
       {{kTool, tool}, {540, recorder}},
       {claim(kTool, "micwatch", false), claim(nothing, "", true)},
       {none, none},
       {540}},
      {"the same with the tool over TCP",
       {{kTool, toolOverTcp}, {540, recorder}},
       {claim(kTool, "micwatch", false, toolsTcpEnd), claim(nothing, "", true)},
       {none, none},
       {540}},
      {"a recorder declaring the tool's pid beside the tool's own client",
       {{kTool, tool}, {540, recorder}},
       {claim(kTool, "pacat", true), claim(kTool, "micwatch", false)},
       {none, none},
       {540}},
  };
  const TcpEndpoint server = endpoint("127.0.0.1", 4713);
  for (const Case& c : cases) {
    FakeProcesses fake{c.processes, {}};
    ServerConnections connections;
    // The same two sockets in every row, whether or not a process of the row holds them.
    connections.ownSockets = {100, 200};
    connections.tcp = {{endpoint("127.0.0.1", 50010), server, 200},
                       {server, endpoint("127.0.0.1", 50010), 910}};
    // The tool's own sockets go into the pool like the others, so leaving them out of the count is
    // up to decideClaims and not to this setup.
    for (const auto& [pid, process] : c.processes)
      connections.soundServer.insert(process.sockets.begin(), process.sockets.end());
    const Backing backing =
        decideClaims(c.claims, connections, fake.view(), kIsSoundServer, {kTool, kParent});
    EXPECT_EQ(backing.pids, c.pids) << c.what;
    auto capturing = backing.capturing;
    std::sort(capturing.begin(), capturing.end());
    EXPECT_EQ(capturing, c.capturing) << c.what;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
