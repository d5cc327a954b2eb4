/*
 * Checks the messages between a root run and its workers mainly by round trip: what the encoders
 * write goes straight to the matching parser, so both sides must agree on one format. Two tests
 * hand encodeAnswer more or worse than the parser takes and expect a trimmed answer that still
 * parses. The last test skips the encoders and feeds the parsers handwritten JSON, where a breach
 * of the rules must refuse the whole message.
 */
#include "platform/linux/sessions/worker_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace micwatch::platform_linux {
namespace {

TEST(WorkerMessages, WhatIsSentParsesBackTheSame) {
  // The uid and gid differ, so a swap of the two on either side shows up in the comparison. The
  // non-ASCII home must come back byte for byte.
  const WorkerJob job{1000, 1001, 42, true, {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/ä"}}};
  EXPECT_EQ(parseJob(encodeJob(job)), job);
  EXPECT_EQ(parseAsk(encodeAsk(7)), 7U);

  // The second input sits at the lower edge of what is legal: pid 1 and an empty application id,
  // which is accepted rather than treated as missing.
  const WorkerAnswer answer{.survey = 9,
                            .sameAs = std::nullopt,
                            .served = true,
                            .inputs = {{4242, "org.example.Recorder", "recorder"}, {1, "", "ßtraße"}}};
  const auto parsed = parseAnswer(encodeAnswer(answer));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->survey, 9U);
  EXPECT_EQ(parsed->sameAs, std::nullopt);
  EXPECT_TRUE(parsed->served);
  ASSERT_EQ(parsed->inputs.size(), 2U);
  EXPECT_EQ(parsed->inputs[0].pid, 4242);
  EXPECT_EQ(parsed->inputs[0].bundleId, "org.example.Recorder");
  EXPECT_EQ(parsed->inputs[1].name, "ßtraße");
  // A server that did not answer is still a valid answer: served comes back false, which differs
  // from the empty optional of a refused message.
  EXPECT_FALSE(parseAnswer(encodeAnswer({.survey = 9, .sameAs = std::nullopt, .served = false, .inputs = {}}))
                   ->served);

  // The encoder is given served and inputs along with sameAs and must drop both, since parseAnswer
  // refuses a repeat that carries either. Survey 9 is a legal reference here because it is above 0
  // and earlier than 12.
  const auto repeated =
      parseAnswer(encodeAnswer({.survey = 12, .sameAs = 9, .served = true, .inputs = answer.inputs}));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->survey, 12U);
  EXPECT_EQ(repeated->sameAs, 9U);
  EXPECT_TRUE(repeated->inputs.empty()) << "a repeat carries nothing of the answer it repeats";
}

// A worker never sends what its parent would refuse: texts are cut at a
// character's start, the list at its cap.
TEST(WorkerMessages, AnAnswerPastTheCapsIsCutToThemAndStillParses) {
  WorkerAnswer answer{.survey = 1, .sameAs = std::nullopt, .served = true, .inputs = {}};
  std::string twoByteRun;
  // One two-byte character per byte of the cap makes 2048 bytes, twice what a text may hold.
  for (std::size_t at = 0; at < kMaxAnsweredText; ++at) twoByteRun += "é";
  for (std::size_t pid = 1; pid <= kMaxAnsweredInputs + 5; ++pid) {
    // The leading "a" puts each two-byte character at an odd offset, so the 1024-byte cap falls
    // inside one. The cut has to step back to 1 + 2 * 511 = 1023 bytes.
    answer.inputs.push_back({static_cast<std::int32_t>(pid), "a" + twoByteRun, twoByteRun});
  }
  // With about 2 KB of text left per input, 1024 inputs would need some 2 MB, so here the 256 KiB
  // message cap ends the list well before the count cap does.
  const auto parsed = parseAnswer(encodeAnswer(answer));
  ASSERT_TRUE(parsed);
  // Inputs this short, about ten bytes each, fit the message cap easily, so the count cap alone
  // decides: 1029 go in and 1024 come out. They all share pid 7, so duplicates are kept, not
  // merged.
  EXPECT_EQ(parseAnswer(encodeAnswer({.survey = 1,
                                      .sameAs = std::nullopt,
                                      .served = true,
                                      .inputs = std::vector<InputUser>(kMaxAnsweredInputs + 5, {7, "", ""})}))
                ->inputs.size(),
            kMaxAnsweredInputs);
  // The exact count depends on how the JSON is laid out, so only its bounds are checked.
  EXPECT_GT(parsed->inputs.size(), 1U);
  EXPECT_LE(parsed->inputs.size(), kMaxAnsweredInputs);
  const std::string& id = parsed->inputs.front().bundleId;
  EXPECT_LE(id.size(), kMaxAnsweredText);
  EXPECT_EQ(id.size() % 2, 1U);  // "a", then whole two-byte characters only
}

// Nor anything that would have it refuse the whole answer: bytes that are
// not UTF-8, which the JSON would carry as U+FFFD, three bytes each, past
// the cap; a pid the parent takes for no process.
TEST(WorkerMessages, AnAnswerWithTextsNotUtf8OrPidsNotAbove0StillParses) {
  const std::string notUtf8(kMaxAnsweredText, '\xff');
  // The refused pids stand on both sides of the good one, so dropping them must neither end the
  // list early nor shift its texts. The name ends in the first byte of a two-byte character whose
  // second byte is missing.
  const WorkerAnswer answer{.survey = 3,
                            .sameAs = std::nullopt,
                            .served = true,
                            .inputs = {{0, "zero", ""}, {4242, notUtf8, "a\xc3"}, {-7, "", ""}}};

  const auto parsed = parseAnswer(encodeAnswer(answer));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->inputs.size(), 1U) << "the input with a pid above 0";
  EXPECT_EQ(parsed->inputs[0].pid, 4242);
  // Replacement happens before the cut: 1024 bad bytes would grow to 3072, and 341 whole
  // characters, 1023 bytes, are what fits. A 342nd would end at 1026.
  std::string replaced;
  while (replaced.size() + 3 <= kMaxAnsweredText) replaced += "\uFFFD";
  EXPECT_EQ(parsed->inputs[0].bundleId, replaced) << "U+FFFD for each byte, as many as fit";
  EXPECT_EQ(parsed->inputs[0].name, "a\uFFFD");
}

