#include "platform/linux/pulse/pulse_source.h"

#include <dlfcn.h>
#include <poll.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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
#include "platform/linux/pulse/pulse_items.h"
#include "platform/linux/pulse/pulse_mirror.h"
#include "platform/linux/pulse/pulse_survey.h"
#include "platform/linux/pulse/server_address.h"
#include "platform/linux/pulse/server_relay.h"
#include "platform/linux/pulse/server_search.h"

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
  decltype(&::pa_mainloop_set_poll_func) pa_mainloop_set_poll_func;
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
        loadFunction(library, "pa_mainloop_set_poll_func", api->pa_mainloop_set_poll_func) &&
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

}  // namespace

// Member order matters: the context goes before the loop it runs on, and
// the mirror its callbacks write into outlives both, as does the relay
// whose pair's end the context holds.
struct PulseConnection {
  PulseMirror mirror;
  std::vector<std::string> socketPaths;         // the server's, when it is reached over Unix sockets
  ActivationWatch activation;                   // the sockets found held for activation
  ServerSearch search{systemAddressSources()};  // the user's own server, where no target is named
  std::string found;                            // where the search found it for this survey
  // The cookie, in a memory file of the tool's own: the client library
  // reads it when the socket connects, in the middle of connecting.
  std::optional<UniqueFd> cookie;
  // Set between the library and the server once the library's socket is
  // connected, before the library reads from it.
  std::unique_ptr<ServerRelay> relay;
  bool unrelayed = false;  // the library's socket could not be relayed: not to be read
  // The last pass over the loop dispatched nothing (no descriptor ready,
  // no deferred work, no timer due), and nothing ran the loop since: the
  // library has nothing to do until the relay hands it something.
  bool idle = false;
  std::vector<pollfd> polls;  // the library's and the relay's, for one poll
  std::unique_ptr<pa_mainloop, MainloopFree> loop;
  std::unique_ptr<pa_context, ContextRelease> context;
};

namespace {

using Connection = PulseConnection;

void disconnect(Connection& connection) {
  connection.context.reset();
  connection.loop.reset();
  connection.relay.reset();
  connection.unrelayed = false;
  connection.idle = false;
  connection.cookie.reset();
  connection.mirror.clear();
  connection.socketPaths.clear();
}

pa_context_state_t contextState(pa_context* context) { return pulseApi().pa_context_get_state(context); }
bool isReady(pa_context* context) { return contextState(context) == PA_CONTEXT_READY; }
bool hasFailed(pa_context* context) { return !PA_CONTEXT_IS_GOOD(contextState(context)); }

PulseStage stageOf(pa_context_state_t state) {
  switch (state) {
    case PA_CONTEXT_UNCONNECTED:
      return PulseStage::kUnconnected;
    case PA_CONTEXT_CONNECTING:
      return PulseStage::kConnecting;
    case PA_CONTEXT_AUTHORIZING:
      return PulseStage::kAuthorizing;
    case PA_CONTEXT_SETTING_NAME:
      return PulseStage::kSettingName;
    case PA_CONTEXT_READY:
      return PulseStage::kReady;
    case PA_CONTEXT_FAILED:
      return PulseStage::kFailed;
    case PA_CONTEXT_TERMINATED:
      return PulseStage::kTerminated;
  }
  return PulseStage::kFailed;
}

PulseProgress progressOf(const Connection& connection) {
  const PulseStage stage = stageOf(contextState(connection.context.get()));
  return {connection.mirror.heard(), stage,
          greetingServer(stage) ? unreadByListenerAt(connection.socketPaths) : std::nullopt};
}

// The connection as a wait on the server sees it.
struct ServerLoop {
  Connection& connection;

