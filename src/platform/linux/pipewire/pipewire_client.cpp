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
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/linux/identity/pid_text.h"
#include "platform/linux/objects/client_library.h"
#include "platform/linux/objects/server_wait.h"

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
  pw_core* (*connect)(pw_context*, pw_properties*, size_t);
  int (*disconnect)(pw_core*);
  void (*proxyDestroy)(pw_proxy*);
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
      !loadFunction(library, "pw_context_connect", api->connect) ||
      !loadFunction(library, "pw_core_disconnect", api->disconnect) ||
      !loadFunction(library, "pw_proxy_destroy", api->proxyDestroy) ||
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

// An object announced and not bound yet.
struct Unbound {
  std::uint32_t id = 0;
  const char* type = nullptr;  // one of the interfaces mirrored
  std::uint32_t version = 0;   // the lower of the daemon's and ours
};

// One object of the daemon's bound to a proxy of ours, which reports its
// info and state as they change.
struct Bound {
  Connection* connection = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct BoundRelease {
  void operator()(Bound* bound) const {
    spa_hook_remove(&bound->listener);
    pipeWireApi()->proxyDestroy(bound->proxy);
    delete bound;
  }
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

}  // namespace

// Member order matters: proxies go before the core that carries them, the
// core before its context, the context before its loop.
struct PipeWireConnection {
  Graph graph;
  std::uint64_t made = 0;   // connections made so far: each numbers its graph anew
  bool complete = false;    // the first whole mirror has arrived
  bool failed = false;      // the daemon went or refused us: connect afresh
  bool infoOwed = false;    // objects bound since the last answered sync: their info may be on its way
  int lastDone = -1;        // sequence number of the latest core sync answered
  std::uint64_t heard = 0;  // events received: the daemon is at work
  std::deque<Unbound> unbound;
  std::unique_ptr<pw_loop, LoopDestroy> loop;
  std::unique_ptr<pw_context, ContextDestroy> context;
  std::unique_ptr<pw_core, CoreDisconnect> core;
  spa_hook coreListener{};
  std::unique_ptr<pw_registry, RegistryRelease> registry;
  spa_hook registryListener{};
  std::map<std::uint32_t, std::unique_ptr<Bound, BoundRelease>> bound;
};

namespace {

void disconnect(Connection& connection) {
  const std::lock_guard lock(connectionSetupLock());
  connection.bound.clear();
  connection.unbound.clear();
  if (connection.registry) spa_hook_remove(&connection.registryListener);
  connection.registry.reset();
  if (connection.core) spa_hook_remove(&connection.coreListener);
  connection.core.reset();
  connection.context.reset();
  connection.loop.reset();
  connection.graph = Graph{};
  connection.complete = false;
  connection.failed = false;
  connection.lastDone = -1;
  connection.heard = 0;
  connection.infoOwed = false;
}

constexpr const char* kClientKeys[] = {kPropVerifiedPid, kPropProcessId, kPropProcessBinary,
                                       kPropPortalAppId, kPropAppId,     kPropServerType};
constexpr const char* kNodeKeys[] = {kPropMakerClientId, kPropMediaClass,  kPropProcessId,
                                     kPropProcessBinary, kPropPortalAppId, kPropAppId};

template <std::size_t kCount>
Properties keptProperties(const spa_dict* dict, const char* const (&keys)[kCount]) {
  Properties kept;
  if (dict == nullptr) return kept;
  for (const char* key : keys) {
    if (const char* value = spa_dict_lookup(dict, key)) kept.emplace(key, value);
  }
  return kept;
}

// The version advances only when something kept changed: running streams
// announce parameter changes of no interest here, and each one would
// otherwise make the next survey sort the whole graph again.
void onClientInfo(void* data, const pw_client_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  ++bound.connection->heard;
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) return;
  Graph& graph = bound.connection->graph;
  auto properties = keptProperties(info->props, kClientKeys);
  const auto [client, added] = graph.clients.try_emplace(bound.id);
  if (added) client->second.arrival = ++graph.arrivals;
  if (!added && client->second.properties == properties) return;
  client->second.properties = std::move(properties);
  ++graph.version;
}

void onNodeInfo(void* data, const pw_node_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  ++bound.connection->heard;
  Graph& graph = bound.connection->graph;
  GraphNode seen;
  seen.state = static_cast<NodeState>(std::clamp<int>(info->state, -1, 3));
  const auto [node, added] = graph.nodes.try_emplace(bound.id);
  seen.properties = (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0
                        ? keptProperties(info->props, kNodeKeys)
                        : node->second.properties;
  if (!added && node->second.state == seen.state && node->second.properties == seen.properties) return;
  node->second = std::move(seen);
  ++graph.version;
}

// A port's node, direction and monitor flag never change, and the daemon
// announces them with the port: ports, the most numerous objects, are
// never bound.
GraphPort portFrom(const spa_dict* props) {
  GraphPort port;
  if (props == nullptr) return port;
  const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
  const auto parsed = node != nullptr ? parsePid(node) : std::nullopt;
  port.node = parsed ? static_cast<std::uint32_t>(*parsed) : kNoIndex;
  const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
  port.output = direction != nullptr && std::string_view(direction) == "out";
  const char* monitor = spa_dict_lookup(props, PW_KEY_PORT_MONITOR);
  port.monitor = monitor != nullptr && std::string_view(monitor) == "true";
  return port;
}

void onLinkInfo(void* data, const pw_link_info* info) {
  auto& bound = *static_cast<Bound*>(data);
  ++bound.connection->heard;
  Graph& graph = bound.connection->graph;
  const GraphLink seen{info->output_node_id, info->output_port_id, info->input_node_id, info->input_port_id,
                       static_cast<LinkState>(std::clamp<int>(info->state, -2, 4))};
  const auto [link, added] = graph.links.try_emplace(bound.id, seen);
  if (!added && link->second == seen) return;
  link->second = seen;
  ++graph.version;
}

const pw_client_events kClientEvents{PW_VERSION_CLIENT_EVENTS, onClientInfo, nullptr};
const pw_node_events kNodeEvents{PW_VERSION_NODE_EVENTS, onNodeInfo, nullptr};
const pw_link_events kLinkEvents{PW_VERSION_LINK_EVENTS, onLinkInfo};

struct Interface {
  const char* type;
  std::uint32_t version;
};
constexpr Interface kMirrored[] = {{PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT},
                                   {PW_TYPE_INTERFACE_Node, PW_VERSION_NODE},
                                   {PW_TYPE_INTERFACE_Link, PW_VERSION_LINK}};

void bind(Connection& connection, const Unbound& object) {
  auto* proxy = static_cast<pw_proxy*>(
      pw_registry_bind(connection.registry.get(), object.id, object.type, object.version, 0));
  if (proxy == nullptr) return;
  std::unique_ptr<Bound, BoundRelease> bound(new Bound{&connection, object.id, proxy, {}});
  auto* interface = reinterpret_cast<spa_interface*>(proxy);
  const std::string_view kind(object.type);
  if (kind == PW_TYPE_INTERFACE_Client) {
    pw_client_add_listener(reinterpret_cast<pw_client*>(interface), &bound->listener, &kClientEvents,
                           bound.get());
  } else if (kind == PW_TYPE_INTERFACE_Node) {
    pw_node_add_listener(reinterpret_cast<pw_node*>(interface), &bound->listener, &kNodeEvents, bound.get());
  } else {
    pw_link_add_listener(reinterpret_cast<pw_link*>(interface), &bound->listener, &kLinkEvents, bound.get());
  }
  connection.bound[object.id] = std::move(bound);
  connection.infoOwed = true;
}

// Every client, node and link is bound in the survey after it appears:
// its info comes right after, and its changes on their own from then on.
void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
              const spa_dict* props) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.heard;
  const std::string_view kind(type);
  if (kind == PW_TYPE_INTERFACE_Port) {
    ++connection.graph.version;
    connection.graph.ports[id] = portFrom(props);
    return;
  }
  const auto mirrored = std::find_if(std::begin(kMirrored), std::end(kMirrored),
                                     [&](const Interface& interface) { return kind == interface.type; });
  if (mirrored == std::end(kMirrored)) return;
  connection.unbound.push_back({id, mirrored->type, std::min(version, mirrored->version)});
}

