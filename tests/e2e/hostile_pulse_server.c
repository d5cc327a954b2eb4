/* A sound server of the tests' own that speaks the PulseAudio native
 * protocol itself, framing and encoding every message by hand, and
 * misbehaves in one way chosen on its command line:
 *
 *   hostile_pulse_server SOCKET MODE
 *
 * It listens on the Unix socket SOCKET (bound under a temporary name and
 * renamed into place, so a client that finds the path finds a listener),
 * and answers each connection just enough for libpulse's client to get
 * through its greeting (AUTH, SET_CLIENT_NAME) and the requests a
 * monitoring client makes (SUBSCRIBE, the client, source output and source
 * lists and single items, STAT), except where its mode says otherwise:
 *
 *   nulls          every string a null (N), property values empty, cut
 *                  short of their zero byte, not UTF-8 or holding a zero byte
 *   null-key       a property list whose key is a null partway through
 *   many-objects   lists of 80,000 clients and 80,000 recording streams,
 *                  and new streams announced without end
 *   huge-proplist  property lists of 100,000 entries
 *   huge-strings   names of megabytes, property values as long as libpulse
 *                  takes; every second connection, a list in one frame
 *                  larger than the tool's frame screen lets through
 *   many-fds       253 descriptors passed with every write, changes
 *                  announced without end; every second connection, memory
 *                  files offered for shared memory
 *   garbage        random bytes after the greeting (every second
 *                  connection: in place of it)
 *   half-message   half of the first list's frame, then nothing more (every
 *                  second connection: then the connection closed)
 *   silent         accepts, and never reads or answers
 *   partial        greets and lists clients, then answers nothing more
 *   hide-self      leaves the connecting client out of its lists, and lists
 *                  recording streams of a client that claims the peer's pid
 *                  (as declared and as a server-verified pid) and of one that
 *                  claims none
 *   handover       as hide-self, each connection handed to a child process
 *                  named pipewire-pulse that serves it; the listener keeps
 *                  none
 *
 * The world it describes otherwise: a monitor source (index 0) and a
 * microphone (index 1); every connection that named itself, as a client
 * (index 2, 3, ... in the order they came) claiming the pid of the process
 * at its other end; a client (index 50) that claims no pid, whose stream
 * records from the microphone: nothing the kernel could back. A connection
 * that names itself with the property hostile.witness records from the
 * microphone too: a client a test starts (PULSE_PROP_hostile.witness=1),
 * which the tool lists wherever it reads the server through its mode.
 * Prints "ready" once it listens, and "witness PID" when a witness names
 * itself. Runs until killed; exits 1 when it cannot listen. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/format.h>
#include <pulse/sample.h>
#include <pulse/version.h>
#include <pulse/volume.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

/* The protocol's commands this server knows (pulsecore's numbering). */
enum {
  kCommandError = 0,
  kCommandReply = 2,
  kCommandAuth = 8,
  kCommandSetClientName = 9,
  kCommandStat = 13,
  kCommandGetSourceInfo = 23,
  kCommandGetSourceInfoList = 24,
  kCommandGetClientInfo = 27,
  kCommandGetClientInfoList = 28,
  kCommandGetSourceOutputInfo = 31,
  kCommandGetSourceOutputInfoList = 32,
  kCommandSubscribe = 35,
  kCommandSubscribeEvent = 66,
  kCommandEnableSrbchannel = 101,
  kCommandRegisterMemfdShmid = 103,
};

enum {
  kDescriptorSize = 20,
  kControlChannel = -1,
  kMaxFrame = 32 * 1024 * 1024,
  kMaxConnections = 64,
  kFdsPerWrite = 253, /* SCM_MAX_FD */
  kFloodChunk = 256 * 1024,
  kManyObjects = 80000,
  kHugeProplist = 100000,
  kHugeString = 1024 * 1024,
  kLongestValue = 64 * 1024,
  kFirstClient = 2,
  kMonitorSource = 0,
  kMicrophone = 1,
  kStranger = 50,
  kHiddenClaimant = 100,
  kWitnessRecordings = 100000,
  kManyFirst = 1000000,
  kHiddenUnclaimed = 101,
};

enum Mode {
  kNulls,
  kNullKey,
  kManyObjects_,
  kHugeProplist_,
  kHugeStrings,
  kManyFds,
  kGarbage,
  kHalfMessage,
  kSilent,
  kPartial,
  kHideSelf,
  kHandover,
};

