#pragma once

// What the two sound-server clients share of their libraries: how their
// functions are loaded (server_wait.h has how a wait on a server goes).

#include <dlfcn.h>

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

}  // namespace micwatch::platform_linux