TEST(WorkerMessages, AnythingButAnAnswerWithinTheCapsIsRefused) {
  const std::string longText(kMaxAnsweredText + 1, 'x');
  std::string tooMany = R"({"v":2,"survey":1,"served":true,"inputs":[)";
  // The loop runs up to and including the cap, which gives 1025 inputs, one too many.
  for (std::size_t at = 0; at <= kMaxAnsweredInputs; ++at)
    tooMany += std::string(at ? "," : "") + R"([1,"",""])";
  tooMany += "]}";
  // The padding alone is as long as the message cap, so the text around it takes the whole past
  // it.
  const std::string oversized =
      R"({"v":2,"survey":1,"served":true,"inputs":[],"pad":")" + std::string(kMaxWorkerMessage, ' ') + "\"}";
  // The rows spell the version as 2, so they must follow kWorkerProtocol when it changes, or they
  // are refused for their version and no longer test their own rule. The last row is not a raw
  // string because \xff has to become a real byte. For survey 5 the legal sameAs values are 1 to
  // 4, hence the rows with 0, 5 and 6.
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "inputs"},
      {"cut in half", R"({"v":2,"survey":1,"served":true,"inputs":[[1,"a",)"},
      {"not an object", R"([1,2,3])"},
      {"no version", R"({"survey":1,"served":true,"inputs":[]})"},
      {"another version", R"({"v":1,"survey":1,"served":true,"inputs":[]})"},
      {"version as text", R"({"v":"2","survey":1,"served":true,"inputs":[]})"},
      {"no survey", R"({"v":2,"served":true,"inputs":[]})"},
      {"negative survey", R"({"v":2,"survey":-1,"served":true,"inputs":[]})"},
      {"no inputs", R"({"v":2,"survey":1,"served":true})"},
      {"a member more", R"({"v":2,"survey":1,"served":true,"inputs":[],"extra":0})"},
      {"not said whether served", R"({"v":2,"survey":1,"inputs":[]})"},
      {"served as a number", R"({"v":2,"survey":1,"served":1,"inputs":[]})"},
      {"a repeat of survey 0", R"({"v":2,"survey":5,"sameAs":0})"},
      {"a repeat of itself", R"({"v":2,"survey":5,"sameAs":5})"},
      {"a repeat of a later survey", R"({"v":2,"survey":5,"sameAs":6})"},
      {"a repeat as text", R"({"v":2,"survey":5,"sameAs":"4"})"},
      {"a repeat with inputs", R"({"v":2,"survey":5,"sameAs":4,"inputs":[]})"},
      {"a repeat said served", R"({"v":2,"survey":5,"sameAs":4,"served":true})"},
      {"inputs not a list", R"({"v":2,"survey":1,"served":true,"inputs":{}})"},
      {"pid 0", R"({"v":2,"survey":1,"served":true,"inputs":[[0,"",""]]})"},
      {"negative pid", R"({"v":2,"survey":1,"served":true,"inputs":[[-5,"",""]]})"},
      {"pid past 32 bits", R"({"v":2,"survey":1,"served":true,"inputs":[[2147483648,"",""]]})"},
      {"pid as text", R"({"v":2,"survey":1,"served":true,"inputs":[["5","",""]]})"},
      {"pid as a fraction", R"({"v":2,"survey":1,"served":true,"inputs":[[5.5,"",""]]})"},
      {"null for a name", R"({"v":2,"survey":1,"served":true,"inputs":[[5,"",null]]})"},
      {"two fields", R"({"v":2,"survey":1,"served":true,"inputs":[[5,""]]})"},
      {"four fields", R"({"v":2,"survey":1,"served":true,"inputs":[[5,"","",""]]})"},
      {"text past its cap", R"({"v":2,"survey":1,"served":true,"inputs":[[5,")" + longText + R"(",""]]})"},
      {"too many inputs", tooMany},
      {"past the size cap", oversized},
      {"invalid UTF-8", "{\"v\":2,\"survey\":1,\"served\":true,\"inputs\":[[5,\"\xff\",\"\"]]}"},
  };
  for (const auto& entry : cases) EXPECT_FALSE(parseAnswer(entry.message)) << entry.what;
  // A negative uid must be refused, not wrapped to a large unsigned one.
  EXPECT_FALSE(parseJob(R"({"v":2,"uid":-1,"gid":0,"parent":1,"readsEveryProcess":false,"environment":[]})"));
  // An environment entry needs both a name and a value.
  EXPECT_FALSE(
      parseJob(R"({"v":2,"uid":0,"gid":0,"parent":1,"readsEveryProcess":false,"environment":[["A"]]})"));
  EXPECT_FALSE(parseAsk(R"({"v":2})"));
}

}  // namespace
}  // namespace micwatch::platform_linux
