/*
 * Answers for many descriptors with one epoll_wait. add and remove maintain entries_ and the epoll
 * set, look marks entries quiet, and quiet reads those marks back until the next look. The epoll
 * set is created only once the second look, or an add after it, needs it.
 */
#include "platform/linux/base/ready_set.h"

#include <algorithm>
#include <cerrno>

namespace micwatch::platform_linux {
namespace {

// 40 looks: a minute or more at the 1.5 s cadence.
constexpr std::uint64_t kVouchNothingEvery = 40;

}  // namespace

bool ReadySet::watch(Entry& entry) {
  if (!epoll_) epoll_.emplace(epoll_create1(EPOLL_CLOEXEC));
  if (!*epoll_) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = entry.fd;
  entry.watched = epoll_ctl(epoll_->get(), EPOLL_CTL_ADD, entry.fd, &event) == 0;
  return entry.watched;
}

void ReadySet::add(int fd) {
  // A number added twice keeps one entry, unvouched until the next look.
  remove(fd);
  entries_.push_back(Entry{fd});
  // Room for every entry, so one epoll_wait can return all that are ready.
  events_.resize(entries_.size());
  // Nothing is set up during the first survey: the second look does it.
  if (looks_ >= 2) watch(entries_.back());
}

void ReadySet::remove(int fd) {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
  if (found == entries_.end()) return;
  if (found->watched && epoll_ && *epoll_) epoll_ctl(epoll_->get(), EPOLL_CTL_DEL, fd, nullptr);
  entries_.erase(found);
}

void ReadySet::look() {
  ++looks_;
  // Cleared first, so each early return below leaves nothing vouched for.
  for (Entry& entry : entries_) entry.quiet = false;
  if (looks_ == 1 || entries_.empty()) return;
  for (Entry& entry : entries_) {
    // From the second look on, a descriptor that could not be added is tried again.
    if (!entry.watched) watch(entry);
  }
  if (!epoll_ || !*epoll_ || looks_ % kVouchNothingEvery == 0) return;
  int ready = -1;
  do {
    ready = epoll_wait(epoll_->get(), events_.data(), static_cast<int>(events_.size()), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return;
  for (Entry& entry : entries_) entry.quiet = entry.watched;
  for (int i = 0; i < ready; ++i) {
    const int fd = events_[static_cast<std::size_t>(i)].data.fd;
    for (Entry& entry : entries_) {
      if (entry.fd == fd) entry.quiet = false;
    }
  }
}

bool ReadySet::quiet(int fd) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [fd](const Entry& e) { return e.fd == fd && e.quiet; });
}

}  // namespace micwatch::platform_linux
