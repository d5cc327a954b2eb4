#include "app/stdin_watcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace micwatch {

void discardUntilEndOfInput(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

void startStdinWatcher() {
  std::thread([] {
    discardUntilEndOfInput(STDIN_FILENO);
    // The main thread is not stopped first and may be mid-survey or
    // mid-line: exit handlers and static destructors (ours, the C++
    // runtime's, the sound client library's) would run under it. Every
    // report line is flushed as it is written, so ending without them loses
    // nothing but a line cut short anyway.
    _exit(0);
  }).detach();
}

}  // namespace micwatch
