#include "platform/linux/pulse/pulse_source.h"

#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/base/unique_fd.h"
#include "platform/linux/kernel/listen_queue.h"
#include "platform/linux/kernel/socket_activation.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/objects/client_library.h"
#include "platform/linux/objects/server_wait.h"
#include "platform/linux/pulse/server_address.h"

namespace micwatch::platform_linux {
namespace {

// The functions of libpulse the mirror calls, loaded on first use: where a
// PipeWire daemon answers, the survey never needs them, and mapping the
// library and the two dozen it depends on would cost every run of the tool
// more than the survey itself.
struct PulseApi {
  decltype(&::pa_context_connect) pa_context_connect;
  decltype(&::pa_context_disconnect) pa_context_disconnect;
  decltype(&::pa_context_errno) pa_context_errno;
  decltype(&::pa_context_get_client_info) pa_context_get_client_info;
  decltype(&::pa_context_get_client_info_list) pa_context_get_client_info_list;
  decltype(&::pa_context_get_source_info_by_index) pa_context_get_source_info_by_index;
  decltype(&::pa_context_get_source_info_list) pa_context_get_source_info_list;
  decltype(&::pa_context_get_source_output_info) pa_context_get_source_output_info;
  decltype(&::pa_context_get_source_output_info_list) pa_context_get_source_output_info_list;
  decltype(&::pa_context_get_state) pa_context_get_state;
  decltype(&::pa_context_load_cookie_from_file) pa_context_load_cookie_from_file;
  decltype(&::pa_context_new_with_proplist) pa_context_new_with_proplist;
  decltype(&::pa_context_set_subscribe_callback) pa_context_set_subscribe_callback;
  decltype(&::pa_context_stat) pa_context_stat;
  decltype(&::pa_context_subscribe) pa_context_subscribe;
  decltype(&::pa_context_unref) pa_context_unref;
  decltype(&::pa_mainloop_dispatch) pa_mainloop_dispatch;
  decltype(&::pa_mainloop_free) pa_mainloop_free;
  decltype(&::pa_mainloop_get_api) pa_mainloop_get_api;
  decltype(&::pa_mainloop_new) pa_mainloop_new;
  decltype(&::pa_mainloop_poll) pa_mainloop_poll;
  decltype(&::pa_mainloop_prepare) pa_mainloop_prepare;
  decltype(&::pa_operation_unref) pa_operation_unref;
  decltype(&::pa_proplist_free) pa_proplist_free;
  decltype(&::pa_proplist_gets) pa_proplist_gets;
  decltype(&::pa_proplist_new) pa_proplist_new;
  decltype(&::pa_proplist_sets) pa_proplist_sets;
};

const PulseApi* loadPulseApi() {
  // Never closed: the connection lives as long as the tool. Bound lazily,
  // as a program linked against the library would be: binding every
  // function of every library it pulls in (X11, codecs) up front cost more
  // than the rest of a one-shot survey's start. The functions called here
  // are checked one by one below, and the library binds its own at load.
  void* library = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* api = new PulseApi{};
  if (!(loadFunction(library, "pa_context_connect", api->pa_context_connect) &&
        loadFunction(library, "pa_context_disconnect", api->pa_context_disconnect) &&
        loadFunction(library, "pa_context_errno", api->pa_context_errno) &&
        loadFunction(library, "pa_context_get_client_info", api->pa_context_get_client_info) &&
        loadFunction(library, "pa_context_get_client_info_list", api->pa_context_get_client_info_list) &&
        loadFunction(library, "pa_context_get_source_info_by_index",
                     api->pa_context_get_source_info_by_index) &&
        loadFunction(library, "pa_context_get_source_info_list", api->pa_context_get_source_info_list) &&
        loadFunction(library, "pa_context_get_source_output_info", api->pa_context_get_source_output_info) &&
        loadFunction(library, "pa_context_get_source_output_info_list",
                     api->pa_context_get_source_output_info_list) &&
        loadFunction(library, "pa_context_get_state", api->pa_context_get_state) &&
        loadFunction(library, "pa_context_load_cookie_from_file", api->pa_context_load_cookie_from_file) &&
        loadFunction(library, "pa_context_new_with_proplist", api->pa_context_new_with_proplist) &&
        loadFunction(library, "pa_context_set_subscribe_callback", api->pa_context_set_subscribe_callback) &&
        loadFunction(library, "pa_context_stat", api->pa_context_stat) &&
        loadFunction(library, "pa_context_subscribe", api->pa_context_subscribe) &&
        loadFunction(library, "pa_context_unref", api->pa_context_unref) &&
        loadFunction(library, "pa_mainloop_dispatch", api->pa_mainloop_dispatch) &&
        loadFunction(library, "pa_mainloop_free", api->pa_mainloop_free) &&
        loadFunction(library, "pa_mainloop_get_api", api->pa_mainloop_get_api) &&
        loadFunction(library, "pa_mainloop_new", api->pa_mainloop_new) &&
        loadFunction(library, "pa_mainloop_poll", api->pa_mainloop_poll) &&
        loadFunction(library, "pa_mainloop_prepare", api->pa_mainloop_prepare) &&
        loadFunction(library, "pa_operation_unref", api->pa_operation_unref) &&
        loadFunction(library, "pa_proplist_free", api->pa_proplist_free) &&
        loadFunction(library, "pa_proplist_gets", api->pa_proplist_gets) &&
        loadFunction(library, "pa_proplist_new", api->pa_proplist_new) &&
        loadFunction(library, "pa_proplist_sets", api->pa_proplist_sets))) {
    delete api;
    return nullptr;
  }
  return api;
}

const PulseApi* loadedPulseApi() {
  static const PulseApi* const api = loadPulseApi();
  return api;
}

// Only called once loadedPulseApi() gave the functions.
const PulseApi& pulseApi() { return *loadedPulseApi(); }

struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pulseApi().pa_mainloop_free(loop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pulseApi().pa_context_disconnect(context);
    pulseApi().pa_context_unref(context);
  }
};
struct ProplistFree {
  void operator()(pa_proplist* list) const { pulseApi().pa_proplist_free(list); }
};

// The kinds of item the mirror follows.
enum Kind : std::size_t { kClients, kRecordings, kSources, kKinds };

// Single-item requests outstanding beyond which the mirror stops asking for
// single items and lists whole kinds again instead. A client that churns
// streams can make the server announce many thousands of changes a second;
// asking after each would queue requests without bound.
constexpr int kMaxItemRequests = 32;

// The server's state as far as the survey needs it, kept current between
// surveys by the server's change events. The server answers requests in
// the order they were sent and announces a change only after making it, so
// applying answers and events as they arrive keeps the mirror a true
// picture of a recent moment.
struct Mirror {
  PulseState state;
  PulseState incoming;               // a whole list being received, adopted at its end
  bool complete = false;             // the first whole lists have all arrived
  bool failed = false;               // the mirror can no longer be trusted
  int itemRequests = 0;              // single-item requests sent and not yet answered
  int listRequests = 0;              // whole lists asked for and not yet received
  std::uint64_t heard = 0;           // answers and events received: the server is at work
  std::array<bool, kKinds> stale{};  // changes not asked after: list the kind again
  std::uint64_t barriersSent = 0;
  std::uint64_t barriersReplied = 0;   // answered or failed
  std::uint64_t barriersAnswered = 0;  // the latest answered with success
};

}  // namespace

