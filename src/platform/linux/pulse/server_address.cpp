#include "platform/linux/pulse/server_address.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/base/unique_fd.h"

namespace micwatch::platform_linux {
namespace {

// Client configuration files are a few hundred bytes; anything much bigger
// is not one, and is not read whole.
constexpr std::size_t kConfigFileLimit = std::size_t{64} * 1024;
// .include lines may name each other; the client library follows them
// without limit, we stop here: this deep, or after this many files in all,
// as a few files each including the next many times multiply.
constexpr int kIncludeDepth = 8;
constexpr int kMaxIncludedFiles = 64;

constexpr std::string_view kWhitespace = " \t\n\r";
constexpr std::string_view kSystemSocket = "unix:/var/run/pulse/native";

std::string_view strip(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isBoolean(std::string_view value) {
  constexpr std::array<std::string_view, 10> kWords = {"1", "y", "yes", "on",  "true",
                                                       "0", "n", "no",  "off", "false"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return equalsIgnoringCase(value, word); });
}

bool isSize(std::string_view value) {
  const std::string text(value);
  if (text.empty() || text.front() == '-') return false;
  char* end = nullptr;
  errno = 0;
  std::strtoul(text.c_str(), &end, 0);
  return errno == 0 && end == text.c_str() + text.size();
}

enum class KeyKind { kText, kBoolean, kSize };

// The keys the client library knows: any other one ends the file for it.
std::optional<KeyKind> kindOfKey(std::string_view key) {
  for (const char* text : {"daemon-binary", "extra-arguments", "default-sink", "default-source",
                           "default-server", "default-dbus-server", "cookie-file"}) {
    if (key == text) return KeyKind::kText;
  }
  for (const char* boolean : {"autospawn", "disable-shm", "enable-shm", "enable-memfd",
                              "auto-connect-localhost", "auto-connect-display"}) {
    if (key == boolean) return KeyKind::kBoolean;
  }
  if (key == "shm-size-bytes") return KeyKind::kSize;
  return std::nullopt;
}

bool isValidValue(KeyKind kind, std::string_view value) {
  switch (kind) {
    case KeyKind::kBoolean:
      return isBoolean(value);
    case KeyKind::kSize:
      return isSize(value);
    default:
      return true;
  }
}

using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// What one configuration file's .include lines may still read.
struct Includes {
  const ReadFile& read;
  int filesLeft = kMaxIncludedFiles;
};

struct ParseResult {
  ClientConfig config;
  bool stopped = false;  // a line the client library rejects: the rest is not read
};

ParseResult parseConfig(std::string_view text, ClientConfig config, Includes& includes, int depth);

// .include names a file that is read in place of the line; a missing one is
// no error.
ParseResult applyInclude(std::string_view path, ClientConfig config, Includes& includes, int depth) {
  if (depth >= kIncludeDepth || includes.filesLeft == 0) return {std::move(config), true};
  --includes.filesLeft;
  const auto text = includes.read(std::string(path));
  if (!text) return {std::move(config), false};
  return parseConfig(*text, std::move(config), includes, depth + 1);
}

ParseResult parseConfig(std::string_view text, ClientConfig config, Includes& includes, int depth) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A comment starts at the first '#' or ';' anywhere in the line.
    line = strip(line.substr(0, line.find_first_of("#;")));
    if (line.empty()) continue;
    if (line.starts_with(".include ")) {
      auto included = applyInclude(strip(line.substr(9)), std::move(config), includes, depth);
      if (included.stopped) return included;
      config = std::move(included.config);
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') return {std::move(config), true};
      continue;  // the client's keys belong to no section
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return {std::move(config), true};
    const std::string_view key = strip(line.substr(0, equals));
    const std::string_view value = strip(line.substr(equals + 1));
    const auto kind = kindOfKey(key);
    if (!kind || !isValidValue(*kind, value)) return {std::move(config), true};
    std::optional<std::string>* setting = key == "default-server" ? &config.server
                                          : key == "cookie-file"  ? &config.cookieFile
                                                                  : nullptr;
    // An empty value takes back an earlier one.
    if (setting != nullptr) *setting = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  return {std::move(config), false};
}

std::string variable(const AddressSources& sources, const std::string& name) {
  return sources.environment(name).value_or("");
}

std::string homeDirectory(const AddressSources& sources) {
  if (auto home = sources.environment("HOME")) return *home;
  return sources.passwdHome();
}

// The one client configuration file the client library reads: the one
// PULSE_CLIENTCONFIG names, else the user's own, else the system's.
std::optional<std::string> clientConfigPath(const AddressSources& sources) {
  if (auto named = sources.environment("PULSE_CLIENTCONFIG")) return named;
  std::vector<std::string> candidates;
  if (auto configPath = sources.environment("PULSE_CONFIG_PATH")) {
    candidates.push_back(*configPath + "/client.conf");
  } else {
    const std::string home = homeDirectory(sources);
    if (home.empty()) return std::nullopt;
    candidates.push_back(home + "/.pulse/client.conf");
    candidates.push_back(home + "/.config/pulse/client.conf");
  }
  candidates.emplace_back("/etc/pulse/client.conf");
  for (auto& path : candidates) {
    if (sources.exists(path)) return path;
  }
  return std::nullopt;
}

// The configuration file and then, in name order, the *.conf files in the
// directory beside it named after it with ".d".
ClientConfig clientConfig(const AddressSources& sources) {
  const auto path = clientConfigPath(sources);
  if (!path) return {};
  const auto text = sources.readFile(*path);
  // The client library gives up on the configuration when the file it
  // chose cannot be opened.
  if (!text) return {};
  auto config = applyClientConfig(*text, {}, sources.readFile);
  const std::string directory = *path + ".d";
  auto names = sources.fileNames(directory);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.ends_with(".conf")) continue;
    if (const auto more = sources.readFile(std::string(directory).append("/").append(name))) {
      config = applyClientConfig(*more, std::move(config), sources.readFile);
    }
  }
  return config;
}

}  // namespace

