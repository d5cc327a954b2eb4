#pragma once

// The tool's mirror of a PulseAudio server's clients, recording streams and
// monitor sources, and the rules by which the server's answers and change
// events keep it, in plain values: pulse_source.cpp turns what the client
// library calls back with into these calls. The server answers requests in
// the order they were sent and announces a change only after making it, so
// applying answers and events as they arrive keeps the mirror a true
// picture of a recent moment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

// The kinds of item the mirror follows, then those it does not.
enum class PulseKind : std::size_t { kClients, kRecordings, kSources, kUnfollowed };
inline constexpr std::size_t kPulseKinds = 3;

// What a change event says became of an item.
enum class PulseChange { kNew, kChanged, kRemoved };

// Which request an answer is to: a whole kind's list, or one item.
enum class PulseRequest { kList, kItem };

// How an answer ended.
enum class AnswerEnd {
  kWhole,       // everything asked for came
  kNoSuchItem,  // the item went away: its removal event follows
  kFailed,      // anything else (the client library gives up on a request after a while)
};

// Single-item requests outstanding beyond which the mirror stops asking for
// single items and lists whole kinds again instead. A client that churns
// streams can make the server announce many thousands of changes a second;
// asking after each would queue requests without bound.
inline constexpr int kMaxItemRequests = 32;

// What the mirror holds at most, whatever a server announces: items of
// each kind, and bytes of the properties it keeps (keys and values, the
// mirror and a list being received together). A real server holds a few
// dozen clients and streams, each keeping a few short properties; past
// either bound the mirror is no longer trusted and the connection is
// dropped, the server taken as unreachable until the next survey connects
// afresh.
inline constexpr std::size_t kMaxPulseItems = 4096;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{8} * 1024 * 1024;

class PulseMirror {
 public:
  // Drops what the connection mirrored so far said: the server numbers its
  // items anew on every connection.
  void clear();
  // Starts the mirror of a connection just made, numbered apart from every
  // earlier one's.
  void begin();

  const PulseState& state() const { return state_; }
  // The first whole lists have all arrived.
  bool complete() const { return complete_; }
  void setComplete() { complete_ = true; }
  // The mirror can no longer be trusted: connect afresh.
  bool failed() const { return failed_; }
  // Answers and events received: the server is at work.
  std::uint64_t heard() const { return heard_; }

  // Requests sent, each awaited until its answer ends. One the client
  // library would not send leaves the mirror untrusted. A barrier is
  // numbered: the server answers it only after everything sent before.
  void requested(PulseRequest request);
  std::uint64_t barrierRequested();
  void requestNotSent();

  // An item of an answer. A list's items are adopted together at its end,
  // in place of what was there: the list is newer than every answer
  // before it. One past the mirror's bounds leaves it untrusted.
  void take(PulseRequest answer, std::uint32_t index, PulseClient client);
  void take(PulseRequest answer, std::uint32_t index, PulseRecording recording);
  void takeSource(PulseRequest answer, std::uint32_t index, bool monitor);
  // An answer's item the client library left out.
  void takeNothing();
  // A list that fails leaves the first mirror incomplete; later, it only
  // means the kind is listed again. A single item that fails other than by
  // being gone says nothing of the item, and no event will bring it back:
  // its kind is listed again.
  void end(PulseRequest answer, PulseKind kind, AnswerEnd how);
  // Whether the server took our subscription to its changes.
  void subscribed(bool success);
  // Replies come in the order the barriers were sent. One that came back
  // with an error (the client library gave up waiting) vouches for nothing.
  void barrierReplied(bool answered);
  bool barrierBack(std::uint64_t barrier) const { return barriersReplied_ >= barrier; }
  bool barrierAnswered(std::uint64_t barrier) const { return barriersAnswered_ >= barrier; }

  // A change event. A removed item is dropped at once; a new or changed one
  // is to be asked after (true), or, while changes come faster than single
  // answers, its whole kind is listed again at the next survey.
  bool changed(PulseKind kind, PulseChange change, std::uint32_t index);

  // Whether answers about changes the server announced are still owed.
  bool asking() const;
  // The kinds whose changes were not asked after one by one, to be listed
  // again now.
  std::vector<PulseKind> takeStale();

 private:
  // The properties kept of one kind, in the mirror and in a list being
  // received.
  using KeptBytes = std::array<std::size_t, kPulseKinds>;

  PulseState& into(PulseRequest answer) { return answer == PulseRequest::kList ? incoming_ : state_; }
  KeptBytes& bytesOf(PulseRequest answer) {
    return answer == PulseRequest::kList ? incomingBytes_ : stateBytes_;
  }
  template <typename Item>
  void keep(PulseRequest answer, PulseKind kind, std::map<std::uint32_t, Item>& items, std::uint32_t index,
            Item item);
  bool withinBounds(std::size_t items, std::size_t addedBytes);
  void adopt(PulseKind kind);
  void forget(PulseKind kind, std::uint32_t index);

  PulseState state_;
  PulseState incoming_;  // a whole list being received, adopted at its end
  KeptBytes stateBytes_{};
  KeptBytes incomingBytes_{};
  bool complete_ = false;
  bool failed_ = false;
  int itemRequests_ = 0;  // single-item requests sent and not yet answered
  int listRequests_ = 0;  // whole lists asked for and not yet received
  std::uint64_t heard_ = 0;
  std::array<bool, kPulseKinds> stale_{};  // changes not asked after: list the kind again
  std::uint64_t barriersSent_ = 0;
  std::uint64_t barriersReplied_ = 0;   // answered or failed
  std::uint64_t barriersAnswered_ = 0;  // the latest answered with success
  std::uint64_t connections_ = 0;       // begun so far, kept across clear()
};

}  // namespace micwatch::platform_linux
