// The platform's survey on Linux, answered from the live sound stack: the
// user's own server and the capture devices, or, run as root, the capture
// devices and every user's session, each session read by a worker running
// as its user.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/base/kept_look.h"
#include "platform/linux/base/path_watch.h"
#include "platform/linux/base/ready_set.h"
#include "platform/linux/kernel/inet_sockets.h"
#include "platform/linux/kernel/sock_diag.h"
#include "platform/linux/kernel/socket_activation.h"
#include "platform/linux/kernel/socket_files.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/pipewire/pipewire_socket.h"
#include "platform/linux/process/process_handles.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/linux/pulse/server_address.h"
#include "platform/linux/sessions/session_listeners.h"
#include "platform/linux/sessions/session_places.h"
#include "platform/linux/sessions/session_workers.h"
#include "platform/linux/sessions/worker_targets.h"
#include "platform/platform.h"

namespace micwatch::platform_linux {
namespace {

// What a survey waits for the workers beyond a server's own deadline: the
// time to sort what the server said.
constexpr std::chrono::milliseconds kSortingTime{250};
// The first survey waits for every worker's first answer: a server at work
// greeting a client is given up to 10 s, as in a user's run.
constexpr std::chrono::milliseconds kFirstAnswers{12000};
// A worker busy past its own longest wait on a server is hung.
constexpr std::chrono::milliseconds kWorkerHung{15000};
// How long a session stands as it last answered while its worker cannot.
constexpr std::chrono::milliseconds kStaleAnswer{15000};
constexpr std::chrono::milliseconds kRestartAfter{3000};
constexpr std::chrono::milliseconds kRestartAtMost{60000};

// Root's own servers, as a user's run finds its own: the client library's
// rules for the PulseAudio protocol, libpipewire's for the daemon.
OwnServers ownServers() {
  OwnServers own;
  std::istringstream entries(serverAddress(systemAddressSources()));
  for (std::string entry; entries >> entry;) {
    if (entry.starts_with("unix:")) entry.erase(0, 5);
    if (entry != kSystemPulseSocket && entry != "/run/pulse/native") own.pulse.push_back(std::move(entry));
  }
  own.pipeWire = pipeWireSocketPath([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  });
  return own;
}

// How often the listening sockets are dumped at the least while socket
// files are there: every minute.
constexpr std::uint32_t kDumpListenersEvery = 40;

// The socket files where servers may listen, each looked at once per
// survey, and the listening sockets, dumped only when what is found there
// may have changed (SessionListeners; TCP's read every survey, and only
// where root's environment names a server so); from them the owner of what
// a server string's entry reaches: the socket file at a path while a
// listener is bound to that very file, or the TCP listener at an address
// here.
struct Listeners {
  DiagSocket diag;
  SessionListeners files{unixSources(), kDumpListenersEvery};
  std::optional<std::vector<TcpListener>> tcp;

  ListenerSources unixSources() {
    return {.socketFileAt = socketFileAt, .listening = [this] { return listeningSocketFiles(diag); }};
  }

  void read(const std::vector<SessionPlace>& places, const OwnServers& own) {
    std::vector<std::string> paths;
    for (const SessionPlace& place : places) {
      paths.push_back(pipeWireSocketIn(place));
      paths.push_back(pulseSocketIn(place));
    }
    paths.emplace_back(kSystemPulseSocket);
    for (const std::string& entry : own.pulse) {
      if (entry.starts_with("/")) paths.push_back(entry);
    }
    if (own.pipeWire) paths.push_back(*own.pipeWire);
    files.read(paths);
    const bool anyTcp = std::any_of(own.pulse.begin(), own.pulse.end(),
                                    [](const std::string& entry) { return !entry.starts_with("/"); });
    tcp = anyTcp ? listeningTcpSockets() : std::nullopt;
  }

  // Nothing stands at any path looked at, and no TCP server is named: what
  // that answer rests on is all in the directories watched.
  bool noneThere() const { return !tcp && !files.anyFileThere(); }

