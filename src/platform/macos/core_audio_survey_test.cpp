#include "platform/macos/core_audio_survey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "fake/fake_core_audio.h"
#include "model/text.h"

// A failed allocation must come back as null, as it does without a sanitizer.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}

namespace micwatch {
namespace {

using ::testing::ElementsAre;

std::string selectorName(UInt32 selector) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[static_cast<std::size_t>(i)] = static_cast<char>(selector >> (24 - 8 * i));
  return name;
}

// The calls the survey made, one short line each, in order.
std::vector<std::string> trace() {
  std::vector<std::string> lines;
  for (const fake::Call& call : fake::calls()) {
    switch (call.kind) {
      case fake::CallKind::DataSize:
      case fake::CallKind::Data:
        lines.push_back((call.kind == fake::CallKind::DataSize ? "size " : "data ") +
                        std::to_string(call.object) + " " + selectorName(call.address.mSelector) + " " +
                        std::to_string(call.byteCount));
        break;
      case fake::CallKind::ProcName:
        lines.push_back("name " + std::to_string(call.pid) + " " + std::to_string(call.bufferSize));
        break;
      case fake::CallKind::StringText:
        lines.push_back("text " + call.string->text);
        break;
      case fake::CallKind::Release:
        lines.push_back("release " + call.string->text);
        break;
    }
  }
  return lines;
}

InputUserSet surveyWith(fake::Script script) {
  fake::reset(std::move(script));
  InputUserSet users = coreAudioInputUsers();
  for (const fake::Call& call : fake::calls()) {
    if (call.kind != fake::CallKind::DataSize && call.kind != fake::CallKind::Data) continue;
    EXPECT_EQ(call.address.mScope, fourCharCode("glob"));
    EXPECT_EQ(call.address.mElement, 0U);
    EXPECT_EQ(call.qualifierSize, 0U);
    EXPECT_TRUE(call.qualifierNull);
  }
  for (const ScriptedString& handed : fake::handedOutStrings()) {
    EXPECT_EQ(handed.releases, 1) << handed.text;
  }
  return users;
}

fake::Script oneProcess() {
  fake::Script script;
  fake::addCapturingProcess(script, 5, 100, "com.example.rec", "rec");
  return script;
}

struct ListCase {
  const char* what;
  fake::Script script;
  std::vector<std::string> calls;
};

TEST(SurveyList, FailuresAndShortCountsGiveEmptySetWithNoFurtherCalls) {
  std::vector<ListCase> cases;
  {
    fake::Script s = oneProcess();
    s.listSizeStatus = fourCharCode("!obj");
    cases.push_back({"size query fails", s, {"size 1 prs# 0"}});
  }
  for (UInt32 bytes = 0; bytes < 4; ++bytes) {
    fake::Script s = oneProcess();
    s.listByteCount = bytes;
    cases.push_back({"byte count below 4", s, {"size 1 prs# 0"}});
  }
  {
    fake::Script s = oneProcess();
    s.listStatus = fourCharCode("!siz");
    cases.push_back({"data query fails", s, {"size 1 prs# 0", "data 1 prs# 4"}});
  }
  for (auto& c : cases) {
    EXPECT_TRUE(surveyWith(c.script).empty()) << c.what;
    EXPECT_EQ(trace(), c.calls) << c.what;
  }
}

TEST(SurveyList, VisitsEverySlotInOrderIncludingUnfilledOnes) {
  fake::Script s;
  fake::addCapturingProcess(s, 9, 1, std::nullopt, "a");
  fake::addCapturingProcess(s, 7, 2, std::nullopt, "b");
  fake::addCapturingProcess(s, 8, 3, std::nullopt, "c");
  s.listByteCount = 14;    // a ragged remainder is ignored
  s.listBytesWritten = 8;  // the third slot stays 0
  fake::addCapturingProcess(s, 0, 4, std::nullopt, "zero");
  s.list.resize(3);
  const InputUserSet users = surveyWith(s);
  EXPECT_EQ(users, (InputUserSet{{1, "", "a"}, {2, "", "b"}, {4, "", "zero"}}));
  std::vector<std::string> objects;
  for (const auto& line : trace()) {
    if (line.find(" piri ") != std::string::npos) objects.push_back(line);
  }
  EXPECT_THAT(trace().front(), "size 1 prs# 0");
  EXPECT_THAT(trace()[1], "data 1 prs# 12");
  EXPECT_THAT(objects, ElementsAre("data 9 piri 4", "data 7 piri 4", "data 0 piri 4"));
}

TEST(SurveyProcess, EachQueryGatesTheNext) {
  struct Case {
    const char* what;
    std::pair<UInt32, fake::Answer> change;
    bool kept;
    std::vector<std::string> callsAfterList;
  };
  const std::vector<std::string> full{"data 5 piri 4",        "data 5 ppid 4",           "data 5 pbid 8",
                                      "text com.example.rec", "release com.example.rec", "name 100 256"};
  const Case cases[] = {
      {"running with status error",
       {kAudioProcessPropertyIsRunningInput, fake::u32(1, -1)},
       false,
       {"data 5 piri 4"}},
      {"not running", {kAudioProcessPropertyIsRunningInput, fake::u32(0)}, false, {"data 5 piri 4"}},
      {"running value 2", {kAudioProcessPropertyIsRunningInput, fake::u32(2)}, false, {"data 5 piri 4"}},
      {"pid fails", {kAudioProcessPropertyPID, fake::failure(-1)}, false, {"data 5 piri 4", "data 5 ppid 4"}},
      {"bundle id fails",
       {kAudioProcessPropertyBundleID, fake::failure(-1)},
       true,
       {"data 5 piri 4", "data 5 ppid 4", "data 5 pbid 8", "name 100 256"}},
      {"bundle id null",
       {kAudioProcessPropertyBundleID, fake::Answer{}},
       true,
       {"data 5 piri 4", "data 5 ppid 4", "data 5 pbid 8", "name 100 256"}},
      {"all succeed", {kAudioProcessPropertyIsRunningInput, fake::u32(1)}, true, full},
  };
  for (const Case& c : cases) {
    fake::Script s = oneProcess();
    s.properties[{5, c.change.first}] = c.change.second;
    const InputUserSet users = surveyWith(s);
    std::vector<std::string> calls = trace();
    calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(calls, c.callsAfterList) << c.what;
    ASSERT_EQ(users.size(), c.kept ? 1U : 0U) << c.what;
    if (c.kept) {
      const bool hasBundle = c.callsAfterList == full;
      EXPECT_EQ(*users.begin(), (InputUser{100, hasBundle ? "com.example.rec" : "", "rec"})) << c.what;
    }
  }
}

TEST(SurveyProcess, NameComesFromBytesBeforeTheZeroByteAndNeverPastTheBuffer) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string longerThanTheBuffer(300, 'x');
  // The bytes as views: an array of cases holding strings of their own makes
  // GCC 12 at -O2 warn (-Wmaybe-uninitialized) about its clean-up paths.
  struct Case {
    const char* what;
    int result;
    std::string_view bytes;
    std::string name;
  };
  const Case cases[] = {
      {"failure ignores buffer", 0, {"ghost\0", 6}, ""},
      {"negative result", -1, {"ghost\0", 6}, ""},
      {"zero byte decides length", 40, {"abc\0def\0", 8}, "abc"},
      {"zero first byte", 1, {"\0abc", 4}, ""},
      {"no zero byte at all", 1, longerThanTheBuffer, std::string(256, 'x')},
      {"cut multibyte character", 1, {"caf\xC3\0", 5}, "caf" + r},
      {"utf-8 kept", 1, {"caf\xC3\xA9\0", 6}, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    fake::Script s = oneProcess();
    s.names[100] = {fake::NameAnswer{c.result, std::string(c.bytes)}};
    const InputUserSet users = surveyWith(s);
    ASSERT_EQ(users.size(), 1U) << c.what;
    EXPECT_EQ(users.begin()->name, c.name) << c.what;
  }
}

TEST(SurveyProcess, DuplicatesFoldIntoTheEarlierRecord) {
  const std::string composed = "com.Caf\xC3\xA9";
  const std::string decomposed = "com.Cafe\xCC\x81";
  fake::Script s;
  // The decomposed form first: neither a later record nor a normalized copy
  // may take its place.
  fake::addCapturingProcess(s, 2, 10, decomposed, "app");
  fake::addCapturingProcess(s, 3, 10, composed, "app");
  s.list = {2, 2, 3};  // listed twice: queried twice, still one member
  const InputUserSet users = surveyWith(s);
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users.begin()->bundleId, decomposed) << "the record from the earlier slot stays, byte for byte";
  const auto calls = trace();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "data 2 piri 4"), 2);
  EXPECT_EQ(fake::handedOutStrings().size(), 3U);
}

