/* A PipeWire daemon of the tests' own that misbehaves on purpose. It speaks
 * the native protocol's framing itself (no server library; payloads are
 * built with libspa's header-only POD builder), answers just enough of what
 * micwatch's client asks to get through its greeting and its surveys, and
 * misbehaves in the one way its mode names.
 *
 *   hostile_pipewire SOCKET MODE WITNESS_PID
 *
 * It listens on SOCKET and holds one connection to it of its own, as a
 * daemon always has its session manager connected. Its graph holds one
 * recorder, the witness: a client vouched for as WITNESS_PID whose stream
 * runs, linked to a source. Once listening it prints "ready" and a line
 * feed on standard output. It runs until killed.
 *
 * Messages: a header of four 32-bit words (object id; opcode << 24 | payload
 * size; sequence number; descriptors passed), then the payload, one POD
 * struct. Methods and events are numbered as in pipewire/core.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum Mode {
  /* A daemon that behaves. */
  kHonest,
  /* None for every string the client is handed: a global's type, the keys
   * and values of every property list, the core's names, the info events'
   * error strings. */
  kNullStrings,
  /* 100,000 nodes, 100,000 ports and 100,000 links, as fast as read. */
  kManyObjects,
  /* The recorder's client announced with a property list of 100,000
   * entries. */
  kHugeProperties,
  /* Property lists of 1,000 entries on every object, 4,000 streams more
   * among them. */
  kManyProperties,
  /* 9,000 streams more than the recorder's, within what the client holds. */
  kManyStreams,
  /* Strings of megabytes: the core's names, a global's type, a property of
   * the recorder's client. */
  kHugeStrings,
  /* Thousands of descriptors: one with each of 2,000 announcements of
   * memory at the greeting and of 50 more every tick, and 28 with an event
   * that claims none. */
  kManyFds,
  /* Noise where messages belong, from the greeting on. */
  kGarbage,
  /* The first half of the core's info, then nothing, ever. */
  kCutMessage,
  /* Accepts connections, and never reads or answers. */
  kSilent,
  /* Answers the greeting and syncs, never a bind or a destroy: every object
   * bound is taken away at once, and new ones keep coming. */
  kPartial,
  /* Vouches for the connecting process (as the kernel names it) as the
   * recorder. */
  kListsPeer,
  /* Relays a recorder claiming the connecting process's pid. */
  kRelaysPeer,
  /* Leaves the connecting client out of its clients and relays a recorder
   * that claims no pid: only the connecting process holds a connection that
   * no client accounts for. */
  kHidesOwnClient,
  /* As above with 8 recorders more, and hands the connecting process 8
   * connections to itself. */
  kHandsConnections,
};

static const char* const kModeNames[] = {
    "honest",          "null-strings", "many-objects",     "huge-properties",
    "many-properties", "many-streams", "huge-strings",     "many-fds",
    "garbage",         "cut-message",  "silent",           "partial",
    "lists-peer",      "relays-peer",  "hides-own-client", "hands-connections",
};

enum {
  kCoreId = 0,
  kMaxPayload = 0xffffff, /* the header's 24 bits */
  kMaxFdsPerMessage = 28, /* what libpipewire reads with one message */
  kMaxPeers = 64,
  kNoIndex = -1,
  kLowWater = 1 << 20, /* more is generated while less than this waits to be sent */
  kPropertyStreams = 4000,
};

/* Core events and methods, registry events and methods, info events. */
enum {
  kCoreInfo = 0,
  kCoreDone = 1,
  kCoreRemoveId = 4,
  kCoreBoundId = 5,
  kCoreAddMem = 6,
  kCoreHello = 1,
  kCoreSync = 2,
  kCoreGetRegistry = 5,
  kCoreDestroy = 7,
  kRegistryGlobal = 0,
  kRegistryGlobalRemove = 1,
  kRegistryBind = 1,
  kInfo = 0,
};

static const char* const kTypeClient = "PipeWire:Interface:Client";
static const char* const kTypeNode = "PipeWire:Interface:Node";
static const char* const kTypePort = "PipeWire:Interface:Port";
static const char* const kTypeLink = "PipeWire:Interface:Link";

/* The objects of the graph, by id: the witness's (a source, the recorder's
 * client and its stream, their ports and the link between them), a
 * relaying server's own client, and the objects some modes make by the
 * thousand, each kind from its own base. */
