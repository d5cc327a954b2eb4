#pragma once

// Where the sound server is, found the way the PulseAudio client library
// finds it, without creating the files and directories the library makes on
// the way: the tool writes nothing.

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
  // The home directory from the user database, for when HOME is unset.
  std::function<std::string()> passwdHome;
  // The machine's host name, naming the runtime directory where no
  // machine id is kept.
  std::function<std::string()> hostName;
};

// The sources of the running system.
AddressSources systemAddressSources();

// What a client configuration file sets as default-server, applied to the
// value so far: a later file overrides an earlier one and an empty value
// clears it. Reading stops at the first line the client library rejects
// (a missing '=', an unknown key, a bad value), keeping what came before.
// includeFile reads a file named by an .include line.
std::optional<std::string> applyClientConfig(
    std::string_view text, std::optional<std::string> server,
    const std::function<std::optional<std::string>(const std::string& path)>& includeFile);

// The server address to hand to the client library: PULSE_SERVER; else
// default-server from the client configuration; else the per-user socket in
// the runtime directory followed by the system-wide socket.
std::string serverAddress(const AddressSources& sources);

}  // namespace micwatch::platform_linux