  std::optional<std::uint32_t> ownerAt(const std::string& entry) const {
    if (!entry.starts_with("/")) {
      const auto server = loopbackServerEndpoint(entry);
      return server && tcp ? tcpListenerUid(*tcp, *server) : std::nullopt;
    }
    return files.ownerAt(entry);
  }
};

// The user database's entries, each looked up once it is found: a user
// named later is looked for again at each survey.
struct Accounts {
  std::map<std::uint32_t, Account> found;

  std::optional<Account> of(std::uint32_t uid) {
    if (const auto known = found.find(uid); known != found.end()) return known->second;
    auto account = accountOf(uid);
    if (account) found.emplace(uid, *account);
    return account;
  }
};

// What a root run keeps: the devices read here, root's own servers where
// a root listens, and the workers of every other server.
struct RootRun {
  const pid_t self = getpid();  // the process never forks without executing anew
  UniqueFd program = openOwnProgram();
  OwnServers own = ownServers();
  OwnServersOfRoot roots;
  Listeners listeners;
  Accounts accounts;
  CardWatch cards;
  ActivationWatch activation;  // made before pulse, which asks it
  // Connected to only where a root listens, and never to a socket the
  // service manager holds for a server it has not started.
  PulseSource pulse{PulseTarget{
      [this] {
        if (!roots.pulse) return std::string();
        return roots.pulse->starts_with("/") ? "unix:" + *roots.pulse : *roots.pulse;
      },
      [] { return cookie(systemAddressSources()); },
      [this] { return roots.pulse && (!roots.pulse->starts_with("/") || !activation.held(*roots.pulse)); },
  }};
  GraphSource graph{own.pipeWire.value_or(""), [this] { return roots.pipeWire.has_value(); }};
  std::optional<LinuxPlatform> platform;
  std::optional<SessionWorkers> workers;
  // With no server anywhere, the sessions are looked for again only once
  // the session directories or a socket's place changed.
  PathWatch sessionWatch;
  KeptLook<std::vector<WorkerTarget>> sessionSearch;
  std::vector<WorkerTarget> targetsNow;  // this survey's, as the search answered
  bool surveyed = false;
};

// What the survey's own thread reads in a user's run: the capture devices
// and the user's own server. Every descriptor a steady survey looks at is
// in one ready set, looked at once as each survey starts; it goes last.
struct UserRun {
  ReadySet ready;
  PulseSource pulse{&ready};
  GraphSource graph{&ready};
  CardWatch cards;
  std::optional<LinuxPlatform> platform;
};

Sources userRunSources(UserRun& run) {
  UserRun* const at = &run;
  return {
      .captureDevices = [at] { return alsaCaptures(at->cards); },
      .graph = [at](std::chrono::milliseconds timeout) { return at->graph.query(timeout); },
      .pulse = [at](std::chrono::milliseconds timeout) { return at->pulse.query(timeout); },
      .kernel = realKernelFacts(),
      .processFiles = realProcessFiles(&run.ready),
      // Asked once: the process never forks without executing anew.
      .ownPids = [self = getpid()] { return OwnPids{self}; },
  };
}

Sources rootRunSources(RootRun& run) {
  RootRun* const at = &run;
  return {
      .captureDevices = [at] { return alsaCaptures(at->cards); },
      .graph =
          [at](std::chrono::milliseconds timeout) {
            return at->roots.pipeWire ? at->graph.query(timeout) : std::nullopt;
          },
      .pulse =
          [at](std::chrono::milliseconds timeout) {
            return at->roots.pulse ? at->pulse.query(timeout) : nullptr;
          },
      .kernel = realKernelFacts([at] {
        const bool overUnix = at->roots.pulse && at->roots.pulse->starts_with("/");
        return ServerPlace{overUnix ? std::vector{*at->roots.pulse} : std::vector<std::string>{}, {}};
      }),
      .processFiles = realProcessFiles(),
      // This process and the workers it runs now, which read the sessions.
      .ownPids =
          [at] {
            OwnPids pids = at->workers ? at->workers->workerPids() : OwnPids{};
            pids.insert(at->self);
            return pids;
          },
  };
}

// Every session's servers and root's own, as they stand now, with the
// paths that decided it.
Looked<std::vector<WorkerTarget>> lookForTargets(RootRun& run) {
  std::vector<SessionPlace> places = sessionPlaces(kUserRuntimeBase);
  run.listeners.read(places, run.own);
  const TargetSources sources{
      .places = [&places] { return places; },
      .listenerOwner = [&run](const std::string& path) { return run.listeners.ownerAt(path); },
      .account = [&run](std::uint32_t uid) { return run.accounts.of(uid); },
  };
  Targets targets = workerTargets(sources, run.own);
  run.roots = targets.roots;
  Looked<std::vector<WorkerTarget>> looked{
      std::move(targets.workers), {{kUserRuntimeBase, PathMatter::kEntries}}, run.listeners.noneThere()};
  for (const std::string& path : run.listeners.files.paths())
    looked.decidedBy.push_back({path, PathMatter::kPresence});
  return looked;
}

SessionWorkersSources workerSources(RootRun& run) {
  RootRun* const at = &run;
  return {
      .targets = [at] { return at->targetsNow; },
      .start = [at](const WorkerJob& job) { return WorkerProcess::start(at->program.get(), job); },
      .local =
          [at] {
            at->platform->refresh();
            return at->platform->inputUsers();
          },
      .serverChanged = [at] { at->listeners.files.serverChanged(); },
      .processFiles = realProcessFiles(),
      .deadline = kServerTimeout + kSortingTime,
      .firstDeadline = kFirstAnswers,
      .hangLimit = kWorkerHung,
      .staleLimit = kStaleAnswer,
      .restartAfter = kRestartAfter,
      .restartAtMost = kRestartAtMost,
  };
}

// One of the two, made at the first survey.
struct LinuxSurvey {
  std::optional<UserRun> user;
  std::optional<RootRun> root;
};

LinuxSurvey* makeLinuxSurvey() {
  auto* survey = new LinuxSurvey;
  if (geteuid() == 0) {
    RootRun& root = survey->root.emplace();
    root.platform.emplace(rootRunSources(root));
    root.workers.emplace(workerSources(root));
  } else {
    UserRun& user = survey->user.emplace();
    user.cards.ready = &user.ready;
    user.platform.emplace(userRunSources(user));
  }
  return survey;
}

// Made at the first survey and deliberately never destroyed: the stdin
// watcher may end the process while a survey is inside it, or inside a
// sound server's client library; the workers end with the process. This is
// the one object the entry point finds rather than is given, as the core's
// survey takes no arguments.
LinuxSurvey& linuxSurvey() {
  static LinuxSurvey* const survey = makeLinuxSurvey();
  return *survey;
}

// With no worker running or waiting and none to start, the parent's own
// answer is the survey's. The first survey always goes through the workers,
// which wait longer on it for every worker's first answer.
std::vector<InputUser> surveyRoot(RootRun& root) {
  root.targetsNow = root.sessionSearch.ask(root.sessionWatch, [&root] { return lookForTargets(root); });
  if (root.surveyed && root.targetsNow.empty() && root.workers->idle()) {
    root.platform->refresh();
    return root.platform->inputUsers();
  }
  root.surveyed = true;
  return root.workers->survey();
}

std::vector<InputUser> surveyOnce(LinuxSurvey& survey) {
  if (survey.root) return surveyRoot(*survey.root);
  survey.user->ready.look();
  if (!survey.user->platform->refresh()) return {};
  return survey.user->platform->inputUsers();
}

}  // namespace
}  // namespace micwatch::platform_linux

namespace micwatch::platform {

InputUserSet inputUsers() {
  auto users = platform_linux::surveyOnce(platform_linux::linuxSurvey());
  return {std::make_move_iterator(users.begin()), std::make_move_iterator(users.end())};
}

}  // namespace micwatch::platform
