/*
 * Checks the report both as exact bytes and by parsing it back, so that escaping, order and outer
 * form are each covered. An in-memory stream shows what writeReport really puts out, including
 * nothing at all for a line that cannot be made.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>

namespace micwatch {
namespace {

using Json = nlohmann::ordered_json;

// Parses a report line back, checking its outer form on the way.
Json parsedLine(const InputUserSet& users) {
  const auto line = reportLine(users);
  EXPECT_TRUE(line.has_value());
  if (!line) return {};
  // find gives the first line feed; if that is the last byte, there is no other.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "exactly one line feed, at the end";
  Json parsed = Json::parse(*line);
  // Dumping the parsed value again yields the same bytes only if the line had no extra spaces;
  // ordered_json keeps the member order.
  EXPECT_EQ(parsed.dump() + "\n", *line) << "compact";
  return parsed;
}

TEST(ReportLine, EmptySetIsExactBytes) {
  EXPECT_EQ(reportLine({}), std::optional<std::string>("{\"inputs\":[]}\n"));
}

TEST(ReportLine, MembersSortedBySignedPidWithAllFields) {
  const InputUserSet users{{7, "com.b", "b"},      {-5, "", ""},           {0, "c", "c"},
                           {INT32_MAX, "", "max"}, {INT32_MIN, "", "min"}, {7, "com.a", "b"}};
  const Json inputs = parsedLine(users)["inputs"];
  ASSERT_EQ(inputs.size(), 6U);
  // INT32_MIN comes first only if pids compare as signed numbers.
  const std::vector<std::int64_t> expected{INT32_MIN, -5, 0, 7, 7, INT32_MAX};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(inputs[i].size(), 3U);
    EXPECT_EQ(inputs[i]["pid"].get<std::int64_t>(), expected[i]);
    EXPECT_TRUE(inputs[i]["bundleId"].is_string());
    EXPECT_TRUE(inputs[i]["name"].is_string());
  }
  EXPECT_EQ(inputs[1]["bundleId"], "");
  EXPECT_EQ(inputs[1]["name"], "");
  // Two entries share pid 7 and their order is not fixed, so their bundle ids are compared as a
  // set.
  const std::set<std::string> sevens{inputs[3]["bundleId"], inputs[4]["bundleId"]};
  EXPECT_EQ(sevens, (std::set<std::string>{"com.a", "com.b"}));
}

TEST(ReportLine, TextIsEscapedAndRoundTrips) {
  // The third text contains a NUL, so its length of 11 is given; the literal would otherwise end
  // after "nul".
  const std::string names[] = {
      "quote\" backslash\\ slash/", "line\nfeed\rreturn\ttab", std::string("nul\0bell\x07\x1f\x7f", 11),
      "Caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x8E\xA4",  // includes U+2028
  };
  for (const auto& name : names) {
    const Json inputs = parsedLine({{1, name, name}})["inputs"];
    ASSERT_EQ(inputs.size(), 1U);
    EXPECT_EQ(inputs[0]["name"], name);
    EXPECT_EQ(inputs[0]["bundleId"], name);
  }
}

TEST(WriteReport, FailedLineWritesNothingAndNextLineIsWhole) {
  char* buffer = nullptr;
  std::size_t size = 0;
  // The stream brings buffer and size up to date on a flush or close, so reading them before
  // fclose also tests the flush.
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  // The byte FF never occurs in UTF-8, so the strict dump fails.
  writeReport({{1, "", "bad \xFF name"}}, out);
  EXPECT_EQ(size, 0U);
  writeReport({{2, "", "ok"}}, out);  // flushed by writeReport itself
  EXPECT_EQ(std::string(buffer, size), "{\"inputs\":[{\"pid\":2,\"bundleId\":\"\",\"name\":\"ok\"}]}\n");
  std::fclose(out);
  // open_memstream allocates the buffer and leaves it to the caller to free once the stream is
  // closed.
  std::free(buffer);
}

}  // namespace
}  // namespace micwatch
