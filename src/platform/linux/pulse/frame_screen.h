#pragma once

// What a server sends over the PulseAudio native protocol, looked at
// before the client library reads it. libpulse takes in a frame of many
// megabytes whole, then parses it with no bound of its own: the work a
// property list costs it grows as the square of its entries, and its
// memory with them. The screen walks the stream as it comes, frame by
// frame, value by value, and refuses it at the first frame the tool cannot
// bound; the connection is then dropped before the library has that frame
// whole.
//
// A frame is a descriptor of five big-endian 32-bit words (the length of
// what follows, the channel, an offset in two words, flags) and a
// tagstruct: typed values, each a tag byte and its bytes ('L' a 32-bit
// number, 't' a string ending in a zero byte, 'x' bytes after their
// length, 'P' a property list of key, length and value until 'N', ...).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace micwatch::platform_linux {

// The longest frame let through. A server's longest answers, lists of
// every client or stream with their properties, stay far below it.
inline constexpr std::uint32_t kMaxFrameBytes = std::uint32_t{8} * 1024 * 1024;
// Entries of one property list let through: a client or stream of a real
// server carries a few dozen.
inline constexpr std::size_t kMaxListedProperties = 1024;

class FrameScreen {
 public:
  // Takes the next bytes the server sent. False once the stream holds what
  // the client library must not be handed: a frame longer than the bound
  // or too short for a request's command and tag, one not on the control
  // channel or with an offset or flags (the tool has no streams and shares
  // no memory), a tag the protocol does not have, a value running past its
  // frame's end, more channels than a channel map or volume has, or a
  // property list longer than the bound or inside another. Every later
  // call is refused too.
  bool take(std::string_view bytes);

  bool refused() const { return refused_; }
  // Whether the stream ends on a frame's end: nothing of a frame is held
  // back from the library.
  bool betweenFrames() const { return phase_ == Phase::kDescriptor && got_ == 0; }

 private:
  enum class Phase {
    kDescriptor,  // the descriptor's words
    kTag,         // the next value's tag
    kSkip,        // a value's fixed-size bytes
    kString,      // a string's bytes up to its zero byte
    kCount,       // the channel count of a channel map or volume
    kLength,      // the length word of arbitrary bytes
  };

  bool refuse();
  // How many of bytes, at the start, lie inside the value under way and
  // can be passed over without looking at each; taken off what is left.
  std::size_t passOver(std::string_view bytes);
  bool takeDescriptor(std::uint8_t byte);
  bool takeTag(std::uint8_t tag);
  bool takeValueByte(std::uint8_t byte);
  // The value's bytes still to come, checked against the frame's.
  bool expect(std::uint32_t bytes, Phase then);
  void valueDone();

  Phase phase_ = Phase::kDescriptor;
  bool refused_ = false;
  std::uint8_t descriptor_[20]{};
  std::uint32_t got_ = 0;     // bytes of the descriptor, count or length word so far
  std::uint32_t left_ = 0;    // bytes of the frame's tagstruct still to come
  std::uint32_t skip_ = 0;    // bytes of the value under way still to come
  std::uint32_t number_ = 0;  // a length word being read
  std::uint8_t tag_ = 0;      // the tag of the value under way
  bool inList_ = false;       // within a property list
  std::size_t listed_ = 0;    // its entries so far
};

}  // namespace micwatch::platform_linux
