#include "platform/linux/pipewire/pipewire_client.h"

#include <dlfcn.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/support/log.h>
#include <spa/utils/dict.h>
#include <spa/utils/hook.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/linux/objects/client_library.h"
#include "platform/linux/objects/server_wait.h"
#include "platform/linux/pipewire/daemon_relay.h"
#include "platform/linux/pipewire/graph_mirror.h"

// libpipewire's method calls are C macros, casts and all.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wpedantic"

namespace micwatch::platform_linux {
namespace {

// The few functions of libpipewire the mirror calls; the rest of its API is
// inline code calling through the objects' own method tables. Loaded on
// first use, so a system without a PipeWire daemon never maps the library.
struct Api {
  void (*init)(int*, char***);
  void (*logSet)(spa_log*);
  void (*logSetLevel)(spa_log_level);
  pw_loop* (*loopNew)(const spa_dict*);
  void (*loopDestroy)(pw_loop*);
  pw_context* (*contextNew)(pw_loop*, pw_properties*, size_t);
  void (*contextDestroy)(pw_context*);
  pw_impl_module* (*loadModule)(pw_context*, const char*, const char*, pw_properties*);
  pw_core* (*connectFd)(pw_context*, int, pw_properties*, size_t);
  int (*disconnect)(pw_core*);
  void (*proxyDestroy)(pw_proxy*);
  std::uint32_t (*proxyId)(pw_proxy*);
  void (*proxyAddListener)(pw_proxy*, spa_hook*, const pw_proxy_events*, void*);
  pw_properties* (*propertiesNewDict)(const spa_dict*);
};

void logNothing(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void logvNothing(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void logtNothing(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*,
                 ...) {}
void logtvNothing(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*,
                  va_list) {}
void topicInitNothing(void*, spa_log_topic* topic) { topic->level = SPA_LOG_LEVEL_NONE; }

// The tool writes nothing to standard error, and libpipewire's own logger
// writes there (or to the file PIPEWIRE_LOG names): one that drops
// everything is installed before the library is initialised, which then
// keeps it instead of making its own.
spa_log* silentLog() {
  static const spa_log_methods methods{
      SPA_VERSION_LOG_METHODS, logNothing, logvNothing, logtNothing, logtvNothing, topicInitNothing};
  static spa_log log{{SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, {&methods, nullptr}}, SPA_LOG_LEVEL_NONE};
  return &log;
}

const Api* loadApi() {
  // Never closed: the library's modules and threads live as long as the tool.
  void* library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* api = new Api{};
  if (!loadFunction(library, "pw_init", api->init) || !loadFunction(library, "pw_log_set", api->logSet) ||
      !loadFunction(library, "pw_log_set_level", api->logSetLevel) ||
      !loadFunction(library, "pw_loop_new", api->loopNew) ||
      !loadFunction(library, "pw_loop_destroy", api->loopDestroy) ||
      !loadFunction(library, "pw_context_new", api->contextNew) ||
      !loadFunction(library, "pw_context_destroy", api->contextDestroy) ||
      !loadFunction(library, "pw_context_load_module", api->loadModule) ||
      !loadFunction(library, "pw_context_connect_fd", api->connectFd) ||
      !loadFunction(library, "pw_core_disconnect", api->disconnect) ||
      !loadFunction(library, "pw_proxy_destroy", api->proxyDestroy) ||
      !loadFunction(library, "pw_proxy_get_id", api->proxyId) ||
      !loadFunction(library, "pw_proxy_add_listener", api->proxyAddListener) ||
      !loadFunction(library, "pw_properties_new_dict", api->propertiesNewDict)) {
    delete api;
    return nullptr;
  }
  api->logSet(silentLog());
  api->logSetLevel(SPA_LOG_LEVEL_NONE);
  api->init(nullptr, nullptr);
  api->logSet(silentLog());
  api->logSetLevel(SPA_LOG_LEVEL_NONE);
  return api;
}

const Api* pipeWireApi() {
  static const Api* const api = loadApi();
  return api;
}

using Connection = PipeWireConnection;

// One object of the daemon's bound to a proxy of ours, which reports its
// info and state as they change.
struct Bound {
  Connection* connection = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  spa_hook proxyListener{};
  bool removed = false;  // the daemon has ended the proxy: libpipewire frees it at its release
};

struct BoundRelease {
  void operator()(Bound* bound) const;
};

struct LoopDestroy {
  void operator()(pw_loop* loop) const {
    pw_loop_leave(loop);
    pipeWireApi()->loopDestroy(loop);
  }
};
struct ContextDestroy {
  void operator()(pw_context* context) const { pipeWireApi()->contextDestroy(context); }
};
struct CoreDisconnect {
  void operator()(pw_core* core) const { pipeWireApi()->disconnect(core); }
};
struct RegistryRelease {
  void operator()(pw_registry* registry) const {
    pipeWireApi()->proxyDestroy(reinterpret_cast<pw_proxy*>(registry));
  }
};

// A watch of one of the relay's descriptors on the loop.
struct SourceRemove {
  pw_loop* loop = nullptr;
  void operator()(spa_source* source) const { pw_loop_destroy_source(loop, source); }
};
using LoopSource = std::unique_ptr<spa_source, SourceRemove>;

}  // namespace

// Member order matters: proxies go before the core that carries them, the
// core before its context, the context and the relay's watches before
// their loop.
struct PipeWireConnection {
  Mirror mirror;
  std::uint64_t made = 0;  // connections made so far: each numbers its graph anew
  bool complete = false;   // the first whole mirror has arrived
  bool failed = false;     // the daemon went or refused us: connect afresh
  bool infoOwed = false;   // objects bound since the last answered sync: their info may be on its way
  // The last pass over the loop took nothing in, and nothing ran it since:
  // what the library has to do now shows on its loop's descriptor.
  bool idle = false;
  int lastDone = -1;        // sequence number of the latest core sync answered
  std::uint64_t heard = 0;  // events received: the daemon is at work
  // Proxies released and not yet confirmed gone by the daemon, by their
  // own ids: libpipewire keeps each until the daemon does.
  std::set<std::uint32_t> releasing;
  std::vector<RawProperty> rawScratch;  // one event's properties, as the mirror takes them
  std::unique_ptr<pw_loop, LoopDestroy> loop;
  std::optional<ReadyWatch> loopReady;  // the loop's epoll set among the survey's; before the loop goes
  std::unique_ptr<DaemonRelay> relay;
  LoopSource daemonWatch;
  LoopSource relayWatch;
  std::unique_ptr<pw_context, ContextDestroy> context;
  std::unique_ptr<pw_core, CoreDisconnect> core;
  spa_hook coreListener{};
  std::unique_ptr<pw_registry, RegistryRelease> registry;
  spa_hook registryListener{};
  std::map<std::uint32_t, std::unique_ptr<Bound, BoundRelease>> bound;
};

namespace {

// The daemon sent past what the mirror holds or the relay passes on.
bool unbounded(const Connection& connection) {
  return connection.mirror.overrun || (connection.relay && connection.relay->refused());
}

// A released proxy the daemon had not ended yet stays in libpipewire until
// the daemon confirms its end: it is counted until then.
void BoundRelease::operator()(Bound* bound) const {
  spa_hook_remove(&bound->listener);
  spa_hook_remove(&bound->proxyListener);
  Connection& connection = *bound->connection;
  if (bound->removed) {
    proxyGone(connection.mirror);
  } else {
    connection.releasing.insert(pipeWireApi()->proxyId(bound->proxy));
  }
  pipeWireApi()->proxyDestroy(bound->proxy);
  delete bound;
}

void disconnect(Connection& connection) {
  connection.bound.clear();
  if (connection.registry) spa_hook_remove(&connection.registryListener);
  connection.registry.reset();
  if (connection.core) spa_hook_remove(&connection.coreListener);
  connection.core.reset();
  connection.context.reset();
  connection.daemonWatch.reset();
  connection.relayWatch.reset();
  connection.relay.reset();
  connection.loopReady.reset();
  connection.loop.reset();
  connection.mirror = Mirror{};
  connection.releasing.clear();
  connection.complete = false;
  connection.failed = false;
  connection.lastDone = -1;
  connection.heard = 0;
  connection.infoOwed = false;
  connection.idle = false;
}

// An event's properties as the mirror takes them, valid until the next.
RawProperties rawProperties(Connection& connection, const spa_dict* dict) {
  connection.rawScratch.clear();
  if (dict == nullptr) return {};
  for (std::uint32_t i = 0; i < dict->n_items; ++i) {
    connection.rawScratch.push_back({dict->items[i].key, dict->items[i].value});
  }
  return connection.rawScratch;
}

void onClientInfo(void* data, const pw_client_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  Connection& connection = *bound.connection;
  ++connection.heard;
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) return;
  takeClientInfo(connection.mirror, bound.id, rawProperties(connection, info->props));
}

void onNodeInfo(void* data, const pw_node_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  Connection& connection = *bound.connection;
  ++connection.heard;
  const bool changed = (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0;
  takeNodeInfo(connection.mirror, bound.id, info->state,
               changed ? std::optional(rawProperties(connection, info->props)) : std::nullopt);
}

void onLinkInfo(void* data, const pw_link_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  ++bound.connection->heard;
  takeLinkInfo(
      bound.connection->mirror, bound.id,
      {info->output_node_id, info->output_port_id, info->input_node_id, info->input_port_id, info->state});
}

// The daemon ended the proxy: libpipewire frees it when it is released.
void onProxyRemoved(void* data) { static_cast<Bound*>(data)->removed = true; }

const pw_proxy_events kProxyEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.removed = onProxyRemoved;
  return events;
}();

const pw_client_events kClientEvents{PW_VERSION_CLIENT_EVENTS, onClientInfo, nullptr};
const pw_node_events kNodeEvents{PW_VERSION_NODE_EVENTS, onNodeInfo, nullptr};
const pw_link_events kLinkEvents{PW_VERSION_LINK_EVENTS, onLinkInfo};

constexpr BindableVersions kVersions{PW_VERSION_CLIENT, PW_VERSION_NODE, PW_VERSION_LINK};

const char* typeOf(Bindable kind) {
  switch (kind) {
    case Bindable::kClient:
      return PW_TYPE_INTERFACE_Client;
    case Bindable::kNode:
      return PW_TYPE_INTERFACE_Node;
    case Bindable::kLink:
      break;
  }
  return PW_TYPE_INTERFACE_Link;
}

void listen(Bound& bound, Bindable kind) {
  auto* interface = reinterpret_cast<spa_interface*>(bound.proxy);
  switch (kind) {
    case Bindable::kClient:
      pw_client_add_listener(reinterpret_cast<pw_client*>(interface), &bound.listener, &kClientEvents,
                             &bound);
      return;
    case Bindable::kNode:
      pw_node_add_listener(reinterpret_cast<pw_node*>(interface), &bound.listener, &kNodeEvents, &bound);
      return;
    case Bindable::kLink:
      break;
  }
  pw_link_add_listener(reinterpret_cast<pw_link*>(interface), &bound.listener, &kLinkEvents, &bound);
}

void bind(Connection& connection, const Unbound& object) {
  if (connection.mirror.overrun) return;
  auto* proxy = static_cast<pw_proxy*>(
      pw_registry_bind(connection.registry.get(), object.id, typeOf(object.kind), object.version, 0));
  if (proxy == nullptr) return;
  std::unique_ptr<Bound, BoundRelease> bound(new Bound{&connection, object.id, proxy, {}, {}, false});
  listen(*bound, object.kind);
  pipeWireApi()->proxyAddListener(proxy, &bound->proxyListener, &kProxyEvents, bound.get());
  proxyMade(connection.mirror);
  connection.bound[object.id] = std::move(bound);
  connection.infoOwed = true;
}

// Every client, node and link is bound in the survey after it appears:
// its info comes right after, and its changes on their own from then on.
void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
              const spa_dict* props) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.heard;
  takeGlobal(connection.mirror, id, type, version, rawProperties(connection, props), kVersions);
}

void onGlobalRemove(void* data, std::uint32_t id) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.heard;
  connection.bound.erase(id);
  takeGlobalRemove(connection.mirror, id);
}

