/* One process holding N record streams on the source "mic" (argument,
 * default 1), running until killed: the cost of a stream apart from the
 * cost of a process. */
#include <pulse/pulseaudio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 1;
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_context* context = pa_context_new(api, "many-streams");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return 1;
    pa_mainloop_iterate(loop, 1, NULL);
  }
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, 8000, 1};
  /* Large fragments: the streams' data should cost the server little. */
  const pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, 16000};
  for (int i = 0; i < count; ++i) {
    pa_stream* stream = pa_stream_new(context, "held", &spec, NULL);
    if (pa_stream_connect_record(stream, "mic", &attr, PA_STREAM_ADJUST_LATENCY) < 0) return 1;
  }
  pa_mainloop_run(loop, NULL);
  return 0;
}