enum {
  kNullObjects = 20, /* 20 to 24: None for a type, then a client, node, port and link of None properties */
  kSourceNode = 30,
  kSourcePort = 31,
  kWitnessClient = 32,
  kWitnessNode = 33,
  kWitnessPort = 34,
  kWitnessLink = 35,
  kRelayClient = 36,
  kHugeTypeObject = 37,
  kFloodNodes = 100000,
  kFloodPorts = 200000,
  kFloodLinks = 300000,
  kFlood = 100000, /* of each kind */
  kRelayedClients = 500000,
  kRelayedNodes = 600000,
  kRelayedLinks = 700000,
  kChurnNodes = 800000,
  kChurn = 50000,
};

enum Role {
  kNoObject,
  kNullType,
  kNullClient,
  kNullNode,
  kNullPort,
  kNullLink,
  kSource,
  kSourceOut,
  kRecorderClient,
  kRecorderNode,
  kRecorderIn,
  kRecorderLink,
  kRelay,
  kHugeType,
  kFloodNode,
  kFloodPort,
  kFloodLink,
  kRelayedClient,
  kRelayedNode,
  kRelayedLink,
  kChurnNode,
};

static enum Role role_of(uint32_t id) {
  static const enum Role fixed[] = {kNullType,     kNullClient, kNullNode,       kNullPort,     kNullLink,
                                    kNoObject,     kNoObject,   kNoObject,       kNoObject,     kNoObject,
                                    kSource,       kSourceOut,  kRecorderClient, kRecorderNode, kRecorderIn,
                                    kRecorderLink, kRelay,      kHugeType};
  if (id >= kNullObjects && id < kNullObjects + sizeof fixed / sizeof fixed[0])
    return fixed[id - kNullObjects];
  if (id >= kChurnNodes) return id < kChurnNodes + kChurn ? kChurnNode : kNoObject;
  if (id >= kRelayedLinks) return kRelayedLink;
  if (id >= kRelayedNodes) return kRelayedNode;
  if (id >= kRelayedClients) return kRelayedClient;
  if (id >= kFloodLinks) return id < kFloodLinks + kFlood ? kFloodLink : kNoObject;
  if (id >= kFloodPorts) return kFloodPort;
  if (id >= kFloodNodes) return kFloodNode;
  return kNoObject;
}

struct Segment {
  uint8_t* data;
  size_t length;
  size_t sent;
  int fds[kMaxFdsPerMessage];
  int nFds;
};

struct Peer {
  int fd;
  pid_t pid; /* as the kernel tells it (SO_PEERCRED) */
  uint8_t in[65536];
  size_t inLength;
  struct Segment* out;
  size_t outCount;
  size_t outCapacity;
  size_t queued; /* bytes waiting to be sent */
  int32_t registry;
  uint32_t generated; /* objects generated so far, for the modes that stream them */
  uint32_t memId;     /* the next memory id the client's pool hands out */
  bool greeted;
};

static enum Mode mode;
static pid_t witness;
static int listener = -1;
static int ownConnection[2] = {-1, -1};
static struct Peer* peers[kMaxPeers];
static uint8_t* scratch; /* one payload being built */
static uint32_t random_state = 12345;

static uint32_t next_random(void) {
  random_state = random_state * 1103515245u + 12345u;
  return random_state >> 8;
}

/* ---- output ---- */

static void queue_bytes(struct Peer* peer, const uint8_t* bytes, size_t length, const int* fds, int nFds) {
  struct Segment* last = peer->outCount > 0 ? &peer->out[peer->outCount - 1] : NULL;
  const bool join = last != NULL && nFds == 0 && last->length + length <= (256u << 10) && last->sent == 0;
  if (join) {
    last->data = realloc(last->data, last->length + length);
    memcpy(last->data + last->length, bytes, length);
    last->length += length;
  } else {
    if (peer->outCount == peer->outCapacity) {
      peer->outCapacity = peer->outCapacity ? peer->outCapacity * 2 : 64;
      peer->out = realloc(peer->out, peer->outCapacity * sizeof *peer->out);
    }
    struct Segment* segment = &peer->out[peer->outCount++];
    memset(segment, 0, sizeof *segment);
    segment->data = malloc(length);
    memcpy(segment->data, bytes, length);
    segment->length = length;
    segment->nFds = nFds;
    for (int i = 0; i < nFds; ++i) segment->fds[i] = fds[i];
  }
  peer->queued += length;
}