const pw_registry_events kRegistryEvents{PW_VERSION_REGISTRY_EVENTS, onGlobal, onGlobalRemove};

void onDone(void* data, std::uint32_t id, int seq) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.heard;
  if (id == PW_ID_CORE) connection.lastDone = seq;
}

// An error on the core itself is the connection ending (the daemon gone,
// or refusing us); errors about single objects leave the mirror usable.
void onError(void* data, std::uint32_t id, int, int res, const char*) {
  if (coreErrorEndsConnection(id, res)) static_cast<Connection*>(data)->failed = true;
}

// The daemon confirms a proxy's end: libpipewire has freed it.
void onRemoveId(void* data, std::uint32_t id) {
  auto& connection = *static_cast<Connection*>(data);
  if (connection.releasing.erase(id) > 0) proxyGone(connection.mirror);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onDone;
  events.error = onError;
  events.remove_id = onRemoveId;
  return events;
}();

// The events heard show the daemon at work: it sends nothing while stopped
// or hung.
using DaemonDeadline = Deadline<std::uint64_t>;

// The connection as a wait on the daemon sees it.
struct DaemonLoop {
  Connection& connection;

  static Clock::time_point now() { return Clock::now(); }
  bool failed() const { return connection.failed || unbounded(connection); }
  // The loop counts whole milliseconds, and answers a failure as its
  // negated errno. It waits one past what is left, so as not to wake just
  // short of the deadline.
  bool iterate(std::chrono::milliseconds left) const {
    connection.idle = false;
    const int ready = pw_loop_iterate(connection.loop.get(), static_cast<int>(left.count()) + 1);
    deliver();
    return ready >= 0 || ready == -EINTR;
  }
  // Interrupted, it may have taken nothing in yet: another pass. What the
  // relay hands on counts as taken in: the library has it to read.
  int takeArrived() const {
    const int ready = pw_loop_iterate(connection.loop.get(), 0);
    const bool handed = deliver();
    const int taken = ready == -EINTR || handed ? std::max(ready, 1) : ready;
    connection.idle = taken == 0;
    return taken;
  }
  // Each pass may have let the library read what the relay holds for it.
  bool deliver() const { return connection.relay && connection.relay->deliver(); }
  std::uint64_t progress() const { return connection.heard; }
  bool atWork(std::uint64_t since) const { return connection.heard != since; }
};

