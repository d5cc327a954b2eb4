// The platform's survey on Linux, answered from the live sound stack: the
// user's own server and the capture devices, or, run as root, every user's
// session besides.

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/linux/alsa/alsa_capture.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/pipewire/graph_source.h"
#include "platform/linux/process/process_handles.h"
#include "platform/linux/pulse/pulse_source.h"
#include "platform/linux/session_surveys.h"
#include "platform/linux/sessions/every_session.h"
#include "platform/linux/sessions/session_places.h"
#include "platform/platform.h"

namespace micwatch::platform_linux {
namespace {

// What the tool's surveys keep from one to the next: the connections to
// the sound stack, each source keeping its own, and the platform reading
// them. Run as root, every user's session is surveyed besides: then the
// platform reads the devices alone, and the sessions' answers, merged, are
// the survey's.
struct LinuxSurvey {
  PulseSource pulse;
  GraphSource graph;
  CardWatch cards;
  std::optional<LinuxPlatform> platform;
  std::optional<EverySession> everySession;
};

// What a survey of every session waits for sessions still at work, beyond
// a server's own deadline: the time to sort what the server said.
constexpr std::chrono::milliseconds kSortingTime{250};
// The first survey waits for every session's first answer: a server at work
// greeting the tool is given up to 10 s, as in a user's run.
constexpr std::chrono::milliseconds kFirstAnswers{12000};

std::vector<SessionPlace> usersSessions() { return sessionPlaces(kUserRuntimeBase); }

// What the survey's own thread reads: the capture devices and, in a user's
// run, the user's own server.
Sources localSources(LinuxSurvey& survey, bool everyUser) {
  LinuxSurvey* const at = &survey;
  return {
      .captureDevices = [at] { return alsaCaptures(at->cards); },
      // A root run asks the servers on the sessions' threads, never here.
      .graph =
          [at, everyUser](std::chrono::milliseconds timeout) {
            return everyUser ? std::nullopt : at->graph.query(timeout);
          },
      .pulse =
          [at, everyUser](std::chrono::milliseconds timeout) {
            return everyUser ? nullptr : at->pulse.query(timeout);
          },
      .kernel = realKernelFacts(),
      .processFiles = realProcessFiles(),
      .serverUid = {},  // the user's own server vouches for any process
  };
}

EverySessionSources everySessionSources(LinuxSurvey& survey) {
  LinuxSurvey* const at = &survey;
  std::vector<SessionSurvey> standing;
  standing.push_back(systemServerSurvey());
  if (environmentNamesAServer()) standing.push_back(ownServerSurvey());
  return {
      .places = usersSessions,
      .open = userSessionSurvey,
      .standing = std::move(standing),
      .local =
          [at] {
            at->platform->refresh();
            return at->platform->inputUsers();
          },
      .deadline = kServerTimeout + kSortingTime,
      .firstDeadline = kFirstAnswers,
  };
}

LinuxSurvey* makeLinuxSurvey() {
  auto* survey = new LinuxSurvey;
  const bool everyUser = geteuid() == 0;
  survey->platform.emplace(localSources(*survey, everyUser));
  if (everyUser) survey->everySession.emplace(everySessionSources(*survey));
  return survey;
}

// Made at the first survey and deliberately never destroyed: the stdin
// watcher may end the process while a survey is inside it, or inside a
// sound server's client library. This is the one object the entry point
// finds rather than is given, as the core's survey takes no arguments.
LinuxSurvey& linuxSurvey() {
  static LinuxSurvey* const survey = makeLinuxSurvey();
  return *survey;
}

std::vector<InputUser> surveyOnce(LinuxSurvey& survey) {
  if (survey.everySession) return survey.everySession->survey();
  if (!survey.platform->refresh()) return {};
  return survey.platform->inputUsers();
}

}  // namespace
}  // namespace micwatch::platform_linux

namespace micwatch::platform {

InputUserSet inputUsers() {
  auto users = platform_linux::surveyOnce(platform_linux::linuxSurvey());
  return {std::make_move_iterator(users.begin()), std::make_move_iterator(users.end())};
}

}  // namespace micwatch::platform
