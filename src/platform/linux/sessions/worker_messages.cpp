/*
 * Turns jobs, asks and answers into JSON text and back for the channel between a root run and its
 * workers. The parsers all start at messageObject, which checks size and version, and then check
 * each member they use; one that is absent, of the wrong type or out of range makes the whole
 * message nullopt, never a partly filled value. When it lists inputs, encodeAnswer cuts texts and
 * leaves out entries to stay within the limits parseAnswer holds it to.
 */
#include "platform/linux/sessions/worker_messages.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "model/text.h"

namespace micwatch::platform_linux {
namespace {

using nlohmann::json;

// The longest start of text within the cap that cuts no character in two,
// as UTF-8: bytes that are not would be written as U+FFFD, three bytes
// each, past the cap the parent holds the decoded text to.
std::string cutToCap(const std::string& text) {
  std::string utf8 = withReplacementCharacters(text);
  if (utf8.size() <= kMaxAnsweredText) return utf8;
  // The text is longer than the cap, so utf8[end] exists and is the first byte to be dropped. If
  // it continues a character, the cut moves back to that character's lead byte: a three-byte
  // character starting two bytes before the cap is dropped whole, and the result is two bytes
  // short of the cap.
  std::size_t end = kMaxAnsweredText;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  utf8.resize(end);
  return utf8;
}

// The object of a message when it parses, is an object and carries this
// protocol's version; exceptions are kept off, so malformed text is a
// discarded value rather than a throw.
std::optional<json> messageObject(std::string_view message) {
  // Checked before parsing, so an oversized message costs no parsing work.
  if (message.size() > kMaxWorkerMessage) return std::nullopt;
  json value = json::parse(message.begin(), message.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("v");
  if (version == value.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kWorkerProtocol) {
    return std::nullopt;
  }
  return value;
}

// The parser stores only non-negative whole numbers that fit 64 bits as unsigned, so -1, 1.0 and
// larger numbers are refused rather than converted. The max makes the callers' narrowing casts
// lossless.
std::optional<std::uint64_t> unsignedMember(const json& object, const char* name, std::uint64_t max) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
  const auto value = member->get<std::uint64_t>();
  return value <= max ? std::optional(value) : std::nullopt;
}

std::optional<std::string> cappedText(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() <= kMaxAnsweredText ? std::optional(text) : std::nullopt;
}

std::optional<InputUser> inputOf(const json& entry) {
  if (!entry.is_array() || entry.size() != 3 || !entry[0].is_number_unsigned()) return std::nullopt;
  const auto pid = entry[0].get<std::uint64_t>();
  // Zero names no process, and a pid such as 2147483648 would not fit the signed 32-bit field it
  // is cast to below.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  auto bundleId = cappedText(entry[1]);
  auto name = cappedText(entry[2]);
  if (!bundleId || !name) return std::nullopt;
  return InputUser{static_cast<std::int32_t>(pid), std::move(*bundleId), std::move(*name)};
}

}  // namespace

std::string encodeJob(const WorkerJob& job) {
  // An explicit array, because a default json value is null and an empty environment would then be
  // refused by parseJob. Pairs in an array also keep order and repeated names, which an object
  // would not.
  json environment = json::array();
  for (const auto& [name, value] : job.environment) environment.push_back({name, value});
  // Environment values may hold bytes that are not UTF-8; the replace handler writes U+FFFD for
  // them where the default one would throw.
  return json{{"v", kWorkerProtocol},
              {"uid", job.uid},
              {"gid", job.gid},
              {"parent", job.parent},
              {"readsEveryProcess", job.readsEveryProcess},
              {"environment", std::move(environment)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<WorkerJob> parseJob(std::string_view message) {
  const auto object = messageObject(message);
  if (!object) return std::nullopt;
  const auto uid = unsignedMember(*object, "uid", std::numeric_limits<std::uint32_t>::max());
  const auto gid = unsignedMember(*object, "gid", std::numeric_limits<std::uint32_t>::max());
  const auto parent = unsignedMember(*object, "parent", std::numeric_limits<std::int32_t>::max());
  const auto every = object->find("readsEveryProcess");
  const auto environment = object->find("environment");
  if (!uid || !gid || !parent || every == object->end() || !every->is_boolean() ||
      environment == object->end() || !environment->is_array()) {
    return std::nullopt;
  }
  WorkerJob job{static_cast<std::uint32_t>(*uid),
                static_cast<std::uint32_t>(*gid),
                static_cast<std::int32_t>(*parent),
                every->get<bool>(),
                {}};
  // One malformed entry refuses the whole job, so a worker never starts on part of its
  // environment.
  for (const json& entry : *environment) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      return std::nullopt;
    }
    job.environment.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  return job;
}

std::string encodeAsk(std::uint64_t survey) {
  return json{{"v", kWorkerProtocol}, {"survey", survey}}.dump();
}

std::optional<std::uint64_t> parseAsk(std::string_view message) {
  const auto object = messageObject(message);
  return object ? unsignedMember(*object, "survey", std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
}

std::string encodeAnswer(const WorkerAnswer& answer) {
  // A repeat names an earlier survey in place of the list, and its served and inputs are not sent.
  if (answer.sameAs) {
    return json{{"v", kWorkerProtocol}, {"survey", answer.survey}, {"sameAs", *answer.sameAs}}.dump();
  }
  // Room for the members around the list, however long the survey number.
  constexpr std::size_t kFraming = 64;
  json inputs = json::array();
  std::size_t size = kFraming;
  for (const InputUser& input : answer.inputs) {
    // One pid the parent refuses would have it refuse the whole answer.
    if (input.pid <= 0) continue;
    json entry = {input.pid, cutToCap(input.bundleId), cutToCap(input.name)};
    // Measured as dumped, since escaping lengthens text: a newline is one byte in the name and two
    // in JSON. The extra byte is the comma between entries.
    size += entry.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
    // Tested before the entry is added, so the one that would pass a limit is left out, and so are
    // all after it, even shorter ones.
    if (inputs.size() == kMaxAnsweredInputs || size > kMaxWorkerMessage) break;
    inputs.push_back(std::move(entry));
  }
  return json{{"v", kWorkerProtocol},
              {"survey", answer.survey},
              {"served", answer.served},
              {"inputs", std::move(inputs)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<WorkerAnswer> parseAnswer(std::string_view message) {
  const auto object = messageObject(message);
  if (!object) return std::nullopt;
  const auto survey = unsignedMember(*object, "survey", std::numeric_limits<std::uint64_t>::max());
  if (!survey) return std::nullopt;
  // The short form is known by having exactly three members; with any other count the message must
  // pass as a full answer below.
  if (object->size() == 3 && object->contains("sameAs")) {
    // No survey comes before 0, and the subtraction below would wrap to the largest 64-bit number
    // and let any sameAs through. For survey 5, sameAs may be 1 to 4.
    if (*survey == 0) return std::nullopt;
    const auto sameAs = unsignedMember(*object, "sameAs", *survey - 1);
    if (!sameAs || *sameAs == 0) return std::nullopt;
    return WorkerAnswer{.survey = *survey, .sameAs = sameAs, .served = false, .inputs = {}};
  }
  const auto served = object->find("served");
  const auto inputs = object->find("inputs");
  // Exactly v, survey, served and inputs: an unknown extra member refuses the answer, whereas
  // parseJob and parseAsk ignore one.
  if (object->size() != 4 || served == object->end() || !served->is_boolean() || inputs == object->end() ||
      !inputs->is_array() || inputs->size() > kMaxAnsweredInputs) {
    return std::nullopt;
  }
  WorkerAnswer answer{.survey = *survey, .sameAs = std::nullopt, .served = served->get<bool>(), .inputs = {}};
  // The count was held to kMaxAnsweredInputs above, which bounds this allocation whatever the
  // sender wrote.
  answer.inputs.reserve(inputs->size());
  for (const json& entry : *inputs) {
    auto input = inputOf(entry);
    if (!input) return std::nullopt;
    answer.inputs.push_back(std::move(*input));
  }
  return answer;
}

}  // namespace micwatch::platform_linux