// Runs the loop until the daemon answered the sync or the deadline passed.
Wait awaitSync(Connection& connection, DaemonDeadline& deadline) {
  const int seq = pw_core_sync(connection.core.get(), PW_ID_CORE, 0);
  if (seq < 0) return Wait::kFailed;
  DaemonLoop loop{connection};
  const Wait wait =
      waitWhileAtWork<std::chrono::milliseconds>(loop, deadline, [&] { return connection.lastDone == seq; });
  if (wait != Wait::kDone) return wait;
  if (connection.failed) return Wait::kFailed;
  // Answered after every bind made before it: their info is in.
  connection.infoOwed = false;
  return Wait::kDone;
}

// Whether the survey's look found nothing for the library to take in: its
// loop took nothing in last time and has not run since, the relay holds
// nothing for either side, and the loop's epoll set (which holds the
// relay's descriptors, the library's end and its own events and timers)
// has nothing ready. A daemon that hung up shows there too.
bool nothingArrived(const Connection& connection) {
  return connection.idle && connection.relay && connection.relay->holdsNothing() && connection.loopReady &&
         connection.loopReady->quiet();
}

// Objects bound at once answer at once, and libpipewire's receive buffer
// grows to hold whatever arrives in one burst and never shrinks. Binding
// every announced object together makes a burst larger than the registry's
// own list, kept for the life of the tool; bound a batch at a time, the
// buffer stays at the size of that list.
constexpr std::size_t kBindsPerSync = 64;