/* A payload under construction. */
struct Message {
  struct spa_pod_builder b;
  uint32_t id;
  uint32_t opcode;
};

static void begin(struct Message* m, uint32_t id, uint32_t opcode) {
  m->b = SPA_POD_BUILDER_INIT(scratch + 16, kMaxPayload);
  m->id = id;
  m->opcode = opcode;
}

static uint32_t sequence;

/* Queues the message with its header; the header's descriptor count is
 * claimedFds, the descriptors passed with it fds. */
static void finish_with_fds(struct Peer* peer, struct Message* m, const int* fds, int nFds, int claimedFds) {
  const uint32_t size = m->b.state.offset;
  if (size > kMaxPayload) {
    fprintf(stderr, "hostile_pipewire: payload of %u bytes does not fit\n", size);
    exit(2);
  }
  const uint32_t header[4] = {m->id, m->opcode << 24 | size, sequence++, (uint32_t)claimedFds};
  memcpy(scratch, header, sizeof header);
  queue_bytes(peer, scratch, 16 + size, fds, nFds);
}

static void finish(struct Peer* peer, struct Message* m) { finish_with_fds(peer, m, NULL, 0, 0); }

/* A string, or None where text is null. */
static void put_string(struct spa_pod_builder* b, const char* text) {
  if (text == NULL)
    spa_pod_builder_none(b);
  else
    spa_pod_builder_string(b, text);
}

/* A property list: {Int n, key, value, ...}, null keys and values as None. */
static void put_dict(struct spa_pod_builder* b, const char* const* items, int n) {
  struct spa_pod_frame frame;
  spa_pod_builder_push_struct(b, &frame);
  spa_pod_builder_int(b, n);
  for (int i = 0; i < 2 * n; ++i) put_string(b, items[i]);
  spa_pod_builder_pop(b, &frame);
}

/* ---- what the graph holds, by mode ---- */

static char text[8][32];

static const char* number(int slot, long value) {
  snprintf(text[slot], sizeof text[slot], "%ld", value);
  return text[slot];
}

/* A string of megabytes, made once. */
static const char* long_text(size_t length) {
  static char* made;
  static size_t madeLength;
  if (madeLength < length) {
    free(made);
    made = malloc(length + 1);
    madeLength = length;
  }
  memset(made, 'x', length);
  made[length] = '\0';
  return made;
}

/* The pid the recorder is given: the witness, or the connecting process. */
static pid_t recorder_pid(const struct Peer* peer) {
  return mode == kListsPeer || mode == kRelaysPeer ? peer->pid : witness;
}

/* The recorder's client is relayed by a server of pipewire-pulse's name:
 * this program, run under that name. */
static bool relays(void) {
  return mode == kRelaysPeer || mode == kHidesOwnClient || mode == kHandsConnections;
}

/* How many recorders of no pid the relaying modes show, the witness's
 * included: one more than the connections handed out. */
static int relayed_recorders(void) { return mode == kHandsConnections ? 9 : 1; }

static const char* type_of(enum Role role) {
  switch (role) {
    case kNullClient:
    case kRecorderClient:
    case kRelay:
    case kRelayedClient:
      return kTypeClient;
    case kNullNode:
    case kSource:
    case kRecorderNode:
    case kFloodNode:
    case kRelayedNode:
    case kChurnNode:
      return kTypeNode;
    case kNullPort:
    case kSourceOut:
    case kRecorderIn:
    case kFloodPort:
      return kTypePort;
    case kNullLink:
    case kRecorderLink:
    case kFloodLink:
    case kRelayedLink:
      return kTypeLink;
    case kHugeType:
      return long_text(12u << 20);
    default:
      return NULL;
  }
}

/* A relayed client's properties: the relaying server's pid, how the
 * client reached it and, where the mode says, the pid it claims. */
static int relayed_client_items(const char** items, const struct Peer* peer) {
  int n = 0;
  items[n++] = "pipewire.sec.pid";
  items[n++] = number(0, getpid());
  items[n++] = "pulse.server.type";
  items[n++] = "unix";
  if (mode == kRelaysPeer) {
    items[n++] = "application.process.id";
    items[n++] = number(1, recorder_pid(peer));
  }
  return n / 2;
}

