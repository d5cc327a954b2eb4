#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "app/run_mode.h"
#include "app/stdin_watcher.h"
#include "app/watch_loop.h"
#include "report/report.h"
#include "survey/survey.h"

int main(int argc, char** argv) {
  using namespace micwatch;
  if (isOnceMode(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    emit(currentInputUsers());
    std::exit(0);
  }
  startStdinWatcher();
  watchLoop(currentInputUsers, emit, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return true;
  });
  std::exit(0);
}
