/* A sound-server client that creates and deletes record streams on the
 * source "mic" as fast as the server allows, a few at a time, until it is
 * killed: every stream makes the server announce changes to its
 * subscribers. */
#include <pulse/pulseaudio.h>
#include <stddef.h>

enum { kInFlight = 32 };

static void start_stream(pa_context* context);

static void on_stream_state(pa_stream* stream, void* data) {
  pa_context* context = data;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    pa_stream_disconnect(stream);
  } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    pa_stream_set_state_callback(stream, NULL, NULL);
    pa_stream_unref(stream);
    start_stream(context);
  }
}

static void start_stream(pa_context* context) {
  static const pa_sample_spec spec = {PA_SAMPLE_S16LE, 8000, 1};
  pa_stream* stream = pa_stream_new(context, "flood", &spec, NULL);
  if (stream == NULL) return;
  pa_stream_set_state_callback(stream, on_stream_state, context);
  if (pa_stream_connect_record(stream, "mic", NULL, PA_STREAM_NOFLAGS) < 0) pa_stream_unref(stream);
}

int main(void) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "stream-flood");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  for (int i = 0; i < kInFlight; ++i) start_stream(context);
  while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_mainloop_iterate(loop, 1, NULL);
  return 1;
}