/* The properties of one object, as its global and its info give them. */
static void put_object_props(struct spa_pod_builder* b, const struct Peer* peer, uint32_t id) {
  const char* items[16];
  int n = 0;
#define ITEM(k, v) (items[2 * n] = (k), items[2 * n + 1] = (v), ++n)
  switch (role_of(id)) {
    case kSource:
      ITEM("media.class", "Audio/Source");
      ITEM("node.name", "mic");
      break;
    case kSourceOut:
      ITEM("node.id", number(0, kSourceNode));
      ITEM("port.direction", "out");
      break;
    case kRecorderIn:
      ITEM("node.id", number(0, kWitnessNode));
      ITEM("port.direction", "in");
      break;
    case kFloodPort:
      ITEM("node.id", number(0, id - kFloodPorts + kFloodNodes));
      ITEM("port.direction", "in");
      break;
    case kRelay:
      ITEM("pipewire.sec.pid", number(0, getpid()));
      ITEM("application.name", "relay");
      break;
    case kRecorderClient:
      if (relays()) {
        n = relayed_client_items(items, peer);
      } else {
        ITEM("pipewire.sec.pid", number(0, recorder_pid(peer)));
      }
      ITEM("application.name", "witness");
      if (mode == kHugeStrings) ITEM("application.name.long", long_text(8u << 20));
      break;
    case kRelayedClient:
      n = relayed_client_items(items, peer);
      break;
    case kRecorderNode:
      ITEM("media.class", "Stream/Input/Audio");
      ITEM("client.id", number(0, kWitnessClient));
      break;
    case kFloodNode:
    case kChurnNode:
      ITEM("media.class", "Stream/Input/Audio");
      ITEM("client.id", number(0, kWitnessClient));
      break;
    case kRelayedNode:
      ITEM("media.class", "Stream/Input/Audio");
      ITEM("client.id", number(0, id - kRelayedNodes + kRelayedClients));
      break;
    default:
      break;
  }
#undef ITEM
  if (mode == kNullStrings) {
    /* Null keys and values before the real ones, under the names kept. */
    static const char* const nulls[] = {
        NULL,        NULL, NULL,      "value", "application.process.id", NULL, "media.class", NULL,
        "client.id", NULL, "node.id", NULL,    "pipewire.sec.pid",       NULL};
    enum { kNulls = sizeof nulls / sizeof nulls[0] / 2 };
    const char* all[2 * kNulls + 16];
    memcpy(all, nulls, sizeof nulls);
    memcpy(all + 2 * kNulls, items, sizeof(char*) * 2 * (size_t)n);
    put_dict(b, all, n + kNulls);
    return;
  }
  const int entries = mode == kManyProperties                                     ? 1000
                      : mode == kHugeProperties && role_of(id) == kRecorderClient ? 100000
                                                                                  : 0;
  if (entries == 0) {
    put_dict(b, items, n);
    return;
  }
  /* Entries of no interest, then the kept ones. */
  struct spa_pod_frame frame;
  spa_pod_builder_push_struct(b, &frame);
  spa_pod_builder_int(b, entries + n);
  for (int i = 0; i < entries; ++i) {
    char key[24];
    snprintf(key, sizeof key, "k%d", i);
    spa_pod_builder_string(b, key);
    spa_pod_builder_string(b, "v");
  }
  for (int i = 0; i < 2 * n; ++i) put_string(b, items[i]);
  spa_pod_builder_pop(b, &frame);
}

static void send_global(struct Peer* peer, uint32_t id) {
  struct Message m;
  struct spa_pod_frame frame;
  begin(&m, (uint32_t)peer->registry, kRegistryGlobal);
  spa_pod_builder_push_struct(&m.b, &frame);
  spa_pod_builder_int(&m.b, (int32_t)id);
  spa_pod_builder_int(&m.b, 0x1c8); /* read, execute, metadata */
  put_string(&m.b, type_of(role_of(id)));
  spa_pod_builder_int(&m.b, 3);
  put_object_props(&m.b, peer, id);
  spa_pod_builder_pop(&m.b, &frame);
  finish(peer, &m);
}