  static Clock::time_point now() { return Clock::now(); }
  bool failed() const {
    return hasFailed(connection.context.get()) || connection.mirror.failed() || connection.unrelayed ||
           (connection.relay && connection.relay->refused());
  }
  bool iterate(std::chrono::microseconds left) const {
    connection.idle = false;
    pa_mainloop* loop = connection.loop.get();
    return pulseApi().pa_mainloop_prepare(loop, static_cast<int>(left.count())) >= 0 &&
           pulseApi().pa_mainloop_poll(loop) >= 0 && pulseApi().pa_mainloop_dispatch(loop) >= 0;
  }
  int takeArrived() const {
    pa_mainloop* loop = connection.loop.get();
    connection.idle = false;
    if (pulseApi().pa_mainloop_prepare(loop, 0) < 0 || pulseApi().pa_mainloop_poll(loop) < 0) return -1;
    const int dispatched = pulseApi().pa_mainloop_dispatch(loop);
    connection.idle = dispatched == 0;
    return dispatched;
  }
  PulseProgress progress() const { return progressOf(connection); }
  bool atWork(const PulseProgress& before) const { return serverAtWork(before, progressOf(connection)); }
};

// Runs the loop until done() holds, the connection fails or the deadline
// passes, moved on while the server is at work. A mirror found untrusted
// by the last answers fails the wait.
template <typename Done>
Wait iterateWhileAtWork(Connection& connection, PulseDeadline& deadline, Done done) {
  ServerLoop loop{connection};
  const Wait wait = waitWhileAtWork<std::chrono::microseconds>(loop, deadline, done);
  return wait == Wait::kDone && connection.mirror.failed() ? Wait::kFailed : wait;
}

// Sets the relay between the library and the server as soon as the
// library's socket shows connected among what its loop watches: the
// library reads from a socket only once a poll found it readable, and
// every poll comes through here. A socket that cannot be relayed is shut,
// so that the library reads nothing of it.
void relayLibrarySocket(Connection& connection, const pollfd* polls, std::size_t count) {
  if (connection.relay || connection.unrelayed) return;
  const LibrarySocket socket = librarySocketAmong(polls, count);
  if (socket.fd) connection.relay = ServerRelay::interpose(*socket.fd);
  if (socket.ambiguous || (socket.fd && !connection.relay)) {
    connection.unrelayed = true;
    for (std::size_t i = 0; i < count; ++i) shutdown(polls[i].fd, SHUT_RDWR);
  }
}

// The loop's poll (pa_poll_func): the relay's descriptors polled beside
// the library's, what can be moved moved before and after. When the relay
// handed the library something, the poll does not wait, and the library's
// descriptors are looked at again after it, so that the library reads it
// in the same pass.
int pollWithRelay(pollfd* polls, unsigned long count, int timeout, void* data) {
  Connection& connection = *static_cast<Connection*>(data);
  relayLibrarySocket(connection, polls, count);
  ServerRelay* relay = connection.relay.get();
  if (relay == nullptr) return poll(polls, count, timeout);
  relay->pump();
  std::vector<pollfd>& all = connection.polls;
  all.assign(polls, polls + count);
  relay->addPolls(all);
  const bool handedOver = relay->delivered();
  const int ready = poll(all.data(), all.size(), handedOver ? 0 : timeout);
  if (ready < 0) return ready;
  relay->pump();
  if (handedOver || relay->delivered()) return poll(polls, count, 0);
  std::copy_n(all.begin(), count, polls);
  return static_cast<int>(
      std::count_if(polls, polls + count, [](const pollfd& p) { return p.revents != 0; }));
}

// Sets the connection going: the client library's context, handed the
// address and the cookie, connecting. Nothing is waited for.
bool startConnecting(Connection& connection, const std::string& address, const std::string& cookieBytes) {
  connection.loop.reset(pulseApi().pa_mainloop_new());
  if (!connection.loop) return false;
  pulseApi().pa_mainloop_set_poll_func(connection.loop.get(), pollWithRelay, &connection);
  const std::unique_ptr<pa_proplist, ProplistFree> properties(pulseApi().pa_proplist_new());
  pulseApi().pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "micwatch");
  // No shared memory: the tool sends and receives no audio, and a server
  // of the same user would otherwise hand over memory files (and a ring
  // buffer's) that the connection then keeps open.
  pulseApi().pa_proplist_sets(properties.get(), PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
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

ConnectTo connectTo(const std::optional<PulseTarget>& target, Connection& connection) {
  if (target) return {target->address(), target->cookie()};
  if (connection.found.empty()) return {};
  return {connection.found, cookie(connection.search.sources())};
}

bool connect(Connection& connection, PulseDeadline& deadline, const ConnectTo& to) {
  disconnect(connection);
  if (to.address.empty()) return false;
  connection.socketPaths = unixSocketPaths(to.address);
  if (!startConnecting(connection, to.address, to.cookie)) return false;
  return iterateWhileAtWork(connection, deadline, [&] { return isReady(connection.context.get()); }) ==
         Wait::kDone;
}

// An item's properties as its answer gives them: libpulse hands a list
// whose values may be missing or no text (null from pa_proplist_gets).
PropertyLookup lookupIn(const pa_proplist* list) {
  return
      [list](const char* key) { return list == nullptr ? nullptr : pulseApi().pa_proplist_gets(list, key); };
}

// What libpulse's answers say, as the mirror takes it.
void take(PulseMirror& mirror, PulseRequest answer, const pa_client_info& info) {
  mirror.take(answer, info.index, clientItem(lookupIn(info.proplist)));
}

void take(PulseMirror& mirror, PulseRequest answer, const pa_source_output_info& info) {
  mirror.take(answer, info.index,
              recordingItem(info.client, info.source, info.corked, lookupIn(info.proplist)));
}

void take(PulseMirror& mirror, PulseRequest answer, const pa_source_info& info) {
  mirror.takeSource(answer, info.index, isMonitorSource(info.monitor_of_sink));
}

// An answer's items come one by one, then its end: eol above 0 for a whole
// answer, below 0 for one that failed.
template <typename Info, PulseRequest kRequest, PulseKind kKind>
void onAnswer(pa_context* context, const Info* info, int eol, void* data) {
  PulseMirror& mirror = *static_cast<PulseMirror*>(data);
  if (eol == 0) {
    if (info != nullptr) {
      take(mirror, kRequest, *info);
    } else {
      mirror.takeNothing();
    }
    return;
  }
  AnswerEnd how = AnswerEnd::kWhole;
  if (eol < 0) {
    const bool gone =
        kRequest == PulseRequest::kItem && pulseApi().pa_context_errno(context) == PA_ERR_NOENTITY;
    how = gone ? AnswerEnd::kNoSuchItem : AnswerEnd::kFailed;
  }
  mirror.end(kRequest, kKind, how);
}

template <typename Info, PulseKind kKind>
void onList(pa_context* context, const Info* info, int eol, void* data) {
  onAnswer<Info, PulseRequest::kList, kKind>(context, info, eol, data);
}

template <typename Info, PulseKind kKind>
void onItem(pa_context* context, const Info* info, int eol, void* data) {
  onAnswer<Info, PulseRequest::kItem, kKind>(context, info, eol, data);
}

void onSubscribed(pa_context*, int success, void* data) {
  static_cast<PulseMirror*>(data)->subscribed(success != 0);
}

void onBarrier(pa_context*, const pa_stat_info* info, void* data) {
  static_cast<PulseMirror*>(data)->barrierReplied(info != nullptr);
}

// Requests run on their own; their callbacks report through the mirror.
bool sent(PulseMirror& mirror, pa_operation* operation) {
  if (operation == nullptr) {
    mirror.requestNotSent();
    return false;
  }
  pulseApi().pa_operation_unref(operation);
  return true;
}

void requestList(pa_context* context, PulseMirror& mirror, PulseKind kind) {
  pa_operation* operation = nullptr;
  switch (kind) {
    case PulseKind::kClients:
      operation = pulseApi().pa_context_get_client_info_list(
          context, onList<pa_client_info, PulseKind::kClients>, &mirror);
      break;
    case PulseKind::kRecordings:
      operation = pulseApi().pa_context_get_source_output_info_list(
          context, onList<pa_source_output_info, PulseKind::kRecordings>, &mirror);
      break;
    case PulseKind::kSources:
      operation = pulseApi().pa_context_get_source_info_list(
          context, onList<pa_source_info, PulseKind::kSources>, &mirror);
      break;
    case PulseKind::kUnfollowed:
      return;
  }
  if (sent(mirror, operation)) mirror.requested(PulseRequest::kList);
}

void requestItem(pa_context* context, PulseMirror& mirror, PulseKind kind, std::uint32_t index) {
  pa_operation* operation = nullptr;
  switch (kind) {
    case PulseKind::kClients:
      operation = pulseApi().pa_context_get_client_info(context, index,
                                                        onItem<pa_client_info, PulseKind::kClients>, &mirror);
      break;
    case PulseKind::kRecordings:
      operation = pulseApi().pa_context_get_source_output_info(
          context, index, onItem<pa_source_output_info, PulseKind::kRecordings>, &mirror);
      break;
    case PulseKind::kSources:
      operation = pulseApi().pa_context_get_source_info_by_index(
          context, index, onItem<pa_source_info, PulseKind::kSources>, &mirror);
      break;
    case PulseKind::kUnfollowed:
      return;
  }
  if (sent(mirror, operation)) mirror.requested(PulseRequest::kItem);
}

// A request the server answers only after everything it sent before: once
// the answer is in, the mirror has seen all of that. Returns its number.
std::uint64_t sendBarrier(pa_context* context, PulseMirror& mirror) {
  sent(mirror, pulseApi().pa_context_stat(context, onBarrier, &mirror));
  return mirror.barrierRequested();
}

PulseKind kindOf(pa_subscription_event_type_t event) {
  switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      return PulseKind::kClients;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      return PulseKind::kRecordings;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      return PulseKind::kSources;
    default:
      return PulseKind::kUnfollowed;
  }
}

PulseChange changeOf(pa_subscription_event_type_t event) {
  switch (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW:
      return PulseChange::kNew;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
      return PulseChange::kRemoved;
    default:
      return PulseChange::kChanged;
  }
}

void onEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
  PulseMirror& mirror = *static_cast<PulseMirror*>(data);
  const PulseKind kind = kindOf(event);
  if (mirror.changed(kind, changeOf(event), index)) requestItem(context, mirror, kind, index);
}

