#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/linux/claims/empty_process_view.h"
#include "platform/linux/pipewire/graph.h"

namespace micwatch::platform_linux {
namespace {

constexpr std::int32_t kRecorderPid = 500;

// The sound stack as the platform sees it through Sources, with every
// question recorded: which view was asked, how often the kernel was read,
// and which process handles were opened and closed.
struct FakeStack {
  std::vector<AlsaCapture> alsa;
  std::optional<Graph> graph;
  bool graphServesPulse = false;
  std::optional<PulseState> pulse;
  std::map<std::int32_t, std::string> processes = {{kRecorderPid, "arecord"}};
  std::map<std::int32_t, std::uint32_t> owners;  // effective uids
  std::map<std::int32_t, std::string> cgroups;   // /proc/PID/cgroup
  bool pidfds = false;                           // without them a handle's name is read again each survey
  // What the kernel shows of the server's connections, and who holds them.
  ServerConnections connections;
  std::map<std::int32_t, std::vector<std::uint32_t>> sockets;
  OwnPids ownPids;

  int pulseAsks = 0;
  int kernelReads = 0;
  int claimDecisions = 0;  // each one a making of the objects from claims
  std::vector<std::int32_t> cgroupReads;
  std::vector<int> closed;

  Sources sources() {
    KernelFacts kernel{
        [](ServerProcess& server) { server.lookedFor = true; },
        [this](ServerProcess&, bool) {
          ++kernelReads;
          return connections;
        },
        [this](ProcessFacts&, const NameOf&) {
          ++claimDecisions;
          return processView();
        },
        [this](std::int32_t pid) {
          const auto found = processes.find(pid);
          return found == processes.end() ? std::string() : found->second;
        },
    };
    ProcessFiles files{
        [this](std::int32_t pid) { return processes.contains(pid) ? pid : -1; },
        [this](int comm) -> std::optional<std::string> {
          const auto found = processes.find(comm);
          if (found == processes.end()) return std::nullopt;
          return found->second;
        },
        [this](std::int32_t pid) { return pidfds && processes.contains(pid) ? 1000000 + pid : -1; },
        [](const std::vector<int>& polled) { return std::vector<bool>(polled.size(), false); },
        [this](int handle) { closed.push_back(handle); },
        [this](std::int32_t pid) -> std::optional<std::uint32_t> {
          const auto found = owners.find(pid);
          return found == owners.end() ? std::nullopt : std::optional(found->second);
        },
        [this](std::int32_t pid) -> std::optional<std::string> {
          cgroupReads.push_back(pid);
          const auto found = cgroups.find(pid);
          return found == cgroups.end() ? std::nullopt : std::optional(found->second);
        },
    };
    return Sources{
        [this] { return alsa; },
        [this](std::chrono::milliseconds) -> std::optional<GraphView> {
          if (!graph) return std::nullopt;
          return GraphView{&*graph, graphServesPulse};
        },
        [this](std::chrono::milliseconds) -> const PulseState* {
          ++pulseAsks;
          return pulse ? &*pulse : nullptr;
        },
        kernel,
        files,
        [this] { return ownPids; },
    };
  }

