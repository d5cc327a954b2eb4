#pragma once

// Runs a program as a child process with pipes on its standard streams.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Variables to set (a value) or remove (nullopt) on top of this process's.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A user other than the caller that programs run as: its uid, with the
// group of the same number and no supplementary groups, its home, and
// variables of its own on top of those of the session it runs in.
struct OtherUser {
  uid_t uid = 0;
  std::string home;
  EnvChanges env{};
};

// The command line that runs argv as user, through util-linux's setpriv
// (which only the superuser may use so). argv[0] is the program executed,
// found on PATH when it holds no slash.
std::vector<std::string> asUser(const OtherUser& user, const std::vector<std::string>& argv);

// The environment of a program in a private session whose own is base: the
// owner's home and variables on top when the session has an owner, then
// extra.
EnvChanges sessionEnv(EnvChanges base, const std::optional<OtherUser>& owner, const EnvChanges& extra);

// Starts argv quietly in that environment, as the owner when there is one.
pid_t spawnAsOwner(const std::optional<OtherUser>& owner, const std::vector<std::string>& argv,
                   const EnvChanges& env);

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input; -1 once closed
  int out = -1;  // read ends of its standard output and error
  int err = -1;
  std::string outBuffer;  // read from out but not yet taken as a line
  std::string errText;
};

enum class Stdin { Pipe, DevNull };

// program is the file executed; argv[0] is passed as given.
Child spawn(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env = {},
            Stdin stdinMode = Stdin::Pipe);

// A helper program (found on PATH when program holds no slash) with every
// standard stream on /dev/null. Returns its pid.
pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& argv,
                 const EnvChanges& env = {});

// Runs a helper program like spawnQuiet and waits for it; its exit status,
// or -1 when it did not exit normally.
int runQuiet(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env = {});

// A helper program run to its end like runQuiet: its wall time and its CPU
// time (user and system, from wait4), in milliseconds.
struct RunCost {
  double wallMs = 0;
  double cpuMs = 0;
};
RunCost runCost(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env = {});

// The mean of runCost over `runs` runs in a row.
RunCost meanRunCost(const std::string& program, const std::vector<std::string>& argv, const EnvChanges& env,
                    int runs);

// The variables of a private sound session in dir, as the tests start them:
// its runtime and home directories, and nothing of the user's own session
// (its server address, cookie, PipeWire remote, D-Bus bus, display).
EnvChanges privateSessionEnv(const std::string& dir);

// Sends signal to pid and reaps it; true when it has ended within the time.
bool stopProcess(pid_t pid, int signal, std::chrono::milliseconds timeout);

void closeStdin(Child& child);

// The next whole line of standard output (without its line feed), or nothing
// at end of output or when the time is up.
std::optional<std::string> readLine(Child& child, std::chrono::milliseconds timeout);

struct Exit {
  bool exited = false;  // false: still running when the time was up (then killed)
  int status = -1;      // exit status when it exited normally, -1 after a signal
  int signal = 0;
  std::string out;  // all remaining standard output
  std::string err;  // all of standard error
  long maxRssKiB = 0;
};

// Reads both output streams until the child exits or the time is up.
Exit wait(Child& child, std::chrono::milliseconds timeout);

// True when the child is still running after the given time.
bool stillRunningAfter(Child& child, std::chrono::milliseconds duration);

}  // namespace support