void onGlobalRemove(void* data, std::uint32_t id) {
  auto& connection = *static_cast<Connection*>(data);
  ++connection.heard;
  connection.bound.erase(id);
  if (!connection.unbound.empty()) {
    std::erase_if(connection.unbound, [id](const Unbound& object) { return object.id == id; });
  }
  ++connection.graph.version;
  connection.graph.clients.erase(id);
  connection.graph.nodes.erase(id);
  connection.graph.ports.erase(id);
  connection.graph.links.erase(id);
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

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onDone;
  events.error = onError;
  return events;
}();

// The events heard show the daemon at work: it sends nothing while stopped
// or hung.
using DaemonDeadline = Deadline<std::uint64_t>;

// The connection as a wait on the daemon sees it.
struct DaemonLoop {
  Connection& connection;

  static Clock::time_point now() { return Clock::now(); }
  bool failed() const { return connection.failed; }
  // The loop counts whole milliseconds, and answers a failure as its
  // negated errno. It waits one past what is left, so as not to wake just
  // short of the deadline.
  bool iterate(std::chrono::milliseconds left) const {
    const int ready = pw_loop_iterate(connection.loop.get(), static_cast<int>(left.count()) + 1);
    return ready >= 0 || ready == -EINTR;
  }
  // Interrupted, it may have taken nothing in yet: another pass.
  int takeArrived() const {
    const int ready = pw_loop_iterate(connection.loop.get(), 0);
    return ready == -EINTR ? 1 : ready;
  }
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
  Wait wait = kept ? drainArrived(loop) : Wait::kTimedOut;
  if (wait == Wait::kTimedOut || (wait == Wait::kDone && connection.infoOwed)) {
    wait = awaitSync(connection, deadline);
  }
  std::size_t owed = connection.unbound.size();
  // Objects removed meanwhile leave the queue, and are owed no more.
  while (wait == Wait::kDone && (owed = std::min(owed, connection.unbound.size())) > 0) {
    const std::size_t batch = std::min(owed, kBindsPerSync);
    for (std::size_t i = 0; i < batch; ++i) {
      bind(connection, connection.unbound.front());
      connection.unbound.pop_front();
    }
    owed -= batch;
    wait = awaitSync(connection, deadline);
  }
  // A daemon slower than the deadline is still asked about every object it
  // announced, all at once: their info reaches the mirror whenever it
  // answers. Binding only behind answered syncs would leave a new recorder
  // out for as long as the slowness lasted.
  if (wait == Wait::kTimedOut) {
    for (const Unbound& object : connection.unbound) bind(connection, object);
    connection.unbound.clear();
  }
  return wait;
}

