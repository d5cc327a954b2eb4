#pragma once

// A socket the service manager holds for a server it has not started yet
// (socket activation): the first connection to it starts the server, so
// the tool, which starts no server, must not be that connection. A server
// at work holds the socket itself, however its clients reached it (over
// another of its sockets, over TCP, or from another network namespace,
// whose connections this one's socket diagnostics do not show).

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace micwatch::platform_linux {

// Whether the socket file at path is held for activation: its listener has
// no connection yet, and every process holding it is a service manager
// (named "systemd": the system's and each user's). False wherever a server
// may answer, and wherever it cannot be told (no socket diagnostics, a
// listener in another network namespace, holders this user may not see):
// then the socket is tried, as the client library would. With an owner,
// only that user's processes are looked at: a user's service manager
// starts servers only as that user, and looking at fewer costs less.
bool heldForActivation(const std::string& path, std::optional<std::uint32_t> owner = std::nullopt);

// How many processes and threads the kernel has made since boot (the
// "processes" line of /proc/stat); nothing when it cannot be read.
std::optional<std::uint64_t> processesMade();

// heldForActivation, remembered for each socket file found held until the
// kernel makes a process: only a new process can be a server started on
// it, so until then the answer stands and the processes' descriptors are
// not read again.
class ActivationWatch {
 public:
  using Check = std::function<bool(const std::string& path, std::optional<std::uint32_t> owner)>;
  using Count = std::function<std::optional<std::uint64_t>()>;

  // The real check and count, or others in their place.
  explicit ActivationWatch(Check check = heldForActivation,
                           Count processesMade = platform_linux::processesMade);

  bool held(const std::string& path, std::optional<std::uint32_t> owner = std::nullopt);

 private:
  struct Held {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};  // a new file may reuse a removed one's inode, not its time
    std::uint64_t processesMade = 0;
  };
  Check check_;
  Count processesMade_;
  std::vector<Held> held_;
};

// A device number as the kernel keeps it inside, and gives it in socket
// diagnostics: 12 bits of major above 20 of minor.
std::uint32_t kernelDeviceNumber(dev_t device);

}  // namespace micwatch::platform_linux
