/*
 * Finds the processes that hold ALSA capture substreams by walking card, capture device and
 * substream directories under a root and parsing the status file in each substream. Every level
 * goes through the same filter for real, numbered directories. What cannot be listed, read or
 * parsed is left out, so an empty result does not tell a failure from the absence of captures.
 */
#include "platform/linux/alsa_capture.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/linux/proc_facts.h"

namespace micwatch::platform_linux {
namespace {

namespace fs = std::filesystem;

// A status file is a dozen short lines.
constexpr std::size_t kStatusCap = 4096;

// Once a first non-blank is found, a last one exists too, so the length is at least 1: "\t77 "
// gives first 1, last 2 and length 2.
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
  // At least one digit must remain, so "card" alone is refused and the subtraction below cannot
  // wrap. "pcm0c" has 5 characters against 3 + 1, which leaves "0".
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
  // A failed open or step ends the loop without throwing, and the directories found until then are
  // kept.
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (!isNumberedName(it->path().filename().native(), prefix, suffix)) continue;
    std::error_code statusError;
    if (it->symlink_status(statusError).type() == fs::file_type::directory) {
      found.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting keeps results repeatable. It goes by text, not
  // number: card10 comes before card2.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<AlsaCapture> substreamCapture(const fs::path& substream) {
  const auto status = readBounded((substream / "status").native(), kStatusCap);
  if (!status) return std::nullopt;
  return parseAlsaStatus(*status);
}

}  // namespace

std::optional<AlsaCapture> parseAlsaStatus(std::string_view statusFile) {
  const auto owner = statusValue(statusFile, "owner_pid");
  if (!owner) return std::nullopt;
  const auto pid = parsePid(*owner);
  if (!pid) return std::nullopt;
  // A missing state line compares unequal to "RUNNING", so the owner is still reported, as not
  // running.
  return AlsaCapture{*pid, statusValue(statusFile, "state") == "RUNNING"};
}

std::vector<AlsaCapture> alsaCaptures(const std::string& asoundRoot) {
  std::vector<AlsaCapture> captures;
  for (const auto& card : numberedDirectories(asoundRoot, "card", "")) {
    // The suffix "c" picks capture devices: "pcm0c" is entered, "pcm0p" is not.
    for (const auto& device : numberedDirectories(card, "pcm", "c")) {
      for (const auto& substream : numberedDirectories(device, "sub", "")) {
        if (const auto capture = substreamCapture(substream)) captures.push_back(*capture);
      }
    }
  }
  return captures;
}

}  // namespace micwatch::platform_linux