bool connect(Connection& connection, const Api& api, const std::optional<std::string>& remote) {
  disconnect(connection);
  const std::lock_guard lock(connectionSetupLock());
  connection.loop.reset(api.loopNew(nullptr));
  if (!connection.loop) return false;
  // Only this thread ever runs the loop.
  pw_loop_enter(connection.loop.get());
  // No configuration file: it would load modules (real-time scheduling over
  // D-Bus among them) that reading the graph does not need. The native
  // protocol is the one module that does.
  static const spa_dict_item kNoConfig[] = {{PW_KEY_CONFIG_NAME, "null"}};
  static const spa_dict kContextProps = SPA_DICT_INIT_ARRAY(kNoConfig);
  connection.context.reset(api.contextNew(connection.loop.get(), api.propertiesNewDict(&kContextProps), 0));
  if (!connection.context || api.loadModule(connection.context.get(), "libpipewire-module-protocol-native",
                                            nullptr, nullptr) == nullptr) {
    return false;
  }
  // A remote named here wins over the environment's, which in a run for
  // every user's session names root's own daemon, or none.
  const spa_dict_item clientItems[] = {{PW_KEY_APP_NAME, "micwatch"},
                                       {PW_KEY_REMOTE_NAME, remote ? remote->c_str() : nullptr}};
  const spa_dict clientProps = SPA_DICT_INIT(clientItems, remote ? 2U : 1U);
  connection.core.reset(api.connect(connection.context.get(), api.propertiesNewDict(&clientProps), 0));
  if (!connection.core) return false;
  pw_core_add_listener(connection.core.get(), &connection.coreListener, &kCoreEvents, &connection);
  connection.registry.reset(pw_core_get_registry(connection.core.get(), PW_VERSION_REGISTRY, 0));
  if (!connection.registry) return false;
  pw_registry_add_listener(connection.registry.get(), &connection.registryListener, &kRegistryEvents,
                           &connection);
  connection.graph.connection = ++connection.made;
  return true;
}

}  // namespace

// The daemon answers a message about an object it no longer has (a
// destroy for a proxy whose bind failed because the object went in
// between) with an error on the core itself, "unknown resource": that is
// about the one object. Losing the daemon comes as a core error too, with
// the connection's own errno.
bool coreErrorEndsConnection(std::uint32_t id, int res) { return id == PW_ID_CORE && res != -ENOENT; }

PipeWireClient::PipeWireClient(std::optional<std::string> remote)
    : remote_(std::move(remote)), connection_(std::make_unique<PipeWireConnection>()) {}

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
    if (surveyMirror(*connection, deadline, true) != Wait::kFailed) return &connection->graph;
  }
  // A first survey, or the daemon went: a fresh connection, at once, so
  // that a restarted daemon is seen by this very survey.
  auto deadline = DaemonDeadline::patient(start, timeout);
  if (daemonRunning() && connect(*connection, *api, remote_) &&
      surveyMirror(*connection, deadline, false) == Wait::kDone) {
    connection->complete = true;
    return &connection->graph;
  }
  disconnect(*connection);
  return nullptr;
}

}  // namespace micwatch::platform_linux
