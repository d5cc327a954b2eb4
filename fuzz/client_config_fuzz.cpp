// Fuzz target: where the tool finds the PulseAudio-protocol server, from
// configuration and environment a user controls, and the server string it
// comes to: client.conf and what it includes (applyClientConfig), the whole
// search (serverAddress, cookie) over a made-up system, and the server
// string's entries (unixSocketPaths, withoutUnservedSockets,
// loopbackServerEndpoint, tcpPeerEndpoint).
//
// Input: parts separated by zero bytes. The first holds the environment,
// one NAME=value a line; the second is a client.conf. Every file the search
// reads (a configuration file, one it includes, a machine id, a cookie) is
// one of the parts, chosen by the path's hash, or none; a directory lists a
// few names, and a runtime link leads to a private directory, as the hash
// says.
//
// Properties: a setting a configuration gives is non-empty, has no blank at
// its ends and holds no comment or line feed, written back as a
// configuration file parses back the same, and replaces what came before
// it; files are read a bounded number of times however the files include
// one another. The server string is PULSE_SERVER when that is set, else
// never empty; the cookie is always a cookie's size. Each Unix socket path a
// server string names is absolute and whole; leaving out every one of them
// leaves no path, and keeping all keeps every entry. A TCP server endpoint
// is on this machine with a port, and written back parses back the same;
// so does a peer's endpoint.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/base/split.h"
#include "platform/linux/kernel/inet_sockets.h"
#include "platform/linux/kernel/listen_queue.h"
#include "platform/linux/pulse/server_address.h"
#include "property.h"

namespace {

namespace pulse = micwatch::platform_linux;
using fuzz::check;

// Enough for the configuration file, its directory's files and the files
// each of them includes, with room to spare: more means includes that
// multiply.
constexpr std::size_t kMaxReads = 4096;

// FNV-1a: the same path means the same file in every build.
std::uint32_t hashOf(std::string_view text) {
  std::uint32_t hash = 2166136261U;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
  return hash;
}

struct MadeUpSystem {
  std::map<std::string, std::string> environment;
  std::vector<std::string_view> files;  // the parts after the environment
  std::size_t reads = 0;

  std::optional<std::string> read(const std::string& path) {
    ++reads;
    const std::uint32_t hash = hashOf(path);
    if (files.empty() || hash % 4 == 0) return std::nullopt;
    return std::string(files[hash % files.size()]);
  }

  pulse::AddressSources sources() {
    return {
        [this](const std::string& name) -> std::optional<std::string> {
          const auto found = environment.find(name);
          return found == environment.end() ? std::nullopt : std::optional(found->second);
        },
        [this](const std::string& path) { return read(path); },
        [](const std::string& path) {
          return hashOf(path) % 3 == 0 ? std::vector<std::string>{"b.conf", "a.conf", "notes.txt"}
                                       : std::vector<std::string>{};
        },
        [](const std::string& path) { return hashOf(path) % 2 == 0; },
        [](const std::string& link) { return hashOf(link) % 2 == 0; },
        [] { return std::string("/home/pw"); },
        [] { return std::string("host"); },
    };
  }
};

MadeUpSystem systemFrom(std::string_view bytes) {
  MadeUpSystem system;
  const auto parts = pulse::split(bytes, '\0');
  for (const auto line : pulse::split(parts[0], '\n')) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos) {
      system.environment[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
  }
  system.files.assign(parts.begin() + 1, parts.end());
  return system;
}

void checkSetting(const std::optional<std::string>& setting) {
  if (!setting) return;
  constexpr std::string_view kBlank = " \t\n\r";
  check(!setting->empty() && kBlank.find(setting->front()) == std::string_view::npos &&
            kBlank.find(setting->back()) == std::string_view::npos,
        "a setting empty or with a blank at an end", *setting);
  check(setting->find_first_of("#;\n") == std::string::npos, "a setting holding a comment or a line feed",
        *setting);
}

void checkClientConfig(MadeUpSystem& system) {
  const std::string text(system.files.empty() ? std::string_view() : system.files.front());
  const auto include = [&](const std::string& path) { return system.read(path); };
  system.reads = 0;
  const pulse::ClientConfig config = pulse::applyClientConfig(text, {}, include);
  check(system.reads <= kMaxReads, "included files read without bound", std::to_string(system.reads));
  checkSetting(config.server);
  checkSetting(config.cookieFile);

  std::string written = "; written back\n[client]\n";
  written += "default-server = " + config.server.value_or("") + "\n";
  written += "cookie-file = " + config.cookieFile.value_or("") + "\n";
  check(pulse::applyClientConfig(written, {}, include) == config, "settings written back parse apart",
        written);

  // A setting given replaces what came before; one not given keeps it,
  // unless an empty value took it back.
  const pulse::ClientConfig before{"unix:/before", "/before"};
  const pulse::ClientConfig after = pulse::applyClientConfig(text, before, include);
  check(config.server ? after.server == config.server : (!after.server || after.server == before.server),
        "the server setting does not replace the one before it");
  check(config.cookieFile ? after.cookieFile == config.cookieFile
                          : (!after.cookieFile || after.cookieFile == before.cookieFile),
        "the cookie setting does not replace the one before it");
}

// Text as the kernel's inet_ntop writes an address, as a server string
// names one: "tcp:127.0.0.1:4713" or "tcp6:[::1]:4713".
std::string written(const pulse::TcpEndpoint& endpoint, bool asPeer) {
  const bool v4 = std::all_of(endpoint.address.begin(), endpoint.address.begin() + 10,
                              [](std::uint8_t byte) { return byte == 0; }) &&
                  endpoint.address[10] == 0xff && endpoint.address[11] == 0xff;
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, endpoint.address.data() + 12, text, sizeof text);
    return (asPeer ? "TCP/IP client from " : "tcp:") + std::string(text) + ":" +
           std::to_string(endpoint.port);
  }
  inet_ntop(AF_INET6, endpoint.address.data(), text, sizeof text);
  return (asPeer ? "TCP/IP client from [" : "tcp6:[") + std::string(text) +
         "]:" + std::to_string(endpoint.port);
}