static const char* const kModeNames[] = {"nulls",        "null-key", "many-objects", "huge-proplist",
                                         "huge-strings", "many-fds", "garbage",      "half-message",
                                         "silent",       "partial",  "hide-self",    "handover"};

static enum Mode mode;
static int passedFd = -1; /* what many-fds passes: a memory file */

struct buffer {
  unsigned char* data;
  size_t used;
  size_t size;
};

static void reserve(struct buffer* b, size_t more) {
  if (b->used + more <= b->size) return;
  size_t size = b->size ? b->size : 4096;
  while (size < b->used + more) size *= 2;
  b->data = realloc(b->data, size);
  if (b->data == NULL) abort();
  b->size = size;
}

static void put_bytes(struct buffer* b, const void* bytes, size_t length) {
  reserve(b, length);
  memcpy(b->data + b->used, bytes, length);
  b->used += length;
}

static void big_endian(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (24 - 8 * i));
}

static void put_raw_u32(struct buffer* b, uint32_t value) {
  unsigned char bytes[4];
  big_endian(bytes, value);
  put_bytes(b, bytes, 4);
}

static void put_raw_u8(struct buffer* b, uint8_t value) { put_bytes(b, &value, 1); }

static void put_tag(struct buffer* b, char tag) { put_raw_u8(b, (uint8_t)tag); }

/* The tagstruct's values, as libpulse's tagstruct reads them. */
static void put_u32(struct buffer* b, uint32_t value) {
  put_tag(b, 'L');
  put_raw_u32(b, value);
}

static void put_u8(struct buffer* b, uint8_t value) {
  put_tag(b, 'B');
  put_raw_u8(b, value);
}

static void put_bool(struct buffer* b, int value) { put_tag(b, value ? '1' : '0'); }

static void put_usec(struct buffer* b, uint64_t value) {
  put_tag(b, 'U');
  put_raw_u32(b, (uint32_t)(value >> 32));
  put_raw_u32(b, (uint32_t)value);
}

/* A null pointer goes as the null string. */
static void put_string(struct buffer* b, const char* text) {
  if (text == NULL) {
    put_tag(b, 'N');
    return;
  }
  put_tag(b, 't');
  put_bytes(b, text, strlen(text) + 1);
}

static void put_sample_spec(struct buffer* b) {
  put_tag(b, 'a');
  put_raw_u8(b, PA_SAMPLE_S16LE);
  put_raw_u8(b, 2);
  put_raw_u32(b, 44100);
}

static void put_channel_map(struct buffer* b) {
  put_tag(b, 'm');
  put_raw_u8(b, 2);
  put_raw_u8(b, PA_CHANNEL_POSITION_FRONT_LEFT);
  put_raw_u8(b, PA_CHANNEL_POSITION_FRONT_RIGHT);
}

static void put_cvolume(struct buffer* b) {
  put_tag(b, 'v');
  put_raw_u8(b, 2);
  put_raw_u32(b, PA_VOLUME_NORM);
  put_raw_u32(b, PA_VOLUME_NORM);
}

static void put_volume(struct buffer* b) {
  put_tag(b, 'V');
  put_raw_u32(b, PA_VOLUME_NORM);
}

/* A property: its key, its value's length, its value as arbitrary bytes
 * (libpulse's proplist_gets hands out only values that end in their one
 * zero byte and are UTF-8). */
static void put_property_bytes(struct buffer* b, const char* key, const void* value, size_t length) {
  put_string(b, key);
  put_u32(b, (uint32_t)length);
  put_tag(b, 'x');
  put_raw_u32(b, (uint32_t)length);
  put_bytes(b, value, length);
}

static void put_property(struct buffer* b, const char* key, const char* value) {
  put_property_bytes(b, key, value, strlen(value) + 1);
}

static void begin_proplist(struct buffer* b) { put_tag(b, 'P'); }
static void end_proplist(struct buffer* b) { put_tag(b, 'N'); }

static void put_format_info(struct buffer* b) {
  put_tag(b, 'f');
  put_u8(b, PA_ENCODING_PCM);
  begin_proplist(b);
  end_proplist(b);
}

/* A frame on the control channel: its descriptor, then the tagstruct. */
static size_t begin_frame(struct buffer* b) {
  const size_t at = b->used;
  put_raw_u32(b, 0);
  put_raw_u32(b, (uint32_t)kControlChannel);
  put_raw_u32(b, 0);
  put_raw_u32(b, 0);
  put_raw_u32(b, 0);
  return at;
}

