#pragma once

// A stand-in for the service manager holding a socket for activation: a
// copy of sleep(1) named "systemd", a program of its own apart from the
// test's and any server's, as the manager's is. It inherits the listener
// and never accepts, until the test ends. The test closes its own copy,
// so that the stand-in is the socket's only holder, and takes a copy back
// (pidfd_getfd) to see whether anyone has connected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace support {

class StandInManager {
 public:
  // With a uid, the stand-in runs as that user, as a user's manager does.
  explicit StandInManager(int listener, std::optional<uid_t> as = std::nullopt)
      : listener_(listener), dir_(makeTempDir("micwatch-stand-in")) {
    const std::string program = dir_ + "/systemd";
    std::error_code error;
    std::filesystem::copy_file("/usr/bin/sleep", program, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    // Made before fork: the child only makes async-signal-safe calls.
    char name[] = "systemd";
    char forever[] = "1000000";
    char* const argv[] = {name, forever, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      if (as) becomeUser(*as);
      if (fcntl(listener, F_SETFD, 0) != 0) _exit(1);
      execv(program.c_str(), argv);
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "no stand-in";
    awaitName();
  }
  ~StandInManager() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    removeTree(dir_);
  }
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  // Whether a connection waits in the listener's queue.
  bool connectionPending() const {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    const int copy = handle < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, handle, listener_, 0));
    EXPECT_GE(copy, 0) << "the listener could not be taken back from the stand-in";
    pollfd pending{copy, POLLIN, 0};
    const bool waiting = copy >= 0 && poll(&pending, 1, 0) > 0;
    if (copy >= 0) close(copy);
    if (handle >= 0) close(handle);
    return waiting;
  }

 private:
  // Straight system calls: after fork the C library's own would try to
  // reach threads the child does not have.
  static void becomeUser(uid_t uid) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(1);
    }
  }

  void awaitName() const {
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      std::string name;
      std::getline(std::ifstream(comm), name);
      if (name == "systemd") return;
    }
    ADD_FAILURE() << "the stand-in never started";
  }

  int listener_ = -1;  // the number the stand-in holds it by
  std::string dir_;    // where its program is
  pid_t pid_ = -1;
};

}  // namespace support