// Member order matters: the context goes before the loop it runs on, and
// the mirror its callbacks write into outlives both.
struct PulseConnection {
  Mirror mirror;
  std::uint64_t made = 0;                // connections made so far: each numbers its mirror anew
  std::vector<std::string> socketPaths;  // the server's, when it is reached over Unix sockets
  ActivationWatch activation;            // the sockets found held for activation
  // The cookie, in a memory file of the tool's own: the client library
  // reads it when the socket connects, in the middle of connecting.
  std::optional<UniqueFd> cookie;
  std::unique_ptr<pa_mainloop, MainloopFree> loop;
  std::unique_ptr<pa_context, ContextRelease> context;
};

namespace {

using Connection = PulseConnection;

void disconnect(Connection& connection) {
  {
    const std::lock_guard lock(connectionSetupLock());
    connection.context.reset();
    connection.loop.reset();
  }
  connection.cookie.reset();
  connection.mirror = Mirror{};
  connection.socketPaths.clear();
}

bool isReady(pa_context* context) { return pulseApi().pa_context_get_state(context) == PA_CONTEXT_READY; }
bool hasFailed(pa_context* context) { return !PA_CONTEXT_IS_GOOD(pulseApi().pa_context_get_state(context)); }

// What shows the server at work on our requests, taken at the start of a
// step and compared at its end.
struct Progress {
  std::uint64_t heard = 0;
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  // Read only while greeting the server: after authorizing, PulseAudio may
  // carry requests over shared memory, and then only its answers show it
  // at work. Before the socket connects nothing has been sent, so all the
  // server has read by the end of the step is new.
  std::optional<int> unread;
};

using ServerDeadline = Deadline<Progress>;

Progress progressOf(const Connection& connection) {
  const pa_context_state_t state = pulseApi().pa_context_get_state(connection.context.get());
  const bool greeting = state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME;
  return {connection.mirror.heard, state,
          greeting ? unreadByListenerAt(connection.socketPaths) : std::nullopt};
}

// Whether the server answered, or read some of what we sent, in the step
// since `before`. Reaching the authorizing state is the kernel's doing
// (the socket connected), the later ones the server's answers.
bool serverAtWork(const Connection& connection, const Progress& before) {
  const Progress now = progressOf(connection);
  const bool answered =
      now.state != before.state && (now.state == PA_CONTEXT_SETTING_NAME || now.state == PA_CONTEXT_READY);
  const bool connecting = before.state == PA_CONTEXT_UNCONNECTED || before.state == PA_CONTEXT_CONNECTING;
  const bool read =
      now.unread && (before.unread ? *now.unread < *before.unread : connecting && *now.unread == 0);
  return answered || now.heard != before.heard || read;
}

// The connection as a wait on the server sees it.
struct ServerLoop {
  Connection& connection;

