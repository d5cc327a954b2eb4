/*
 * Takes the confinement steps for real in forked children, since neither a loaded filter nor a
 * given-up uid can be undone in the test process. Each child reports through its exit status, 0
 * when everything held and otherwise the number of the check that failed. The filter test needs no
 * root, while the change of user does and is skipped without it.
 */
#include "platform/linux/sessions/worker_confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/linux/base/unique_fd.h"
#include "support/temp_dir.h"

namespace micwatch::platform_linux {
namespace {

// Runs body in a child process, which ends with the first failed check's
// number (0 when all hold): what it sets up there cannot be undone.
int inChild(const std::function<int()>& body) {
  const pid_t child = fork();
  // The child is a copy of the test runner, so it leaves by _exit, which runs no exit handlers and
  // flushes no copied output buffers.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives 100 plus its number, so SIGKILL shows as 109, well clear of
  // the check numbers.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Gives 0 for the expected refusal, so a caller's if is taken when the call succeeded or failed
// with another error.
int refusedWith(long result, int error) { return result == -1 && errno == error ? 0 : 1; }

TEST(WorkerConfinement, TheFilterRefusesWhatAWorkerNeverNeedsAndAllowsItsReads) {
  const support::TempDir dir("micwatch-confinement");
  const std::string created = dir.path().string() + "/created";
  const std::string existing = dir.path().string() + "/existing";
  // Made before the filter is loaded, so that the later opens meet a file that exists and any
  // refusal is about their flags.
  close(open(existing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const int failed = inChild([&] {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !confineSystemCalls()) return 1;
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    if (refusedWith(execve("/bin/true", argv, environ), EPERM)) return 2;
    if (refusedWith(syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0), EPERM)) return 3;
    if (refusedWith(syscall(SYS_process_vm_readv, getppid(), nullptr, 0, nullptr, 0, 0), EPERM)) return 13;
    if (refusedWith(socket(AF_INET, SOCK_STREAM, 0), EAFNOSUPPORT)) return 4;
    if (refusedWith(socket(AF_INET6, SOCK_DGRAM, 0), EAFNOSUPPORT)) return 5;
    // Without the right capability a raw packet socket fails with EPERM anyway; EAFNOSUPPORT shows
    // that the filter answered first.
    if (refusedWith(socket(AF_PACKET, SOCK_RAW, 0), EAFNOSUPPORT)) return 6;
    if (refusedWith(open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), EACCES)) return 7;
    if (refusedWith(open(existing.c_str(), O_RDWR | O_CLOEXEC), EACCES)) return 8;
    // The access mode here is read-only, so only the rule on O_TRUNC can refuse this open.
    if (refusedWith(openat(AT_FDCWD, existing.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC), EACCES)) return 9;
    // What a user's run does: Unix and netlink sockets, reading files.
    const UniqueFd unixSocket(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 4 /* NETLINK_SOCK_DIAG */));
    const UniqueFd read(open(existing.c_str(), O_RDONLY | O_CLOEXEC));
    if (!unixSocket) return 10;
    if (!netlink) return 11;
    if (!read) return 12;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed";
}

TEST(WorkerConfinement, AWorkerBecomesItsUserWithNothingMore) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may become another user";
  // Read before the fork, so that it equals what getppid gives in the child, which becomeJobUser
  // compares at its end.
  const std::int32_t parent = getpid();
  const auto become = [parent](bool everyProcess) {
    return inChild([&] {
      const WorkerJob job{65534, 65534, parent, everyProcess, {}};
      if (!becomeJobUser(job)) return 1;
      uid_t r = 0, e = 0, s = 0;
      gid_t rg = 0, eg = 0, sg = 0;
      if (getresuid(&r, &e, &s) != 0 || r != 65534 || e != 65534 || s != 65534) return 2;
      if (getresgid(&rg, &eg, &sg) != 0 || rg != 65534 || eg != 65534 || sg != 65534) return 3;
      if (getgroups(0, nullptr) != 0) return 4;
      if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return 5;
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (syscall(SYS_capget, &header, data) != 0) return 6;
      // The first data word holds capabilities 0 to 31 and the second those above, so the one kept
      // bit belongs in data[0] and data[1] must be empty.
      const std::uint32_t kept = everyProcess ? 1U << CAP_SYS_PTRACE : 0;
      if (data[0].effective != kept || data[0].permitted != kept || data[1].effective != 0) return 7;
      int signal = 0;
      if (prctl(PR_GET_PDEATHSIG, &signal, 0, 0, 0) != 0 || signal != SIGKILL) return 8;
      return 0;
    });
  };
  EXPECT_EQ(become(false), 0);
  EXPECT_EQ(become(true), 0);
  // A job naming another parent: the worker was orphaned, and does nothing.
  EXPECT_EQ(inChild([] { return becomeJobUser({65534, 65534, 1, false, {}}) ? 0 : 1; }), 1);
}

}  // namespace
}  // namespace micwatch::platform_linux
