#pragma once

// What the two sound-server clients share of their libraries: how their
// functions are loaded, and how connections are set up (server_wait.h has
// how a wait on a server goes).

#include <dlfcn.h>

#include <mutex>

namespace micwatch::platform_linux {

// Where a server answers over the other protocol, the survey never needs
// this one's library: each is opened at run time, on first use, and never
// closed (its connection lives as long as the tool). A function is looked
// up by name into the pointer given; false when the library lacks it.
template <typename Function>
bool loadFunction(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Making or ending a connection, the client libraries set up state of
// their own that is process-wide and unguarded (log topics, the user's
// name from the password database, their allocators' first pools). Where
// the tool asks several servers at once, each from a thread of its own,
// connections are made and ended one at a time, under this lock; the
// waits on a server are never under it.
inline std::mutex& connectionSetupLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace micwatch::platform_linux
