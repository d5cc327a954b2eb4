// Fuzz target: the messages between a root run and its session workers
// (sessions/worker_messages.h), both ways.
//
// Input: a datagram as the channel hands it over, given to parseAnswer,
// parseJob and parseAsk. The same bytes, read from the front (missing bytes
// read as 0), also make an answer a worker could send, for encodeAnswer:
//   survey      8 bytes
//   count       a byte: how many inputs; 255: the cap and the next byte more
//   per input   while the input lasts, then the pids read again in turn
//               with empty texts (a list past the cap costs little so):
//               pid: 4 bytes; bundle id and name: a text each, a length
//               byte, a repeat byte and that many bytes, written (repeat % 16)
//               + 1 times (so a text can pass the cap), taken as they are:
//               bytes need not be UTF-8
//
// Properties: an answer parsed (a repeat of an earlier one's, or inputs)
// is within every cap (message size, count,
// text length; pids positive 32-bit numbers; texts valid UTF-8), and
// encoded again parses back equal, byte for byte. A job or an ask parsed
// and encoded again parses back equal. An answer a worker encodes always
// parses: the first inputs with a pid the parser takes, in order, each
// text the longest start of its UTF-8 form within the cap that cuts no
// character, and as many inputs as the caps let through.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "input_reader.h"
#include "model/text.h"
#include "platform/linux/sessions/worker_messages.h"
#include "property.h"

namespace {

namespace workers = micwatch::platform_linux;
using fuzz::check;
using fuzz::Reader;
using micwatch::InputUser;

// A text, as the input format above spells it: a length, a count, and the
// piece of that length repeated count times.
std::string textFrom(Reader& in) {
  const std::size_t length = in.byte();
  const std::size_t repeat = std::size_t{in.byte()} % 16 + 1;
  const std::string piece = in.bytes(length);
  std::string result;
  for (std::size_t i = 0; i < repeat; ++i) result += piece;
  return result;
}

bool sameBytes(const InputUser& a, const InputUser& b) {
  return a.pid == b.pid && a.bundleId == b.bundleId && a.name == b.name;
}

bool sameAnswer(const workers::WorkerAnswer& a, const workers::WorkerAnswer& b) {
  return a.survey == b.survey && a.sameAs == b.sameAs && a.served == b.served &&
         std::equal(a.inputs.begin(), a.inputs.end(), b.inputs.begin(), b.inputs.end(), sameBytes);
}

// Well-formed UTF-8 as RFC 3629 has it, checked by the library the tool
// uses: text it leaves as it is.
bool isUtf8(std::string_view text) { return micwatch::withReplacementCharacters(text) == text; }

void checkAnswer(std::string_view message) {
  const auto answer = workers::parseAnswer(message);
  if (!answer) return;
  check(message.size() <= workers::kMaxWorkerMessage, "an answer past the message cap parsed");
  check(answer->inputs.size() <= workers::kMaxAnsweredInputs, "more inputs than the cap parsed");
  for (const InputUser& input : answer->inputs) {
    check(input.pid > 0, "a pid not above 0 parsed", std::to_string(input.pid));
    check(
        input.bundleId.size() <= workers::kMaxAnsweredText && input.name.size() <= workers::kMaxAnsweredText,
        "a text past the cap parsed");
    check(isUtf8(input.bundleId) && isUtf8(input.name), "a text that is not UTF-8 parsed",
          input.bundleId + " " + input.name);
  }
  const std::string again = workers::encodeAnswer(*answer);
  check(again.size() <= workers::kMaxWorkerMessage, "a parsed answer encodes past the message cap");
  const auto reparsed = workers::parseAnswer(again);
  check(reparsed && sameAnswer(*reparsed, *answer), "a parsed answer encoded does not parse back the same",
        again);
}

void checkJob(std::string_view message) {
  const auto job = workers::parseJob(message);
  if (!job) return;
  check(job->parent >= 0, "a negative parent pid parsed");
  const std::string again = workers::encodeJob(*job);
  check(workers::parseJob(again) == job, "a parsed job encoded does not parse back the same", again);
}

void checkAsk(std::string_view message) {
  const auto survey = workers::parseAsk(message);
  if (!survey) return;
  check(workers::parseAsk(workers::encodeAsk(*survey)) == survey,
        "a parsed ask encoded does not parse back the same");
}

// The longest start of the UTF-8 form of text within the cap that cuts no
// character: what the parent is to receive of it.
std::string cutToCap(const std::string& text) {
  const std::string utf8 = micwatch::withReplacementCharacters(text);
  std::size_t end = std::min(utf8.size(), workers::kMaxAnsweredText);
  while (end < utf8.size() && end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0U) == 0x80U) --end;
  return utf8.substr(0, end);
}

void checkEncodedAnswer(std::string_view bytes) {
  Reader in(bytes);
  workers::WorkerAnswer answer;
  answer.survey = in.number(8);
  std::size_t count = in.byte();
  if (count == 255) count = workers::kMaxAnsweredInputs + in.byte();
  while (answer.inputs.size() < count && !in.empty()) {
    InputUser input;
    input.pid = static_cast<std::int32_t>(in.word());
    input.bundleId = textFrom(in);
    input.name = textFrom(in);
    answer.inputs.push_back(std::move(input));
  }
  for (std::size_t i = 0; !answer.inputs.empty() && answer.inputs.size() < count; ++i) {
    answer.inputs.push_back({answer.inputs[i].pid, {}, {}});
  }
  const std::string message = workers::encodeAnswer(answer);
  const auto parsed = workers::parseAnswer(message);
  check(parsed.has_value(), "an answer a worker encodes does not parse", message);
  check(parsed->survey == answer.survey, "the survey number changed on the way");

  // The inputs the parent may take, in order, as far as were sent.
  const std::size_t sent = parsed->inputs.size();
  std::size_t taken = 0;
  for (const InputUser& input : answer.inputs) {
    if (input.pid <= 0) continue;
    if (taken == sent) {
      // Cut short only at a cap: the count's, or the message's with no room
      // for this input, written out as JSON escapes at most six bytes a byte.
      const std::size_t largestInput = workers::kMaxAnsweredText * 2 * 6 + 16;
      check(sent == workers::kMaxAnsweredInputs || message.size() + largestInput > workers::kMaxWorkerMessage,
            "inputs left out with room for them");
      return;
    }
    const InputUser cut{input.pid, cutToCap(input.bundleId), cutToCap(input.name)};
    check(sameBytes(parsed->inputs[taken], cut), "an input sent is not the next one, cut to the cap",
          parsed->inputs[taken].bundleId + " " + parsed->inputs[taken].name);
    ++taken;
  }
  check(taken == sent, "more inputs sent than were given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkAnswer(bytes);
  checkJob(bytes);
  checkAsk(bytes);
  checkEncodedAnswer(bytes);
  return 0;
}
