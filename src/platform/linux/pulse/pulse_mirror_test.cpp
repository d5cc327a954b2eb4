/*
 * Drives a PulseMirror by hand through the calls that pulse_source.cpp makes from libpulse's
 * callbacks, so no server, client library or loop is needed, and checks what the mirror then
 * reports. Most tests start from completeMirror() and feed it further answers, change events or
 * barrier replies. A full answer runs requested, take for its items, then end; the checks on what
 * is still owed depend on that pairing, while several cases about bounds call take alone. Every
 * test builds its own mirrors, so no state passes from one to another.
 */
#include "platform/linux/pulse/pulse_mirror.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace micwatch::platform_linux {
namespace {

constexpr auto kList = PulseRequest::kList;
constexpr auto kItem = PulseRequest::kItem;

// The braces nest as the item, its map of properties, and one key with its value.
PulseClient client(const char* pid) { return PulseClient{{{kPropProcessId, pid}}}; }

// An absent client reads as "none", so one comparison covers both presence and pid. A client that
// is present must carry the pid property, because at() throws without it; one made by
// clientKeeping() does not.
std::string clientPid(const PulseState& state, std::uint32_t index) {
  const auto found = state.clients.find(index);
  return found == state.clients.end() ? "none" : found->second.properties.at(kPropProcessId);
}

// A mirror whose first whole lists came in: client 1 (pid 100), recording
// 5 of client 1 from source 2, source 3 the monitor of a sink.
PulseMirror completeMirror() {
  PulseMirror mirror;
  mirror.begin();
  // All three lists are owed before the first arrives, as when startMirror() sends its requests
  // together. Each end() below settles one of them, which later checks that asking() is false rely
  // on.
  for (int kind = 0; kind < 3; ++kind) mirror.requested(kList);
  mirror.take(kList, 1, client("100"));
  mirror.end(kList, PulseKind::kClients, AnswerEnd::kWhole);
  mirror.take(kList, 5, PulseRecording{1, 2, false, {}});
  mirror.end(kList, PulseKind::kRecordings, AnswerEnd::kWhole);
  // Source 2 is no monitor, so it is taken in without being kept, although recording 5 reads from
  // it.
  mirror.takeSource(kList, 2, false);
  mirror.takeSource(kList, 3, true);
  mirror.end(kList, PulseKind::kSources, AnswerEnd::kWhole);
  // From here on a failed list only marks its kind to be listed again; before this call it fails
  // the whole mirror.
  mirror.setComplete();
  return mirror;
}

TEST(PulseMirror, AListTakesThePlaceOfWhatWasThereOnlyAtItsEnd) {
  PulseMirror mirror = completeMirror();
  ASSERT_EQ(clientPid(mirror.state(), 1), "100");
  EXPECT_EQ(mirror.state().monitorSources, (std::set<std::uint32_t>{3})) << "only a sink's monitor is kept";

  mirror.requested(kList);
  // Client 1 is left out of this list on purpose: that tells a replacement apart from a merge,
  // which would keep both 1 and 7.
  mirror.take(kList, 7, client("700"));
  EXPECT_EQ(clientPid(mirror.state(), 7), "none") << "a list half received is not shown";
  EXPECT_EQ(clientPid(mirror.state(), 1), "100");
  // Read after the item came and before the list ends, so the advance checked below can only come
  // from adopting the list.
  const auto version = mirror.state().version;
  mirror.end(kList, PulseKind::kClients, AnswerEnd::kWhole);
  EXPECT_EQ(clientPid(mirror.state(), 7), "700");
  EXPECT_EQ(clientPid(mirror.state(), 1), "none") << "gone from the newer list";
  EXPECT_EQ(mirror.state().recordings.size(), 1U) << "other kinds stay as they were";
  EXPECT_GT(mirror.state().version, version);
  EXPECT_FALSE(mirror.asking());
}

TEST(PulseMirror, AFailedListSpoilsTheFirstMirrorAndLaterOnlyHasItsKindListedAgain) {
  // Not completeMirror(): setComplete() must not have been called for the failure to count as one
  // of the first lists.
  PulseMirror first;
  first.begin();
  first.requested(kList);
  first.take(kList, 1, client("100"));
  first.end(kList, PulseKind::kClients, AnswerEnd::kFailed);
  EXPECT_TRUE(first.failed());
  EXPECT_TRUE(first.state().clients.empty());

  PulseMirror later = completeMirror();
  later.requested(kList);
  later.take(kList, 9, client("900"));
  later.end(kList, PulseKind::kRecordings, AnswerEnd::kFailed);
  EXPECT_FALSE(later.failed());
  EXPECT_EQ(later.state().recordings.size(), 1U) << "the last whole list stands";
  // No request is outstanding any more, so what is owed here is the kind marked for listing again.
  // Taking that mark below is what turns asking() false.
  EXPECT_TRUE(later.asking());
  EXPECT_EQ(later.takeStale(), std::vector<PulseKind>{PulseKind::kRecordings});
  EXPECT_TRUE(later.takeStale().empty()) << "taken once";
  EXPECT_FALSE(later.asking());
}

// Events say what changed; the mirror drops what went at once and asks
// after what came or changed, and each change taken in advances the
// version the survey compares.
TEST(PulseMirror, EventsDropRemovedItemsAndAskAfterNewAndChangedOnes) {
  struct Case {
    const char* what;
    PulseKind kind;
    PulseChange change;
    std::uint32_t index;
    bool asks;
    bool versionAdvances;
  };
  // The new items have indexes the mirror does not hold (4, 6, 8), and the removed ones are those
  // it does hold (1, 5, 3), so each removal really takes something out.
  const Case cases[] = {
      {"a new client", PulseKind::kClients, PulseChange::kNew, 4, true, false},
      {"a changed client", PulseKind::kClients, PulseChange::kChanged, 1, true, false},
      {"a removed client", PulseKind::kClients, PulseChange::kRemoved, 1, false, true},
      {"a new recording", PulseKind::kRecordings, PulseChange::kNew, 6, true, false},
      {"a changed recording", PulseKind::kRecordings, PulseChange::kChanged, 5, true, false},
      {"a removed recording", PulseKind::kRecordings, PulseChange::kRemoved, 5, false, true},
      {"a new source", PulseKind::kSources, PulseChange::kNew, 8, true, false},
      {"a changed source: a monitor stays one", PulseKind::kSources, PulseChange::kChanged, 3, false, false},
      {"a removed source", PulseKind::kSources, PulseChange::kRemoved, 3, false, true},
      {"a sink, not followed", PulseKind::kUnfollowed, PulseChange::kNew, 1, false, false},
  };
  for (const Case& c : cases) {
    PulseMirror mirror = completeMirror();
    // A copy, because state() returns a reference that would change along with the mirror.
    const PulseState before = mirror.state();
    const auto heard = mirror.heard();
    EXPECT_EQ(mirror.changed(c.kind, c.change, c.index), c.asks) << c.what;
    EXPECT_EQ(mirror.heard(), heard + 1) << c.what << ": every event shows the server at work";
    // A change that is asked after leaves the version alone: nothing in the mirror differs until
    // the answer arrives.
    EXPECT_EQ(mirror.state().version > before.version, c.versionAdvances) << c.what;
    const bool removed = c.change == PulseChange::kRemoved;
    // The mirror starts with 1 client, 1 recording and 1 monitor source, 3 in all. A removal
    // leaves 2; a new item still leaves 3, since the event carries only its index.
    EXPECT_EQ(
        mirror.state().clients.size() + mirror.state().recordings.size() +
            mirror.state().monitorSources.size(),
        before.clients.size() + before.recordings.size() + before.monitorSources.size() - (removed ? 1 : 0))
        << c.what;
  }
}

TEST(PulseMirror, AnAnswerAboutOneItemIsTakenInAtOnce) {
  PulseMirror mirror = completeMirror();
  ASSERT_TRUE(mirror.changed(PulseKind::kRecordings, PulseChange::kChanged, 5));
  mirror.requested(kItem);
  EXPECT_TRUE(mirror.asking()) << "an answer owed";
  const auto version = mirror.state().version;
  // An item's answer is written straight into the state, so it shows before end() is called,
  // unlike a list's.
  mirror.take(kItem, 5, PulseRecording{1, 2, true, {}});
  EXPECT_TRUE(mirror.state().recordings.at(5).corked);
  EXPECT_GT(mirror.state().version, version);
  mirror.end(kItem, PulseKind::kRecordings, AnswerEnd::kWhole);
  EXPECT_FALSE(mirror.asking());
}

TEST(PulseMirror, AnItemThatCouldNotBeAnsweredHasItsKindListedAgainUnlessItWentAway) {
  struct Case {
    const char* what;
    AnswerEnd how;
    std::vector<PulseKind> listedAgain;
  };
  const Case cases[] = {
      {"answered", AnswerEnd::kWhole, {}},
      {"gone: its removal event follows", AnswerEnd::kNoSuchItem, {}},
      {"the request failed", AnswerEnd::kFailed, {PulseKind::kClients}},
  };
  for (const Case& c : cases) {
    PulseMirror mirror = completeMirror();
    mirror.requested(kItem);
    mirror.end(kItem, PulseKind::kClients, c.how);
    EXPECT_EQ(mirror.takeStale(), c.listedAgain) << c.what;
    EXPECT_FALSE(mirror.failed()) << c.what;
  }
}

// A client churning streams makes the server announce changes faster than
// single answers come: past a bound on answers owed, the kind is listed
// again instead, and every later change of it waits for that list.
TEST(PulseMirror, ChangesFasterThanAnswersHaveTheirKindListedAgain) {
  PulseMirror mirror = completeMirror();
  // Each change is followed by its request, as onEvent() does it, so changed() is asked with 0 to
  // 31 answers owed and agrees each time. After the loop 32 are owed and the bound is reached.
  for (std::uint32_t owed = 0; owed < static_cast<std::uint32_t>(kMaxItemRequests); ++owed) {
    ASSERT_TRUE(mirror.changed(PulseKind::kRecordings, PulseChange::kNew, 100 + owed));
    mirror.requested(kItem);
  }
  EXPECT_FALSE(mirror.changed(PulseKind::kRecordings, PulseChange::kNew, 200));
  EXPECT_FALSE(mirror.changed(PulseKind::kClients, PulseChange::kNew, 4))
      << "the bound is on all answers owed";
  // One answer ends and 31 remain owed. Recordings are still refused because they are already
  // marked stale, while sources, never marked, may be asked after again.
  mirror.end(kItem, PulseKind::kRecordings, AnswerEnd::kWhole);
  EXPECT_FALSE(mirror.changed(PulseKind::kRecordings, PulseChange::kChanged, 5))
      << "the kind is listed again already";
  EXPECT_TRUE(mirror.changed(PulseKind::kSources, PulseChange::kNew, 9)) << "below the bound again";
  mirror.changed(PulseKind::kRecordings, PulseChange::kRemoved, 5);
  EXPECT_FALSE(mirror.state().recordings.contains(5)) << "a removal is taken in still";
  // The kinds come in the order of the enum, not of marking: recordings were marked first, yet
  // clients lead.
  EXPECT_EQ(mirror.takeStale(), (std::vector<PulseKind>{PulseKind::kClients, PulseKind::kRecordings}));
}

TEST(PulseMirror, ABarrierVouchesForWhatCameBeforeOnlyWhenAnswered) {
  PulseMirror mirror = completeMirror();
  // The barriers are numbered 1 and 2, and a reply is matched to its barrier by counting replies,
  // not by any name it carries.
  const auto first = mirror.barrierRequested();
  const auto second = mirror.barrierRequested();
  EXPECT_FALSE(mirror.barrierBack(first));
  // One reply is now counted but none as answered, so barrier 1 is back without vouching for
  // anything, and barrier 2 is still out.
  mirror.barrierReplied(false);
  EXPECT_TRUE(mirror.barrierBack(first));
  EXPECT_FALSE(mirror.barrierAnswered(first)) << "the client library gave up on it";
  EXPECT_FALSE(mirror.barrierBack(second));
  // The second reply raises the latest answered barrier to 2, which also covers barrier 1 although
  // its own reply failed.
  mirror.barrierReplied(true);
  EXPECT_TRUE(mirror.barrierAnswered(second));
  EXPECT_TRUE(mirror.barrierAnswered(first)) << "answered in order: the later one covers it";
}

TEST(PulseMirror, WhatTheMirrorCannotTrustFailsIt) {
  // Each outcome gets a mirror of its own, so that one failure cannot hide behind another.
  PulseMirror refused = completeMirror();
  refused.subscribed(false);
  EXPECT_TRUE(refused.failed()) << "no subscription: changes would go unseen";

  PulseMirror unsent = completeMirror();
  unsent.requestNotSent();
  EXPECT_TRUE(unsent.failed());

  PulseMirror subscribed = completeMirror();
  subscribed.subscribed(true);
  EXPECT_FALSE(subscribed.failed());
}

// Keys count towards the bound as well as values, so such a client weighs a little more than
// valueBytes.
PulseClient clientKeeping(std::size_t valueBytes) {
  return PulseClient{{{kPropAppId, std::string(valueBytes, 'a')}}};
}

// Whatever a server announces, the mirror holds at most so many items of a
// kind and so many bytes of properties; an answer past either leaves it
// untrusted, so that the connection is dropped. Items replaced or removed
// give their room back.
TEST(PulseMirror, AServerAnnouncingMoreThanTheBoundsAllowFailsTheMirror) {
  // 2 MiB of the 8 MiB allowed. Because keys count too, four such clients held together are
  // already past the bound.
  const std::size_t quarter = kMaxKeptBytes / 4;
  struct Case {
    const char* what;
    std::function<void(PulseMirror&)> answers;
    bool fails;
  };
  // Sends one whole list of clients with indexes from 0 up, which at its end replaces the clients
  // held before.
  const auto list = [](PulseMirror& mirror, std::size_t items, const std::function<PulseClient()>& make) {
    mirror.requested(kList);
    for (std::uint32_t index = 0; index < items; ++index) mirror.take(kList, index, make());
    mirror.end(kList, PulseKind::kClients, AnswerEnd::kWhole);
  };
  const auto small = [] { return client("1"); };
  const Case cases[] = {
      {"a list of as many clients as allowed",
       [&](PulseMirror& mirror) { list(mirror, kMaxPulseItems, small); }, false},
      {"a list of one more", [&](PulseMirror& mirror) { list(mirror, kMaxPulseItems + 1, small); }, true},
      {"recordings one by one, one more than allowed",
       [](PulseMirror& mirror) {
         // Indexes from 1000 stay clear of recording 5, so none of the 4097 replaces another.
         // Their properties are empty, so only the bound on items can be what fails.
         for (std::uint32_t index = 0; index <= kMaxPulseItems; ++index) {
           mirror.take(kItem, 1000 + index, PulseRecording{});
         }
       },
       true},
      {"monitor sources, one more than allowed",
       [](PulseMirror& mirror) {
         for (std::uint32_t index = 0; index <= kMaxPulseItems; ++index)
           mirror.takeSource(kItem, 10 + index, true);
       },
       true},
      {"sources that are no monitors, however many",
       [](PulseMirror& mirror) {
         // These are not kept and so use up no room: 4097 of them leave the mirror trusted.
         for (std::uint32_t index = 0; index <= kMaxPulseItems; ++index)
           mirror.takeSource(kItem, 10 + index, false);
       },
       false},
      {"properties past the bytes allowed",
       [&](PulseMirror& mirror) { list(mirror, 5, [&] { return clientKeeping(quarter); }); }, true},
      {"one item answered again and again",
       [&](PulseMirror& mirror) {
         // Added up, eight answers would come to 16 MiB; each replaces client 1, so only the
         // latest may count.
         for (int again = 0; again < 8; ++again) mirror.take(kItem, 1, clientKeeping(quarter));
       },
       false},
      {"lists received again and again, each taking the last one's place",
       [&](PulseMirror& mirror) {
         // At most the list held and the one arriving count together, about 4 MiB. If adopted
         // lists did not give back their room, the fourth would pass 8 MiB.
         for (int again = 0; again < 4; ++again) list(mirror, 1, [&] { return clientKeeping(quarter); });
       },
       false},
      {"items removed in between",
       [&](PulseMirror& mirror) {
         // Each client is removed before the next comes, so about 2 MiB is held at a time out of
         // 16 MiB announced. This fails if a removal drops the item but not its bytes.
         for (std::uint32_t index = 10; index < 18; ++index) {
           mirror.take(kItem, index, clientKeeping(quarter));
           mirror.changed(PulseKind::kClients, PulseChange::kRemoved, index);
         }
       },
       false},
  };
  for (const Case& c : cases) {
    PulseMirror mirror = completeMirror();
    c.answers(mirror);
    EXPECT_EQ(mirror.failed(), c.fails) << c.what;
    // The sizes are checked for the failing cases too: an item past the bound must not be stored,
    // besides failing the mirror.
    EXPECT_LE(mirror.state().clients.size(), kMaxPulseItems) << c.what;
    EXPECT_LE(mirror.state().recordings.size(), kMaxPulseItems) << c.what;
    EXPECT_LE(mirror.state().monitorSources.size(), kMaxPulseItems) << c.what;
  }
}

// Indexes restart with every connection: nothing of the last one's may
// stay, and the state says it is another connection's.
TEST(PulseMirror, ANewConnectionStartsAfresh) {
  PulseMirror mirror = completeMirror();
  // Leaves something behind of each sort: a request owed, a barrier sent and a failed mirror, all
  // of which clear() has to wipe.
  mirror.changed(PulseKind::kClients, PulseChange::kNew, 4);
  mirror.requested(kItem);
  mirror.barrierRequested();
  mirror.requestNotSent();
  const auto connection = mirror.state().connection;

  mirror.clear();
  mirror.begin();
  // The count of connections outlives clear(); were it reset, both connections would carry the
  // same number and could not be told apart.
  EXPECT_NE(mirror.state().connection, connection);
  EXPECT_TRUE(mirror.state().clients.empty());
  EXPECT_TRUE(mirror.state().recordings.empty());
  EXPECT_TRUE(mirror.state().monitorSources.empty());
  EXPECT_FALSE(mirror.complete());
  EXPECT_FALSE(mirror.failed());
  EXPECT_FALSE(mirror.asking());
  EXPECT_EQ(mirror.heard(), 0U);
  // Barrier numbers are compared with the count of replies, so both have to restart together; a
  // number carried over would wait for replies that belonged to the last connection.
  EXPECT_EQ(mirror.barrierRequested(), 1U) << "barriers numbered anew";
}

}  // namespace
}  // namespace micwatch::platform_linux
