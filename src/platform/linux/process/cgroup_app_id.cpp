#include "platform/linux/process/cgroup_app_id.h"

#include <algorithm>
#include <vector>

#include "model/text.h"
#include "platform/linux/base/split.h"

namespace micwatch::platform_linux {
namespace {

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

}  // namespace

std::optional<std::string> appIdFromFlatpakInfo(std::string_view infoFile) {
  bool inApplication = false;
  for (auto line : split(infoFile, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication || !line.starts_with("name")) continue;
    auto rest = line.substr(4);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    while (rest.ends_with(' ')) rest.remove_suffix(1);
    return rest.empty() ? std::nullopt : std::optional<std::string>(rest);
  }
  return std::nullopt;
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

}  // namespace micwatch::platform_linux