// A kept connection first takes in what the daemon sent since the last
// survey: bound objects announce their own changes, so when nothing new was
// announced the mirror is the answer and the daemon is not woken. A first
// survey, a daemon that keeps sending, or objects bound by a survey that
// timed out (their info still owed) are caught up with by one sync behind
// every change announced and every object bound before the survey began. The objects
// announced are then bound a few at a time, each batch followed by a sync
// behind their info. Objects announced later are not waited for: they show
// in the next survey, so a survey ends however fast others change the
// graph.
Wait surveyMirror(Connection& connection, DaemonDeadline& deadline, bool kept) {
  DaemonLoop loop{connection};
  Wait wait = !kept ? Wait::kTimedOut : nothingArrived(connection) ? Wait::kDone : drainArrived(loop);
  if (wait == Wait::kTimedOut || (wait == Wait::kDone && connection.infoOwed)) {
    wait = awaitSync(connection, deadline);
  }
  std::deque<Unbound>& unbound = connection.mirror.unbound;
  std::size_t owed = unbound.size();
  // Objects removed meanwhile leave the queue, and are owed no more.
  while (wait == Wait::kDone && (owed = std::min(owed, unbound.size())) > 0) {
    const std::size_t batch = std::min(owed, kBindsPerSync);
    for (std::size_t i = 0; i < batch; ++i) {
      const Unbound object = unbound.front();
      unbound.pop_front();
      bind(connection, object);
    }
    owed -= batch;
    wait = awaitSync(connection, deadline);
  }
  // A daemon slower than the deadline is still asked about every object it
  // announced, all at once: their info reaches the mirror whenever it
  // answers. Binding only behind answered syncs would leave a new recorder
  // out for as long as the slowness lasted.
  if (wait == Wait::kTimedOut) {
    while (!unbound.empty() && !connection.mirror.overrun) {
      const Unbound object = unbound.front();
      unbound.pop_front();
      bind(connection, object);
    }
  }
  return wait;
}

