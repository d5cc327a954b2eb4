#include "platform/linux/pulse_connection.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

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
struct ProplistFree {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};

// The server's state as far as the survey needs it, kept current between
// surveys by the server's change events.
struct Mirror {
  PulseState state;
  int pending = 0;      // requests sent and not yet answered in full
  bool failed = false;  // the mirror can no longer be trusted
};

// Member order matters: the context goes before the loop it runs on, and
// the mirror its callbacks write into outlives both.
struct Connection {
  Mirror mirror;
  std::unique_ptr<pa_mainloop, MainloopFree> loop;
  std::unique_ptr<pa_context, ContextRelease> context;
};

void disconnect(Connection& connection) {
  connection.context.reset();
  connection.loop.reset();
  connection.mirror = Mirror{};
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
  connection.context.reset(
      pa_context_new_with_proplist(pa_mainloop_get_api(connection.loop.get()), "micwatch", properties.get()));
  if (!connection.context) return false;
  // A server that is not running is never started.
  if (pa_context_connect(connection.context.get(), serverAddress().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    return false;
  }
  return iterateUntil(connection, deadline, [&] { return isReady(connection.context.get()); });
}

Properties keptProperties(const pa_proplist* list) {
  Properties kept;
  for (const char* key : {kPropProcessId, kPropVerifiedPid, kPropPortalAppId, kPropAppId, kPropProcessBinary,
                          kPropPeer, kPropMakerClientId, kPropObjectId}) {
    if (const char* value = pa_proplist_gets(list, key)) kept.emplace(key, value);
  }
  return kept;
}

// Counts the end of an answer. An error that ends a whole list leaves the
// mirror incomplete; one that ends a single item only means the item went
// away, and its removal event follows.
bool carriesItem(Mirror& mirror, int eol, bool wholeList) {
  if (eol == 0) return true;
  if (eol < 0 && wholeList) mirror.failed = true;
  --mirror.pending;
  return false;
}

template <bool kWholeList>
void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  if (!carriesItem(mirror, eol, kWholeList) || info == nullptr) return;
  mirror.state.clients[info->index] = PulseClient{keptProperties(info->proplist)};
}

template <bool kWholeList>
void onRecording(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  if (!carriesItem(mirror, eol, kWholeList) || info == nullptr) return;
  mirror.state.recordings[info->index] =
      PulseRecording{info->client, info->source, info->corked != 0, keptProperties(info->proplist)};
}

template <bool kWholeList>
void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  if (!carriesItem(mirror, eol, kWholeList) || info == nullptr) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) mirror.state.monitorSources.insert(info->index);
}

void onSuccess(pa_context*, int success, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  if (success == 0) mirror.failed = true;
  --mirror.pending;
}

void onStat(pa_context*, const pa_stat_info* info, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  if (info == nullptr) mirror.failed = true;
  --mirror.pending;
}

// Requests run on their own; their callbacks report through the mirror.
void track(Mirror& mirror, pa_operation* operation) {
  if (operation == nullptr) {
    mirror.failed = true;
    return;
  }
  ++mirror.pending;
  pa_operation_unref(operation);
}

// Keeps the mirror current: a removed item is dropped at once, a new or
// changed one is asked for again.
void onEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  const bool added = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW;
  switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (removed)
        mirror.state.clients.erase(index);
      else
        track(mirror, pa_context_get_client_info(context, index, onClient<false>, &mirror));
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (removed)
        mirror.state.recordings.erase(index);
      else
        track(mirror, pa_context_get_source_output_info(context, index, onRecording<false>, &mirror));
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      // Whether a source is a monitor never changes after it appears.
      if (removed)
        mirror.state.monitorSources.erase(index);
      else if (added)
        track(mirror, pa_context_get_source_info_by_index(context, index, onSource<false>, &mirror));
      break;
    default:
      break;
  }
}

// Subscribes before listing, so that no change slips between the lists and
// the first event.
void startMirror(Connection& connection) {
  static std::uint64_t connections = 0;
  pa_context* context = connection.context.get();
  Mirror& mirror = connection.mirror;
  mirror.state.connection = ++connections;
  pa_context_set_subscribe_callback(context, onEvent, &mirror);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE);
  track(mirror, pa_context_subscribe(context, mask, onSuccess, &mirror));
  track(mirror, pa_context_get_client_info_list(context, onClient<true>, &mirror));
  track(mirror, pa_context_get_source_output_info_list(context, onRecording<true>, &mirror));
  track(mirror, pa_context_get_source_info_list(context, onSource<true>, &mirror));
}

}  // namespace

const PulseState* queryPulseServer(std::chrono::milliseconds timeout) {
  // Deliberately never destroyed: the stdin watcher may end the process
  // while this thread is inside the client library.
  static Connection* const connection = new Connection;
  const auto deadline = Clock::now() + timeout;
  Mirror& mirror = connection->mirror;
  if (connection->context && isReady(connection->context.get())) {
    // The answer comes after every event the server sent before it, and
    // those events have asked again for whatever changed.
    track(mirror, pa_context_stat(connection->context.get(), onStat, &mirror));
  } else if (connect(*connection, deadline)) {
    startMirror(*connection);
  } else {
    disconnect(*connection);
    return nullptr;
  }
  if (!iterateUntil(*connection, deadline, [&] { return mirror.pending == 0 || mirror.failed; }) ||
      mirror.failed) {
    disconnect(*connection);  // a fresh start at the next survey
    return nullptr;
  }
  return &mirror.state;
}

}  // namespace micwatch::platform_linux
