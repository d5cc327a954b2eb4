/*
 * Starts programs through one fork-and-exec path, either with pipes on their standard streams or
 * with everything on /dev/null, and reaps them. For a piped program, spawn fills a Child whose
 * descriptors and buffers readLine and wait then share: both read through pollOutputs, and text
 * readLine has not taken is handed over by wait. wait reaps the child and closes its descriptors,
 * so it comes last, while stillRunningAfter leaves the child to be reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Merging through a map leaves one entry per name: with HOME=/root inherited, a change of HOME to
// /tmp/x yields only HOME=/tmp/x.
std::vector<std::string> environmentWith(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Only the first '=' splits, so A=b=c is A with the value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> list;
  list.reserve(vars.size());
  for (const auto& [name, value] : vars) list.emplace_back(name).append("=").append(value);
  return list;
}

// The result points into strings, which must outlive it unchanged; exec needs the closing null
// pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Reads what is available on fd into sink; false at end of stream.
bool drain(int& fd, std::string& sink) {
  char chunk[65536];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got > 0) {
    sink.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  // An interrupted read is not the end of the stream; any other error is treated as one.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close(fd);
  // poll skips negative descriptors, and the loops in readLine and wait stop on them.
  fd = -1;
  return false;
}

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped because poll takes a negative timeout as waiting forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for output on the open streams; false when the time ran out.
bool pollOutputs(Child& child, Clock::time_point deadline) {
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  const int ready = poll(fds, 2, millisLeft(deadline));
  // Zero means the time ran out; after a signal the caller goes round again with the time that is
  // left.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  // Any event counts, as a hangup without data must reach drain too. Both streams are emptied even
  // when only a line of output is wanted, or a child could block on a full error pipe.
  if (child.out >= 0 && fds[0].revents != 0) drain(child.out, child.outBuffer);
  if (child.err >= 0 && fds[1].revents != 0) drain(child.err, child.errText);
  return true;
}

// Forks, lets the child arrange its standard streams, then executes program
// (searched on PATH when it holds no slash). Everything exec needs is made
// before the fork.
template <typename ArrangeStreams>
pid_t forkExec(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env,
               ArrangeStreams arrangeStreams) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envList = environmentWith(env);
  auto argPointers = pointers(args);
  auto envPointers = pointers(envList);
  const pid_t pid = fork();
  if (pid == 0) {
    arrangeStreams();
    execvpe(program.c_str(), argPointers.data(), envPointers.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; a failed exec shows
    // as status 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

Child spawn(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env,
            Stdin stdinMode) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // the end of the stream.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = forkExec(program, argv, env, [&] {
    const int stdinFd = stdinMode == Stdin::DevNull ? open("/dev/null", O_RDONLY) : in[0];
    dup2(stdinFd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // dup2 onto itself keeps close-on-exec: a pipe end that landed on 0, 1
    // or 2 (the harness had one closed) must still reach the program.
    for (int fd = 0; fd < 3; ++fd) fcntl(fd, F_SETFD, 0);
  });
  // The parent drops the child's ends; while it held a write end itself, its reads would never see
  // the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Child child;
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  if (stdinMode == Stdin::DevNull) closeStdin(child);
  return child;
}

pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env) {
  return forkExec(program, argv, env, [] {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  });
}

int runQuiet(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env) {
  const pid_t pid = spawnQuiet(program, argv, env);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunCost runCost(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawnQuiet(program, argv, env);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, not a sum over all children reaped so far.
  wait4(pid, &status, 0, &usage);
  const auto milliseconds = [](const timeval& t) {
    // 1 s and 250000 us make 1250 ms.
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime)};
}

RunCost meanRunCost(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env,
                    int runs) {
  RunCost total;
  for (int i = 0; i < runs; ++i) {
    const RunCost run = runCost(program, argv, env);
    total.wallMs += run.wallMs;
    total.cpuMs += run.cpuMs;
  }
  // runs must be positive: zero would give NaN.
  return {total.wallMs / runs, total.cpuMs / runs};
}

EnvChanges privateSessionEnv(const std::string& dir) {
  return {{"XDG_RUNTIME_DIR", dir},
          {"HOME", dir},
          {"PULSE_SERVER", std::nullopt},
          {"PULSE_RUNTIME_PATH", std::nullopt},
          {"PULSE_COOKIE", std::nullopt},
          {"PULSE_PROP", std::nullopt},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

std::vector<std::string> asUser(const OtherUser& user, const std::vector<std::string>& argv) {
  const std::string id = std::to_string(user.uid);
  // "--" ends setpriv's own options, so those in argv reach the program.
  std::vector<std::string> line = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

EnvChanges sessionEnv(EnvChanges base, const std::optional<OtherUser>& owner, const EnvChanges& extra) {
  if (owner) {
    base["HOME"] = owner->home;
    // Later assignments win, so extra overrides the owner's variables, and those override base. A
    // nullopt is stored as well, and still removes the variable at spawn.
    for (const auto& [name, value] : owner->env) base[name] = value;
  }
  for (const auto& [name, value] : extra) base[name] = value;
  return base;
}

pid_t spawnAsOwner(const std::optional<OtherUser>& owner, const std::vector<std::string>& argv,
                   const EnvChanges& env) {
  if (!owner) return spawnQuiet(argv.front(), argv, env);
  // setpriv executes the program in its own place, so the pid returned becomes the program's and
  // signals reach it.
  return spawnQuiet("setpriv", asUser(*owner, argv), env);
}

bool stopProcess(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  // kill would take 0 or a negative pid as a group of processes, or as every one it may signal.
  if (pid <= 0) return true;
  kill(pid, signal);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is nothing left to reap, which counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    usleep(2000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

void closeStdin(Child& child) {
  if (child.in >= 0) close(child.in);
  child.in = -1;
}

std::optional<std::string> readLine(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before polling, as one read may bring several lines: "a\nb\nc" gives
    // "a" and leaves "b\nc".
    const auto eol = child.outBuffer.find('\n');
    if (eol != std::string::npos) {
      std::string line = child.outBuffer.substr(0, eol);
      child.outBuffer.erase(0, eol + 1);
      return line;
    }
    if (child.out < 0 || !pollOutputs(child, deadline)) return std::nullopt;
  }
}

Exit wait(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Exit result;
  while ((child.out >= 0 || child.err >= 0) && pollOutputs(child, deadline)) {
  }
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  // A child may close its streams and run on, so its exit is awaited separately. The first check
  // is made even past the deadline.
  while ((done = wait4(child.pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < deadline) {
    usleep(1000);
  }
  if (done != child.pid) {
    kill(child.pid, SIGKILL);
    wait4(child.pid, &status, 0, &usage);
  } else {
    // Also true for a child ended by a signal of its own accord; only being killed here leaves it
    // false.
    result.exited = true;
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The child may have exited just before the kill; its status is dropped so that a timeout reads
  // the same each time.
  if (!result.exited) result.status = -1;
  // Standard input stays open until here, so a child that runs until its input ends needs
  // closeStdin before wait.
  closeStdin(child);
  for (int* fd : {&child.out, &child.err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  result.out = std::move(child.outBuffer);
  result.err = std::move(child.errText);
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

bool stillRunningAfter(Child& child, std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child for wait to reap with its status. With nothing to report,
    // waitid also returns 0, and only si_pid tells the cases apart.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid) {
      return false;
    }
    if (Clock::now() >= deadline) return true;
    usleep(5000);
  }
}

}  // namespace support