std::uint32_t ioMask(DaemonRelay::Interest interest) {
  return (interest.in ? SPA_IO_IN : 0U) | (interest.out ? SPA_IO_OUT : 0U);
}

// Either side of the relay is ready: what can move moves, and each side is
// watched for what it waits for now. A side that hung up ends the
// connection.
void onRelayReady(void* data, int, std::uint32_t mask) {
  auto& connection = *static_cast<Connection*>(data);
  DaemonRelay& relay = *connection.relay;
  if (!relay.pump() || (mask & (SPA_IO_HUP | SPA_IO_ERR)) != 0) connection.failed = true;
  pw_loop_update_io(connection.loop.get(), connection.daemonWatch.get(), ioMask(relay.daemonInterest()));
  pw_loop_update_io(connection.loop.get(), connection.relayWatch.get(), ioMask(relay.relayEndInterest()));
}

// The daemon's socket is the tool's own, relayed to libpipewire (see
// daemon_relay.h), and watched on the connection's loop.
bool relayDaemon(Connection& connection, const std::string& socketPath) {
  connection.relay = DaemonRelay::connectTo(socketPath);
  if (!connection.relay) return false;
  pw_loop* loop = connection.loop.get();
  const DaemonRelay& relay = *connection.relay;
  connection.daemonWatch = LoopSource(
      pw_loop_add_io(loop, relay.daemonSocket(), SPA_IO_IN, false, onRelayReady, &connection), {loop});
  connection.relayWatch =
      LoopSource(pw_loop_add_io(loop, relay.relayEnd(), SPA_IO_IN, false, onRelayReady, &connection), {loop});
  return connection.daemonWatch && connection.relayWatch;
}

