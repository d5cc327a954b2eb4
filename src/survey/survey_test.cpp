#include "survey/survey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake/fake_platform.h"

namespace micwatch {
namespace {

using ::testing::ElementsAre;

// Takes the code apart from the highest byte down; the cast keeps the low byte after each shift.
// 0x70727323 gives 0x70, 0x72, 0x73, 0x23, which reads "prs#".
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
        // The last number is the byte count the survey passed in, not the one it got back: a size
        // query shows 0 even when the script answers 14.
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
        // The text is read after the survey has released the string, so the fake must keep
        // handed-out strings alive until the next reset.
        lines.push_back("release " + call.string->text);
        break;
    }
  }
  return lines;
}

// Taking the script by value lets a caller run the same one again. Address, qualifier and release
// checks sit here so that they apply to whatever script a test brings.
InputUserSet surveyWith(fake::Script script) {
  fake::reset(std::move(script));
  InputUserSet users = currentInputUsers();
  for (const fake::Call& call : fake::calls()) {
    if (call.kind != fake::CallKind::DataSize && call.kind != fake::CallKind::Data) continue;
    EXPECT_EQ(call.address.mScope, fourCharCode("glob"));
    EXPECT_EQ(call.address.mElement, 0U);
    EXPECT_EQ(call.qualifierSize, 0U);
    EXPECT_TRUE(call.qualifierNull);
  }
  // Exactly one release for each string: 0 would be a leak, 2 a release of something no longer
  // owned. This also covers strings whose record the set then drops as a duplicate.
  for (const PlatformString& handed : fake::handedOutStrings()) {
    EXPECT_EQ(handed.releases, 1) << handed.text;
  }
  return users;
}

// The baseline in which each query succeeds. Expected traces elsewhere spell out its object 5 and
// pid 100, so changing either number breaks them.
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
  // 0 to 3 bytes divide down to zero slots, so the survey must stop before it allocates or asks
  // for data.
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
  // Object 0 can answer but is cut from the list again below, so only the slot left at 0 leads to
  // it. The sizes work out as 14 / 4 = 3 slots, hence a capacity of 12; the 8 bytes written fill
  // slots 9 and 7, and object 8 is never seen.
  fake::addCapturingProcess(s, 0, 4, std::nullopt, "zero");
  s.list.resize(3);
  const InputUserSet users = surveyWith(s);
  EXPECT_EQ(users, (InputUserSet{{1, "", "a"}, {2, "", "b"}, {4, "", "zero"}}));
  std::vector<std::string> objects;
  for (const auto& line : trace()) {
    // The running-input query comes first for each visited object, so these lines give the
    // visiting order, which the resulting set cannot show.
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
  // The bundle id query passes 8 bytes because it fetches a pointer, the others 4 for an integer.
  // Text must come before release: the survey copies the characters while it still holds the
  // reference.
  const std::vector<std::string> full{"data 5 piri 4",        "data 5 ppid 4",           "data 5 pbid 8",
                                      "text com.example.rec", "release com.example.rec", "name 100 256"};
  // A value counts only with status 0, so a 1 that arrives with an error is not running, and
  // neither is a 2. A missing pid drops the process, while a missing bundle id only leaves that
  // field empty.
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
    // Drops the size and data queries for the list, which are the same in all cases.
    calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_EQ(calls, c.callsAfterList) << c.what;
    // Must be an ASSERT: begin() is dereferenced below, which an empty set does not allow.
    ASSERT_EQ(users.size(), c.kept ? 1U : 0U) << c.what;
    if (c.kept) {
      const bool hasBundle = c.callsAfterList == full;
      EXPECT_EQ(*users.begin(), (InputUser{100, hasBundle ? "com.example.rec" : "", "rec"})) << c.what;
    }
  }
}

TEST(SurveyProcess, NameComesFromBytesBeforeTheZeroByteAndNeverPastTheBuffer) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    fake::NameAnswer answer;
    std::string name;
  };
  const Case cases[] = {
      {"failure ignores buffer", {0, std::string("ghost\0", 6)}, ""},
      {"negative result", {-1, std::string("ghost\0", 6)}, ""},
      {"zero byte decides length", {40, std::string("abc\0def\0", 8)}, "abc"},
      {"zero first byte", {1, std::string("\0abc", 4)}, ""},
      {"no zero byte at all", {1, std::string(300, 'x')}, std::string(256, 'x')},
      {"cut multibyte character", {1, std::string("caf\xC3\0", 5)}, "caf" + r},
      {"utf-8 kept", {1, std::string("caf\xC3\xA9\0", 6)}, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    fake::Script s = oneProcess();
    s.names[100] = c.answer;
    const InputUserSet users = surveyWith(s);
    ASSERT_EQ(users.size(), 1U) << c.what;
    EXPECT_EQ(users.begin()->name, c.name) << c.what;
  }
}

TEST(SurveyProcess, DuplicatesFoldIntoTheEarlierRecord) {
  const std::string composed = "com.Caf\xC3\xA9";
  const std::string decomposed = "com.Cafe\xCC\x81";
  fake::Script s;
  fake::addCapturingProcess(s, 2, 10, composed, "app");
  fake::addCapturingProcess(s, 3, 10, decomposed, "app");
  s.list.push_back(2);                                      // listed twice: queried twice, still one member
  fake::addCapturingProcess(s, 4, 10, "org.other", "app");  // same pid, other bundle id
  const InputUserSet users = surveyWith(s);
  ASSERT_EQ(users.size(), 2U);
  const auto calls = trace();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "data 2 piri 4"), 2);
  const auto folded = users.find({10, decomposed, "app"});
  ASSERT_NE(folded, users.end());
  EXPECT_EQ(folded->bundleId, composed) << "the record from the earlier slot stays";
  EXPECT_EQ(users.count({10, "org.other", "app"}), 1U);
  EXPECT_EQ(fake::handedOutStrings().size(), 4U);
}

TEST(SurveyProcess, UnchangedAnswersGiveEqualSets) {
  fake::Script s = oneProcess();
  // A negative pid is passed on as given, since the survey only checks that the query succeeded.
  fake::addCapturingProcess(s, 6, -3, std::nullopt, "neg");
  EXPECT_EQ(surveyWith(s), surveyWith(s));
  EXPECT_EQ(surveyWith(s), (InputUserSet{{100, "com.example.rec", "rec"}, {-3, "", "neg"}}));
}

}  // namespace
}  // namespace micwatch
