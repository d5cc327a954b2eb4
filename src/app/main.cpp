#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "app/run_mode.h"
#include "app/watch_loop.h"
#include "platform/platform.h"
#include "report/report.h"
#include "survey/survey.h"

namespace {

// The tool itself never writes to standard error, but the audio client
// libraries log some failures there on their own (a missing cookie, an
// unusable directory) and offer no public switch to stop it.
void silenceStandardError() {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  if (devNull != STDERR_FILENO) {
    dup2(devNull, STDERR_FILENO);
    close(devNull);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace micwatch;
  silenceStandardError();
  if (platform::servedAsWorker(argc, argv)) std::exit(0);
  if (isOnceMode(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    emit(currentInputUsers());
    std::exit(0);
  }
  runWatchMode(currentInputUsers, emit);
  std::exit(0);
}