bool connect(Connection& connection, const Api& api, const std::string& socketPath) {
  disconnect(connection);
  connection.loop.reset(api.loopNew(nullptr));
  if (!connection.loop) return false;
  // Only this thread ever runs the loop.
  pw_loop_enter(connection.loop.get());
  // No configuration file: it would load modules (real-time scheduling over
  // D-Bus among them) that reading the graph does not need. The native
  // protocol is the one module that does. Nor the D-Bus support plugin,
  // which the context loads by default for such modules: it brings libdbus
  // and, through it, libsystemd and the libraries that one links.
  static const spa_dict_item kNoConfig[] = {{PW_KEY_CONFIG_NAME, "null"}, {"support.dbus", "false"}};
  static const spa_dict kContextProps = SPA_DICT_INIT_ARRAY(kNoConfig);
  connection.context.reset(api.contextNew(connection.loop.get(), api.propertiesNewDict(&kContextProps), 0));
  if (!connection.context ||
      api.loadModule(connection.context.get(), "libpipewire-module-protocol-native", nullptr, nullptr) ==
          nullptr ||
      !relayDaemon(connection, socketPath)) {
    return false;
  }
  static const spa_dict_item kClientItems[] = {{PW_KEY_APP_NAME, "micwatch"}};
  static const spa_dict kClientProps = SPA_DICT_INIT_ARRAY(kClientItems);
  // libpipewire closes its end with the core, or when it fails to make one.
  connection.core.reset(api.connectFd(connection.context.get(), connection.relay->takeLibraryEnd(),
                                      api.propertiesNewDict(&kClientProps), 0));
  if (!connection.core) return false;
  pw_core_add_listener(connection.core.get(), &connection.coreListener, &kCoreEvents, &connection);
  connection.registry.reset(pw_core_get_registry(connection.core.get(), PW_VERSION_REGISTRY, 0));
  if (!connection.registry) return false;
  pw_registry_add_listener(connection.registry.get(), &connection.registryListener, &kRegistryEvents,
                           &connection);
  connection.mirror.graph.connection = ++connection.made;
  return true;
}

}  // namespace

// The daemon answers a message about an object it no longer has (a
// destroy for a proxy whose bind failed because the object went in
// between) with an error on the core itself, "unknown resource": that is
// about the one object. Losing the daemon comes as a core error too, with
// the connection's own errno.
bool coreErrorEndsConnection(std::uint32_t id, int res) { return id == PW_ID_CORE && res != -ENOENT; }

PipeWireClient::PipeWireClient(std::string socketPath, ReadySet* ready)
    : socketPath_(std::move(socketPath)),
      ready_(ready),
      connection_(std::make_unique<PipeWireConnection>()) {}

PipeWireClient::~PipeWireClient() {
  if (connection_) disconnect(*connection_);
}

const Graph* PipeWireClient::query(std::chrono::milliseconds timeout,
                                   const std::function<bool()>& daemonRunning) {
  const Api* api = pipeWireApi();
  if (api == nullptr) return nullptr;
  Connection* const connection = connection_.get();
  const auto start = Clock::now();
  if (connection->core && !connection->failed && connection->complete) {
    // A daemon that stands but answers late cannot have started or stopped
    // anyone's capture since it last spoke: the mirror still holds.
    auto deadline = DaemonDeadline::firm(start + timeout);
    // Set among the survey's descriptors from the second survey of a
    // connection on: --once sets up nothing.
    if (ready_ != nullptr && !connection->loopReady) {
      connection->loopReady.emplace(*ready_, pw_loop_get_fd(connection->loop.get()));
    }
    if (surveyMirror(*connection, deadline, true) != Wait::kFailed) return &connection->mirror.graph;
    // A daemon that sent past what the mirror holds or the relay passes on
    // is not asked again before the next survey.
    if (unbounded(*connection)) {
      disconnect(*connection);
      return nullptr;
    }
  }
  // A first survey, or the daemon went: a fresh connection, at once, so
  // that a restarted daemon is seen by this very survey.
  auto deadline = DaemonDeadline::patient(start, timeout);
  if (daemonRunning() && connect(*connection, *api, socketPath_) &&
      surveyMirror(*connection, deadline, false) == Wait::kDone) {
    connection->complete = true;
    return &connection->mirror.graph;
  }
  disconnect(*connection);
  return nullptr;
}

}  // namespace micwatch::platform_linux