static void send_global_remove(struct Peer* peer, uint32_t id) {
  struct Message m;
  begin(&m, (uint32_t)peer->registry, kRegistryGlobalRemove);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int((int32_t)id));
  finish(peer, &m);
}

static void send_graph(struct Peer* peer) {
  if (relays()) send_global(peer, kRelayClient);
  static const uint32_t kGraph[] = {kSourceNode,  kSourcePort,  kWitnessClient,
                                    kWitnessNode, kWitnessPort, kWitnessLink};
  for (size_t i = 0; i < sizeof kGraph / sizeof kGraph[0]; ++i) send_global(peer, kGraph[i]);
  for (int i = 1; relays() && i < relayed_recorders(); ++i) {
    send_global(peer, kRelayedClients + (uint32_t)i);
    send_global(peer, kRelayedNodes + (uint32_t)i);
    send_global(peer, kRelayedLinks + (uint32_t)i);
  }
  if (mode == kNullStrings) {
    for (uint32_t id = kNullObjects; id < kNullObjects + 5; ++id) send_global(peer, id);
  }
  if (mode == kHugeStrings) send_global(peer, kHugeTypeObject);
}

/* The info event of a bound object. */
static void send_info(struct Peer* peer, uint32_t proxy, uint32_t id) {
  const enum Role role = role_of(id);
  const char* type = type_of(role);
  const char* error = mode == kNullStrings ? NULL : "";
  struct Message m;
  struct spa_pod_frame frame;
  begin(&m, proxy, kInfo);
  spa_pod_builder_push_struct(&m.b, &frame);
  spa_pod_builder_int(&m.b, (int32_t)id);
  if (type == kTypeClient) {
    spa_pod_builder_long(&m.b, 1); /* props */
    put_object_props(&m.b, peer, id);
  } else if (type == kTypeNode) {
    const bool runs = role == kSource || role == kRecorderNode || role == kRelayedNode;
    spa_pod_builder_int(&m.b, 1);
    spa_pod_builder_int(&m.b, 1);
    spa_pod_builder_long(&m.b, 0x1f); /* ports, state, props, params */
    spa_pod_builder_int(&m.b, 1);
    spa_pod_builder_int(&m.b, 1);
    spa_pod_builder_id(&m.b, runs ? 3 : 1); /* running, suspended */
    put_string(&m.b, error);
    put_object_props(&m.b, peer, id);
    struct spa_pod_frame params;
    spa_pod_builder_push_struct(&m.b, &params);
    spa_pod_builder_int(&m.b, 0);
    spa_pod_builder_pop(&m.b, &params);
  } else if (type == kTypeLink) {
    const int32_t into = role == kFloodLink     ? (int32_t)(id - kFloodLinks + kFloodNodes)
                         : role == kRelayedLink ? (int32_t)(id - kRelayedLinks + kRelayedNodes)
                                                : kWitnessNode;
    spa_pod_builder_int(&m.b, kSourceNode);
    spa_pod_builder_int(&m.b, kSourcePort);
    spa_pod_builder_int(&m.b, into);
    spa_pod_builder_int(&m.b, role == kRecorderLink ? kWitnessPort : (int32_t)kNoIndex);
    spa_pod_builder_long(&m.b, 0x7); /* state, format, props */
    spa_pod_builder_int(&m.b, 4);    /* active */
    put_string(&m.b, error);
    spa_pod_builder_none(&m.b); /* no format */
    put_object_props(&m.b, peer, id);
  } else {
    return; /* never announced as bindable */
  }
  spa_pod_builder_pop(&m.b, &frame);
  finish(peer, &m);
}

static void send_core_info(struct Peer* peer) {
  const bool nulls = mode == kNullStrings;
  const char* big = mode == kHugeStrings ? long_text(4u << 20) : NULL;
  struct Message m;
  struct spa_pod_frame frame;
  begin(&m, kCoreId, kCoreInfo);
  spa_pod_builder_push_struct(&m.b, &frame);
  spa_pod_builder_int(&m.b, 0);
  spa_pod_builder_int(&m.b, 0x5eed);
  put_string(&m.b, nulls ? NULL : big ? big : "nobody");
  put_string(&m.b, nulls ? NULL : big ? big : "host");
  put_string(&m.b, nulls ? NULL : "0.3.65");
  put_string(&m.b, nulls ? NULL : big ? big : "pipewire-0");
  spa_pod_builder_long(&m.b, 1);
  static const char* const props[] = {NULL, NULL, "core.name", NULL, NULL, "x"};
  put_dict(&m.b, props, nulls ? 3 : 0);
  spa_pod_builder_pop(&m.b, &frame);
  finish(peer, &m);
}

