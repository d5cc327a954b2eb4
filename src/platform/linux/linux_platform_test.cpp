#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/linux/claims/empty_process_view.h"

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
  std::function<std::optional<std::uint32_t>(View)> serverUid;
  bool pidfds = false;  // without them a handle's name is read again each survey

  int pulseAsks = 0;
  int kernelReads = 0;
  int claimDecisions = 0;  // each one a making of the objects from claims
  std::vector<int> closed;

  Sources sources() {
    KernelFacts kernel{
        [](ServerProcess& server) { server.lookedFor = true; },
        [this](ServerProcess&, bool) {
          ++kernelReads;
          return ServerConnections{};
        },
        [this](ProcessFacts&, const NameOf&) {
          ++claimDecisions;
          return emptyProcessView();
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
        serverUid,
    };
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

bool lists(const LinuxPlatform& platform, std::int32_t pid) {
  return std::any_of(platform.objects().begin(), platform.objects().end(),
                     [pid](const ProcessObject& object) { return object.pid == pid; });
}

TEST(LinuxPlatform, AServerVouchesOnlyForItsOwnUsersProcesses) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> listener;
    std::optional<std::uint32_t> owner;
    bool listed;
  };
  const Case cases[] = {
      {"a process of the listener's user", 1000, 1000, true},
      {"another user's process", 1000, 1001, false},
      {"root's process, named by a user's server", 1000, 0, false},
      {"who listens not known", std::nullopt, 1000, false},
      {"whose process not known", 1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    FakeStack stack;
    stack.alsa = {{kRecorderPid, true}};
    if (c.owner) stack.owners[kRecorderPid] = *c.owner;
    stack.serverUid = [&c](View) { return c.listener; };
    LinuxPlatform platform(stack.sources());
    settle(platform);
    EXPECT_EQ(lists(platform, kRecorderPid), c.listed) << c.what;
  }
}

TEST(LinuxPlatform, WhoListensLearntLaterListsWithoutAChangeFromTheServer) {
  FakeStack stack;
  stack.pidfds = true;  // so that the objects settle, and are kept while nothing changes
  stack.alsa = {{kRecorderPid, true}};
  stack.owners[kRecorderPid] = 1000;
  std::optional<std::uint32_t> listener;
  stack.serverUid = [&listener](View) { return listener; };
  LinuxPlatform platform(stack.sources());
  settle(platform);
  EXPECT_FALSE(lists(platform, kRecorderPid));
  listener = 1000;
  platform.refresh();
  EXPECT_TRUE(lists(platform, kRecorderPid));
}

}  // namespace
}  // namespace micwatch::platform_linux