constexpr PulseKind kFollowed[] = {PulseKind::kClients, PulseKind::kRecordings, PulseKind::kSources};

// The survey's steps, taken with libpulse on the connection kept between
// surveys.
class LibpulseSteps final : public PulseSteps {
 public:
  LibpulseSteps(Connection& connection, const std::optional<PulseTarget>& target, ReadySet* ready)
      : connection_(connection), target_(target), ready_(ready) {}

  Clock::time_point now() override { return Clock::now(); }

  bool kept() override {
    return connection_.context && isReady(connection_.context.get()) && connection_.mirror.complete();
  }

  // Nothing is taken in when the survey's look found nothing for the
  // library: it dispatched nothing last time and has not run since, and
  // nothing reached the relay from either side. Only this thread ever runs
  // the loop, so nothing writes to its wake-up pipe. The relay's
  // descriptors join the look at the first survey of a kept connection,
  // so --once sets up nothing.
  Wait drainArrived() override {
    ServerRelay* relay = connection_.relay.get();
    if (ready_ != nullptr && relay != nullptr && !relay->watched()) relay->watchWith(*ready_);
    if (connection_.idle && relay != nullptr && relay->quiet()) return Wait::kDone;
    ServerLoop loop{connection_};
    return platform_linux::drainArrived(loop);
  }