static void end_frame(struct buffer* b, size_t at) {
  big_endian(b->data + at, (uint32_t)(b->used - at - kDescriptorSize));
}

static size_t begin_reply(struct buffer* b, uint32_t tag) {
  const size_t at = begin_frame(b);
  put_u32(b, kCommandReply);
  put_u32(b, tag);
  return at;
}

static void put_error(struct buffer* b, uint32_t tag, uint32_t error) {
  const size_t at = begin_frame(b);
  put_u32(b, kCommandError);
  put_u32(b, tag);
  put_u32(b, error);
  end_frame(b, at);
}

static void put_empty_reply(struct buffer* b, uint32_t tag) { end_frame(b, begin_reply(b, tag)); }

static void put_event(struct buffer* b, uint32_t event, uint32_t index) {
  const size_t at = begin_frame(b);
  put_u32(b, kCommandSubscribeEvent);
  put_u32(b, (uint32_t)-1);
  put_u32(b, event);
  put_u32(b, index);
  end_frame(b, at);
}

struct connection {
  int fd;
  int serial;    /* the how-manieth connection this is, from 1 */
  pid_t peer;    /* the connecting process, as the kernel gave it */
  uint32_t self; /* the client index the connection was given */
  int named;     /* it has named itself: a client of the lists from then on */
  int witness;   /* it named itself with the property hostile.witness: it records */
  struct buffer in;
  struct buffer out;
  size_t sent;
  int flooding;        /* announcements without end, sent as room allows */
  uint32_t next_index; /* of the next object announced */
  int stalled;         /* nothing more is answered */
  int close_after_output;
};

/* Every connection this process serves: each is a client of the lists. */
static struct connection connections[kMaxConnections];

/* The properties of a client or stream whose pid claim is text. */
static void put_claims(struct buffer* b, const char* pid, const char* verified, const char* binary) {
  begin_proplist(b);
  put_property(b, "application.name", "hostile");
  if (pid) put_property(b, "application.process.id", pid);
  if (verified) put_property(b, "pipewire.sec.pid", verified);
  if (binary) put_property(b, "application.process.binary", binary);
  end_proplist(b);
}

static void put_no_properties(struct buffer* b) {
  begin_proplist(b);
  end_proplist(b);
}

/* Every property the tool reads of a client or a recording. */
static const char* const kReadKeys[] = {"application.process.id",
                                        "pipewire.sec.pid",
                                        "pipewire.access.portal.app_id",
                                        "application.id",
                                        "application.process.binary",
                                        "native-protocol.peer",
                                        "pulse.server.type",
                                        "client.id",
                                        "object.id"};

/* What the nulls mode gives in place of every property value the tool
 * reads: nothing, a value without its zero byte, bytes that are not
 * UTF-8, a zero byte inside. */
static void put_odd_properties(struct buffer* b) {
  begin_proplist(b);
  for (size_t i = 0; i < sizeof kReadKeys / sizeof *kReadKeys; ++i) {
    switch (i % 4) {
      case 0:
        put_property_bytes(b, kReadKeys[i], "", 0);
        break;
      case 1:
        put_property_bytes(b, kReadKeys[i], "4242", 4);
        break;
      case 2:
        put_property_bytes(b, kReadKeys[i], "\xff\xfe\xc3(\x80", 6);
        break;
      default:
        put_property_bytes(b, kReadKeys[i],
                           "42\0"
                           "43",
                           6);
        break;
    }
  }
  end_proplist(b);
}

static void put_many_properties(struct buffer* b) {
  char key[32];
  begin_proplist(b);
  for (int i = 0; i < kHugeProplist; ++i) {
    snprintf(key, sizeof key, "hostile.%d", i);
    put_property(b, key, "v");
  }
  end_proplist(b);
}

/* A property list the null taken for its end cuts short: the values after
 * it are read as the fields that follow the list. */
static void put_list_cut_by_null(struct buffer* b) {
  begin_proplist(b);
  put_property(b, "application.name", "hostile");
  put_string(b, NULL);
  put_property(b, "application.id", "after.the.null");
  end_proplist(b);
}

static char* huge_text(char fill) {
  char* text = malloc(kHugeString + 1);
  if (text == NULL) abort();
  memset(text, fill, kHugeString);
  text[kHugeString] = 0;
  return text;
}

/* Property values as long as libpulse takes them (it fails a connection
 * on a longer one), every property the tool reads among them. */