TEST(SurveyProcess, SamePidWithAnotherNameOrBundleIdIsAnotherMember) {
  fake::Script s;
  fake::addCapturingProcess(s, 2, 10, "com.example.a", "app");
  fake::addCapturingProcess(s, 3, 10, "org.other", "app");  // the name query gives "app" again
  fake::addCapturingProcess(s, 4, 20, "com.example.b", "");
  fake::addCapturingProcess(s, 5, 20, "com.example.b", "");
  // The process behind pid 20 renamed itself between the two name queries.
  s.names[20] = {{1, std::string("before\0", 7)}, {1, std::string("after\0", 6)}};
  EXPECT_EQ(surveyWith(s), (InputUserSet{{10, "com.example.a", "app"},
                                         {10, "org.other", "app"},
                                         {20, "com.example.b", "before"},
                                         {20, "com.example.b", "after"}}));
}

// Leaves non-zero bytes where the survey's locals will lie, so a value or
// buffer it forgets to set shows in the result.
[[gnu::noinline]] void scribbleOnStack() {
  volatile unsigned char bytes[16384];
  for (volatile unsigned char& byte : bytes) byte = 0xAB;
}

TEST(SurveyProcess, AnswersThatWriteNothingLeaveTheStartingValues) {
  struct Case {
    const char* what;
    std::optional<fake::Answer> running, pid;
    std::optional<fake::NameAnswer> name;
    InputUserSet users;
  };
  const Case cases[] = {
      {"running input starts at 0: not running", fake::Answer{}, {}, {}, {}},
      {"pid starts at 0", {}, fake::Answer{}, {}, {{0, "com.example.rec", "pid0"}}},
      // A zeroed buffer ends the name right after the bytes written.
      {"name buffer starts zeroed", {}, {}, fake::NameAnswer{1, "rec"}, {{100, "com.example.rec", "rec"}}},
  };
  for (const Case& c : cases) {
    fake::Script s = oneProcess();
    if (c.running) s.properties[{5, kAudioProcessPropertyIsRunningInput}] = *c.running;
    if (c.pid) s.properties[{5, kAudioProcessPropertyPID}] = *c.pid;
    if (c.name) s.names[100] = {*c.name};
    s.names[0] = {{1, std::string("pid0\0", 5)}};
    scribbleOnStack();
    EXPECT_EQ(surveyWith(s), c.users) << c.what;
  }
}

