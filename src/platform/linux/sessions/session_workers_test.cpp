#include "platform/linux/sessions/session_workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/sessions/worker_channel.h"

namespace micwatch::platform_linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The processes the parent may look at, by pid: name and effective uid.
struct FakeProcess {
  std::string name;
  std::uint32_t uid = 1000;
};

// Each worker a real child process that only waits to be ended, and its
// channel's far end held here, to answer as the test says.
struct FakeWorkers {
  std::map<std::string, std::vector<int>> channels;  // by session key, one per start
  std::vector<pid_t> children;
  std::map<std::int32_t, FakeProcess> processes;
  Clock::duration offset{};
  int starts = 0;
  std::mutex mutex;  // what start() makes, as the answering thread reads it

  ~FakeWorkers() {
    for (auto& [key, fds] : channels) {
      for (int fd : fds) close(fd);
    }
  }

  std::unique_ptr<WorkerProcess> start(const WorkerJob& job) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    const pid_t child = fork();
    if (child == 0) {
      // Ended with the test, whatever becomes of it, and holding none of
      // its output open for whoever waits on that.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
      pause();
      _exit(0);
    }
    const std::lock_guard lock(mutex);
    ++starts;
    children.push_back(child);
    channels[job.environment.at(0).second].push_back(ends[1]);
    return std::make_unique<WorkerProcess>(child, ends[0]);
  }

  // Taken under the lock the channels were made under: the answering
  // thread then sees them made.
  int channel(const std::string& key) {
    const std::lock_guard lock(mutex);
    return channels.at(key).back();
  }

  // Answers the survey the session's worker was asked last with what
  // answerTo makes of its number.
  void answerWith(const std::string& key, const std::function<WorkerAnswer(std::uint64_t survey)>& answerTo) {
    std::string ask;
    ASSERT_EQ(receiveMessage(channel(key), kMaxWorkerMessage, false, ask), Received::kMessage);
    const auto survey = parseAsk(ask);
    ASSERT_TRUE(survey);
    ASSERT_TRUE(sendMessage(channel(key), encodeAnswer(answerTo(*survey))));
  }

  // Answers the survey the session's worker was asked last with inputs.
  void answer(const std::string& key, const std::vector<InputUser>& inputs) {
    answerWith(key, [&](std::uint64_t survey) {
      return WorkerAnswer{.survey = survey, .sameAs = std::nullopt, .served = true, .inputs = inputs};
    });
  }

  // Drains whatever the parent asked, answering nothing.
  void ignore(const std::string& key) {
    std::string ask;
    while (receiveMessage(channel(key), kMaxWorkerMessage, false, ask) == Received::kMessage) {
    }
  }

  ProcessFiles files() {
    return {
        .openComm = [this](std::int32_t pid) { return processes.contains(pid) ? pid : -1; },
        .readComm = [this](int comm) -> std::optional<std::string> {
          const auto found = processes.find(comm);
          return found == processes.end() ? std::nullopt : std::optional(found->second.name);
        },
        .openPidfd = [](std::int32_t) { return -1; },
        .exited = [](const std::vector<int>& pidfds) { return std::vector<bool>(pidfds.size(), false); },
        .close = [](int) {},
        .effectiveUid = [this](std::int32_t pid) -> std::optional<std::uint32_t> {
          const auto found = processes.find(pid);
          return found == processes.end() ? std::nullopt : std::optional(found->second.uid);
        },
        .cgroupFile = [](std::int32_t) { return std::nullopt; },
    };
  }
};

WorkerTarget session(const std::string& key, std::uint32_t uid) {
  return {key, WorkerJob{uid, uid, 1, false, {{"KEY", key}}}, uid};
}

class SessionWorkersTest : public testing::Test {
 protected:
  SessionWorkers makeWorkers() {
    return SessionWorkers({
        .targets = [this] { return targets_; },
        .start = [this](const WorkerJob& job) { return fake_.start(job); },
        .local = [this] { return local_; },
        .serverChanged = [this] { ++serverChanges_; },
        .processFiles = fake_.files(),
        .now = [this] { return Clock::now() + fake_.offset; },
        .deadline = 300ms,
        .firstDeadline = 300ms,
        .hangLimit = 5s,
        .staleLimit = 10s,
        .restartAfter = 3s,
        .restartAtMost = 20s,
    });
  }

  // A survey with the workers answering as answers says, each session's
  // worker asked first: a session missing from answers says nothing.
  std::vector<std::int32_t> surveyAnswering(SessionWorkers& workers,
                                            const std::map<std::string, std::vector<InputUser>>& answers) {
    std::vector<std::int32_t> pids;
    std::thread answering([&] {
      std::this_thread::sleep_for(50ms);
      for (const auto& [key, inputs] : answers) fake_.answer(key, inputs);
    });
    for (const InputUser& input : workers.survey()) pids.push_back(input.pid);
    answering.join();
    return pids;
  }