  static Clock::time_point now() { return Clock::now(); }
  bool failed() const { return hasFailed(connection.context.get()) || connection.mirror.failed; }
  bool iterate(std::chrono::microseconds left) const {
    pa_mainloop* loop = connection.loop.get();
    return pulseApi().pa_mainloop_prepare(loop, static_cast<int>(left.count())) >= 0 &&
           pulseApi().pa_mainloop_poll(loop) >= 0 && pulseApi().pa_mainloop_dispatch(loop) >= 0;
  }
  int takeArrived() const {
    pa_mainloop* loop = connection.loop.get();
    if (pulseApi().pa_mainloop_prepare(loop, 0) < 0 || pulseApi().pa_mainloop_poll(loop) < 0) return -1;
    return pulseApi().pa_mainloop_dispatch(loop);
  }
  Progress progress() const { return progressOf(connection); }
  bool atWork(const Progress& before) const { return serverAtWork(connection, before); }
};

// Runs the loop until done() holds, the connection fails or the deadline
// passes, moved on while the server is at work. A mirror found untrusted
// by the last answers fails the wait.
template <typename Done>
Wait iterateWhileAtWork(Connection& connection, ServerDeadline& deadline, Done done) {
  ServerLoop loop{connection};
  const Wait wait = waitWhileAtWork<std::chrono::microseconds>(loop, deadline, done);
  return wait == Wait::kDone && connection.mirror.failed ? Wait::kFailed : wait;
}

// Sets the connection going: the client library's context, handed the
// address and the cookie, connecting. Nothing is waited for.
bool startConnecting(Connection& connection, const std::string& address, const std::string& cookieBytes) {
  const std::lock_guard lock(connectionSetupLock());
  connection.loop.reset(pulseApi().pa_mainloop_new());
  if (!connection.loop) return false;
  const std::unique_ptr<pa_proplist, ProplistFree> properties(pulseApi().pa_proplist_new());
  pulseApi().pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "micwatch");
  connection.context.reset(pulseApi().pa_context_new_with_proplist(
      pulseApi().pa_mainloop_get_api(connection.loop.get()), "micwatch", properties.get()));
  if (!connection.context) return false;
  // The cookie goes in a memory file nobody else can open, lock or replace:
  // the client library opens the file it is handed for writing and waits
  // for a lock on it. Handed one that yields a cookie, it creates none.
  connection.cookie.emplace(memfd_create("micwatch-cookie", MFD_CLOEXEC));
  if (!*connection.cookie || write(connection.cookie->get(), cookieBytes.data(), cookieBytes.size()) !=
                                 static_cast<ssize_t>(cookieBytes.size())) {
    return false;
  }
  const std::string cookiePath = "/proc/self/fd/" + std::to_string(connection.cookie->get());
  pulseApi().pa_context_load_cookie_from_file(connection.context.get(), cookiePath.c_str());
  return pulseApi().pa_context_connect(connection.context.get(), address.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                                       nullptr) >= 0;
}

