// Fuzz target: the text of the files under /proc the tool reads, and of a
// sandbox's /.flatpak-info, through every parser of them: a process's
// status (statusLine, effectiveUidFromStatus, innermostNamespacePid), its
// stat (processStateIn) and the kernel's (processesMadeIn), its cgroup
// (appIdFromCgroup), the mount table (devtmpfsAtDev), an ALSA substream's
// status (parseAlsaStatus), descriptor and executable link text
// (socketInode, executableBaseName), pid text (parsePid) and
// /.flatpak-info (appIdFromFlatpakInfo).
//
// Input: one file's text, given to each parser.
//
// Properties: each value parsed is what the text says, within its type's
// range (pids above 0; an app id non-empty printable UTF-8 holding a dot),
// and written back as the kernel or systemd would write it, parses back to
// the same value; a name before a process's state may hold anything. A
// mount table with anything mounted on /dev/snd never gives /dev.

#include <sys/sysmacros.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/text.h"
#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/alsa/card_watch.h"
#include "platform/linux/claims/proc_view.h"
#include "platform/linux/identity/pid_text.h"
#include "platform/linux/kernel/socket_activation.h"
#include "platform/linux/kernel/unix_sockets.h"
#include "platform/linux/process/cgroup_app_id.h"
#include "platform/linux/process/proc_files.h"
#include "property.h"

namespace {

namespace proc = micwatch::platform_linux;
using fuzz::check;

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!allDigits(text) || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void checkStatus(std::string_view text) {
  for (const std::string_view key : {"Uid", "NSpid", "Name"}) {
    const auto line = proc::statusLine(text, key);
    if (!line) continue;
    const std::string start = "\n" + std::string(key) + ":";
    const auto at = text.find(start);
    check(at != std::string_view::npos && line->data() == text.data() + at + start.size(),
          "a status line not after the first \"\\nKey:\"", *line);
    check(
        line->find('\n') == std::string_view::npos &&
            (line->data() + line->size() == text.data() + text.size() || line->data()[line->size()] == '\n'),
        "a status line not cut at its line feed", *line);
  }

  if (const auto uid = proc::effectiveUidFromStatus(text)) {
    const std::string written = "Name:\tx\nUid:\t0\t" + std::to_string(*uid) + "\t0\t0\nGid:\t0\t0\t0\t0\n";
    check(proc::effectiveUidFromStatus(written) == uid, "an effective uid written back parses apart");
  }

  if (const auto pid = proc::innermostNamespacePid(text)) {
    check(*pid > 0, "an innermost pid not above 0");
    const std::string written = "Name:\tx\nNSpid:\t4242\t" + std::to_string(*pid) + "\n";
    check(proc::innermostNamespacePid(written) == pid, "an innermost pid written back parses apart");
  }
}

void checkStat(std::string_view text) {
  if (const auto made = proc::processesMadeIn(text)) {
    const std::string written =
        "cpu  1 2 3\nintr 5 0\nctxt 7\nbtime 9\nprocesses " + std::to_string(*made) + "\nprocs_running 1\n";
    check(proc::processesMadeIn(written) == made, "a count of processes written back parses apart");
  }
  if (const auto state = proc::processStateIn(text)) {
    check(*state != ')', "a state read from inside the name");
  }
  // The name is the process's own to choose: any text, ')' included.
  const std::string named = "4242 (" + std::string(text) + ") Z 1 4242 4242 0 -1";
  check(proc::processStateIn(named) == 'Z', "a name decided the state", text);
}

// A unit name's field as systemd escapes it: every byte but a letter, a
// digit, ':', '_' and '.' (and a '.' at the start) as \xNN.
std::string systemdEscaped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == ':' || byte == '_' || (byte == '.' && at > 0);
    if (plain) {
      out += text[at];
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4U];
      out += kHex[byte & 0xFU];
    }
  }
  return out;
}

bool isPrintableUtf8(std::string_view text) {
  if (micwatch::withReplacementCharacters(text) != text) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F)
      return false;
  }
  return true;
}