  // A survey with the workers answering as answerTo says, by session.
  std::vector<std::int32_t> surveyAnsweringWith(
      SessionWorkers& workers,
      const std::map<std::string, std::function<WorkerAnswer(std::uint64_t survey)>>& answers) {
    std::vector<std::int32_t> pids;
    std::thread answering([&] {
      std::this_thread::sleep_for(50ms);
      for (const auto& [key, answerTo] : answers) fake_.answerWith(key, answerTo);
    });
    for (const InputUser& input : workers.survey()) pids.push_back(input.pid);
    answering.join();
    return pids;
  }

  FakeWorkers fake_;
  int serverChanges_ = 0;
  std::vector<WorkerTarget> targets_{session("a", 1000), session("b", 1001)};
  std::vector<InputUser> local_;
};

TEST_F(SessionWorkersTest, EachSessionsAnswerIsBelievedOnlyForItsOwnUsersLiveProcesses) {
  fake_.processes = {{100, {"recorder", 1000}},
                     {200, {"recorder", 1001}},
                     {300, {"pulseaudio", 1000}},
                     {400, {"other", 1001}}};
  local_ = {{50, "", "arecord"}};
  SessionWorkers workers = makeWorkers();
  const auto pids = surveyAnswering(workers, {{"a",
                                               {{100, "", "recorder"},
                                                {400, "", "framed"},  // another user's process
                                                {300, "", "server"},  // a sound server
                                                {999, "", "gone"}}},  // no such process
                                              {"b", {{200, "", "recorder"}}}});
  EXPECT_EQ(pids, (std::vector<std::int32_t>{50, 100, 200}));
}

TEST_F(SessionWorkersTest, AWorkerIsNeverListedEvenWhenItsServerSaysSo) {
  SessionWorkers workers = makeWorkers();
  surveyAnswering(workers, {{"a", {}}, {"b", {}}});
  for (const pid_t child : fake_.children) fake_.processes[child] = {"micwatch-sessio", 1000};
  fake_.processes[getpid()] = {"micwatch", 1000};
  const auto pids = surveyAnswering(
      workers,
      {{"a", {{fake_.children[0], "", ""}, {fake_.children[1], "", ""}, {getpid(), "", ""}}}, {"b", {}}});
  EXPECT_TRUE(pids.empty());
}