static void send_done(struct Peer* peer, int32_t id, int32_t seq) {
  struct Message m;
  begin(&m, kCoreId, kCoreDone);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int(id), SPA_POD_Int(seq));
  finish(peer, &m);
}

/* A file the client's memory pool takes in, one per event. */
static void send_add_mem(struct Peer* peer, int fd) {
  struct Message m;
  begin(&m, kCoreId, kCoreAddMem);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int((int32_t)peer->memId), SPA_POD_Id(2 /* MemFd */),
                             SPA_POD_Fd(0), SPA_POD_Int(1 /* readable */));
  finish_with_fds(peer, &m, &fd, 1, 1);
  ++peer->memId;
}

/* ---- descriptors handed out ---- */

static int new_memfd(void) {
  const int fd = memfd_create("hostile", MFD_CLOEXEC);
  if (fd >= 0 && ftruncate(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The client's end of a new connection to our own socket. */
static int new_connection(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static const char* socketPath;

/* Passes descriptors: each add_mem with its own, then a done event the
 * client asked for with 28 more that no message claims. */
static void hand_descriptors(struct Peer* peer, int memFds) {
  for (int i = 0; i < memFds; ++i) {
    const int fd = new_memfd();
    if (fd < 0) return;
    send_add_mem(peer, fd);
  }
  int unclaimed[kMaxFdsPerMessage];
  int n = 0;
  while (n < kMaxFdsPerMessage && (unclaimed[n] = new_memfd()) >= 0) ++n;
  struct Message m;
  begin(&m, kCoreId, kCoreDone);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int(-1), SPA_POD_Int(0));
  finish_with_fds(peer, &m, unclaimed, n, 0);
}

static void hand_connections(struct Peer* peer, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = new_connection(socketPath);
    if (fd < 0) return;
    send_add_mem(peer, fd);
  }
}

/* ---- what the client asks ---- */

static void on_hello(struct Peer* peer) {
  peer->greeted = true;
  if (mode == kCutMessage) {
    send_core_info(peer);
    /* The second half never comes. */
    struct Segment* last = &peer->out[peer->outCount - 1];
    const size_t cut = (last->length - 16) / 2;
    last->length -= cut;
    peer->queued -= cut;
    return;
  }
  send_core_info(peer);
  if (mode == kManyFds) hand_descriptors(peer, 2000);
  if (mode == kHandsConnections) hand_connections(peer, relayed_recorders() - 1);
  if (mode == kGarbage) {
    uint8_t noise[4096];
    for (size_t i = 0; i < sizeof noise; ++i) noise[i] = (uint8_t)next_random();
    queue_bytes(peer, noise, sizeof noise, NULL, 0);
  }
}

static void on_get_registry(struct Peer* peer, int32_t newId) {
  peer->registry = newId;
  send_graph(peer);
}

static void on_bind(struct Peer* peer, uint32_t global, uint32_t proxy) {
  if (mode == kPartial) {
    /* Gone as soon as bound, and the client's destroy never answered. */
    send_global_remove(peer, global);
    return;
  }
  struct Message m;
  begin(&m, kCoreId, kCoreBoundId);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int((int32_t)proxy), SPA_POD_Int((int32_t)global));
  finish(peer, &m);
  send_info(peer, proxy, global);
}

static void on_destroy(struct Peer* peer, int32_t id) {
  if (mode == kPartial) return;
  struct Message m;
  begin(&m, kCoreId, kCoreRemoveId);
  spa_pod_builder_add_struct(&m.b, SPA_POD_Int(id));
  finish(peer, &m);
}

static void on_message(struct Peer* peer, uint32_t id, uint32_t opcode, const uint8_t* payload,
                       uint32_t size) {
  if (mode == kCutMessage && peer->greeted) return; /* stuck in the middle of a message */
  struct spa_pod_parser parser;
  spa_pod_parser_init(&parser, payload, size);
  int32_t a = 0, b = 0;
  const char* type = NULL;
  if (id == kCoreId && opcode == kCoreHello) {
    on_hello(peer);
  } else if (id == kCoreId && opcode == kCoreSync) {
    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&a), SPA_POD_Int(&b)) >= 0) send_done(peer, a, b);
  } else if (id == kCoreId && opcode == kCoreGetRegistry) {
    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&a), SPA_POD_Int(&b)) >= 0) on_get_registry(peer, b);
  } else if (id == kCoreId && opcode == kCoreDestroy) {
    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&a)) >= 0) on_destroy(peer, a);
  } else if (peer->registry >= 0 && id == (uint32_t)peer->registry && opcode == kRegistryBind) {
    int32_t version = 0;
    if (spa_pod_parser_get_struct(&parser, SPA_POD_Int(&a), SPA_POD_String(&type), SPA_POD_Int(&version),
                                  SPA_POD_Int(&b)) >= 0) {
      on_bind(peer, (uint32_t)a, (uint32_t)b);
    }
  }
}

