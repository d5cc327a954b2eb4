#pragma once

// How a session worker, started by a root run as root, becomes the user
// whose session it reads before it reads anything of it, and shuts what
// that user's own run never needs. Each step returns false on failure,
// and a worker that could not take every step does nothing at all.

#include "platform/linux/sessions/worker_messages.h"

namespace micwatch::platform_linux {

// Closes every descriptor but the standard three and the channel, which is
// all the parent handed down; the standard three are at /dev/null already.
void closeInheritedDescriptors(int channel);

// The job's uid and gid, real, effective and saved; no supplementary
// groups; no capability left, but CAP_SYS_PTRACE where the job reads every
// process; no new privileges through exec; ended with the parent, which
// must still be the job's.
bool becomeJobUser(const WorkerJob& job);

// The system-call filter: no program executed, no process traced or its
// memory read or written, no socket but Unix and netlink ones, no file
// opened for writing or created.
bool confineSystemCalls();

}  // namespace micwatch::platform_linux
