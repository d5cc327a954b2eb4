/*
 * Turns a set of input users into one line of JSON and writes it to a stream. The whole line is
 * built in memory first, so a failure leaves the stream untouched instead of holding half a line.
 */
#include "report/report.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace micwatch {
namespace {

using Json = nlohmann::ordered_json;

// The pointers refer into users, which must outlive the result and stay unchanged. Entries with
// equal pids come in no fixed order.
std::vector<const InputUser*> sortedByPid(const InputUserSet& users) {
  std::vector<const InputUser*> sorted;
  sorted.reserve(users.size());
  for (const auto& user : users) sorted.push_back(&user);
  std::sort(sorted.begin(), sorted.end(),
            [](const InputUser* a, const InputUser* b) { return a->pid < b->pid; });
  return sorted;
}

Json document(const InputUserSet& users) {
  // Made an array explicitly, so an empty set gives [] and not null.
  Json inputs = Json::array();
  for (const InputUser* user : sortedByPid(users)) {
    // ordered_json keeps the members in the order written here.
    inputs.push_back({{"pid", std::int64_t{user->pid}}, {"bundleId", user->bundleId}, {"name", user->name}});
  }
  return {{"inputs", std::move(inputs)}};
}

}  // namespace

std::optional<std::string> reportLine(const InputUserSet& users) {
  try {
    // Strict: text that is not UTF-8 fails the whole line instead of
    // writing invalid JSON.
    std::string line = document(users).dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

void writeReport(const InputUserSet& users, std::FILE* out) {
  const auto line = reportLine(users);
  if (!line) return;
  std::fwrite(line->data(), 1, line->size(), out);
  // Without the flush, a line written to a pipe or file could sit in the buffer until more output
  // came.
  std::fflush(out);
}

void emit(const InputUserSet& users) { writeReport(users, stdout); }

}  // namespace micwatch
