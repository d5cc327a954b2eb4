/*
 * Lists the numbered directories directly under a base, then builds socket paths from an entry
 * found. The base is opened once, and its entries are read and checked through that one handle. A
 * base that cannot be opened gives an empty list.
 */
#include "platform/linux/sessions/session_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace micwatch::platform_linux {
namespace {

// More users logged in at once than any machine has: the rest are not read.
constexpr std::size_t kMaxSessions = 4096;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Ten digits hold the largest 32-bit number, 4294967295; the empty name is refused first, as
// all_of holds for it.
bool allDigits(std::string_view name) {
  return !name.empty() && name.size() <= 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<SessionPlace> sessionPlaces(const std::string& base) {
  std::vector<SessionPlace> places;
  const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return places;
  // On success the stream owns fd and closedir closes it; only on failure is it still ours to
  // close.
  const std::unique_ptr<DIR, DirClose> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return places;
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (!allDigits(entry->d_name)) continue;
    struct stat status {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
      continue;
    }
    places.push_back({base + "/" + entry->d_name, status.st_uid, status.st_dev, status.st_ino});
    if (places.size() == kMaxSessions) break;
  }
  // readdir promises no order; paths compare as text, so /1000 comes before /42.
  std::sort(places.begin(), places.end(),
            [](const SessionPlace& a, const SessionPlace& b) { return a.runtimeDir < b.runtimeDir; });
  return places;
}

std::string pipeWireSocketIn(const SessionPlace& place) { return place.runtimeDir + "/pipewire-0"; }

std::string pulseSocketIn(const SessionPlace& place) { return place.runtimeDir + "/pulse/native"; }

}  // namespace micwatch::platform_linux