void checkAppIds(std::string_view text) {
  if (const auto id = proc::appIdFromCgroup(text)) {
    check(!id->empty() && id->find('.') != std::string::npos && isPrintableUtf8(*id),
          "an app id from a cgroup that is empty, has no dot or is not printable UTF-8", *id);
    const std::string escaped = systemdEscaped(*id);
    const std::string base = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    for (const std::string& unit :
         {"app-" + escaped + "-4242.scope", "app-gnome-" + escaped + "-4242.scope",
          "app-" + escaped + "@4242.service", "app-flatpak-" + escaped + "-4242.scope"}) {
      check(proc::appIdFromCgroup(base + unit + "\n") == id, "an app id written in a unit parses apart",
            unit);
    }
  }

  if (const auto id = proc::appIdFromFlatpakInfo(text)) {
    check(!id->empty() && id->find('\n') == std::string::npos && !id->starts_with(' ') && !id->ends_with(' '),
          "a sandbox's app id that is empty, holds a line feed or blanks at its ends", *id);
    // A value ending in '\r' is the one that loses it: the line's own '\r'
    // is taken off before the blanks around the value.
    if (!id->ends_with('\r')) {
      const std::string written =
          "[Application]\nname=" + *id + "\nruntime=runtime/x\n\n[Instance]\nname=y\n";
      check(proc::appIdFromFlatpakInfo(written) == id, "a sandbox's app id written back parses apart", *id);
    }
  }
}

void checkMountTable(std::string_view text) {
  // The mount asked for: the first line's id, as the table's first mount.
  const auto id = decimal<std::uint64_t>(text.substr(0, text.find(' ')));
  const auto dev = proc::devtmpfsAtDev(text, id.value_or(0));
  if (!dev) return;
  check(dev->path == "/dev", "devtmpfs found other than at /dev", dev->path);
  const std::string covered = std::string(text) + "\n900 1 0:99 / /dev/snd rw - tmpfs tmpfs rw\n";
  check(!proc::devtmpfsAtDev(covered, id.value_or(0)), "/dev taken with something mounted on /dev/snd");
  const std::string written = std::to_string(id.value_or(0)) + " 1 " + std::to_string(major(dev->device)) +
                              ":" + std::to_string(minor(dev->device)) +
                              " / /dev rw,nosuid - devtmpfs udev rw\n";
  const auto again = proc::devtmpfsAtDev(written, id.value_or(0));
  check(again && again->device == dev->device, "a devtmpfs mount written back parses apart", written);
}

void checkSmallTexts(std::string_view text) {
  if (const auto capture = proc::parseAlsaStatus(text)) {
    check(capture->ownerPid > 0, "an ALSA owner pid not above 0");
    const std::string written =
        "state: RUNNING\nowner_pid   : " + std::to_string(capture->ownerPid) + "\ntrigger_time: 1.2\n";
    check(proc::parseAlsaStatus(written) == proc::AlsaCapture{capture->ownerPid, true},
          "an ALSA status written back parses apart", written);
  }

  if (const auto inode = proc::socketInode(text)) {
    check(text.starts_with("socket:[") && text.ends_with(']') &&
              decimal<std::uint32_t>(text.substr(8, text.size() - 9)) == inode,
          "a socket inode from other than \"socket:[digits]\"", text);
    check(proc::socketInode("socket:[" + std::to_string(*inode) + "]") == inode,
          "a socket link written back parses apart");
  }

  const std::string base = proc::executableBaseName(text);
  check(base.find('/') == std::string::npos, "an executable's name holds a slash", base);
  std::string_view path = text;
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  check(path.ends_with(base), "an executable's name is not the end of its path", base);

  if (const auto pid = proc::parsePid(text)) {
    check(*pid > 0 && decimal<std::int32_t>(text) == pid, "a pid from other than digits above 0", text);
    check(proc::parsePid(std::to_string(*pid)) == pid, "a pid written back parses apart");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkStatus(text);
  checkStat(text);
  checkAppIds(text);
  checkMountTable(text);
  checkSmallTexts(text);
  return 0;
}
