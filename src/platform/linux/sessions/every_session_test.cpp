#include "platform/linux/sessions/every_session.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace micwatch::platform_linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hash of the directory stands in for the inode: the same directory gives an equal place each
// time, so a place listed again is recognised as the session already known.
SessionPlace placeOf(const std::string& dir) { return {dir, 1000, 1, std::hash<std::string>{}(dir)}; }

std::vector<std::int32_t> pidsOf(const std::vector<InputUser>& listed) {
  std::vector<std::int32_t> pids;
  pids.reserve(listed.size());
  for (const InputUser& entry : listed) pids.push_back(entry.pid);
  return pids;
}

// A session whose answer the test sets, and which may be made to hang
// until released. Every survey it answers is counted.
struct FakeSession {
  std::mutex mutex;
  std::vector<InputUser> answer;
  std::shared_future<void> release;  // waited for before answering, when set
  std::atomic<int> surveys{0};
  // Shared with the deleter in survey, which can then still set the flag after this object is
  // gone.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  void set(std::vector<InputUser> now) {
    const std::lock_guard lock(mutex);
    answer = std::move(now);
  }

  // The returned callable keeps a pointer to this session, which must outlive its calls. Its
  // copies share closing, and shared_ptr runs a deleter even for a null pointer, so closed turns
  // true once the last copy is destroyed.
  SessionSurvey survey() {
    // Owned by the survey: destroyed where the session's connections would
    // close.
    auto closing = std::shared_ptr<void>(nullptr, [closed = closed](void*) { *closed = true; });
    return [this, closing] {
      std::shared_future<void> wait;
      {
        // The future is copied under the lock and waited for outside it: set and hang would
        // otherwise block for as long as a survey hangs.
        const std::lock_guard lock(mutex);
        wait = release;
      }
      if (wait.valid()) wait.wait();
      // Counted after the wait, so a survey still held back does not show in the counter yet.
      ++surveys;
      // Read only now, so a survey that was held back returns what is set at its release, not what
      // was set when it began.
      const std::lock_guard lock(mutex);
      return answer;
    };
  }

  void hang(std::shared_future<void> until) {
    const std::lock_guard lock(mutex);
    release = std::move(until);
  }
};

struct Machine {
  std::mutex mutex;
  std::vector<SessionPlace> places;
  std::map<std::string, FakeSession*> sessions;

  // An empty standing survey is left out of the list, as calling an empty function would throw.
  // The last duration is ten times the deadline: 100ms gives 1s.
  EverySessionSources sources(std::chrono::milliseconds deadline, SessionSurvey standing = {},
                              SessionSurvey local = {}) {
    std::vector<SessionSurvey> standingOnes;
    if (standing) standingOnes.push_back(std::move(standing));
    return {[this] {
              const std::lock_guard lock(mutex);
              return places;
            },
            [this](const SessionPlace& place) { return sessions.at(place.runtimeDir)->survey(); },
            std::move(standingOnes),
            std::move(local),
            deadline,
            10 * deadline};
  }

  // Keeps a bare pointer: the session must outlive this machine's use of it.
  void add(const std::string& dir, FakeSession& session) {
    const std::lock_guard lock(mutex);
    places.push_back(placeOf(dir));
    sessions[dir] = &session;
  }

  // Only the place goes. The entry in sessions stays, so a lookup for a place listed just before
  // the removal still succeeds.
  void remove(const std::string& dir) {
    const std::lock_guard lock(mutex);
    std::erase_if(places, [&](const SessionPlace& place) { return place.runtimeDir == dir; });
  }
};

