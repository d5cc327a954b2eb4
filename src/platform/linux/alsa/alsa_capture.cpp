#include "platform/linux/alsa/alsa_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/alsa/card_watch.h"
#include "platform/linux/base/split.h"
#include "platform/linux/identity/pid_text.h"
#include "platform/linux/process/proc_files.h"

namespace micwatch::platform_linux {
namespace {

// A status file is a dozen short lines.
constexpr std::size_t kStatusCap = 4096;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The trimmed value of the first "key : value" line with this key.
std::optional<std::string_view> statusValue(std::string_view statusFile, std::string_view key) {
  for (const auto line : split(statusFile, '\n')) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == key) {
      return trimmed(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// PREFIX, one or more digits, SUFFIX: "card0", "pcm0c", "sub3".
bool isNumberedName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  if (name.size() <= prefix.size() + suffix.size()) return false;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DirectoryClose {
  void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryClose>;

// A directory under parent, never through a link: /proc/asound links each
// card's id to its directory (PCH -> card0), and following links would
// count a card twice.
Directory openDirectory(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Directory directory(fdopendir(fd));
  if (!directory) close(fd);
  return directory;
}

std::vector<std::string> numberedNames(DIR* parent, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> found;
  while (const dirent* entry = readdir(parent)) {
    // Links are left out here already where the file system says what an
    // entry is; openDirectory refuses the rest.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (isNumberedName(entry->d_name, prefix, suffix)) found.emplace_back(entry->d_name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Calls visit(directory, name) for each numbered directory in parent.
template <typename Visit>
void forEachNumbered(DIR* parent, std::string_view prefix, std::string_view suffix, Visit visit) {
  for (const std::string& name : numberedNames(parent, prefix, suffix)) {
    if (Directory child = openDirectory(dirfd(parent), name.c_str())) visit(child.get());
  }
}

std::optional<AlsaCapture> substreamCapture(DIR* substream) {
  const auto status = readBoundedAt(dirfd(substream), "status", kStatusCap);
  if (!status) return std::nullopt;
  return parseAlsaStatus(*status);
}

}  // namespace

std::optional<AlsaCapture> parseAlsaStatus(std::string_view statusFile) {
  const auto owner = statusValue(statusFile, "owner_pid");
  if (!owner) return std::nullopt;
  const auto pid = parsePid(*owner);
  if (!pid) return std::nullopt;
  return AlsaCapture{*pid, statusValue(statusFile, "state") == "RUNNING"};
}

AlsaWalk walkCards(int parent, const char* name) {
  AlsaWalk walk;
  const Directory cards = openDirectory(parent, name);
  if (!cards) {
    // No card list at all is a machine without ALSA; one that could not be
    // opened says nothing.
    walk.noCard = errno == ENOENT;
    return walk;
  }
  const std::vector<std::string> names = numberedNames(cards.get(), "card", "");
  walk.noCard = names.empty();
  for (const std::string& card : names) {
    const Directory opened = openDirectory(dirfd(cards.get()), card.c_str());
    if (!opened) continue;
    forEachNumbered(opened.get(), "pcm", "c", [&](DIR* device) {
      forEachNumbered(device, "sub", "", [&](DIR* substream) {
        if (const auto capture = substreamCapture(substream)) walk.captures.push_back(*capture);
      });
    });
  }
  return walk;
}

std::vector<AlsaCapture> alsaCaptures(int parent, const char* name) {
  return walkCards(parent, name).captures;
}

std::vector<AlsaCapture> alsaCaptures(const std::string& asoundRoot) {
  return alsaCaptures(AT_FDCWD, asoundRoot.c_str());
}

std::vector<AlsaCapture> alsaCaptures(CardWatch& watch) {
  const auto findDevices = []() -> std::optional<DeviceDirectory> {
    // The mount the path shows, by its id: the table's order does not say
    // which of several mounts at /dev is on top.
    struct statx status {};
    if (statx(AT_FDCWD, "/dev", AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
      return std::nullopt;
    }
    constexpr std::size_t kMountinfoCap = 1 << 20;
    const auto text = readBoundedAt(procDirectory(), "self/mountinfo", kMountinfoCap, ReadsUntil::kEnd);
    // A table cut short may hide a mount below /dev.
    if (!text || text->size() >= kMountinfoCap) return std::nullopt;
    return devtmpfsAtDev(*text, status.stx_mnt_id);
  };
  if (!cardsToWalk(watch, findDevices)) return {};
  AlsaWalk walk = walkCards(procDirectory(), "asound");
  cardsWalked(watch, !walk.noCard);
  return std::move(walk.captures);
}

}  // namespace micwatch::platform_linux
