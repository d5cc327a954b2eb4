/* A sound-server client that holds a record stream on the source "mic",
 * corked from the start, until it is killed. SIGUSR1 uncorks the stream,
 * SIGUSR2 corks it again. */
#include <pulse/pulseaudio.h>
#include <signal.h>

static void cork(pa_mainloop_api* api, pa_signal_event* event, int signal, void* stream) {
  (void)api;
  (void)event;
  pa_operation_unref(pa_stream_cork(stream, signal == SIGUSR2, NULL, NULL));
}

int main(void) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_context* context = pa_context_new(api, "corked-recorder");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, 44100, 1};
  pa_stream* stream = pa_stream_new(context, "held", &spec, NULL);
  if (pa_stream_connect_record(stream, "mic", NULL, PA_STREAM_START_CORKED) < 0) return 1;
  pa_signal_init(api);
  pa_signal_new(SIGUSR1, cork, stream);
  pa_signal_new(SIGUSR2, cork, stream);
  pa_mainloop_run(loop, NULL);
  return 0;
}
