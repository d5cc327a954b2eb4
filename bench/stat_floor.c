/* The cost floor of watching a sound server: a client that holds its
 * connection and makes one round trip (pa_context_stat) every 1.5 s, as
 * cheaply as the client library allows. Runs until killed. */
#include <pulse/pulseaudio.h>

static void on_stat(pa_context* context, const pa_stat_info* info, void* data) {
  (void)context;
  (void)info;
  (void)data;
}

static void on_tick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* data) {
  pa_context* context = data;
  pa_operation* operation = pa_context_stat(context, on_stat, NULL);
  if (operation) pa_operation_unref(operation);
  struct timeval next = *when;
  pa_timeval_add(&next, 1500000);
  api->time_restart(event, &next);
}

int main(void) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_context* context = pa_context_new(api, "stat-floor");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  struct timeval first;
  pa_gettimeofday(&first);
  pa_timeval_add(&first, 1500000);
  api->time_new(api, &first, on_tick, context);
  pa_mainloop_run(loop, NULL);
  return 0;
}