TEST(SurveyProcess, IllFormedBundleIdBecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string given, kept;
  };
  const Case cases[] = {
      {"com.example\xFF", "com.example" + r},
      {"com.caf\xC3", "com.caf" + r},
      {"\xED\xA0\x80.app", r + r + r + ".app"},  // a surrogate half in UTF-8's form
      {std::string("com.a\0b", 7), std::string("com.a\0b", 7)},
      {"com.Cafe\xCC\x81", "com.Cafe\xCC\x81"},
  };
  for (const Case& c : cases) {
    fake::Script s = oneProcess();
    fake::addCapturingProcess(s, 6, 200, "org.fine", "fine");
    s.properties[{5, kAudioProcessPropertyBundleID}] = fake::text(c.given);
    const InputUserSet users = surveyWith(s);
    EXPECT_EQ(users, (InputUserSet{{100, c.kept, "rec"}, {200, "org.fine", "fine"}})) << c.given;
    for (const InputUser& user : users) EXPECT_EQ(withReplacementCharacters(user.bundleId), user.bundleId);
  }
}

TEST(SurveyList, LongListIsVisitedWhole) {
  fake::Script s;
  s.list.resize(100000);  // object 0 answers nothing: dropped
  fake::addCapturingProcess(s, 7, 42, "com.example.last", "last");
  EXPECT_EQ(surveyWith(s), (InputUserSet{{42, "com.example.last", "last"}}));
}

// The address space is limited in the child, so the allocation fails
// whatever the machine: the survey answers the empty set, as for a failed
// query, and asks nothing more.
void surveyAbsurdListInLimitedAddressSpace() {
  fake::Script s = oneProcess();
  s.listByteCount = 0xFFFFFFFF;
  s.listStatus = fourCharCode("!big");  // were the allocation to succeed after all
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) std::_Exit(2);
  const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  const rlimit addressSpace{limit, limit};
  if (setrlimit(RLIMIT_AS, &addressSpace) != 0) std::_Exit(3);
  fake::reset(s);
  const bool empty = coreAudioInputUsers().empty();
  const bool onlyTheSizeQuery = trace() == std::vector<std::string>{"size 1 prs# 0"};
  std::_Exit(empty && onlyTheSizeQuery ? 0 : 1);
}

TEST(SurveyListDeathTest, AbsurdListSizeIsAFailedQueryNotTheEnd) {
  EXPECT_EXIT(surveyAbsurdListInLimitedAddressSpace(), ::testing::ExitedWithCode(0), "");
}

TEST(SurveyProcess, UnchangedAnswersGiveEqualSets) {
  fake::Script s = oneProcess();
  fake::addCapturingProcess(s, 6, -3, std::nullopt, "neg");
  EXPECT_EQ(surveyWith(s), surveyWith(s));
  EXPECT_EQ(surveyWith(s), (InputUserSet{{100, "com.example.rec", "rec"}, {-3, "", "neg"}}));
}

}  // namespace
}  // namespace micwatch
