#pragma once

// Reads every event waiting on a nonblocking inotify instance and hands each
// to visit, in order. Returns once nothing more is waiting (or the read
// fails): the survey never waits on a watch.

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace micwatch::platform_linux {

template <typename Visit>
void takeInotifyEvents(int inotify, Visit visit) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(inotify, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      visit(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace micwatch::platform_linux