// A worker that garbles, or goes silent, costs its own session only: the
// other's recorder is in every answer, the session stands as it last
// answered for a while, and a new worker comes after the wait.
TEST_F(SessionWorkersTest, AFailingWorkerIsEndedAndReplacedAfterAWaitWhileTheOtherSessionGoesOn) {
  fake_.processes = {{100, {"recorder", 1000}}, {200, {"recorder", 1001}}};
  SessionWorkers workers = makeWorkers();
  EXPECT_EQ(surveyAnswering(workers, {{"a", {{100, "", "r"}}}, {"b", {{200, "", "r"}}}}),
            (std::vector<std::int32_t>{100, 200}));
  const pid_t first = fake_.children[0];

  const struct {
    const char* what;
    std::function<void(int channel)> send;
  } failures[] = {
      {"garbage", [](int fd) { sendMessage(fd, "{\"v\":1,"); }},
      {"another survey's number",
       [](int fd) {
         sendMessage(fd, encodeAnswer({.survey = 77, .sameAs = std::nullopt, .served = true, .inputs = {}}));
       }},
      {"its channel closed", [](int fd) { shutdown(fd, SHUT_RDWR); }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    fake_.ignore("a");
    failure.send(fake_.channel("a"));
    const int starts = fake_.starts;
    std::thread answering([&] {
      std::this_thread::sleep_for(50ms);
      fake_.answer("b", {{200, "", "r"}});
    });
    // The session stands as it last answered, as the recorder is still there.
    EXPECT_EQ(workers.survey().size(), 2U);
    answering.join();
    EXPECT_EQ(workers.workerPids().size(), 1U);
    // No new worker before the wait is over, one after it.
    surveyAnswering(workers, {{"b", {{200, "", "r"}}}});
    EXPECT_EQ(fake_.starts, starts);
    fake_.offset += 3500ms;
    const auto pids = surveyAnswering(workers, {{"a", {{100, "", "r"}}}, {"b", {{200, "", "r"}}}});
    EXPECT_EQ(fake_.starts, starts + 1);
    EXPECT_EQ(pids, (std::vector<std::int32_t>{100, 200}));
  }
  // Each worker ended was reaped by the parent: nothing left to wait for.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
}

TEST_F(SessionWorkersTest, ASilentSessionStandsOnlyForItsLiveProcessesAndOnlyForAWhile) {
  fake_.processes = {{100, {"recorder", 1000}}, {101, {"recorder", 1000}}, {200, {"recorder", 1001}}};
  SessionWorkers workers = makeWorkers();
  surveyAnswering(workers, {{"a", {{100, "", "r"}, {101, "", "r"}}}, {"b", {{200, "", "r"}}}});
  fake_.processes.erase(101);
  EXPECT_EQ(surveyAnswering(workers, {{"b", {{200, "", "r"}}}}), (std::vector<std::int32_t>{100, 200}));
  // Hung past the limit: the worker is ended; its answer outlives it only
  // so long.
  fake_.offset += 6s;
  EXPECT_EQ(surveyAnswering(workers, {{"b", {{200, "", "r"}}}}), (std::vector<std::int32_t>{100, 200}));
  EXPECT_EQ(workers.workerPids().size(), 1U);
  fake_.offset += 6s;
  fake_.ignore("a");
  EXPECT_EQ(surveyAnswering(workers, {{"b", {{200, "", "r"}}}}), (std::vector<std::int32_t>{200}));
}

std::function<WorkerAnswer(std::uint64_t)> repeating(std::uint64_t sameAs) {
  return [sameAs](std::uint64_t survey) {
    return WorkerAnswer{.survey = survey, .sameAs = sameAs, .served = false, .inputs = {}};
  };
}

std::function<WorkerAnswer(std::uint64_t)> inFull(bool served, const std::vector<InputUser>& inputs) {
  return [served, inputs](std::uint64_t survey) {
    return WorkerAnswer{.survey = survey, .sameAs = std::nullopt, .served = served, .inputs = inputs};
  };
}

// A repeat stands for the same worker's last answer in full, believed
// again as that answer would be; one that stands for anything else (an
// answer that was itself a repeat, or an earlier one) ends the worker, as
// any answer that is not one does. (A worker's first answer cannot be a
// repeat: it answers survey 1, and a repeat names an earlier one.)
TEST_F(SessionWorkersTest, ARepeatIsTheWorkersLastAnswerInFullCheckedAgain) {
  fake_.processes = {{100, {"recorder", 1000}}, {101, {"recorder", 1000}}, {200, {"recorder", 1001}}};
  const auto answers = [](std::function<WorkerAnswer(std::uint64_t)> a) {
    return std::map<std::string, std::function<WorkerAnswer(std::uint64_t)>>{
        {"a", std::move(a)}, {"b", inFull(true, {{200, "", "r"}})}};
  };
  {
    SessionWorkers workers = makeWorkers();
    EXPECT_EQ(surveyAnsweringWith(workers, answers(inFull(true, {{100, "", "r"}}))),
              (std::vector<std::int32_t>{100, 200}));
    EXPECT_EQ(surveyAnsweringWith(workers, answers(inFull(true, {{100, "", "r"}, {101, "", "r"}}))),
              (std::vector<std::int32_t>{100, 101, 200}));
    EXPECT_EQ(surveyAnsweringWith(workers, answers(repeating(2))),
              (std::vector<std::int32_t>{100, 101, 200}));
    fake_.processes.erase(101);
    EXPECT_EQ(surveyAnsweringWith(workers, answers(repeating(2))), (std::vector<std::int32_t>{100, 200}))
        << "a process gone since is not listed";
    EXPECT_EQ(workers.workerPids().size(), 2U);
  }
  const struct {
    const char* what;
    std::uint64_t sameAs;  // at survey 4, after answers in full at 1 and 2 and a repeat of 2 at 3
  } wrong[] = {{"an answer that was a repeat", 3}, {"an earlier answer in full", 1}};
  for (const auto& entry : wrong) {
    SCOPED_TRACE(entry.what);
    SessionWorkers workers = makeWorkers();
    surveyAnsweringWith(workers, answers(inFull(true, {{200, "", "r"}})));
    surveyAnsweringWith(workers, answers(inFull(true, {{100, "", "r"}})));
    surveyAnsweringWith(workers, answers(repeating(2)));
    EXPECT_EQ(surveyAnsweringWith(workers, answers(repeating(entry.sameAs))),
              (std::vector<std::int32_t>{100, 200}))
        << "the session stands as it last answered";
    EXPECT_EQ(workers.workerPids().size(), 1U) << "its worker ended";
  }
}

// Whoever keeps what listens is told when a session's server began or
// stopped answering its worker, or a session's first answer is unserved.
TEST_F(SessionWorkersTest, AServerThatBeganOrStoppedAnsweringIsTold) {
  SessionWorkers workers = makeWorkers();
  const struct {
    bool aServed;
    bool bServed;
    int changes;  // told so far
  } surveys[] = {{true, false, 1}, {true, false, 1}, {false, false, 2}, {false, true, 3}, {true, true, 4}};
  for (const auto& survey : surveys) {
    surveyAnsweringWith(workers, {{"a", inFull(survey.aServed, {})}, {"b", inFull(survey.bServed, {})}});
    EXPECT_EQ(serverChanges_, survey.changes);
  }
  surveyAnsweringWith(workers, {{"a", repeating(5)}, {"b", repeating(5)}});
  EXPECT_EQ(serverChanges_, 4) << "a repeat is the same answer";
}

TEST_F(SessionWorkersTest, ASessionGoneTakesItsWorkerWithIt) {
  SessionWorkers workers = makeWorkers();
  surveyAnswering(workers, {{"a", {}}, {"b", {}}});
  const pid_t gone = fake_.children[1];
  targets_.pop_back();
  surveyAnswering(workers, {{"a", {}}});
  EXPECT_EQ(workers.workerPids().size(), 1U);
  EXPECT_EQ(waitpid(gone, nullptr, WNOHANG), -1);  // reaped already
}

}  // namespace
}  // namespace micwatch::platform_linux