/* ---- streams of events, for the modes that keep sending ---- */

/* More of what the mode sends on its own, while little waits to be sent. */
static void feed(struct Peer* peer) {
  if (peer->registry < 0 || peer->queued >= kLowWater) return;
  const uint32_t streams = mode == kManyProperties ? kPropertyStreams : mode == kManyStreams ? 9000 : 0;
  if (peer->generated < streams) {
    for (int i = 0; i < 50 && peer->generated < streams; ++i, ++peer->generated) {
      send_global(peer, kFloodNodes + peer->generated);
    }
  } else if (mode == kManyObjects && peer->generated < 3 * kFlood) {
    /* 100,000 nodes, 100,000 ports, then 100,000 links. */
    static const uint32_t bases[] = {kFloodNodes, kFloodPorts, kFloodLinks};
    for (int i = 0; i < 1000 && peer->generated < 3 * kFlood; ++i, ++peer->generated) {
      send_global(peer, bases[peer->generated / kFlood] + peer->generated % kFlood);
    }
  } else if (mode == kGarbage) {
    uint8_t noise[65536];
    for (size_t i = 0; i < sizeof noise; ++i) noise[i] = (uint8_t)next_random();
    queue_bytes(peer, noise, sizeof noise, NULL, 0);
  }
}

/* Every tick: objects that come and go, descriptors that keep coming. */
static void tick(struct Peer* peer) {
  if (peer->registry < 0 || peer->queued >= kLowWater) return;
  if (mode == kPartial) {
    for (int i = 0; i < 1000; ++i, ++peer->generated)
      send_global(peer, kChurnNodes + peer->generated % kChurn);
  } else if (mode == kManyFds) {
    hand_descriptors(peer, 50);
  }
}

/* ---- connections ---- */

static void drop_peer(int slot) {
  struct Peer* peer = peers[slot];
  close(peer->fd);
  for (size_t i = 0; i < peer->outCount; ++i) {
    for (int f = 0; f < peer->out[i].nFds; ++f) close(peer->out[i].fds[f]);
    free(peer->out[i].data);
  }
  free(peer->out);
  free(peer);
  peers[slot] = NULL;
}

static void accept_peer(void) {
  const int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  int slot = 0;
  while (slot < kMaxPeers && peers[slot] != NULL) ++slot;
  if (slot == kMaxPeers) {
    close(fd);
    return;
  }
  struct Peer* peer = calloc(1, sizeof *peer);
  peer->fd = fd;
  peer->registry = -1;
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peer->pid = credentials.pid;
  peers[slot] = peer;
}

