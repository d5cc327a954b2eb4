#pragma once

// How a survey goes on the tool's connection to a PulseAudio server: what
// shows the server at work on our requests, the steps a survey takes, and
// when it gives up on a connection. pulse_source.cpp takes the steps with
// the client library; a test can take them in its place.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/linux/objects/server_wait.h"

namespace micwatch::platform_linux {

// Where the client library's context is in connecting (pa_context_state_t).
enum class PulseStage { kUnconnected, kConnecting, kAuthorizing, kSettingName, kReady, kFailed, kTerminated };

// What shows the server at work on our requests, taken at the start of a
// step and compared at its end.
struct PulseProgress {
  std::uint64_t heard = 0;  // answers and events received
  PulseStage stage = PulseStage::kUnconnected;
  // Read only while greeting the server (greetingServer): after
  // authorizing, PulseAudio may carry requests over shared memory, and
  // then only its answers show it at work. Before the socket connects
  // nothing has been sent, so all the server has read by the end of the
  // step is new.
  std::optional<int> unread;
};

bool greetingServer(PulseStage stage);

// Whether the server answered, or read some of what we sent, in the step
// since `before`. Reaching the authorizing stage is the kernel's doing (the
// socket connected), the later ones the server's answers.
bool serverAtWork(const PulseProgress& before, const PulseProgress& now);

using PulseDeadline = Deadline<PulseProgress>;

// The steps of a survey, each on the connection kept between surveys.
class PulseSteps {
 public:
  virtual ~PulseSteps() = default;

  virtual Clock::time_point now() = 0;
  // A connection stands, ready, and its first whole mirror is in.
  virtual bool kept() = 0;
  // Takes in what the server sent since the last survey (drainArrived).
  virtual Wait drainArrived() = 0;
  // Sends a barrier behind everything sent so far and waits for its
  // answer; a barrier that came back failed is a server that did not
  // answer in time.
  virtual Wait awaitBarrier(PulseDeadline& deadline) = 0;
  // Whether the mirror waits for answers about changes the server
  // announced.
  virtual bool asking() = 0;
  // Lists again every kind whose changes were not asked after one by one.
  virtual void relistStale() = 0;
  // Whether a server has accepted connections where the caller named one:
  // a socket only the service manager holds would start one.
  virtual bool serverAccepting() = 0;
  // Reads where to connect, and with which cookie, for the attempts that
  // follow.
  virtual void chooseServer() = 0;
  // One attempt: the last connection dropped, a new one made and greeted.
  virtual bool connect(PulseDeadline& deadline) = 0;
  // Whether the server's queue of connections is full at one of its
  // sockets the last attempt tried.
  virtual bool listenQueueFull() = 0;
  virtual void pause(std::chrono::milliseconds length) = 0;
  // Subscribes to changes, lists every kind and waits for the barrier
  // behind the lists.
  virtual Wait startMirror(PulseDeadline& deadline) = 0;
  virtual void setComplete() = 0;
  virtual void disconnect() = 0;
};

// Between attempts to connect while the server's queue is full.
inline constexpr std::chrono::milliseconds kQueueFullPause{10};

// A survey on a connection whose mirror is complete. The server announces
// every change it makes on its own: when nothing it sent since the last
// survey needs an answer, the mirror is the answer and the server is not
// woken. Otherwise one barrier comes back behind the answers about those
// changes (a server that keeps sending is first caught up with by a
// barrier behind every change it announced before the survey began).
// Changes announced later are not waited for, so a survey ends however
// fast other clients change things: an item whose fresh answer is still on
// its way keeps its last known state, and a new one shows in the next
// survey.
Wait surveyKept(PulseSteps& steps, PulseDeadline& deadline);

// Connects, and while the server turns us away with its queue of
// connections full, connects again until the deadline: a busy server
// answered with the empty set would be a false report. A server that is
// not there is not waited for.
bool connectWhileQueueFull(PulseSteps& steps, PulseDeadline& deadline);

// One survey: true when the mirror is current. A kept connection is
// surveyed by the deadline; one whose server stands but answers late keeps
// its mirror, as the server cannot have started or stopped anyone's
// capture since it last spoke. Without one, a connection is made and its
// first whole mirror awaited, past the deadline while the server is at
// work. A connection that failed, or whose first mirror did not come, is
// dropped: the next survey connects afresh.
bool surveyServer(PulseSteps& steps, std::chrono::milliseconds timeout);

}  // namespace micwatch::platform_linux