  ProcessView processView() const {
    ProcessView view = emptyProcessView();
    view.socketsOf = [this](std::int32_t pid, const std::set<std::uint32_t>&, std::size_t) {
      const auto found = sockets.find(pid);
      return ProcessSockets{found == sockets.end() ? std::vector<std::uint32_t>{} : found->second};
    };
    view.allPids = [this] {
      std::vector<std::int32_t> pids;
      for (const auto& entry : sockets) pids.push_back(entry.first);
      return pids;
    };
    return view;
  }
};

// A server with one client that claims a pid, recording from source 0.
PulseState serverWithClaimingRecorder(std::uint64_t connection = 1) {
  PulseState state;
  state.connection = connection;
  state.version = 1;
  state.clients[1] = PulseClient{{{kPropProcessId, "4242"}}};
  state.recordings[10] = PulseRecording{1, 0, false, {}};
  return state;
}

Graph emptyGraph() {
  Graph graph;
  graph.connection = 1;
  graph.version = 1;
  return graph;
}

TEST(LinuxPlatform, TheGraphAnswersOnlyWhenItServesThePulseClientsOrNoServerAnswers) {
  struct Case {
    const char* what;
    bool graph;
    bool graphServesPulse;
    bool pulse;
    int pulseAsks;
    std::size_t objects;  // the server's mirror lists one recorder, the graph none
  };
  const Case cases[] = {
      {"graph relaying the PulseAudio clients", true, true, true, 0, 0},
      {"graph beside a PulseAudio server", true, false, true, 1, 1},
      {"graph beside no server", true, false, false, 1, 0},
      {"server alone", false, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    FakeStack stack;
    if (c.graph) stack.graph = emptyGraph();
    stack.graphServesPulse = c.graphServesPulse;
    if (c.pulse) stack.pulse = serverWithClaimingRecorder();
    LinuxPlatform platform(stack.sources());
    EXPECT_TRUE(platform.refresh()) << c.what;
    EXPECT_EQ(stack.pulseAsks, c.pulseAsks) << c.what;
    EXPECT_EQ(platform.objects().size(), c.objects) << c.what;
  }
}

TEST(LinuxPlatform, NoServerAndNoCaptureDeviceIsNoAnswer) {
  FakeStack stack;
  LinuxPlatform platform(stack.sources());
  EXPECT_FALSE(platform.refresh());
  EXPECT_TRUE(platform.objects().empty());
}

// Settles the platform: the first making reads the kernel and opens
// handles, so the second makes the objects again and finds them the same.
void settle(LinuxPlatform& platform) {
  for (int i = 0; i < 3; ++i) platform.refresh();
}

// A server's recorder that claims a pid, and a capture device's owner,
// surveyed until the objects settled.
struct SettledRecorders {
  FakeStack stack;
  LinuxPlatform platform{stack.sources()};

  SettledRecorders() {
    stack.pulse = serverWithClaimingRecorder();
    stack.alsa = {{kRecorderPid, true}};
    settle(platform);
  }
};

TEST(LinuxPlatform, ObjectsAreKeptWhileNothingTheyAreMadeFromChanged) {
  SettledRecorders settled;
  FakeStack& stack = settled.stack;
  LinuxPlatform& platform = settled.platform;
  const int made = stack.claimDecisions;
  const int reads = stack.kernelReads;
  for (int i = 0; i < 5; ++i) platform.refresh();
  EXPECT_EQ(stack.claimDecisions, made) << "a stalled or quiet server's last mirror makes the same objects";
  EXPECT_EQ(stack.kernelReads, reads);
  ASSERT_EQ(platform.objects().size(), 2U);
}

// The first making reads the kernel for the claims and opens handles: what
// it made came from state that changed under it, so the next survey makes
// the objects once more, and only then keeps them.
TEST(LinuxPlatform, ObjectsMadeWhileWhatIsKeptChangedAreMadeOnceMore) {
  FakeStack stack;
  stack.pulse = serverWithClaimingRecorder();
  stack.alsa = {{kRecorderPid, true}};
  LinuxPlatform platform(stack.sources());
  std::vector<int> made;
  for (int i = 0; i < 4; ++i) {
    platform.refresh();
    made.push_back(stack.claimDecisions);
  }
  EXPECT_EQ(made, (std::vector<int>{1, 2, 2, 2}));
}

TEST(LinuxPlatform, ObjectsAreMadeAgainWhenAnythingTheyAreMadeFromChanged) {
  struct Case {
    const char* what;
    std::function<void(FakeStack&)> change;
  };
  const Case cases[] = {
      {"the mirror's version", [](FakeStack& stack) { ++stack.pulse->version; }},
      {"a new connection", [](FakeStack& stack) { stack.pulse->connection = 2; }},
      {"the capture devices", [](FakeStack& stack) { stack.alsa.front().running = false; }},
  };
  for (const Case& c : cases) {
    SettledRecorders settled;
    FakeStack& stack = settled.stack;
    LinuxPlatform& platform = settled.platform;
    const int made = stack.claimDecisions;
    c.change(stack);
    platform.refresh();
    EXPECT_GT(stack.claimDecisions, made) << c.what;
  }
}

TEST(LinuxPlatform, AListedProcessFoundGoneStopsCapturingInTheSameSurvey) {
  FakeStack stack;
  stack.alsa = {{kRecorderPid, true}};
  LinuxPlatform platform(stack.sources());
  settle(platform);
  ASSERT_EQ(platform.objects().size(), 1U);
  ASSERT_TRUE(platform.objects().front().runningInput);
  stack.processes.erase(kRecorderPid);  // the kernel has not closed its device yet
  platform.refresh();
  ASSERT_EQ(platform.objects().size(), 1U);
  EXPECT_FALSE(platform.objects().front().runningInput);
}

TEST(LinuxPlatform, ANewConnectionClearsTheHandlesAndReadsTheKernelAgain) {
  SettledRecorders settled;
  FakeStack& stack = settled.stack;
  LinuxPlatform& platform = settled.platform;
  ASSERT_NE(platform.handles().find(kRecorderPid), nullptr);
  ASSERT_TRUE(stack.closed.empty());
  const int reads = stack.kernelReads;
  stack.pulse->connection = 2;  // the same indexes now name other clients
  platform.refresh();
  EXPECT_EQ(stack.closed, std::vector<int>{kRecorderPid}) << "the listed owner's handle, closed once";
  EXPECT_GT(stack.kernelReads, reads);
}

const std::string kAppSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

TEST(LinuxPlatform, InputUsersAreTheCapturingProcessesNamedAndGivenTheirIds) {
  struct Case {
    const char* what;
    bool running;
    std::string comm;
    std::optional<std::string> cgroup;
    std::vector<InputUser> users;
  };
  const Case cases[] = {
      {"named through its handle, its unit's app id",
       true,
       "arecord",
       kAppSlice + "app-org.example.Recorder-12.scope\n",
       {{kRecorderPid, "org.example.Recorder", "arecord"}}},
      {"no unit app id", true, "arecord", kAppSlice + "session.scope\n", {{kRecorderPid, "", "arecord"}}},
      {"no cgroup file", true, "arecord", std::nullopt, {{kRecorderPid, "", "arecord"}}},
      {"ill-formed bytes in the name", true, "rec\xFF", std::nullopt, {{kRecorderPid, "", "rec\uFFFD"}}},
      {"a device open but not running",
       false,
       "arecord",
       kAppSlice + "app-org.example.Recorder-12.scope\n",
       {}},
  };
  for (const Case& c : cases) {
    FakeStack stack;
    stack.alsa = {{kRecorderPid, c.running}};
    stack.processes[kRecorderPid] = c.comm;
    if (c.cgroup) stack.cgroups[kRecorderPid] = *c.cgroup;
    LinuxPlatform platform(stack.sources());
    ASSERT_TRUE(platform.refresh()) << c.what;
    const auto users = platform.inputUsers();
    ASSERT_EQ(users.size(), c.users.size()) << c.what;
    for (std::size_t i = 0; i < users.size(); ++i) {
      EXPECT_EQ(users[i].pid, c.users[i].pid) << c.what;
      EXPECT_EQ(users[i].bundleId, c.users[i].bundleId) << c.what;
      EXPECT_EQ(users[i].name, c.users[i].name) << c.what;
    }
  }
}

// A recorder in the graph, linked to the daemon's microphone, with the app
// id the portal gave its client.
Graph graphWithPortalRecorder(const std::string& portalAppId) {
  constexpr std::uint32_t kDaemon = 1;
  constexpr std::uint32_t kRecorder = 5;
  Graph graph = emptyGraph();
  graph.clients[kDaemon] = GraphClient{{{kPropVerifiedPid, "900"}}, 1};
  graph.clients[kRecorder] =
      GraphClient{{{kPropVerifiedPid, std::to_string(kRecorderPid)}, {kPropPortalAppId, portalAppId}}, 2};
  graph.nodes[10] =
      GraphNode{NodeState::kRunning, {{kPropMakerClientId, "1"}, {kPropMediaClass, "Audio/Source"}}};
  graph.ports[11] = GraphPort{10, true, false};
  graph.nodes[50] = GraphNode{NodeState::kRunning, {{kPropMakerClientId, "5"}}};
  graph.ports[51] = GraphPort{50, false, false};
  graph.links[60] = GraphLink{10, 11, 50, 51, LinkState::kActive};
  return graph;
}

TEST(LinuxPlatform, IllFormedBytesOfAnAppIdBecomeReplacementCharacters) {
  FakeStack stack;
  stack.processes[900] = "pipewire";
  stack.graph = graphWithPortalRecorder("org.example.Bad\xFF");
  LinuxPlatform platform(stack.sources());
  ASSERT_TRUE(platform.refresh());
  const auto users = platform.inputUsers();
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0].pid, kRecorderPid);
  EXPECT_EQ(users[0].bundleId, "org.example.Bad\uFFFD");
  EXPECT_EQ(users[0].name, "arecord");
}

// The unit's app id is the process's for life: read once per handle, and
// read again only for a new process under the pid.
TEST(LinuxPlatform, AUnitIsReadOncePerProcess) {
  FakeStack stack;
  stack.pidfds = true;
  stack.alsa = {{kRecorderPid, true}};
  stack.cgroups[kRecorderPid] = kAppSlice + "app-org.example.Recorder-12.scope\n";
  LinuxPlatform platform(stack.sources());
  for (int i = 0; i < 3; ++i) {
    platform.refresh();
    ASSERT_EQ(platform.inputUsers().size(), 1U);
  }
  EXPECT_EQ(stack.cgroupReads, std::vector<std::int32_t>{kRecorderPid});
}

// A process that exits while its id is read is left out of the survey
// whose files it no longer vouches for: another process may hold its pid.
TEST(LinuxPlatform, AProcessThatExitsWhileItsUnitIsReadGetsNoIdAndNoName) {
  FakeStack stack;
  stack.alsa = {{kRecorderPid, true}};
  stack.cgroups[kRecorderPid] = kAppSlice + "app-org.example.Recorder-12.scope\n";
  LinuxPlatform platform(stack.sources());
  platform.refresh();
  stack.processes.erase(kRecorderPid);  // gone once its objects were made
  const auto users = platform.inputUsers();
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0].bundleId, "");
  EXPECT_EQ(users[0].name, "");
}