static void put_huge_properties(struct buffer* b) {
  char* value = malloc(kLongestValue);
  if (value == NULL) abort();
  begin_proplist(b);
  for (size_t i = 0; i < sizeof kReadKeys / sizeof *kReadKeys; ++i) {
    memset(value, i == 0 ? '7' : 'a' + (int)i, kLongestValue - 1);
    value[kLongestValue - 1] = 0;
    put_property_bytes(b, kReadKeys[i], value, kLongestValue);
  }
  end_proplist(b);
  free(value);
}

/* A client entry: its index, name, owner module and driver, then its
 * properties. */
static void put_client_head(struct buffer* b, uint32_t index, const char* name, const char* driver) {
  put_u32(b, index);
  put_string(b, name);
  put_u32(b, PA_INVALID_INDEX);
  put_string(b, driver);
}

/* The client a connection k is, as the lists show it to connection c:
 * claiming its peer's pid, save where the mode makes c's own entry (or
 * every entry but a witness's) hostile. */
static void put_connection_client(struct buffer* b, const struct connection* c, const struct connection* k) {
  char pid[16];
  snprintf(pid, sizeof pid, "%d", (int)k->peer);
  if (mode == kNulls) {
    put_client_head(b, k->self, NULL, NULL);
    if (k->witness) {
      put_claims(b, pid, NULL, NULL);
    } else {
      put_odd_properties(b);
    }
    return;
  }
  if (mode == kHugeStrings && k == c) {
    char* name = huge_text('n');
    put_client_head(b, k->self, name, name);
    free(name);
    put_huge_properties(b);
    return;
  }
  put_client_head(b, k->self, "hostile", "protocol-native.c");
  if (mode == kHugeProplist_ && k == c) {
    put_many_properties(b);
  } else if (mode == kNullKey && k == c) {
    put_list_cut_by_null(b);
  } else {
    put_claims(b, pid, NULL, NULL);
  }
}

/* The client that claims no pid, whose stream records. */
static void put_stranger(struct buffer* b) {
  if (mode == kNulls) {
    put_client_head(b, kStranger, NULL, NULL);
    put_odd_properties(b);
    return;
  }
  put_client_head(b, kStranger, "hostile", "protocol-native.c");
  put_claims(b, NULL, NULL, NULL);
}

/* In place of the connection's own client: one that claims its pid, as
 * declared and as a server-verified pid, and one that claims none. */
static void put_hidden_clients(struct buffer* b, const struct connection* c, uint32_t only) {
  char pid[16];
  snprintf(pid, sizeof pid, "%d", (int)c->peer);
  if (only == PA_INVALID_INDEX || only == kHiddenClaimant) {
    put_client_head(b, kHiddenClaimant, "hostile", "protocol-native.c");
    put_claims(b, pid, pid, "micwatch");
  }
  if (only == PA_INVALID_INDEX || only == kHiddenUnclaimed) {
    put_client_head(b, kHiddenUnclaimed, "hostile", "protocol-native.c");
    put_claims(b, NULL, NULL, NULL);
  }
}

static int hides_self(void) { return mode == kHideSelf || mode == kHandover; }

/* A recording stream of client on the microphone, running. */
static void put_recording_of(struct buffer* b, uint32_t index, uint32_t client, const char* name,
                             const char* driver, void (*properties)(struct buffer*)) {
  put_u32(b, index);
  put_string(b, name);
  put_u32(b, PA_INVALID_INDEX);
  put_u32(b, client);
  put_u32(b, kMicrophone);
  put_sample_spec(b);
  put_channel_map(b);
  put_usec(b, 0);
  put_usec(b, 0);
  put_string(b, NULL); /* resample method */
  put_string(b, driver);
  properties(b);
  put_bool(b, 0); /* corked */
  put_cvolume(b);
  put_bool(b, 0);
  put_bool(b, 1);
  put_bool(b, 1);
  put_format_info(b);
}

static void put_stranger_recording(struct buffer* b, uint32_t index) {
  switch (mode) {
    case kNulls:
      put_recording_of(b, index, kStranger, NULL, NULL, put_odd_properties);
      return;
    case kHugeProplist_:
      put_recording_of(b, index, kStranger, "hostile", "protocol-native.c", put_many_properties);
      return;
    case kHugeStrings: {
      char* name = huge_text('r');
      put_recording_of(b, index, kStranger, name, "protocol-native.c", put_huge_properties);
      free(name);
      return;
    }
    default:
      put_recording_of(b, index, kStranger, "hostile", "protocol-native.c", put_no_properties);
      return;
  }
}

