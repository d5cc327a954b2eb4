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
#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// A file by its device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileId&) const = default;
};

// A process holding a socket, and the program it runs.
struct Holder {
  std::int32_t pid = 0;
  FileId program;
};

// The program a process runs (/proc/PID/exe); nothing when it is gone or
// may not be looked at.
std::optional<FileId> programOf(std::int32_t pid);

// The holders of the socket file at path when it is held for activation:
// its listener has no connection yet, and every process holding it runs
// the service manager's program (one of them named "systemd": the system's
// and each user's manager). Nothing wherever a server may answer, and
// wherever it cannot be told (no socket diagnostics, a listener in another
// network namespace, a holder whose program may not be looked at, a
// process of the user named as a sound server whose descriptors are
// hidden): then the socket is tried, as the client library would. With an
// owner, only that user's processes are looked at: a user's service
// manager starts servers only as that user, and looking at fewer costs
// less.
std::optional<std::vector<Holder>> activationHolders(const std::string& path,
                                                     std::optional<std::uint32_t> owner = std::nullopt);
bool heldForActivation(const std::string& path, std::optional<std::uint32_t> owner = std::nullopt);

// How many processes and threads the kernel has made since boot (the
// "processes" line of /proc/stat); nothing when it cannot be read.
std::optional<std::uint64_t> processesMade();
// The same from the text of /proc/stat; nothing for a count cut short.
std::optional<std::uint64_t> processesMadeIn(std::string_view procStat);

// The state letter in the text of /proc/PID/stat ('R', 'S', 'Z', ...),
// after a name that may hold anything, ')' and blanks included.
std::optional<char> processStateIn(std::string_view pidStat);

// heldForActivation, remembered for each socket file found held until the
// kernel makes a process or a holder executes another program: a server
// started on it is one or the other, so until then the answer stands and
// the processes' descriptors are not read again.
class ActivationWatch {
 public:
  // Who holds a socket held for activation (activationHolders).
  using HolderLookup = std::function<std::optional<std::vector<Holder>>(const std::string& path,
                                                                        std::optional<std::uint32_t> owner)>;
  // How many processes the kernel has made (processesMade).
  using ProcessCounter = std::function<std::optional<std::uint64_t>()>;
  // Which program a process runs (programOf).
  using ProgramLookup = std::function<std::optional<FileId>(std::int32_t pid)>;

  // The kernel's answers, or others in their place.
  explicit ActivationWatch(HolderLookup holdersOf = activationHolders,
                           ProcessCounter processesMade = platform_linux::processesMade,
                           ProgramLookup programOf = platform_linux::programOf);

  bool held(const std::string& path, std::optional<std::uint32_t> owner = std::nullopt);

 private:
  struct Held {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};  // a new file may reuse a removed one's inode, not its time
    std::uint64_t processesMade = 0;
    std::vector<Holder> holders;
  };

  bool holdersUnchanged(const std::vector<Holder>& holders) const;

  HolderLookup holdersOf_;
  ProcessCounter processesMade_;
  ProgramLookup programOf_;
  std::vector<Held> held_;
};

}  // namespace micwatch::platform_linux
