#include "platform/linux/session_surveys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/kernel/socket_activation.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/pipewire/pipewire_socket.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/linux/sessions/session_cookie.h"

namespace micwatch::platform_linux {
namespace {

// The uid listening where one view's connection reached, asked of the
// kernel once per connection; a failed ask is asked again.
struct ListenerUid {
  std::uint64_t connection = 0;  // of the view, 0 while none
  std::uint64_t askedFor = 0;
  std::optional<std::uint32_t> uid;

  std::optional<std::uint32_t> of(const std::vector<std::string>& paths) {
    if (connection == 0) return std::nullopt;
    if (askedFor != connection || !uid) {
      const auto listener = listenerOfOwnConnections(paths);
      uid = listener ? std::optional(listener->uid) : std::nullopt;
      askedFor = connection;
    }
    return uid;
  }
};

// Whether a server has accepted connections on the socket at path: only
// then is it there to answer (see acceptedConnectionsAt).
bool acceptingAt(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  const auto sockets = connectedUnixSockets();
  return sockets && acceptedConnectionsAt(*sockets, path);
}

struct UserSession {
  SessionPlace place;
  std::string pipeWireSocket = pipeWireSocketIn(place);
  std::string pulseSocket = pulseSocketIn(place);
  GraphSource graph{pipeWireSocket, [this] { return usersOwnSocket(place, pipeWireSocket); }};
  ActivationWatch activation;  // made before pulse, which asks it
  PulseSource pulse{PulseTarget{
      "unix:" + pulseSocket,
      [this] { return sessionCookie(pulseSocket, place.owner); },
      // Held for activation when its server has not started: connecting
      // would start it. A server at work may have no client this network
      // namespace shows, so an accepted connection is not asked for.
      [this] { return usersOwnSocket(place, pulseSocket) && !activation.held(pulseSocket, place.owner); },
  }};
  ListenerUid graphListener;
  ListenerUid pulseListener;
  std::optional<LinuxPlatform> platform;

  explicit UserSession(SessionPlace at) : place(std::move(at)) {}
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;
};

Sources userSessionSources(UserSession& session) {
  UserSession* const at = &session;
  return {
      .captureDevices = [] { return std::vector<AlsaCapture>{}; },
      .graph =
          [at](std::chrono::milliseconds timeout) {
            auto view = at->graph.query(timeout);
            at->graphListener.connection = view ? view->graph->connection : 0;
            return view;
          },
      .pulse =
          [at](std::chrono::milliseconds timeout) {
            const PulseState* state = at->pulse.query(timeout);
            at->pulseListener.connection = state ? state->connection : 0;
            return state;
          },
      .kernel = realKernelFacts([at] {
        return ServerPlace{{at->pulseSocket}, at->pipeWireSocket};
      }),
      .processFiles = realProcessFiles(),
      .serverUid = [at](View view) -> std::optional<std::uint32_t> {
        if (view == View::kGraph) return at->graphListener.of({at->pipeWireSocket});
        if (view == View::kPulse) return at->pulseListener.of({at->pulseSocket});
        return std::nullopt;
      },
  };
}

// Where a server started in system mode listens.
constexpr const char* kSystemPulseSocket = "/var/run/pulse/native";

struct SystemServer {
  std::string socket = kSystemPulseSocket;
  PulseSource pulse{PulseTarget{
      std::string("unix:") + kSystemPulseSocket,
      [this] { return sessionCookie(socket, std::nullopt); },
      [this] { return acceptingAt(socket); },
  }};
  std::optional<LinuxPlatform> platform;

  SystemServer() = default;
  SystemServer(const SystemServer&) = delete;
  SystemServer& operator=(const SystemServer&) = delete;
};

struct OwnServer {
  PulseSource pulse;
  GraphSource graph;
  std::optional<LinuxPlatform> platform;
};

}  // namespace

SessionSurvey userSessionSurvey(const SessionPlace& place) {
  auto session = std::make_shared<UserSession>(place);
  session->platform.emplace(userSessionSources(*session));
  return [session] {
    if (!session->platform->refresh()) return std::vector<InputUser>{};
    return session->platform->inputUsers();
  };
}

bool environmentNamesAServer() {
  for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  // A user's runtime directory kept by sudo -E or su is that user's
  // session, surveyed as every user's is: with the user's cookie, and
  // believed only about the user's processes.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::filesystem::path dir = std::filesystem::path(runtime).lexically_normal();
  const auto places = sessionPlaces(kUserRuntimeBase);
  return std::none_of(places.begin(), places.end(), [&](const SessionPlace& place) {
    return std::filesystem::path(place.runtimeDir) == dir ||
           std::filesystem::path(place.runtimeDir + "/") == dir;
  });
}

SessionSurvey systemServerSurvey() {
  auto system = std::make_shared<SystemServer>();
  SystemServer* const at = system.get();
  system->platform.emplace(Sources{
      .captureDevices = [] { return std::vector<AlsaCapture>{}; },
      .graph = [](std::chrono::milliseconds) { return std::optional<GraphView>(); },
      .pulse = [at](std::chrono::milliseconds timeout) { return at->pulse.query(timeout); },
      .kernel = realKernelFacts([at] {
        return ServerPlace{{at->socket}, {}};
      }),
      .processFiles = realProcessFiles(),
      .serverUid = {},  // trusted as a user's run trusts its own
  });
  return [system] {
    if (!system->platform->refresh()) return std::vector<InputUser>{};
    return system->platform->inputUsers();
  };
}

SessionSurvey ownServerSurvey() {
  auto own = std::make_shared<OwnServer>();
  OwnServer* const at = own.get();
  own->platform.emplace(Sources{
      .captureDevices = [] { return std::vector<AlsaCapture>{}; },
      .graph = [at](std::chrono::milliseconds timeout) { return at->graph.query(timeout); },
      .pulse = [at](std::chrono::milliseconds timeout) { return at->pulse.query(timeout); },
      // Beside the users' servers, only the connections to its own
      // listeners lead to this one.
      .kernel = realKernelFacts([at] {
        return ServerPlace{at->pulse.socketPaths(), {}};
      }),
      .processFiles = realProcessFiles(),
      .serverUid = {},  // trusted as a user's run trusts its own
  });
  return [own] {
    if (!own->platform->refresh()) return std::vector<InputUser>{};
    return own->platform->inputUsers();
  };
}

}  // namespace micwatch::platform_linux
