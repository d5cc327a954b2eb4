/* The least a process that keeps the watch loop's shape can cost: it waits
 * on its standard input with a 1.5 s timeout, over and over, and does
 * nothing else. Ends when its input closes. */
#include <poll.h>
#include <unistd.h>

int main(void) {
  struct pollfd input = {0, POLLIN, 0};
  for (;;) {
    const int ready = poll(&input, 1, 1500);
    if (ready < 0) return 1;
    if (ready > 0) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
