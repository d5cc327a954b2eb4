#include "platform/linux/pulse/frame_screen.h"

#include <algorithm>

namespace micwatch::platform_linux {
namespace {

constexpr std::uint32_t kControlChannel = 0xFFFFFFFF;
// A command and a tag, each a tagged 32-bit number: every message has them.
constexpr std::uint32_t kShortestFrame = 10;
// The protocol's most channels in a channel map or volume.
constexpr std::uint32_t kMaxChannels = 32;

std::uint32_t wordAt(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         bytes[3];
}

}  // namespace

bool FrameScreen::refuse() {
  refused_ = true;
  return false;
}

bool FrameScreen::take(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (refused_) return false;
    if (const std::size_t run = passOver(bytes.substr(at)); run > 0) {
      at += run;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    const bool taken = phase_ == Phase::kDescriptor ? takeDescriptor(byte)
                       : phase_ == Phase::kTag      ? takeTag(byte)
                                                    : takeValueByte(byte);
    if (!taken) return refuse();
  }
  return !refused_;
}

// Within a value, every byte up to the last one that could end it or the
// frame decides nothing: those are passed over at once (an answer is
// mostly strings and numbers), and the byte that may end the value is
// taken as every other byte is.
std::size_t FrameScreen::passOver(std::string_view bytes) {
  std::size_t run = 0;
  if (phase_ == Phase::kSkip) {
    run = std::min<std::size_t>(bytes.size(), skip_ - 1);
    skip_ -= static_cast<std::uint32_t>(run);
  } else if (phase_ == Phase::kString) {
    const std::string_view within = bytes.substr(0, left_ - 1);
    run = std::min(within.find('\0'), within.size());
  }
  left_ -= static_cast<std::uint32_t>(run);
  return run;
}

bool FrameScreen::takeDescriptor(std::uint8_t byte) {
  descriptor_[got_++] = byte;
  if (got_ < sizeof descriptor_) return true;
  got_ = 0;
  const std::uint32_t length = wordAt(descriptor_);
  const bool control = wordAt(descriptor_ + 4) == kControlChannel && wordAt(descriptor_ + 8) == 0 &&
                       wordAt(descriptor_ + 12) == 0 && wordAt(descriptor_ + 16) == 0;
  if (!control || length < kShortestFrame || length > kMaxFrameBytes) return false;
  left_ = length;
  phase_ = Phase::kTag;
  return true;
}

bool FrameScreen::expect(std::uint32_t bytes, Phase then) {
  if (bytes > left_) return false;
  if (bytes == 0) {
    valueDone();
    return true;
  }
  skip_ = bytes;
  got_ = 0;
  number_ = 0;
  phase_ = then;
  return true;
}

// A value is whole: the next tag follows, or the frame ends here, and with
// it any property list.
void FrameScreen::valueDone() {
  phase_ = Phase::kTag;
  if (left_ > 0) return;
  if (inList_) {
    refused_ = true;
    return;
  }
  phase_ = Phase::kDescriptor;
  got_ = 0;
}

bool FrameScreen::takeTag(std::uint8_t tag) {
  --left_;
  tag_ = tag;
  switch (tag) {
    case 't':
      if (inList_ && ++listed_ > kMaxListedProperties) return false;
      return expect(1, Phase::kString);
    case 'N':
      inList_ = false;
      return expect(0, Phase::kTag);
    case 'P':
      if (inList_) return false;
      inList_ = true;
      listed_ = 0;
      return expect(0, Phase::kTag);
    case '0':
    case '1':
    case 'f':
      return expect(0, Phase::kTag);
    case 'B':
      return expect(1, Phase::kSkip);
    case 'L':
    case 'V':
      return expect(4, Phase::kSkip);
    case 'a':
      return expect(6, Phase::kSkip);
    case 'R':
    case 'r':
    case 'T':
    case 'U':
      return expect(8, Phase::kSkip);
    case 'm':
    case 'v':
      return expect(1, Phase::kCount);
    case 'x':
      return expect(4, Phase::kLength);
    default:
      return false;
  }
}

bool FrameScreen::takeValueByte(std::uint8_t byte) {
  --left_;
  switch (phase_) {
    case Phase::kString:
      if (byte == 0) {
        valueDone();
        return !refused_;
      }
      return left_ > 0;
    case Phase::kCount: {
      if (byte > kMaxChannels) return false;
      const std::uint32_t each = tag_ == 'v' ? 4 : 1;
      return expect(byte * each, Phase::kSkip);
    }
    case Phase::kLength:
      number_ = number_ << 8 | byte;
      if (--skip_ > 0) return true;
      return expect(number_, Phase::kSkip);
    default:
      if (--skip_ > 0) return true;
      valueDone();
      return !refused_;
  }
}

}  // namespace micwatch::platform_linux