void checkEntry(std::string_view entry) {
  if (const auto server = pulse::loopbackServerEndpoint(entry)) {
    check(server->port != 0, "a TCP server endpoint without a port", entry);
    const bool loopback =
        server->address[15] == 1 || (server->address[10] == 0xff && server->address[12] == 127);
    check(loopback, "a TCP server endpoint not on this machine", entry);
    check(pulse::loopbackServerEndpoint(written(*server, false)) == server,
          "a TCP server endpoint written back parses apart", written(*server, false));
  }
  const std::string asPeer = "TCP/IP client from " + std::string(entry);
  for (const std::string_view peer : {entry, std::string_view(asPeer)}) {
    const auto endpoint = pulse::tcpPeerEndpoint(peer);
    check(endpoint.has_value() <= pulse::isTcpPeer(peer), "a peer's endpoint without the TCP prefix", peer);
    if (!endpoint) continue;
    check(endpoint->port != 0, "a peer's endpoint without a port", peer);
    check(pulse::tcpPeerEndpoint(written(*endpoint, true)) == endpoint,
          "a peer's endpoint written back parses apart", written(*endpoint, true));
  }
}

std::vector<std::string_view> entriesOf(std::string_view serverString) {
  std::vector<std::string_view> entries;
  std::size_t at = 0;
  while (at < serverString.size()) {
    const std::size_t end = std::min(serverString.find_first_of(" \t\n\r", at), serverString.size());
    if (end > at) entries.push_back(serverString.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

void checkServerString(std::string_view serverString) {
  const std::vector<std::string> paths = pulse::unixSocketPaths(serverString);
  for (const std::string& path : paths) {
    check(path.starts_with('/') && path.find_first_of(" \t\n\r") == std::string::npos &&
              serverString.find(path) != std::string_view::npos,
          "a socket path not absolute, not whole or not in the server string", path);
  }
  const std::string none =
      pulse::withoutUnservedSockets(serverString, [](const std::string&) { return false; });
  check(pulse::unixSocketPaths(none).empty(), "a socket left in with none served", none);
  const std::string all =
      pulse::withoutUnservedSockets(serverString, [](const std::string&) { return true; });
  const auto entries = entriesOf(serverString);
  std::string joined;
  for (const auto entry : entries) joined.append(joined.empty() ? "" : " ").append(entry);
  check(all == joined, "an entry lost with every socket served", all);
  check(pulse::unixSocketPaths(all) == paths, "the paths changed with every socket served", all);
  for (const auto entry : entries) checkEntry(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MadeUpSystem system = systemFrom(bytes);
  checkClientConfig(system);

  system.reads = 0;
  const std::string address = pulse::serverAddress(system.sources());
  check(system.reads <= kMaxReads, "files read without bound to find the server",
        std::to_string(system.reads));
  // An empty PULSE_SERVER names no server, for the client library too.
  const auto named = system.environment.find("PULSE_SERVER");
  check(named == system.environment.end() ? !address.empty() : address == named->second,
        "PULSE_SERVER not the server string, or an empty one without it", address);
  check(pulse::cookie(system.sources()).size() == pulse::kCookieSize, "a cookie not a cookie's size");

  checkServerString(address);
  for (const auto part : system.files) checkServerString(part);
  return 0;
}
