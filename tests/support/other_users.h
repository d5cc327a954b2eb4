#pragma once

// Sessions of other users, for tests run as the superuser: runtime
// directories under /run/user that only the test sees, and users that
// nothing else on the machine is.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace support {

// The superuser's environment as sudo leaves it: no session of its own
// named.
EnvChanges withoutOwnSession();

// Gives this thread, and every process it starts from now on, a mount
// namespace of its own in which /run/user is a fresh, empty tmpfs: the
// sessions a test makes there are invisible to the machine and to other
// tests. Nothing when done; otherwise why it could not be.
std::optional<std::string> isolateRuntimeDirectories();

// count uids, from a high range, that no passwd entry names and no process
// runs as. Fewer when the range has no more.
std::vector<uid_t> unusedUids(std::size_t count);

// Names the uids for what runs in the namespace isolateRuntimeDirectories
// made: a copy of /etc/passwd with an entry for each (home /nonexistent),
// made in dir and mounted over the machine's there only. D-Bus starts no
// bus for a user without a name. Nothing when done; otherwise why not.
std::optional<std::string> nameUsers(const std::vector<uid_t>& uids, const std::string& dir);

// Takes the copy nameUsers mounted away again, before its dir goes: a test
// run after it in this process names its own users.
void unnameUsers();

// The session runtime directory of uid: /run/user/<uid>, made owned by it
// with mode 0700 as a login would make it; empty when it could not be.
std::string makeRuntimeDir(uid_t uid);

}  // namespace support
