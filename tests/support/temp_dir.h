#pragma once

// Private directories for the files a test makes itself. Each path is the
// plain one, without links, so that an inotify watch can stand on it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace support {

// A new directory (mode 700) under the system's temporary directory. Without
// one a test would make its files wherever it was started: it aborts.
inline std::string makeTempDir(const std::string& prefix = "micwatch-test") {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / (prefix + ".XXXXXX")).native();
  if (error || mkdtemp(pattern.data()) == nullptr) std::abort();
  std::string path = std::filesystem::canonical(pattern, error).native();
  if (error) std::abort();
  return path;
}

// Removes the path and all it holds, as far as it can.
inline void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A directory made at construction, removed with all it holds at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}
  ~TempDir() {
    if (!path_.empty()) removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).native(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