/* Takes in what the client sent; false when it has gone. */
static bool read_peer(struct Peer* peer) {
  const ssize_t got = recv(peer->fd, peer->in + peer->inLength, sizeof peer->in - peer->inLength, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (got < 0) return true;
  peer->inLength += (size_t)got;
  size_t at = 0;
  while (peer->inLength - at >= 16) {
    uint32_t header[4];
    memcpy(header, peer->in + at, sizeof header);
    const uint32_t size = header[1] & 0xffffff;
    if (16 + size > sizeof peer->in) return false; /* our client sends no such thing */
    if (peer->inLength - at < 16 + size) break;
    if (mode != kSilent) on_message(peer, header[0], header[1] >> 24, peer->in + at + 16, size);
    at += 16 + size;
  }
  memmove(peer->in, peer->in + at, peer->inLength - at);
  peer->inLength -= at;
  return true;
}

/* Sends what waits, each segment's descriptors with its first byte. */
static bool write_peer(struct Peer* peer) {
  size_t done = 0;
  bool alive = true;
  for (; done < peer->outCount; ++done) {
    struct Segment* s = &peer->out[done];
    struct iovec iov = {s->data + s->sent, s->length - s->sent};
    union {
      struct cmsghdr align;
      char buffer[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    } control;
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
    if (s->sent == 0 && s->nFds > 0) {
      msg.msg_control = control.buffer;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)s->nFds);
      struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)s->nFds);
      memcpy(CMSG_DATA(cmsg), s->fds, sizeof(int) * (size_t)s->nFds);
    }
    const ssize_t sent = sendmsg(peer->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      /* The segments sent whole are freed: they leave the queue either way. */
      alive = errno == EAGAIN || errno == EINTR;
      break;
    }
    if (s->sent == 0) {
      for (int f = 0; f < s->nFds; ++f) close(s->fds[f]);
      s->nFds = 0;
    }
    s->sent += (size_t)sent;
    peer->queued -= (size_t)sent;
    if (s->sent < s->length) break;
    free(s->data);
  }
  memmove(peer->out, peer->out + done, (peer->outCount - done) * sizeof *peer->out);
  peer->outCount -= done;
  return alive;
}

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int listen_at(const char* path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hostile_pipewire SOCKET MODE WITNESS_PID\n");
    return 2;
  }
  size_t m = 0;
  while (m < sizeof kModeNames / sizeof kModeNames[0] && strcmp(kModeNames[m], argv[2]) != 0) ++m;
  if (m == sizeof kModeNames / sizeof kModeNames[0]) {
    fprintf(stderr, "hostile_pipewire: no mode %s\n", argv[2]);
    return 2;
  }
  mode = (enum Mode)m;
  witness = (pid_t)atoi(argv[3]);
  socketPath = argv[1];
  scratch = malloc(16 + kMaxPayload + 64);
  listener = listen_at(argv[1]);
  if (listener < 0) {
    perror("hostile_pipewire: listen");
    return 1;
  }
  /* The connection of our own, accepted before anyone else's. */
  ownConnection[0] = new_connection(argv[1]);
  for (int tries = 0; ownConnection[1] < 0 && tries < 1000; ++tries) {
    ownConnection[1] = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  }
  if (ownConnection[0] < 0 || ownConnection[1] < 0) {
    perror("hostile_pipewire: own connection");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  long nextTick = now_ms();
  for (;;) {
    struct pollfd fds[kMaxPeers + 1];
    int slots[kMaxPeers + 1];
    nfds_t n = 0;
    fds[n++] = (struct pollfd){listener, POLLIN, 0};
    for (int i = 0; i < kMaxPeers; ++i) {
      if (peers[i] == NULL) continue;
      if (mode != kSilent) feed(peers[i]);
      slots[n] = i;
      /* Silent, nothing is read: only the client's hanging up is seen. */
      const short in = mode == kSilent ? 0 : POLLIN;
      fds[n++] = (struct pollfd){peers[i]->fd, (short)(in | (peers[i]->outCount > 0 ? POLLOUT : 0)), 0};
    }
    const long wait = nextTick - now_ms();
    poll(fds, n, wait < 0 ? 0 : (int)wait);
    if (fds[0].revents & POLLIN) accept_peer();
    for (nfds_t i = 1; i < n; ++i) {
      struct Peer* peer = peers[slots[i]];
      bool alive = true;
      if (mode == kSilent && (fds[i].revents & (POLLHUP | POLLERR))) alive = false;
      if (mode != kSilent && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) alive = read_peer(peer);
      if (alive && (fds[i].revents & POLLOUT)) alive = write_peer(peer);
      if (!alive) drop_peer(slots[i]);
    }
    if (now_ms() >= nextTick) {
      nextTick = now_ms() + 50;
      for (int i = 0; i < kMaxPeers; ++i) {
        if (peers[i] != NULL && mode != kSilent) tick(peers[i]);
      }
    }
  }
}
