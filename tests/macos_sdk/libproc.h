#pragma once

// Stand-in for the compiler only (see CMakeLists.txt here): proc_name as the
// macOS 14.2 SDK's libproc.h declares it.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int proc_name(int pid, void* buffer, uint32_t buffersize);

#ifdef __cplusplus
}
#endif