// Whether a server may answer at the Unix socket path: a socket is there,
// and not one the service manager holds for a server it has not started.
bool serverMayAnswerAt(const std::string& path, ActivationWatch& activation) {
  struct stat file {};
  return stat(path.c_str(), &file) == 0 && S_ISSOCK(file.st_mode) && !activation.held(path);
}

// Where to connect and with which cookie. Named here rather than left to
// the client library, which creates its runtime directory (and without
// XDG_RUNTIME_DIR a directory and a link in the home directory) just to
// name the socket: the tool writes no files. A server that is not running
// is never started.
struct ConnectTo {
  std::string address;
  std::string cookie;
};

ConnectTo connectTo(const std::optional<PulseTarget>& target, ActivationWatch& activation) {
  if (target) return {target->address, target->cookie()};
  const AddressSources sources = systemAddressSources();
  std::string address = withoutUnservedSockets(
      serverAddress(sources), [&](const std::string& path) { return serverMayAnswerAt(path, activation); });
  if (address.empty()) return {};
  return {std::move(address), cookie(sources)};
}

bool connect(Connection& connection, ServerDeadline& deadline, const ConnectTo& to) {
  disconnect(connection);
  if (to.address.empty()) return false;
  connection.socketPaths = unixSocketPaths(to.address);
  if (!startConnecting(connection, to.address, to.cookie)) return false;
  return iterateWhileAtWork(connection, deadline, [&] { return isReady(connection.context.get()); }) ==
         Wait::kDone;
}

Properties keptProperties(const pa_proplist* list) {
  Properties kept;
  for (const char* key : {kPropProcessId, kPropVerifiedPid, kPropPortalAppId, kPropAppId, kPropProcessBinary,
                          kPropPeer, kPropServerType, kPropMakerClientId, kPropObjectId}) {
    if (const char* value = pulseApi().pa_proplist_gets(list, key)) kept.emplace(key, value);
  }
  return kept;
}

void put(PulseState& state, const pa_client_info& info) {
  ++state.version;
  state.clients[info.index] = PulseClient{keptProperties(info.proplist)};
}

void put(PulseState& state, const pa_source_output_info& info) {
  ++state.version;
  state.recordings[info.index] =
      PulseRecording{info.client, info.source, info.corked != 0, keptProperties(info.proplist)};
}

void put(PulseState& state, const pa_source_info& info) {
  ++state.version;
  if (info.monitor_of_sink != PA_INVALID_INDEX) state.monitorSources.insert(info.index);
}

// Moves one kind from the list just received into the mirror, in place of
// what was there: the list is newer than every answer before it.
void adopt(Mirror& mirror, Kind kind) {
  ++mirror.state.version;
  switch (kind) {
    case kClients:
      mirror.state.clients = std::exchange(mirror.incoming.clients, {});
      break;
    case kRecordings:
      mirror.state.recordings = std::exchange(mirror.incoming.recordings, {});
      break;
    case kSources:
      mirror.state.monitorSources = std::exchange(mirror.incoming.monitorSources, {});
      break;
    default:
      break;
  }
}

void forget(PulseState& state, Kind kind, std::uint32_t index) {
  ++state.version;
  switch (kind) {
    case kClients:
      state.clients.erase(index);
      break;
    case kRecordings:
      state.recordings.erase(index);
      break;
    case kSources:
      state.monitorSources.erase(index);
      break;
    default:
      break;
  }
}

// A whole list arrives in one piece. One that fails leaves the first mirror
// incomplete; later, it only means the kind is listed again.
template <typename Info, Kind kKind>
void onList(pa_context*, const Info* info, int eol, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  ++mirror.heard;
  if (eol == 0) {
    if (info != nullptr) put(mirror.incoming, *info);
    return;
  }
  --mirror.listRequests;
  if (eol > 0) {
    adopt(mirror, kKind);
    return;
  }
  mirror.incoming = PulseState{};
  if (mirror.complete)
    mirror.stale[kKind] = true;
  else
    mirror.failed = true;
}

// A single item the server no longer knows went away, and its removal
// event follows. Any other error (the client library gives up on a request
// after a while) says nothing of the item, and no event will bring it back:
// its kind is listed again.
template <typename Info, Kind kKind>
void onItem(pa_context* context, const Info* info, int eol, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  ++mirror.heard;
  if (eol == 0) {
    if (info != nullptr) put(mirror.state, *info);
    return;
  }
  --mirror.itemRequests;
  if (eol < 0 && pulseApi().pa_context_errno(context) != PA_ERR_NOENTITY) mirror.stale[kKind] = true;
}

