#pragma once

// What a root run and its session workers say to each other over a
// worker's channel: one datagram per message, a JSON object of plain values
// carrying the protocol's version. The parent takes a worker's answer as
// outside input: the worker runs as the session's user and reads that
// user's server, so its answer is parsed strictly, against caps on size,
// counts and text lengths, and one that breaks any of them is refused
// whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/input_user.h"

namespace micwatch::platform_linux {

inline constexpr int kWorkerProtocol = 2;

// The caps on what a worker may answer. A worker itself sends no more: it
// cuts each text at the cap (at a character's start) and lists at most the
// cap's count of processes, and no more than fit the message's cap.
inline constexpr std::size_t kMaxWorkerMessage = std::size_t{256} * 1024;
inline constexpr std::size_t kMaxAnsweredInputs = 1024;
inline constexpr std::size_t kMaxAnsweredText = 1024;

// What a worker is to become and where it is to look, sent first.
struct WorkerJob {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The parent's pid: a worker whose parent is another has been orphaned
  // before it could ask to be ended with it.
  std::int32_t parent = 0;
  // Kept on the way to the user for what its claim checks need: the
  // system-wide server serves every user, and backing a client's pid means
  // reading that client's descriptors.
  bool readsEveryProcess = false;
  // The environment the worker's survey runs in, as the user's own run
  // would have it.
  std::vector<std::pair<std::string, std::string>> environment;

  bool operator==(const WorkerJob&) const = default;
};

std::string encodeJob(const WorkerJob& job);
std::optional<WorkerJob> parseJob(std::string_view message);

// One survey asked of a worker, by its number.
std::string encodeAsk(std::uint64_t survey);
std::optional<std::uint64_t> parseAsk(std::string_view message);

struct WorkerAnswer {
  std::uint64_t survey = 0;
  // Set when this answer is the same as the worker's answer to that
  // earlier survey, served and inputs alike: then neither is sent, and
  // both are left empty here.
  std::optional<std::uint64_t> sameAs;
  // Whether the worker's server answered this survey.
  bool served = false;
  std::vector<InputUser> inputs;
};

// Texts made UTF-8 and cut to the cap, the list to its cap, inputs without
// a pid above 0 left out: what is sent always parses.
std::string encodeAnswer(const WorkerAnswer& answer);
// Nothing unless the message is an answer of this protocol within every
// cap: an object holding exactly "v", "survey", "served" and "inputs", each
// input an array of a positive pid, an application id and a name; or
// exactly "v", "survey" and "sameAs", an earlier survey above 0.
std::optional<WorkerAnswer> parseAnswer(std::string_view message);

}  // namespace micwatch::platform_linux