// The tool records nothing, whatever a server says of its client or of the
// pids it gives: the tool (kTool, holding its connection 100) and, in a
// worker, the root process that started it (kParent) are never listed. A
// recorder (kRecorderPid, holding 105) beside the tool's own client is still
// found.
TEST(LinuxPlatform, TheToolsOwnProcessesAreNeverListed) {
  constexpr std::int32_t kTool = 4000;
  constexpr std::int32_t kParent = 4001;
  const Properties overUnix = {{kPropPeer, "UNIX socket client"}};
  const auto claiming = [&](std::int32_t pid) {
    Properties properties = overUnix;
    properties.emplace(kPropProcessId, std::to_string(pid));
    return properties;
  };
  const auto recording = [](std::uint32_t client) { return PulseRecording{client, 0, false, {}}; };
  const auto graphClientOf = [](std::int32_t pid) {
    Graph graph = graphWithPortalRecorder("");
    graph.clients[5].properties[kPropVerifiedPid] = std::to_string(pid);
    return graph;
  };
  struct Case {
    const char* what;
    std::optional<Graph> graph;
    std::optional<PulseState> pulse;
    std::set<std::uint32_t> connections;  // the client ends the kernel shows
    std::vector<std::int32_t> listed;
  };
  PulseState server;
  server.connection = 1;
  server.version = 1;
  PulseState hidingTheTool = server;  // a client claims the tool's pid and records
  hidingTheTool.clients[1] = PulseClient{claiming(kTool)};
  hidingTheTool.recordings[10] = recording(1);
  PulseState honest = server;  // the tool's own client, and a recorder that declares nothing
  honest.clients[1] = PulseClient{claiming(kTool)};
  honest.clients[2] = PulseClient{overUnix};
  honest.recordings[20] = recording(2);
  PulseState recorderAlone = server;  // a recorder that declares nothing, the tool's own client left out
  recorderAlone.clients[2] = PulseClient{overUnix};
  recorderAlone.recordings[20] = recording(2);
  const std::set<std::uint32_t> both = {100, 105};
  const Case cases[] = {
      {"the graph puts a running capture node under the tool's own client",
       graphClientOf(kTool),
       {},
       both,
       {}},
      {"the graph gives a worker's parent's pid to a recorder", graphClientOf(kParent), {}, both, {}},
      {"a recording client claims the tool's pid, the tool's own client left out",
       {},
       hidingTheTool,
       both,
       {}},
      // The server handed the connections it accepted to another process:
      // only the tool's own is left for the kernel to show.
      {"only the tool's connection is left for a recorder", {}, recorderAlone, {100}, {}},
      {"the tool's own client listed beside a recorder", {}, honest, both, {kRecorderPid}},
  };
  for (const Case& c : cases) {
    FakeStack stack;
    stack.processes = {
        {kTool, "micwatch"}, {kParent, "micwatch"}, {kRecorderPid, "parecord"}, {900, "pipewire"}};
    stack.ownPids = {kTool, kParent};
    stack.graph = c.graph;
    stack.pulse = c.pulse;
    stack.sockets = {{kTool, {100}}, {kRecorderPid, {105}}};
    stack.connections.soundServer = c.connections;
    stack.connections.ownSockets = {100};
    LinuxPlatform platform(stack.sources());
    settle(platform);
    std::vector<std::int32_t> listed;
    for (const InputUser& user : platform.inputUsers()) listed.push_back(user.pid);
    EXPECT_EQ(listed, c.listed) << c.what;
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
