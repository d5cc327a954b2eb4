#pragma once

// A child of the test standing in for the service manager holding a socket
// for activation: named "systemd", it holds the listener it inherited and
// never accepts, until the test ends. The test closes its own copy, so that
// the stand-in is the socket's only holder, and asks it whether anyone has
// connected. After fork the child makes only async-signal-safe calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace support {

class StandInManager {
 public:
  // With a uid, the stand-in runs as that user, as a user's manager does.
  explicit StandInManager(int listener, std::optional<uid_t> as = std::nullopt) {
    int asks[2];
    int answers[2];
    EXPECT_EQ(pipe2(asks, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The test's ends close here too, or the stand-in would never see
      // the end of its asks.
      close(asks[1]);
      close(answers[0]);
      if (as) becomeUser(*as);
      serve(listener, asks[0], answers[1]);
    }
    close(asks[0]);
    close(answers[1]);
    ask_ = asks[1];
    answer_ = answers[0];
    awaitName();
  }
  ~StandInManager() {
    close(ask_);
    close(answer_);
    waitpid(pid_, nullptr, 0);
  }
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  // Whether a connection waits in the listener's queue.
  bool connectionPending() const {
    char answer = 0;
    EXPECT_EQ(write(ask_, "?", 1), 1);
    EXPECT_EQ(read(answer_, &answer, 1), 1);
    return answer == 'y';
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

  [[noreturn]] static void serve(int listener, int asks, int answers) {
    prctl(PR_SET_NAME, "systemd");
    char ask = 0;
    while (read(asks, &ask, 1) > 0) {
      pollfd pending{listener, POLLIN, 0};
      const char answer = poll(&pending, 1, 0) > 0 ? 'y' : 'n';
      if (write(answers, &answer, 1) != 1) break;
    }
    _exit(0);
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
    ADD_FAILURE() << "the stand-in never took its name";
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
};

}  // namespace support
