#pragma once

// Where the sound server is, found the way the PulseAudio client library
// finds it, without creating the files and directories the library makes on
// the way: the tool writes nothing.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace micwatch::platform_linux {

// What finding the server reads from the system, so that the rules can be
// checked against a table of made-up systems.
struct AddressSources {
  // An environment variable; nothing when unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // A configuration file's text; nothing when it is missing, unreadable, not
  // a regular file or too big to be a configuration file.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  // The names of the entries in a directory; empty when there is none.
  std::function<std::vector<std::string>(const std::string& path)> fileNames;
  // Whether anything exists at the path.
  std::function<bool(const std::string& path)> exists;
  // Whether the link names, by an absolute path, a directory of this
  // user's that nobody else may enter: only then does the client library
  // follow its runtime link, which may outlive the directory under /tmp it
  // names, and a directory another user makes there in its place holds
  // that user's server.
  std::function<bool(const std::string& link)> linksToOwnPrivateDirectory;
  // The home directory from the user database, for when HOME is unset.
  std::function<std::string()> passwdHome;
  // The machine's host name, naming the runtime directory where no
  // machine id is kept.
  std::function<std::string()> hostName;
};

// The machine's id as the client library reads it, which names its
// runtime link: /etc/machine-id, then /var/lib/dbus/machine-id, then the
// host name.
std::string machineId(const AddressSources& sources);

// The authentication cookie is this many bytes.
constexpr std::size_t kCookieSize = 256;

// The file holding the authentication cookie the client library would send:
// PULSE_COOKIE, cookie-file from the client configuration,
// ~/.config/pulse/cookie (under XDG_CONFIG_HOME when set), ~/.pulse-cookie;
// the first that is a regular file holding a whole cookie. Nothing when none
// does.
std::optional<std::string> cookieFile(const AddressSources& sources);

// The cookie to send: the start of that file, or zeros where there is none,
// which is as good as none (the server knows its own user by the socket) and
// tells the server nothing. The tool reads the cookie itself: the client
// library opens the file it is handed for writing, waits for a lock on it,
// fills a short one, and creates a cookie file where it finds none.
std::string cookie(const AddressSources& sources);

// The sources of the running system.
AddressSources systemAddressSources();

// The client configuration settings the tool uses.
struct ClientConfig {
  std::optional<std::string> server;      // default-server
  std::optional<std::string> cookieFile;  // cookie-file

  bool operator==(const ClientConfig&) const = default;
};

// What a client configuration file sets, applied to the settings so far: a
// later file overrides an earlier one and an empty value clears one.
// Reading stops at the first line the client library rejects (a missing
// '=', an unknown key, a bad value), keeping what came before, and at an
// .include past 8 levels deep or past 64 files included in all. includeFile
// reads a file named by an .include line.
ClientConfig applyClientConfig(
    std::string_view text, ClientConfig config,
    const std::function<std::optional<std::string>(const std::string& path)>& includeFile);

// The server address to hand to the client library: PULSE_SERVER; else
// default-server from the client configuration; else the per-user socket in
// the runtime directory followed by the system-wide socket.
std::string serverAddress(const AddressSources& sources);

}  // namespace micwatch::platform_linux
