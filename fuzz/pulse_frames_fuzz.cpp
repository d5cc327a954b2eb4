// Fuzz target: the bytes a server sends over the PulseAudio protocol,
// through the frame screen (frame_screen.h) that reads them before the
// client library does, in pieces cut as the input says.
//
// Input: a byte that seeds where the stream is cut (0: not cut at all),
// then the stream itself.
//
// Property: the screen's verdict does not depend on how the stream comes
// cut; and it is the verdict of a second reading, done here whole and
// plainly: the stream passes exactly while every frame in it, as far as it
// has come, is on the control channel with no offset or flags, of a length
// between 10 bytes and kMaxFrameBytes, and holds only values of known tags
// within the frame's length, channel counts of at most 32, property lists
// of at most kMaxListedProperties entries, neither nested nor left open at
// the frame's end. Whether the stream ends between frames is told alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/pulse/frame_screen.h"
#include "property.h"

namespace {

using micwatch::platform_linux::FrameScreen;
using micwatch::platform_linux::kMaxFrameBytes;
using micwatch::platform_linux::kMaxListedProperties;

std::uint32_t wordAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

enum class Verdict { kPasses, kRefused, kNotWhole };

// One frame's tagstruct of `declared` bytes, of which `body` has come:
// refused, passing, or passing so far with more to come.
Verdict readTagstruct(std::string_view body, std::size_t declared) {
  bool inList = false;
  std::size_t listed = 0;
  std::size_t at = 0;
  // A value of so many more bytes: past the frame's end it is refused,
  // past what has come it is not whole yet.
  const auto fits = [&](std::size_t bytes) -> std::optional<Verdict> {
    if (declared - at < bytes) return Verdict::kRefused;
    if (body.size() - at < bytes) return Verdict::kNotWhole;
    return std::nullopt;
  };
  while (at < declared) {
    if (at == body.size()) return Verdict::kNotWhole;
    const char tag = body[at++];
    std::size_t skip = 0;
    switch (tag) {
      case 't': {
        if (inList && ++listed > kMaxListedProperties) return Verdict::kRefused;
        const std::size_t end = body.substr(0, declared).find('\0', at);
        if (end == std::string_view::npos)
          return body.size() < declared ? Verdict::kNotWhole : Verdict::kRefused;
        at = end + 1;
        continue;
      }
      case 'N':
        inList = false;
        continue;
      case 'P':
        if (inList) return Verdict::kRefused;
        inList = true;
        listed = 0;
        continue;
      case '0':
      case '1':
      case 'f':
        continue;
      case 'B':
        skip = 1;
        break;
      case 'L':
      case 'V':
        skip = 4;
        break;
      case 'a':
        skip = 6;
        break;
      case 'R':
      case 'r':
      case 'T':
      case 'U':
        skip = 8;
        break;
      case 'm':
      case 'v': {
        if (const auto verdict = fits(1)) return *verdict;
        const auto channels = static_cast<std::uint8_t>(body[at++]);
        if (channels > 32) return Verdict::kRefused;
        skip = channels * std::size_t{tag == 'v' ? 4U : 1U};
        break;
      }
      case 'x':
        if (const auto verdict = fits(4)) return *verdict;
        skip = wordAt(body, at);
        at += 4;
        break;
      default:
        return Verdict::kRefused;
    }
    if (const auto verdict = fits(skip)) return *verdict;
    at += skip;
  }
  return inList ? Verdict::kRefused : Verdict::kPasses;
}

// The stream read whole, frame by frame: refused, passing up to a frame's
// end, or passing so far in the middle of a frame.
Verdict readStream(std::string_view stream) {
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 20) return Verdict::kNotWhole;
    const std::uint32_t length = wordAt(stream, at);
    const bool control = wordAt(stream, at + 4) == 0xFFFFFFFF && wordAt(stream, at + 8) == 0 &&
                         wordAt(stream, at + 12) == 0 && wordAt(stream, at + 16) == 0;
    if (!control || length < 10 || length > kMaxFrameBytes) return Verdict::kRefused;
    at += 20;
    const Verdict frame = readTagstruct(stream.substr(at, length), length);
    if (frame != Verdict::kPasses) return frame;
    at += length;
  }
  return Verdict::kPasses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameScreen whole;
  const bool wholePasses = whole.take(stream);
  const Verdict reading = readStream(stream);
  fuzz::check(wholePasses == (reading != Verdict::kRefused), "the screen's verdict is the whole reading's",
              stream);
  if (wholePasses) {
    fuzz::check(whole.betweenFrames() == (reading == Verdict::kPasses), "both tell where the stream ends",
                stream);
  }
  if (seed == 0) return 0;
  FrameScreen cut;
  bool cutPasses = true;
  std::uint32_t state = seed;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1103515245U + 12345U;
    const std::size_t piece = 1 + (state >> 16) % 64;
    cutPasses = cut.take(stream.substr(at, piece)) && cutPasses;
    at += piece;
  }
  fuzz::check(cutPasses == wholePasses, "the verdict does not depend on where the stream is cut", stream);
  fuzz::check(cut.betweenFrames() == whole.betweenFrames(), "cut or not, the stream ends in the same place");
  return 0;
}
