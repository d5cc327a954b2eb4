#include "platform/linux/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <memory>

namespace micwatch::platform_linux {
namespace {

using Clock = std::chrono::steady_clock;

struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct OperationRelease {
  void operator()(pa_operation* operation) const {
    // A request the server never answered must not call back into a
    // query that has already given up.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};
struct ProplistFree {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

using Operation = std::unique_ptr<pa_operation, OperationRelease>;

// Member order matters: the context goes before the loop it runs on.
struct Connection {
  std::unique_ptr<pa_mainloop, MainloopFree> loop;
  std::unique_ptr<pa_context, ContextRelease> context;
};

void disconnect(Connection& connection) {
  connection.context.reset();
  connection.loop.reset();
}

bool isReady(pa_context* context) { return pa_context_get_state(context) == PA_CONTEXT_READY; }
bool hasFailed(pa_context* context) { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

// Runs the loop until done() holds. False when the connection fails or the
// deadline passes first: a server that accepts and never answers costs no
// more than the deadline.
template <typename Done>
bool iterateUntil(Connection& connection, Clock::time_point deadline, Done done) {
  while (!done()) {
    if (hasFailed(connection.context.get())) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pa_mainloop* loop = connection.loop.get();
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
        pa_mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return true;
}

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Where a client looks for the server: PULSE_SERVER, else the per-user
// socket, else the system-wide one. Named here rather than left to the client
// library, which creates its runtime directory (and without XDG_RUNTIME_DIR
// a directory and a link in the home directory) just to name the socket: the
// tool writes no files.
std::string serverAddress() {
  std::string address = fromEnvironment("PULSE_SERVER");
  if (!address.empty()) return address;
  std::string runtime = fromEnvironment("PULSE_RUNTIME_PATH");
  if (runtime.empty()) {
    const std::string xdg = fromEnvironment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) runtime = xdg + "/pulse";
  }
  if (!runtime.empty()) address = "unix:" + runtime + "/native ";
  return address + "unix:/var/run/pulse/native";
}

bool connect(Connection& connection, Clock::time_point deadline) {
  disconnect(connection);
  connection.loop.reset(pa_mainloop_new());
  if (!connection.loop) return false;
  const std::unique_ptr<pa_proplist, ProplistFree> properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "micwatch");
  connection.context.reset(pa_context_new_with_proplist(pa_mainloop_get_api(connection.loop.get()),
                                                        "micwatch", properties.get()));
  if (!connection.context) return false;
  // A server that is not running is never started.
  if (pa_context_connect(connection.context.get(), serverAddress().c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return false;
  }
  return iterateUntil(connection, deadline, [&] { return isReady(connection.context.get()); });
}

Properties keptProperties(const pa_proplist* list) {
  Properties kept;
  for (const char* key : {kPropProcessId, kPropVerifiedPid, kPropPortalAppId, kPropAppId}) {
    if (const char* value = pa_proplist_gets(list, key)) kept.emplace(key, value);
  }
  return kept;
}

// One list request in flight: counts itself done at the end of the list and
// marks the whole query failed on an error.
struct Fetch {
  PulseState state;
  int pending = 0;
  bool failed = false;

  // True when the callback carries an item.
  bool accept(int eol) {
    if (eol == 0) return true;
    if (eol < 0) failed = true;
    --pending;
    return false;
  }
};

void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
  auto* fetch = static_cast<Fetch*>(data);
  if (!fetch->accept(eol) || info == nullptr) return;
  fetch->state.clients.push_back({info->index, keptProperties(info->proplist)});
}

void onRecording(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* fetch = static_cast<Fetch*>(data);
  if (!fetch->accept(eol) || info == nullptr) return;
  fetch->state.recordings.push_back(
      {info->client, info->source, info->corked != 0, keptProperties(info->proplist)});
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* fetch = static_cast<Fetch*>(data);
  if (!fetch->accept(eol) || info == nullptr) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) fetch->state.monitorSources.push_back(info->index);
}

std::optional<PulseState> fetchState(Connection& connection, Clock::time_point deadline) {
  pa_context* context = connection.context.get();
  Fetch fetch;
  // All three requests go out together and share one round trip.
  const Operation operations[] = {
      Operation(pa_context_get_client_info_list(context, onClient, &fetch)),
      Operation(pa_context_get_source_output_info_list(context, onRecording, &fetch)),
      Operation(pa_context_get_source_info_list(context, onSource, &fetch)),
  };
  if (std::any_of(std::begin(operations), std::end(operations), [](const Operation& o) { return !o; })) {
    return std::nullopt;
  }
  fetch.pending = 3;
  if (!iterateUntil(connection, deadline, [&] { return fetch.pending == 0 || fetch.failed; }) ||
      fetch.failed) {
    return std::nullopt;
  }
  return std::move(fetch.state);
}

}  // namespace

std::optional<PulseState> queryPulseServer(std::chrono::milliseconds timeout) {
  // Deliberately never destroyed: the stdin watcher may end the process
  // while this thread is inside the client library.
  static Connection* const connection = new Connection;
  const auto deadline = Clock::now() + timeout;
  if (!connection->context || !isReady(connection->context.get())) {
    if (!connect(*connection, deadline)) {
      disconnect(*connection);
      return std::nullopt;
    }
  }
  auto state = fetchState(*connection, deadline);
  if (!state) disconnect(*connection);  // a fresh start at the next survey
  return state;
}

}  // namespace micwatch::platform_linux