void onSubscribed(pa_context*, int success, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  ++mirror.heard;
  if (success == 0) mirror.failed = true;
}

// Replies come in the order the barriers were sent. One that came back
// with an error (the client library gave up waiting) vouches for nothing.
void onBarrier(pa_context*, const pa_stat_info* info, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  ++mirror.heard;
  ++mirror.barriersReplied;
  if (info != nullptr) mirror.barriersAnswered = mirror.barriersReplied;
}

// Requests run on their own; their callbacks report through the mirror.
bool sent(Mirror& mirror, pa_operation* operation) {
  if (operation == nullptr) {
    mirror.failed = true;
    return false;
  }
  pulseApi().pa_operation_unref(operation);
  return true;
}

void requestList(pa_context* context, Mirror& mirror, Kind kind) {
  pa_operation* operation = nullptr;
  switch (kind) {
    case kClients:
      operation =
          pulseApi().pa_context_get_client_info_list(context, onList<pa_client_info, kClients>, &mirror);
      break;
    case kRecordings:
      operation = pulseApi().pa_context_get_source_output_info_list(
          context, onList<pa_source_output_info, kRecordings>, &mirror);
      break;
    case kSources:
      operation =
          pulseApi().pa_context_get_source_info_list(context, onList<pa_source_info, kSources>, &mirror);
      break;
    default:
      return;
  }
  if (sent(mirror, operation)) ++mirror.listRequests;
}

void requestItem(pa_context* context, Mirror& mirror, Kind kind, std::uint32_t index) {
  pa_operation* operation = nullptr;
  switch (kind) {
    case kClients:
      operation =
          pulseApi().pa_context_get_client_info(context, index, onItem<pa_client_info, kClients>, &mirror);
      break;
    case kRecordings:
      operation = pulseApi().pa_context_get_source_output_info(
          context, index, onItem<pa_source_output_info, kRecordings>, &mirror);
      break;
    case kSources:
      operation = pulseApi().pa_context_get_source_info_by_index(context, index,
                                                                 onItem<pa_source_info, kSources>, &mirror);
      break;
    default:
      return;
  }
  if (sent(mirror, operation)) ++mirror.itemRequests;
}

// Lists again every kind whose changes were not asked after one by one.
void relistStale(pa_context* context, Mirror& mirror) {
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (!mirror.stale[kind]) continue;
    mirror.stale[kind] = false;
    requestList(context, mirror, static_cast<Kind>(kind));
  }
}

// A request the server answers only after everything it sent before: once
// the answer is in, the mirror has seen all of that. Returns its number.
std::uint64_t sendBarrier(pa_context* context, Mirror& mirror) {
  sent(mirror, pulseApi().pa_context_stat(context, onBarrier, &mirror));
  return ++mirror.barriersSent;
}

Kind kindOf(pa_subscription_event_type_t event) {
  switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      return kClients;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      return kRecordings;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      return kSources;
    default:
      return kKinds;
  }
}

// Keeps the mirror current: a removed item is dropped at once, a new or
// changed one is asked after, or, while changes come faster than single
// answers, its whole kind is listed again at the next survey.
void onEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
  Mirror& mirror = *static_cast<Mirror*>(data);
  ++mirror.heard;
  const Kind kind = kindOf(event);
  if (kind == kKinds) return;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
    forget(mirror.state, kind, index);
    return;
  }
  // Whether a source is a monitor never changes after it appears.
  if (kind == kSources && type != PA_SUBSCRIPTION_EVENT_NEW) return;
  if (mirror.stale[kind] || mirror.itemRequests >= kMaxItemRequests) {
    mirror.stale[kind] = true;
    return;
  }
  requestItem(context, mirror, kind, index);
}

// Subscribes before listing, so that no change slips between the lists and
// the first event. Returns the barrier behind the lists.
std::uint64_t startMirror(Connection& connection) {
  pa_context* context = connection.context.get();
  Mirror& mirror = connection.mirror;
  mirror.state.connection = ++connection.made;
  pulseApi().pa_context_set_subscribe_callback(context, onEvent, &mirror);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE);
  sent(mirror, pulseApi().pa_context_subscribe(context, mask, onSubscribed, &mirror));
  for (std::size_t kind = 0; kind < kKinds; ++kind) requestList(context, mirror, static_cast<Kind>(kind));
  return sendBarrier(context, mirror);
}