static void put_witness_recording(struct buffer* b, const struct connection* k) {
  put_recording_of(b, kWitnessRecordings + k->self, k->self, mode == kNulls ? NULL : "hostile",
                   mode == kNulls ? NULL : "protocol-native.c", put_no_properties);
}

static const struct connection* named_connection(uint32_t index) {
  for (int i = 0; i < kMaxConnections; ++i) {
    if (connections[i].fd >= 0 && connections[i].named && connections[i].self == index)
      return &connections[i];
  }
  return NULL;
}

/* One client, as a single-item request asks for it; false: no such client. */
static int put_client_item(struct buffer* b, const struct connection* c, uint32_t index) {
  const struct connection* k = named_connection(index);
  if (k != NULL && !(hides_self() && k == c)) {
    put_connection_client(b, c, k);
  } else if (index == kStranger) {
    put_stranger(b);
  } else if (hides_self() && (index == kHiddenClaimant || index == kHiddenUnclaimed)) {
    put_hidden_clients(b, c, index);
  } else if (mode == kManyObjects_ && index >= kManyFirst) {
    put_client_head(b, index, "hostile", "protocol-native.c");
    put_claims(b, NULL, NULL, NULL);
  } else {
    return 0;
  }
  return 1;
}

static int put_recording_item(struct buffer* b, const struct connection* c, uint32_t index) {
  const struct connection* k =
      index >= kWitnessRecordings ? named_connection(index - kWitnessRecordings) : NULL;
  if (k != NULL && k->witness) {
    put_witness_recording(b, k);
  } else if (index == 0) {
    put_stranger_recording(b, 0);
  } else if (hides_self() && (index == kHiddenClaimant + 100 || index == kHiddenUnclaimed + 100)) {
    put_recording_of(b, index, index - 100, "hostile", "protocol-native.c", put_no_properties);
  } else if (mode == kManyObjects_ && index >= kManyFirst) {
    put_recording_of(b, index, kStranger, NULL, NULL, put_no_properties);
  } else {
    return 0;
  }
  (void)c;
  return 1;
}

/* Every client: each named connection (but the asking one, where it is
 * hidden), the stranger, and the mode's own. */
static void put_clients(struct buffer* b, const struct connection* c) {
  for (int i = 0; i < kMaxConnections; ++i) {
    const struct connection* k = &connections[i];
    if (k->fd >= 0 && k->named && !(hides_self() && k == c)) put_connection_client(b, c, k);
  }
  put_stranger(b);
  if (hides_self()) put_hidden_clients(b, c, PA_INVALID_INDEX);
  if (mode == kManyObjects_) {
    for (uint32_t i = 0; i < kManyObjects; ++i) put_client_item(b, c, kManyFirst + i);
  }
}

static void put_recordings(struct buffer* b, const struct connection* c) {
  put_stranger_recording(b, 0);
  for (int i = 0; i < kMaxConnections; ++i) {
    const struct connection* k = &connections[i];
    if (k->fd >= 0 && k->named && k->witness) put_witness_recording(b, k);
  }
  if (hides_self()) {
    put_recording_item(b, c, kHiddenClaimant + 100);
    put_recording_item(b, c, kHiddenUnclaimed + 100);
  }
  if (mode == kManyObjects_) {
    for (uint32_t i = 0; i < kManyObjects; ++i) put_recording_item(b, c, kManyFirst + i);
  }
}

static void put_client_list(struct buffer* b, const struct connection* c, uint32_t tag) {
  const size_t at = begin_reply(b, tag);
  put_clients(b, c);
  end_frame(b, at);
}

static void put_recording_list(struct buffer* b, const struct connection* c, uint32_t tag) {
  const size_t at = begin_reply(b, tag);
  put_recordings(b, c);
  end_frame(b, at);
}

