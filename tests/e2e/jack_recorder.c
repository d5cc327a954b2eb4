/* A JACK client with one input port connected to the first output port
 * whose name matches the regular expression argv[1] (the virtual
 * microphone's: PipeWire names ports after a node's description, which
 * varies), processing until it is killed. */
#include <jack/jack.h>
#include <unistd.h>

static int process(jack_nframes_t frames, void* port) {
  (void)jack_port_get_buffer(port, frames);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  jack_client_t* client = jack_client_open("jack-recorder", JackNoStartServer, NULL);
  if (client == NULL) return 1;
  jack_port_t* port = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (port == NULL || jack_set_process_callback(client, process, port) != 0 || jack_activate(client) != 0)
    return 1;
  const char** sources = jack_get_ports(client, argv[1], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  if (sources == NULL || sources[0] == NULL || jack_connect(client, sources[0], jack_port_name(port)) != 0)
    return 1;
  jack_free(sources);
  for (;;) pause();
}
