/* The least a watcher of the PipeWire graph can cost: a kept native
 * connection doing one core sync every 1.5 s, until its standard input
 * closes. Its CPU time is the floor watch mode is measured against. */
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

static int done_seq = -1;

static void on_done(void* data, uint32_t id, int seq) {
  (void)data;
  if (id == PW_ID_CORE) done_seq = seq;
}

static int stdin_closed(void) {
  struct pollfd fd = {0, POLLIN, 0};
  char byte;
  return poll(&fd, 1, 0) > 0 && read(0, &byte, 1) <= 0;
}

int main(void) {
  pw_init(NULL, NULL);
  struct pw_loop* loop = pw_loop_new(NULL);
  /* No configuration's modules, only the native protocol, as the tool. */
  struct pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "null", NULL), 0);
  if (context == NULL ||
      pw_context_load_module(context, "libpipewire-module-protocol-native", NULL, NULL) == NULL)
    return 1;
  struct pw_core* core = pw_context_connect(context, NULL, 0);
  if (core == NULL) return 1;
  static const struct pw_core_events events = {.version = PW_VERSION_CORE_EVENTS, .done = on_done};
  struct spa_hook listener;
  pw_core_add_listener(core, &listener, &events, NULL);
  pw_loop_enter(loop);
  while (!stdin_closed()) {
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    while (done_seq != seq) pw_loop_iterate(loop, -1);
    const struct timespec pause = {1, 500000000};
    nanosleep(&pause, NULL);
  }
  pw_loop_leave(loop);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_loop_destroy(loop);
  return 0;
}