Wait awaitBarrier(Connection& connection, ServerDeadline& deadline, std::uint64_t barrier) {
  const Mirror& mirror = connection.mirror;
  const Wait wait =
      iterateWhileAtWork(connection, deadline, [&] { return mirror.barriersReplied >= barrier; });
  // A failed barrier is a server that did not answer in time.
  if (wait == Wait::kDone && mirror.barriersAnswered < barrier) return Wait::kTimedOut;
  return wait;
}

// Whether the mirror waits for answers about changes the server announced.
bool asking(const Mirror& mirror) {
  return mirror.itemRequests > 0 || mirror.listRequests > 0 ||
         std::any_of(mirror.stale.begin(), mirror.stale.end(), [](bool stale) { return stale; });
}

// A survey on a connection whose mirror is complete. The server announces
// every change it makes on its own: when nothing it sent since the last
// survey needs an answer, the mirror is the answer and the server is not
// woken. Otherwise one barrier comes back behind the answers about those
// changes (a server that keeps sending is first caught up with by a barrier
// behind every change it announced before the survey began). Changes
// announced later are not waited for, so a survey ends however fast other
// clients change things: an item whose fresh answer is still on its way
// keeps its last known state, and a new one shows in the next survey.
Wait surveyMirror(Connection& connection, ServerDeadline& deadline) {
  pa_context* context = connection.context.get();
  Mirror& mirror = connection.mirror;
  ServerLoop loop{connection};
  const Wait drained = drainArrived(loop);
  if (drained == Wait::kFailed) return drained;
  if (drained == Wait::kTimedOut) {
    const Wait announced = awaitBarrier(connection, deadline, sendBarrier(context, mirror));
    if (announced != Wait::kDone) return announced;
  }
  if (!asking(mirror)) return Wait::kDone;
  relistStale(context, mirror);
  return awaitBarrier(connection, deadline, sendBarrier(context, mirror));
}

// Connects, and while the server turns us away with its queue of
// connections full, connects again until the deadline: a busy server
// answered with the empty set would be a false report. A server that is
// not there is not waited for.
bool connectWhileQueueFull(Connection& connection, ServerDeadline& deadline,
                           const std::optional<PulseTarget>& target) {
  constexpr std::chrono::milliseconds kPause{10};
  if (target && !target->serverAccepting()) return false;
  const ConnectTo to = connectTo(target, connection.activation);
  for (;;) {
    if (connect(connection, deadline, to)) return true;
    if (Clock::now() + kPause >= deadline.at) return false;
    const auto& paths = connection.socketPaths;
    if (std::none_of(paths.begin(), paths.end(), listenQueueFull)) return false;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

PulseSource::PulseSource() : connection_(std::make_unique<PulseConnection>()) {}

PulseSource::PulseSource(PulseTarget target)
    : target_(std::move(target)), connection_(std::make_unique<PulseConnection>()) {}

PulseSource::~PulseSource() {
  if (connection_) disconnect(*connection_);
}

std::vector<std::string> PulseSource::socketPaths() const { return connection_->socketPaths; }

const PulseState* PulseSource::query(std::chrono::milliseconds timeout) {
  if (loadedPulseApi() == nullptr) return nullptr;
  Connection* const connection = connection_.get();
  const auto start = Clock::now();
  Mirror& mirror = connection->mirror;
  if (connection->context && isReady(connection->context.get()) && mirror.complete) {
    // A server that stands but answers late cannot have started or stopped
    // anyone's capture since it last spoke: the mirror still holds, and the
    // connection is kept for when it answers again.
    auto deadline = ServerDeadline::firm(start + timeout);
    if (surveyMirror(*connection, deadline) != Wait::kFailed) return &mirror.state;
  } else if (auto deadline = ServerDeadline::patient(start, timeout);
             connectWhileQueueFull(*connection, deadline, target_) &&
             awaitBarrier(*connection, deadline, startMirror(*connection)) == Wait::kDone) {
    mirror.complete = true;
    return &mirror.state;
  }
  disconnect(*connection);  // a fresh start at the next survey
  return nullptr;
}

}  // namespace micwatch::platform_linux