static void put_source(struct buffer* b, uint32_t index) {
  const int nulls = mode == kNulls;
  const int monitor = index == kMonitorSource;
  put_u32(b, index);
  put_string(b, nulls ? NULL : monitor ? "s.monitor" : "mic");
  put_string(b, nulls ? NULL : "hostile source");
  put_sample_spec(b);
  put_channel_map(b);
  put_u32(b, PA_INVALID_INDEX);
  put_cvolume(b);
  put_bool(b, 0);
  put_u32(b, monitor ? 0 : PA_INVALID_INDEX);
  put_string(b, nulls || !monitor ? NULL : "s");
  put_usec(b, 0);
  put_string(b, nulls ? NULL : "module-null-source.c");
  put_u32(b, 0);
  put_no_properties(b);
  put_usec(b, 0);
  put_volume(b);
  put_u32(b, 0);
  put_u32(b, PA_VOLUME_NORM + 1);
  put_u32(b, PA_INVALID_INDEX);
  put_u32(b, nulls ? 1 : 0); /* ports */
  if (nulls) {
    put_string(b, NULL);
    put_string(b, NULL);
    put_u32(b, 0);
    put_u32(b, 0);
    put_string(b, NULL);
    put_u32(b, 0);
  }
  put_string(b, NULL); /* active port */
  put_u8(b, 1);
  put_format_info(b);
}

static void put_source_list(struct buffer* b, uint32_t tag) {
  const size_t at = begin_reply(b, tag);
  put_source(b, kMonitorSource);
  put_source(b, kMicrophone);
  end_frame(b, at);
}

/* A list of one client whose one property makes a frame larger than the
   tool's frame screen lets through. */
static void put_oversized_list(struct buffer* b, uint32_t tag) {
  const size_t length = (size_t)24 * 1024 * 1024;
  char* value = malloc(length);
  if (value == NULL) abort();
  memset(value, 'o', length - 1);
  value[length - 1] = 0;
  const size_t at = begin_reply(b, tag);
  put_client_head(b, kStranger, "hostile", "protocol-native.c");
  begin_proplist(b);
  put_property_bytes(b, "application.id", value, length);
  end_proplist(b);
  end_frame(b, at);
  free(value);
}

static void put_stat(struct buffer* b, uint32_t tag) {
  const size_t at = begin_reply(b, tag);
  for (int i = 0; i < 5; ++i) put_u32(b, 0);
  end_frame(b, at);
}

static void put_garbage(struct buffer* b, size_t length) {
  reserve(b, length);
  for (size_t i = 0; i < length; ++i) b->data[b->used + i] = (unsigned char)random();
  b->used += length;
}

/* A memory file offered as the server's shared memory, and a ring buffer
 * channel on two more. */
static void put_shared_memory_offers(struct buffer* b) {
  for (uint32_t id = 1; id <= 8; ++id) {
    const size_t at = begin_frame(b);
    put_u32(b, kCommandRegisterMemfdShmid);
    put_u32(b, (uint32_t)-1);
    put_u32(b, id);
    end_frame(b, at);
  }
  const size_t at = begin_frame(b);
  put_u32(b, kCommandEnableSrbchannel);
  put_u32(b, (uint32_t)-1);
  put_u32(b, 1);
  end_frame(b, at);
}

/* More of what floods the connection, while its output runs low. */
static void refill(struct connection* c) {
  if (!c->flooding) return;
  while (c->out.used - c->sent < kFloodChunk) {
    switch (mode) {
      case kManyObjects_:
        put_event(&c->out, PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT | PA_SUBSCRIPTION_EVENT_NEW, c->next_index++);
        break;
      case kManyFds:
        put_event(&c->out, PA_SUBSCRIPTION_EVENT_CLIENT | PA_SUBSCRIPTION_EVENT_CHANGE, c->self);
        break;
      default:
        put_garbage(&c->out, 4096);
        break;
    }
  }
}

static uint32_t get_u32(const unsigned char* at) {
  return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
}

/* A request's command, tag and first argument (an index), when it starts
 * as every request does: two 'L' values. */
static int parse_request(const unsigned char* body, size_t length, uint32_t* command, uint32_t* tag,
                         uint32_t* index) {
  if (length < 10 || body[0] != 'L' || body[5] != 'L') return 0;
  *command = get_u32(body + 1);
  *tag = get_u32(body + 6);
  *index = length >= 15 && body[10] == 'L' ? get_u32(body + 11) : PA_INVALID_INDEX;
  return 1;
}

/* A witness is served as an honest server would serve it (but for what
 * the greeting cannot yet tell apart): the mode is for the tool. */