TEST(EverySession, TheUnionOfEverySessionOncePerPidByPid) {
  Machine machine;
  FakeSession a;
  FakeSession b;
  FakeSession own;
  a.set({{5, "", "five"}, {3, "org.example.A", "three"}});
  b.set({{3, "org.example.A", "three"}, {1, "", "one"}});
  own.set({{9, "", "nine"}});
  machine.add("/run/user/1000", a);
  machine.add("/run/user/1001", b);
  EverySession every(machine.sources(1s, own.survey(), [] {
    return std::vector<InputUser>{{7, "", "arecord"}};
  }));
  const auto listed = every.survey();
  EXPECT_EQ(pidsOf(listed), (std::vector<std::int32_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(listed[1], (InputUser{3, "org.example.A", "three"}));
  EXPECT_EQ(every.sessions(), 3U);
}

// The pid of a process that has exited and been reaped.
std::int32_t goneProcess() {
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
  if (child == 0) _exit(0);
  // Until it is reaped, an exited child remains as a zombie and its pid still exists.
  waitpid(child, nullptr, 0);
  return child;
}

TEST(EverySession, HungSessionsCostTheDeadlineOnceAndKeepTheirLastAnswer) {
  constexpr auto kDeadline = 400ms;
  // The hung sessions' processes: live ones, and one that exits while its
  // session hangs.
  const std::int32_t live = getpid();
  const std::int32_t parent = getppid();
  const std::int32_t exited = goneProcess();
  Machine machine;
  FakeSession healthy;
  FakeSession hungOne;
  FakeSession hungTwo;
  healthy.set({{1, "", "rec"}});
  hungOne.set({{live, "", "rec"}});
  hungTwo.set({{parent, "", "rec"}, {exited, "", "rec"}});
  machine.add("/run/user/1000", healthy);
  machine.add("/run/user/1001", hungOne);
  machine.add("/run/user/1002", hungTwo);
  EverySession every(machine.sources(kDeadline));
  auto sorted = [](std::vector<std::int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  ASSERT_EQ(pidsOf(every.survey()), sorted({1, live, parent, exited}));

  std::promise<void> release;
  const auto released = release.get_future().share();
  hungOne.hang(released);
  hungTwo.hang(released);
  healthy.set({{1, "", "rec"}, {2, "", "new"}});
  for (int survey = 0; survey < 2; ++survey) {
    const auto start = Clock::now();
    const auto listed = every.survey();
    const auto took = Clock::now() - start;
    // Asked together: both hung sessions together cost one deadline.
    EXPECT_LT(took, 2 * kDeadline) << "survey " << survey;
    // The healthy session's news is in; the hung ones stand as they last
    // answered, less the process that has exited.
    EXPECT_EQ(pidsOf(listed), sorted({1, 2, live, parent})) << "survey " << survey;
  }
  release.set_value();
  // A session still at work was not asked again while it was.
  while (hungOne.surveys < 2) std::this_thread::sleep_for(1ms);
  every.survey();
  EXPECT_EQ(hungOne.surveys.load(), 3);
}

TEST(EverySession, TheFirstSurveyWaitsForEverySession) {
  constexpr auto kDeadline = 100ms;
  Machine machine;
  FakeSession slow;
  slow.set({{10, "", "rec"}});
  std::promise<void> release;
  slow.hang(release.get_future().share());
  machine.add("/run/user/1000", slow);
  EverySession every(machine.sources(kDeadline));
  std::thread releaser([&] {
    std::this_thread::sleep_for(3 * kDeadline);
    release.set_value();
  });
  EXPECT_EQ(pidsOf(every.survey()), (std::vector<std::int32_t>{10}));
  releaser.join();
}

TEST(EverySession, SessionsAppearingAndGoingAreFollowed) {
  Machine machine;
  FakeSession a;
  FakeSession b;
  a.set({{10, "", "rec"}});
  b.set({{20, "", "rec"}});
  EverySession every(machine.sources(1s));
  EXPECT_TRUE(every.survey().empty());

  machine.add("/run/user/1000", a);
  EXPECT_EQ(pidsOf(every.survey()), (std::vector<std::int32_t>{10}));
  machine.add("/run/user/1001", b);
  EXPECT_EQ(pidsOf(every.survey()), (std::vector<std::int32_t>{10, 20}));

  machine.remove("/run/user/1000");
  EXPECT_EQ(pidsOf(every.survey()), (std::vector<std::int32_t>{20}));
  // Its survey, and so its connections, ended on its own thread.
  const auto start = Clock::now();
  while (!*a.closed && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*a.closed);
  EXPECT_FALSE(*b.closed);
}

}  // namespace
}  // namespace micwatch::platform_linux