  Wait awaitBarrier(PulseDeadline& deadline) override {
    const std::uint64_t barrier = sendBarrier(connection_.context.get(), connection_.mirror);
    return awaitSent(deadline, barrier);
  }

  bool asking() override { return connection_.mirror.asking(); }

  void relistStale() override {
    for (const PulseKind kind : connection_.mirror.takeStale()) {
      requestList(connection_.context.get(), connection_.mirror, kind);
    }
  }

  bool serverAccepting() override { return !target_ || target_->serverAccepting(); }

  void chooseServer() override { to_ = connectTo(target_, connection_); }

  bool connect(PulseDeadline& deadline) override {
    return platform_linux::connect(connection_, deadline, to_);
  }

  bool listenQueueFull() override {
    const auto& paths = connection_.socketPaths;
    return std::any_of(paths.begin(), paths.end(), platform_linux::listenQueueFull);
  }

  void pause(std::chrono::milliseconds length) override { std::this_thread::sleep_for(length); }

  // Subscribes before listing, so that no change slips between the lists
  // and the first event.
  Wait startMirror(PulseDeadline& deadline) override {
    pa_context* context = connection_.context.get();
    PulseMirror& mirror = connection_.mirror;
    mirror.begin();
    pulseApi().pa_context_set_subscribe_callback(context, onEvent, &mirror);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE);
    sent(mirror, pulseApi().pa_context_subscribe(context, mask, onSubscribed, &mirror));
    for (const PulseKind kind : kFollowed) requestList(context, mirror, kind);
    return awaitSent(deadline, sendBarrier(context, mirror));
  }

  void setComplete() override { connection_.mirror.setComplete(); }

  void disconnect() override { platform_linux::disconnect(connection_); }

 private:
  // A failed barrier is a server that did not answer in time.
  Wait awaitSent(PulseDeadline& deadline, std::uint64_t barrier) {
    const PulseMirror& mirror = connection_.mirror;
    const Wait wait = iterateWhileAtWork(connection_, deadline, [&] { return mirror.barrierBack(barrier); });
    if (wait == Wait::kDone && !mirror.barrierAnswered(barrier)) return Wait::kTimedOut;
    return wait;
  }

  Connection& connection_;
  const std::optional<PulseTarget>& target_;
  ReadySet* ready_;
  ConnectTo to_;
};

}  // namespace

PulseSource::PulseSource(ReadySet* ready) : ready_(ready), connection_(std::make_unique<PulseConnection>()) {}

PulseSource::PulseSource(PulseTarget target, ReadySet* ready)
    : target_(std::move(target)), ready_(ready), connection_(std::make_unique<PulseConnection>()) {}

PulseSource::~PulseSource() {
  if (connection_) disconnect(*connection_);
}

std::vector<std::string> PulseSource::socketPaths() const { return connection_->socketPaths; }

const PulseState* PulseSource::query(std::chrono::milliseconds timeout) {
  if (loadedPulseApi() == nullptr) return nullptr;
  LibpulseSteps steps(*connection_, target_, ready_);
  // Where no connection stands, the user's own server is looked for first:
  // with none in reach there is nothing to survey, and the search's kept
  // answer makes that a read of its watch.
  if (!target_ && !steps.kept()) {
    PulseConnection& connection = *connection_;
    connection.found = connection.search.address(
        [&connection](const std::string& path) { return serverMayAnswerAt(path, connection.activation); });
    if (connection.found.empty()) {
      if (connection.context) disconnect(connection);
      return nullptr;
    }
  }
  return surveyServer(steps, timeout) ? &connection_->mirror.state() : nullptr;
}

}  // namespace micwatch::platform_linux