std::string machineId(const AddressSources& sources) {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (const auto text = sources.readFile(path)) {
      // The library reads at most 32 characters of the first line.
      std::string id = text->substr(0, std::min<std::size_t>(text->find('\n'), 32));
      if (!id.empty()) return id;
    }
  }
  return sources.hostName();
}

namespace {

// The per-user runtime directory. Without XDG_RUNTIME_DIR the client
// library keeps a link named after the machine in its state directory
// (~/.pulse when it exists, else the configuration home) that points at the
// real directory under /tmp; the socket is reached through that link.
std::optional<std::string> runtimeDirectory(const AddressSources& sources) {
  if (auto path = sources.environment("PULSE_RUNTIME_PATH")) return path;
  if (auto xdg = sources.environment("XDG_RUNTIME_DIR")) return *xdg + "/pulse";
  const std::string home = homeDirectory(sources);
  std::string state;
  if (!home.empty() && sources.exists(home + "/.pulse")) {
    state = home + "/.pulse";
  } else if (const std::string configHome = variable(sources, "XDG_CONFIG_HOME"); !configHome.empty()) {
    state = configHome + "/pulse";
  } else if (!home.empty()) {
    state = home + "/.config/pulse";
  } else {
    return std::nullopt;
  }
  const std::string id = machineId(sources);
  if (id.empty()) return std::nullopt;
  std::string link = state + "/" + id + "-runtime";
  if (!sources.linksToOwnPrivateDirectory(link)) return std::nullopt;
  return link;
}

std::optional<std::string> readConfigFile(const std::string& path) {
  // Configuration files are often links (Debian's own are), so links are
  // followed; a FIFO or a device is never waited on or read.
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  while (text.size() <= kConfigFileLimit) {
    const ssize_t got = read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return std::nullopt;  // too big to be a configuration file
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), closedir);
  if (!directory) return names;
  // A directory of configuration files holds a handful.
  constexpr std::size_t kMaxEntries = 1024;
  while (const dirent* entry = readdir(directory.get())) {
    if (names.size() >= kMaxEntries) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool linksToOwnPrivateDirectory(const std::string& link) {
  std::array<char, PATH_MAX> target{};
  const ssize_t size = readlink(link.c_str(), target.data(), target.size() - 1);
  if (size <= 0 || target[0] != '/') return false;
  struct stat status {};
  // The directory itself, not a link in its place.
  return lstat(target.data(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & 0777) == 0700;
}

std::string homeFromPasswd() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

ClientConfig applyClientConfig(std::string_view text, ClientConfig config, const ReadFile& includeFile) {
  Includes includes{includeFile};
  return parseConfig(text, std::move(config), includes, 0).config;
}

std::string serverAddress(const AddressSources& sources) {
  if (auto server = sources.environment("PULSE_SERVER")) return *server;
  if (auto server = clientConfig(sources).server) return *server;
  std::string address;
  if (const auto runtime = runtimeDirectory(sources); runtime && !runtime->empty()) {
    address = "unix:" + *runtime + "/native ";
  }
  return address.append(kSystemSocket);
}

std::optional<std::string> cookieFile(const AddressSources& sources) {
  std::vector<std::string> candidates;
  if (auto named = sources.environment("PULSE_COOKIE")) candidates.push_back(*named);
  if (auto configured = clientConfig(sources).cookieFile) candidates.push_back(*configured);
  const std::string home = homeDirectory(sources);
  if (const std::string configHome = variable(sources, "XDG_CONFIG_HOME"); !configHome.empty()) {
    candidates.push_back(configHome + "/pulse/cookie");
  } else if (!home.empty()) {
    candidates.push_back(home + "/.config/pulse/cookie");
  }
  if (!home.empty()) candidates.push_back(home + "/.pulse-cookie");
  for (auto& path : candidates) {
    // readFile opens nothing that could block and reads only regular files.
    if (const auto text = sources.readFile(path); text && text->size() >= kCookieSize) return path;
  }
  return std::nullopt;
}

std::string cookie(const AddressSources& sources) {
  if (const auto path = cookieFile(sources)) {
    if (const auto text = sources.readFile(*path); text && text->size() >= kCookieSize) {
      return text->substr(0, kCookieSize);
    }
  }
  return std::string(kCookieSize, '\0');
}

AddressSources systemAddressSources() {
  return {
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      readConfigFile,
      directoryEntries,
      [](const std::string& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0;
      },
      linksToOwnPrivateDirectory,
      homeFromPasswd,
      [] {
        std::array<char, 256> name{};
        if (gethostname(name.data(), name.size() - 1) != 0) return std::string();
        return std::string(name.data());
      },
  };
}

}  // namespace micwatch::platform_linux
