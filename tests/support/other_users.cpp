/*
 * Prepares a private mount namespace in which a superuser's test can act for users the machine
 * does not have. Everything hangs on the mounts: isolateRuntimeDirectories must succeed first, or
 * nameUsers would cover the machine's own /etc/passwd and makeRuntimeDir would write to its real
 * /run/user. The uids that unusedUids picks feed both of those. Steps that can fail return the
 * reason as text, or an empty path from makeRuntimeDir.
 */
#include "support/other_users.h"

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace support {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Every uid (real, effective, saved or filesystem) some process runs as.
std::set<uid_t> uidsInUse() {
  std::set<uid_t> uids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // The line lists four uids after its four-character label; the other lines of the file are
      // not needed.
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream fields(line.substr(4));
      for (uid_t uid = 0; fields >> uid;) uids.insert(uid);
      break;
    }
  }
  return uids;
}

}  // namespace

EnvChanges withoutOwnSession() {
  EnvChanges env;
  for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_COOKIE",
                           "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    env[name] = std::nullopt;
  }
  return env;
}

std::optional<std::string> isolateRuntimeDirectories() {
  if (unshare(CLONE_NEWNS) != 0) return failed("no mount namespace of its own (unshare)");
  // Without this, the tmpfs would be mounted on the machine's /run/user too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("mounts not made private");
  if (mkdir("/run/user", 0755) != 0 && errno != EEXIST) return failed("no /run/user");
  if (mount("micwatch-test", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failed("no tmpfs on /run/user");
  }
  return std::nullopt;
}

std::vector<uid_t> unusedUids(std::size_t count) {
  constexpr uid_t kFirst = 61000;
  constexpr uid_t kSpan = 4000;
  // Tests run side by side start their search at different places.
  const uid_t start = static_cast<uid_t>(getpid()) % kSpan;
  const std::set<uid_t> inUse = uidsInUse();
  std::vector<uid_t> uids;
  for (uid_t step = 0; step < kSpan && uids.size() < count; ++step) {
    // Wraps within 61000 to 64999: pid 9500 starts at 62500, and step 2500 comes round to 61000.
    const uid_t uid = kFirst + (start + step) % kSpan;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when there is no entry, so found has to be checked too.
    const bool named = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
    if (!inUse.contains(uid) && !named) uids.push_back(uid);
  }
  return uids;
}

std::optional<std::string> nameUsers(const std::vector<uid_t>& uids, const std::string& dir) {
  // The inner block closes both streams, so the copy is complete before it is mounted.
  const std::string copy = dir + "/passwd";
  {
    std::ifstream machine("/etc/passwd");
    std::ofstream named(copy);
    named << machine.rdbuf();
    for (const uid_t uid : uids) {
      const std::string id = std::to_string(uid);
      named << "micwatch-test-" << id << ":x:" << id << ":" << id << "::/nonexistent:/usr/sbin/nologin\n";
    }
    if (!named.flush()) return "no copy of /etc/passwd in " + dir;
  }
  if (chmod(copy.c_str(), 0644) != 0) return failed("copy of /etc/passwd not readable");
  if (mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return failed("no users named");
  return std::nullopt;
}

// MNT_DETACH takes the mount away even while a process still has the file open.
void unnameUsers() { umount2("/etc/passwd", MNT_DETACH); }

std::string makeRuntimeDir(uid_t uid) {
  std::string dir = "/run/user/" + std::to_string(uid);
  // mkdir's mode is cut by the umask and ignored for an existing directory, so chmod sets 0700 in
  // either case.
  if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || chown(dir.c_str(), uid, uid) != 0 ||
      chmod(dir.c_str(), 0700) != 0) {
    return {};
  }
  return dir;
}

}  // namespace support
