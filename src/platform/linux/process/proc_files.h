#pragma once

// Facts about processes as Linux shows them under /proc.
// Everything read there was written by other processes or the kernel on
// their behalf, so it is read with a size cap and parsed without trust.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace micwatch::platform_linux {

// Whether a process with this pid exists, also one of another user.
bool processExists(std::int32_t pid);

// At most maxBytes of the file, or nothing when it cannot be opened or read.
// Refuses a symlink as the last path component and never waits on a FIFO.
// A process that vanished is a normal, quiet nothing.
std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes);
// The same for a file named relative to an open directory. By default the
// first short read ends the text, which saves a system call on the small
// /proc files read every survey; a table that can run past a page
// (mountinfo) is read until a read gives nothing.
enum class ReadsUntil { kShortRead, kEnd };
std::optional<std::string> readBoundedAt(int directory, const char* name, std::size_t maxBytes,
                                         ReadsUntil until = ReadsUntil::kShortRead);
// At most maxBytes of a regular file named relative to an open directory,
// for a place another user may have filled (a process's own root): nothing
// for a link at the last step, a FIFO, a device or a directory. The file is
// looked at before it is opened for reading: opening a device node may act
// on the device.
std::optional<std::string> readRegularFileAt(int directory, const char* name, std::size_t maxBytes);

// /proc, opened once and kept (O_PATH): names looked up from it skip the
// walk from the root, which on an overlay root costs a survey more than
// everything else it does when nobody records. Below 0 when it cannot be
// opened now.
int procDirectory();

// The process name from PROC_ROOT/PID/comm without its line feed: copies at
// most bufferSize - 1 raw bytes and a zero byte into buffer and returns how
// many name bytes it copied. 0 when there is no such process, no room or no
// name (buffer then holds an empty string when bufferSize > 0).
int processName(const std::string& procRoot, int pid, char* buffer, std::uint32_t bufferSize);
int processName(int pid, char* buffer, std::uint32_t bufferSize);

// The text after "key:" on the /proc/PID/status line that starts so
// (never the first line, the process's name); nothing without one.
std::optional<std::string_view> statusLine(std::string_view statusFile, std::string_view key);

// The effective uid in a /proc/PID/status file's "Uid:" line.
std::optional<std::uint32_t> effectiveUidFromStatus(std::string_view statusFile);

}  // namespace micwatch::platform_linux