static void answer(struct connection* c, uint32_t command, uint32_t tag, uint32_t index) {
  struct buffer* b = &c->out;
  if (c->stalled) return;
  if (mode == kPartial && !c->witness &&
      (command == kCommandStat || command == kCommandGetSourceOutputInfoList ||
       command == kCommandGetSourceInfoList || command == kCommandGetClientInfo ||
       command == kCommandGetSourceOutputInfo || command == kCommandGetSourceInfo)) {
    return;
  }
  switch (command) {
    case kCommandAuth: {
      if (mode == kGarbage && c->serial % 2 == 0) {
        c->flooding = 1;
        return;
      }
      const size_t at = begin_reply(b, tag);
      put_u32(b, PA_PROTOCOL_VERSION);
      end_frame(b, at);
      if (mode == kGarbage) c->flooding = 1;
      return;
    }
    case kCommandSetClientName: {
      c->named = 1;
      const size_t at = begin_reply(b, tag);
      put_u32(b, c->self);
      end_frame(b, at);
      if (mode == kManyFds && !c->witness && c->serial % 2 == 0) put_shared_memory_offers(b);
      return;
    }
    case kCommandSubscribe:
      put_empty_reply(b, tag);
      if ((mode == kManyObjects_ || mode == kManyFds) && !c->witness) c->flooding = 1;
      return;
    case kCommandGetClientInfoList:
      if (mode == kHalfMessage && !c->witness) {
        struct buffer whole = {0};
        put_client_list(&whole, c, tag);
        put_bytes(b, whole.data, whole.used / 2);
        free(whole.data);
        c->stalled = 1;
        c->close_after_output = c->serial % 2 == 0;
      } else if (mode == kHugeStrings && c->serial % 2 == 0) {
        put_oversized_list(b, tag);
      } else {
        put_client_list(b, c, tag);
      }
      return;
    case kCommandGetSourceOutputInfoList:
      put_recording_list(b, c, tag);
      return;
    case kCommandGetSourceInfoList:
      put_source_list(b, tag);
      return;
    case kCommandGetClientInfo:
    case kCommandGetSourceOutputInfo: {
      const size_t at = begin_reply(b, tag);
      if (command == kCommandGetClientInfo ? put_client_item(b, c, index) : put_recording_item(b, c, index)) {
        end_frame(b, at);
      } else {
        b->used = at;
        put_error(b, tag, PA_ERR_NOENTITY);
      }
      return;
    }
    case kCommandGetSourceInfo: {
      if (index > kMicrophone) {
        put_error(b, tag, PA_ERR_NOENTITY);
        return;
      }
      const size_t at = begin_reply(b, tag);
      put_source(b, index);
      end_frame(b, at);
      return;
    }
    case kCommandStat:
      put_stat(b, tag);
      return;
    default:
      put_error(b, tag, PA_ERR_NOTSUPPORTED);
      return;
  }
}

/* Takes every whole frame received. False: the connection is to close. */
static int take_frames(struct connection* c) {
  size_t at = 0;
  while (c->in.used - at >= kDescriptorSize) {
    const uint32_t length = get_u32(c->in.data + at);
    const uint32_t channel = get_u32(c->in.data + at + 4);
    if (length > kMaxFrame) return 0;
    if (c->in.used - at - kDescriptorSize < length) break;
    const unsigned char* body = c->in.data + at + kDescriptorSize;
    uint32_t command = 0, tag = 0, index = 0;
    if (channel == (uint32_t)kControlChannel && parse_request(body, length, &command, &tag, &index)) {
      if (command == kCommandSetClientName && memmem(body, length, "hostile.witness", 15) != NULL) {
        c->witness = 1;
        printf("witness %d\n", (int)c->peer);
        fflush(stdout);
      }
      answer(c, command, tag, index);
    }
    at += kDescriptorSize + length;
  }
  memmove(c->in.data, c->in.data + at, c->in.used - at);
  c->in.used -= at;
  return 1;
}

static int receive(struct connection* c) {
  reserve(&c->in, 65536);
  const ssize_t got = recv(c->fd, c->in.data + c->in.used, c->in.size - c->in.used, MSG_DONTWAIT);
  if (got == 0) return 0;
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  c->in.used += (size_t)got;
  return take_frames(c);
}

/* Sends what it can of the output; in many-fds mode every write carries
 * descriptors, as many as one message may. False: the connection is to
 * close. */
