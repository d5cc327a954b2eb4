#pragma once

// One look at every descriptor a steady survey would otherwise read or poll
// one by one: the inotify watches, the sound-server connections (or the
// epoll set of the client library's loop), the epoll set of the listed
// processes' pidfds. They sit in one epoll set, and one epoll_wait with no
// timeout at the start of a survey tells which of them have anything to
// read; the parts whose descriptors it found quiet read nothing. What
// arrives after the look is found by the next survey's.
//
// Nothing is set up at the first look: an epoll set made for a single
// survey would be two system calls more for --once. Every 40th look vouches
// for nothing, so that each part reads its descriptors as it would without
// the set at least once a minute, whatever a part's own rule for trusting
// the look might have missed.

#include <sys/epoll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {

class ReadySet {
 public:
  ReadySet() = default;
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // Watches fd for input (its hang-up and errors come with it) from the
  // next look on. A descriptor is added once, and removed before it is
  // closed: the set knows descriptors by number, and a number reused by a
  // new file is another descriptor.
  void add(int fd);
  void remove(int fd);

  // One epoll_wait without waiting, at the start of a survey.
  void look();

  // The last look found fd watched and nothing to read on it. False for a
  // descriptor added since, for one the set could not watch, and before a
  // look that vouches for anything.
  bool quiet(int fd) const;

 private:
  struct Entry {
    int fd = -1;
    bool watched = false;  // in the epoll set
    bool quiet = false;    // as the last look found it
  };

  bool watch(Entry& entry);

  std::vector<Entry> entries_;
  std::vector<epoll_event> events_;
  std::optional<UniqueFd> epoll_;
  std::uint64_t looks_ = 0;
};

// One descriptor's place in a ReadySet, removed when it goes: held beside
// the descriptor's owner, and let go before the descriptor is closed.
class ReadyWatch {
 public:
  ReadyWatch(ReadySet& set, int fd) : set_(&set), fd_(fd) { set.add(fd); }
  ~ReadyWatch() {
    if (set_ != nullptr) set_->remove(fd_);
  }
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  bool quiet() const { return set_->quiet(fd_); }

 private:
  ReadySet* set_;
  int fd_;
};

}  // namespace micwatch::platform_linux
