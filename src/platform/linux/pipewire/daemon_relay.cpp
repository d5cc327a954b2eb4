#include "platform/linux/pipewire/daemon_relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace micwatch::platform_linux {
namespace {

// What one side may have waiting for the other before it is read no more.
constexpr std::size_t kHighWater = std::size_t{256} * 1024;
constexpr std::size_t kChunk = std::size_t{64} * 1024;
// Reads of one side in one pump: a daemon that never stops sending still
// hands the loop back.
constexpr int kReadsPerPump = 16;
// What the library is handed at once, in whole messages (one larger
// message alone).
constexpr std::size_t kBatch = std::size_t{64} * 1024;

enum class Moved { kSome, kNothing, kOver };

// Sends what waits, as much as the other side takes now.
Moved flush(int fd, std::vector<std::uint8_t>& waiting) {
  if (waiting.empty()) return Moved::kNothing;
  const ssize_t sent = send(fd, waiting.data(), waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return errno == EAGAIN || errno == EINTR ? Moved::kNothing : Moved::kOver;
  waiting.erase(waiting.begin(), waiting.begin() + sent);
  return Moved::kSome;
}

// One read of what is there. recv, not recvmsg: with no room given for
// them, descriptors passed along are discarded by the kernel unopened.
Moved receive(int fd, std::array<std::uint8_t, kChunk>& chunk, std::size_t& got) {
  const ssize_t read = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (read == 0) return Moved::kOver;
  if (read < 0) return errno == EAGAIN || errno == EINTR ? Moved::kNothing : Moved::kOver;
  got = static_cast<std::size_t>(read);
  return Moved::kSome;
}

}  // namespace

std::unique_ptr<DaemonRelay> DaemonRelay::connectTo(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  UniqueFd daemon(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!daemon || connect(daemon.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return nullptr;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  return std::unique_ptr<DaemonRelay>(new DaemonRelay(daemon.release(), pair[0], pair[1]));
}

bool DaemonRelay::pump() {
  std::array<std::uint8_t, kChunk> chunk;
  for (int reads = 0; !over_ && reads < kReadsPerPump && toLibrary_.size() < kHighWater; ++reads) {
    std::size_t got = 0;
    const Moved read = receive(daemon_.get(), chunk, got);
    if (read == Moved::kOver || (read == Moved::kSome && !frames_.take({chunk.data(), got}, toLibrary_))) {
      over_ = true;
    }
    if (read != Moved::kSome) break;
  }
  for (int reads = 0; !over_ && reads < kReadsPerPump; ++reads) {
    if (flush(daemon_.get(), toDaemon_) == Moved::kOver) over_ = true;
    if (over_ || toDaemon_.size() >= kHighWater) break;
    std::size_t got = 0;
    const Moved read = receive(relayEnd_.get(), chunk, got);
    if (read == Moved::kOver) over_ = true;
    if (read != Moved::kSome) break;
    toDaemon_.insert(toDaemon_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (!over_ && flush(daemon_.get(), toDaemon_) == Moved::kOver) over_ = true;
  deliver();
  return !over_;
}

// libpipewire grows its receive buffer to hold what it finds to read, and
// keeps it: fed the daemon's bytes as they come, a daemon that streams
// faster than the library takes them in makes it grow with what it sends.
// So the library is handed whole messages, a batch at a time, the next
// batch only once it has read the last: it never finds more than a batch,
// or one larger message, to read.
bool DaemonRelay::deliver() {
  if (over_ || toLibrary_.empty()) return false;
  int unread = 0;
  if (ioctl(relayEnd_.get(), SIOCOUTQ, &unread) != 0 || unread > 0) return false;
  if (batchLeft_ == 0) batchLeft_ = wholeMessagesWithin(toLibrary_, kBatch);
  const ssize_t sent = send(relayEnd_.get(), toLibrary_.data(), batchLeft_, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EINTR) over_ = true;
    return false;
  }
  toLibrary_.erase(toLibrary_.begin(), toLibrary_.begin() + sent);
  batchLeft_ -= static_cast<std::size_t>(sent);
  return sent > 0;
}

DaemonRelay::Interest DaemonRelay::daemonInterest() const {
  return {!over_ && toLibrary_.size() < kHighWater, !over_ && !toDaemon_.empty()};
}

DaemonRelay::Interest DaemonRelay::relayEndInterest() const {
  return {!over_ && toDaemon_.size() < kHighWater, false};
}

}  // namespace micwatch::platform_linux
