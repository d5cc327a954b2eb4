#include "platform/linux/sessions/worker_confinement.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace micwatch::platform_linux {
namespace {

// The capability sets through the kernel's own interface: the worker needs
// to set them once and read them back, not a library for it.
bool setCapabilities(std::uint32_t kept) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = data[0].permitted = kept;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct check[2]{};
  if (syscall(SYS_capget, &header, check) != 0) return false;
  return check[0].effective == kept && check[0].permitted == kept && check[0].inheritable == 0 &&
         check[1].effective == 0 && check[1].permitted == 0 && check[1].inheritable == 0;
}

bool hasIds(std::uint32_t uid, std::uint32_t gid) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  return getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
         euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid &&
         getgroups(0, nullptr) == 0;
}

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};

bool refuse(scmp_filter_ctx filter, std::uint16_t error, int call) {
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0) == 0;
}

// Socket families other than Unix and netlink, refused one by one below
// the highest the kernel knows and all at once above it.
bool refuseOtherSocketFamilies(scmp_filter_ctx filter) {
  constexpr int kHighest = 64;
  const auto refuseFamilies = [filter](scmp_compare how, int family) {
    const scmp_arg_cmp compare{0, how, static_cast<scmp_datum_t>(family), 0};
    return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1, &compare) == 0;
  };
  for (int family = 0; family <= kHighest; ++family) {
    if (family != AF_UNIX && family != AF_NETLINK && !refuseFamilies(SCMP_CMP_EQ, family)) return false;
  }
  return refuseFamilies(SCMP_CMP_GT, kHighest);
}

// open and openat take their flags in different arguments; a write, a
// creation or a truncation is refused in either.
bool refuseWritingOpens(scmp_filter_ctx filter) {
  const struct {
    int call;
    unsigned argument;
  } opens[] = {{SCMP_SYS(open), 1}, {SCMP_SYS(openat), 2}};
  for (const auto& open : opens) {
    const scmp_datum_t masks[][2] = {
        {O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_CREAT, O_CREAT}, {O_TRUNC, O_TRUNC}};
    for (const auto& mask : masks) {
      const scmp_arg_cmp compare{open.argument, SCMP_CMP_MASKED_EQ, mask[0], mask[1]};
      if (seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EACCES), open.call, 1, &compare) != 0) return false;
    }
  }
  // openat2 takes its flags in a structure the filter cannot look into.
  return refuse(filter, ENOSYS, SCMP_SYS(openat2)) && refuse(filter, EACCES, SCMP_SYS(creat));
}

}  // namespace

void closeInheritedDescriptors(int channel) {
  for (int fd = STDERR_FILENO + 1; fd < channel; ++fd) close(fd);
  syscall(SYS_close_range, channel + 1, ~0U, 0);
}

bool becomeJobUser(const WorkerJob& job) {
  const std::uint32_t kept = job.readsEveryProcess ? 1U << CAP_SYS_PTRACE : 0;
  // Capabilities survive the change of uid only when asked to, and only
  // the one the job names is then kept.
  if (kept != 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  if (setgroups(0, nullptr) != 0 || setresgid(job.gid, job.gid, job.gid) != 0 ||
      setresuid(job.uid, job.uid, job.uid) != 0 || !hasIds(job.uid, job.gid)) {
    return false;
  }
  if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || !setCapabilities(kept)) return false;
  for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, capability, 0, 0) != 0 && errno != EINVAL) return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // A change of uid clears the parent-death signal, so it is asked for
  // only now; a parent that ended before then is seen in getppid.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return false;
  return getppid() == job.parent;
}

bool confineSystemCalls() {
  const std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return false;
  for (const int call : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
                         SCMP_SYS(process_vm_writev), SCMP_SYS(personality), SCMP_SYS(unshare),
                         SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(bpf), SCMP_SYS(perf_event_open),
                         SCMP_SYS(userfaultfd), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    if (!refuse(filter.get(), EPERM, call)) return false;
  }
  return refuseOtherSocketFamilies(filter.get()) && refuseWritingOpens(filter.get()) &&
         seccomp_load(filter.get()) == 0;
}

}  // namespace micwatch::platform_linux