static int send_some(struct connection* c) {
  refill(c);
  if (c->sent == c->out.used) {
    c->sent = c->out.used = 0;
    return !c->close_after_output;
  }
  struct iovec data = {c->out.data + c->sent, c->out.used - c->sent};
  struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int) * kFdsPerWrite)];
  } control;
  if (mode == kManyFds && !c->witness) {
    memset(&control, 0, sizeof control);
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * kFdsPerWrite);
    int* fds = (int*)CMSG_DATA(header);
    for (int i = 0; i < kFdsPerWrite; ++i) fds[i] = passedFd;
  }
  ssize_t wrote = sendmsg(c->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (wrote < 0 && errno == ETOOMANYREFS) {
    /* The kernel caps the descriptors in flight: send the bytes alone. */
    message.msg_control = NULL;
    message.msg_controllen = 0;
    wrote = sendmsg(c->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (wrote < 0) return errno == EAGAIN || errno == EINTR;
  c->sent += (size_t)wrote;
  return 1;
}

static void release(struct connection* c) {
  close(c->fd);
  free(c->in.data);
  free(c->out.data);
  memset(c, 0, sizeof *c);
  c->fd = -1;
}

static void start(struct connection* c, int fd, int serial) {
  memset(c, 0, sizeof *c);
  c->fd = fd;
  c->serial = serial;
  c->self = (uint32_t)(kFirstClient + serial - 1);
  c->next_index = kManyFirst + kManyObjects;
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) c->peer = peer.pid;
}

static int wants_output(const struct connection* c) { return c->sent < c->out.used || c->flooding; }

/* Serves the connections until the listener fails; listener below 0: only
 * the one connection already in connections[0], until it closes. */
static void serve(int listener) {
  int serial = 0;
  for (;;) {
    struct pollfd polls[kMaxConnections + 1];
    int count = 0;
    if (listener >= 0) polls[count++] = (struct pollfd){.fd = listener, .events = POLLIN};
    for (int i = 0; i < kMaxConnections; ++i) {
      const struct connection* c = &connections[i];
      if (c->fd < 0) continue;
      const short reading = mode == kSilent ? 0 : POLLIN;
      polls[count++] = (struct pollfd){.fd = c->fd, .events = reading | (wants_output(c) ? POLLOUT : 0)};
    }
    if (listener < 0 && count == 0) return;
    if (poll(polls, (nfds_t)count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int at = 0;
    if (listener >= 0) {
      if (polls[at++].revents & POLLIN) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd >= 0) ++serial;
        if (fd >= 0 && mode == kHandover) {
          /* The connection goes to a process of its own: the listener
           * keeps nothing of it. */
          const pid_t child = fork();
          if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, "pipewire-pulse");
            close(listener);
            for (int i = 0; i < kMaxConnections; ++i) {
              if (connections[i].fd >= 0) release(&connections[i]);
            }
            start(&connections[0], fd, serial);
            serve(-1);
            _exit(0);
          }
          close(fd);
        } else if (fd >= 0) {
          int placed = 0;
          for (int i = 0; i < kMaxConnections && !placed; ++i) {
            if (connections[i].fd < 0) {
              start(&connections[i], fd, serial);
              placed = 1;
            }
          }
          if (!placed) close(fd);
        }
      }
    }
    for (int i = 0; i < kMaxConnections && at < count; ++i) {
      struct connection* c = &connections[i];
      if (c->fd < 0 || polls[at].fd != c->fd) continue;
      const short events = polls[at++].revents;
      int keep = 1;
      if (events & (POLLIN | POLLHUP | POLLERR))
        keep = mode == kSilent ? !(events & (POLLHUP | POLLERR)) : receive(c);
      if (keep && (events & POLLOUT)) keep = send_some(c);
      if (!keep) release(c);
    }
  }
}

static int listen_at(const char* path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  char staged[sizeof address.sun_path];
  if (snprintf(staged, sizeof staged, "%s.%d", path, (int)getpid()) >= (int)sizeof staged) return -1;
  memcpy(address.sun_path, staged, strlen(staged) + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(staged);
  if (fd < 0 || bind(fd, (const struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 64) != 0 ||
      rename(staged, path) != 0) {
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int known = 0;
  for (size_t i = 0; i < sizeof kModeNames / sizeof *kModeNames; ++i) {
    if (strcmp(argv[2], kModeNames[i]) == 0) {
      mode = (enum Mode)i;
      known = 1;
    }
  }
  if (!known) return 2;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN); /* handed-over connections' children reap themselves */
  passedFd = memfd_create("hostile", MFD_CLOEXEC);
  if (passedFd < 0 || ftruncate(passedFd, 4096) != 0) return 1;
  const int listener = listen_at(argv[1]);
  if (listener < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < kMaxConnections; ++i) connections[i].fd = -1;
  serve(listener);
  return 1;
}
