#include "platform/linux/proc_facts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "model/text.h"
#include "platform/linux/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// comm holds at most 15 bytes and a line feed; the cap only bounds a surprise.
constexpr std::size_t kCommCap = 64;
// A status file is a dozen short lines.
constexpr std::size_t kStatusCap = 4096;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// systemd writes each byte a unit name may not hold as \xNN; a backslash
// starting anything else means the name was not made by systemd's escaping.
std::optional<std::string> unescapedUnitField(std::string_view field) {
  std::string bytes;
  for (std::size_t at = 0; at < field.size();) {
    if (field[at] != '\\') {
      bytes += field[at++];
      continue;
    }
    if (at + 4 > field.size() || field[at + 1] != 'x') return std::nullopt;
    const int high = hexValue(field[at + 2]);
    const int low = hexValue(field[at + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    at += 4;
  }
  return bytes;
}

bool hasControlCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (byte == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Unescaping can yield any bytes; only printable UTF-8 may reach the report.
bool isSensibleText(std::string_view text) {
  return !text.empty() && withReplacementCharacters(text) == text && !hasControlCharacter(text);
}

bool holdsDot(std::string_view text) { return text.find('.') != std::string_view::npos; }

bool isAppUnit(std::string_view unit) {
  return unit.starts_with("app-") && (unit.ends_with(".scope") || unit.ends_with(".service"));
}

// The dash-separated fields before the random part of an app unit name.
std::vector<std::string_view> leadingUnitFields(std::string_view unit) {
  unit.remove_prefix(std::string_view("app-").size());
  if (unit.ends_with(".scope")) {
    unit.remove_suffix(std::string_view(".scope").size());
    auto fields = split(unit, '-');
    // A scope always ends in its random part.
    fields.pop_back();
    return fields;
  }
  unit.remove_suffix(std::string_view(".service").size());
  return split(unit.substr(0, unit.find('@')), '-');
}

std::optional<std::string> appIdFromUnit(std::string_view unit) {
  const auto fields = leadingUnitFields(unit);
  if (fields.empty() || fields.size() > 2) return std::nullopt;
  std::vector<std::string> values;
  for (const auto field : fields) {
    auto value = unescapedUnitField(field);
    if (!value || value->empty()) return std::nullopt;
    values.push_back(std::move(*value));
  }
  // APPID or LAUNCHER-APPID. An application id holds a dot and a launcher
  // does not, which tells a launcher from an id cut at an unescaped '-'.
  if (values.size() == 2 && holdsDot(values[0])) return std::nullopt;
  const std::string& id = values.back();
  if (!holdsDot(id) || !isSensibleText(id)) return std::nullopt;
  return id;
}

// The path from a cgroup line: "0::/a/b" (v2) or "4:cpu,cpuacct:/a/b" (v1).
std::optional<std::string_view> cgroupPath(std::string_view line) {
  const auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return line.substr(second + 1);
}

// Within a unit only its own delegated subgroups nest, so the innermost app
// unit is the one the process was started in.
std::optional<std::string_view> innermostAppUnit(std::string_view path) {
  const auto components = split(path, '/');
  const auto found = std::find_if(components.rbegin(), components.rend(), isAppUnit);
  if (found == components.rend()) return std::nullopt;
  return *found;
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

// Real directories only: /proc/asound links each card's id to its directory
// (PCH -> card0), and following links would count a card twice.
std::vector<fs::path> numberedDirectories(const fs::path& parent, std::string_view prefix,
                                          std::string_view suffix) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (!isNumberedName(it->path().filename().native(), prefix, suffix)) continue;
    std::error_code statusError;
    if (it->symlink_status(statusError).type() == fs::file_type::directory) {
      found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<AlsaCapture> substreamCapture(const fs::path& substream) {
  const auto status = readBounded((substream / "status").native(), kStatusCap);
  if (!status) return std::nullopt;
  return parseAlsaStatus(*status);
}

}  // namespace

std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool processExists(std::int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes) {
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  // Three system calls and no more: the survey reads a few of these files
  // for every capturing process on every pass. O_NONBLOCK already keeps a
  // FIFO from stalling us, and the cap bounds anything that keeps talking.
  std::string text;
  std::array<char, 4096> chunk;
  while (text.size() < maxBytes) {
    const std::size_t wanted = std::min(chunk.size(), maxBytes - text.size());
    const ssize_t got = read(file.get(), chunk.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
    // A short read from a file is its end (a /proc file hands over its
    // whole text in one read when it fits).
    if (static_cast<std::size_t>(got) < wanted) break;
  }
  return text;
}

int processName(const std::string& procRoot, int pid, char* buffer, std::uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return 0;
  buffer[0] = '\0';
  if (pid <= 0) return 0;
  auto name = readBounded(procRoot + "/" + std::to_string(pid) + "/comm", kCommCap);
  if (!name) return 0;
  if (name->ends_with('\n')) name->pop_back();
  const std::size_t length = std::min<std::size_t>(name->size(), bufferSize - 1);
  std::memcpy(buffer, name->data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int processName(int pid, char* buffer, std::uint32_t bufferSize) {
  return processName("/proc", pid, buffer, bufferSize);
}

std::optional<std::string> appIdFromCgroup(std::string_view cgroupFile) {
  // Under cgroup v1 every hierarchy has a line; those that show an app unit
  // at all show the same one, so the first decides.
  for (const auto line : split(cgroupFile, '\n')) {
    const auto path = cgroupPath(line);
    if (!path) continue;
    if (const auto unit = innermostAppUnit(*path)) return appIdFromUnit(*unit);
  }
  return std::nullopt;
}

std::optional<AlsaCapture> parseAlsaStatus(std::string_view statusFile) {
  const auto owner = statusValue(statusFile, "owner_pid");
  if (!owner) return std::nullopt;
  const auto pid = parsePid(*owner);
  if (!pid) return std::nullopt;
  return AlsaCapture{*pid, statusValue(statusFile, "state") == "RUNNING"};
}

std::vector<AlsaCapture> alsaCaptures(const std::string& asoundRoot) {
  std::vector<AlsaCapture> captures;
  for (const auto& card : numberedDirectories(asoundRoot, "card", "")) {
    for (const auto& device : numberedDirectories(card, "pcm", "c")) {
      for (const auto& substream : numberedDirectories(device, "sub", "")) {
        if (const auto capture = substreamCapture(substream)) captures.push_back(*capture);
      }
    }
  }
  return captures;
}

bool isSoundServerName(std::string_view comm) {
  constexpr std::array<std::string_view, 6> kServers = {"pulseaudio",  "pipewire", "pipewire-pulse",
                                                        "wireplumber", "jackd",    "jackdbus"};
  return std::find(kServers.begin(), kServers.end(), comm) != kServers.end();
}

}  // namespace micwatch::platform_linux
