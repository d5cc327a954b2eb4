/*
 * Feeds hand-built server byte streams to the screen and checks its verdict on them. Tags writes
 * typed values one after another, reply() puts a command and a tag before them, and frame() adds
 * the descriptor. One test takes a run of ordinary answers, the other a table of streams that must
 * pass or be refused. Both also send each stream in small pieces, since the screen has to keep its
 * place within a value from one call to the next.
 */
#include "platform/linux/pulse/frame_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace micwatch::platform_linux {
namespace {

// A tagstruct written as a server writes it.
struct Tags {
  std::string bytes;

  Tags& word(std::uint32_t value) {
    // Highest byte first, as the screen reads its words: 0x01020304 is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift & 0xFF);
    return *this;
  }
  Tags& u32(std::uint32_t value) {
    bytes += 'L';
    return word(value);
  }
  // The value must hold no zero byte itself: the screen would end the string there and take the
  // next byte for a tag.
  Tags& text(const std::string& value) {
    bytes += 't';
    bytes += value;
    bytes += '\0';
    return *this;
  }
  Tags& tag(char tag) {
    bytes += tag;
    return *this;
  }
  Tags& raw(const std::string& value) {
    bytes += value;
    return *this;
  }
  Tags& property(const std::string& key, const std::string& value) {
    // The length is written twice, as a number of its own and as the length word of the 'x' bytes,
    // and counts the closing zero byte: "v" gives 2 both times. The screen goes by the second.
    text(key).u32(static_cast<std::uint32_t>(value.size() + 1)).tag('x');
    word(static_cast<std::uint32_t>(value.size() + 1));
    bytes += value;
    bytes += '\0';
    return *this;
  }
  Tags& properties(std::size_t count) {
    tag('P');
    // Each entry adds one to the screen's count, which goes by the 't' tags within a list: the key
    // is one, while the value is written as 'x' bytes.
    for (std::size_t i = 0; i < count; ++i) property("key." + std::to_string(i), "v");
    return tag('N');
  }
};

// A frame on the control channel: its descriptor, then the tagstruct.
std::string frame(const std::string& tagstruct, std::uint32_t channel = 0xFFFFFFFF, std::uint32_t flags = 0,
                  std::uint32_t offset = 0) {
  // The length counts the tagstruct alone, without the 20 bytes of the descriptor. The offset's
  // high word stays 0, and the low one comes before the flags, the reverse of the parameters'
  // order.
  Tags descriptor;
  descriptor.word(static_cast<std::uint32_t>(tagstruct.size()))
      .word(channel)
      .word(0)
      .word(offset)
      .word(flags);
  return descriptor.bytes + tagstruct;
}

std::string reply(std::uint32_t tag, const Tags& rest = {}) {
  // Two numbers of five bytes each make 10 bytes, just the shortest frame the screen lets through,
  // so a reply with nothing after it still passes.
  return Tags{}.u32(2).u32(tag).bytes + rest.bytes;
}

// What a PulseAudio server answers first: its version, the client's index,
// then a list of one client and of one source, as the tool's requests get
// them.
std::string realAnswers() {
  Tags client;
  client.u32(4).text("parecord").u32(0).text("protocol-native.c").tag('P');
  client.property("application.process.id", "4242").property("application.name", "parecord").tag('N');
  Tags source;
  // The size is given because the bytes hold zeros, at the first of which a plain literal would
  // end.
  source.u32(1).text("mic").text("Null Input").tag('a').raw(std::string("\x03\x02\x00\x00\xac\x44", 6));
  // Both counts are 2, but a channel map has one byte for each channel and a volume four: the
  // screen skips 2 bytes after the first and 8 after the second.
  source.tag('m').raw(std::string("\x02\x01\x02", 3)).u32(2).tag('v').raw(std::string(1, '\x02')).word(65536);
  source.word(65536)
      .tag('0')
      .u32(0xFFFFFFFF)
      .tag('N')
      .tag('U')
      .word(0)
      .word(1681873)
      .text("module.c")
      .u32(98);
  source.properties(3).tag('U').word(0).word(2000000).tag('V').word(65536).u32(0).u32(65537).u32(0xFFFFFFFF);
  source.u32(0).tag('N').tag('B').raw(std::string(1, '\x01')).tag('f').tag('B').raw(std::string(1, '\x01'));
  // An empty property list: it must close again, or the frame would end within a list and be
  // refused.
  source.tag('P').tag('N');
  return frame(reply(0, Tags{}.u32(35))) + frame(reply(1, Tags{}.u32(4))) + frame(reply(3, client)) +
         frame(reply(5, source)) + frame(Tags{}.u32(66).u32(0xFFFFFFFF).u32(0x13).u32(7).bytes);
}

TEST(FrameScreen, ARealServersAnswersPassHoweverTheyArriveCut) {
  const std::string answers = realAnswers();
  // Whole, then byte by byte, then in sevens that cut descriptors and values at changing places,
  // then in twenties, where the first piece is exactly one descriptor.
  for (const std::size_t piece : {answers.size(), std::size_t{1}, std::size_t{7}, std::size_t{20}}) {
    FrameScreen screen;
    for (std::size_t at = 0; at < answers.size(); at += piece) {
      ASSERT_TRUE(screen.take(std::string_view(answers).substr(at, piece))) << "in pieces of " << piece;
    }
    EXPECT_TRUE(screen.betweenFrames());
    EXPECT_FALSE(screen.refused());
  }
  FrameScreen halfway;
  // The last value is a number, a tag and four bytes. Without its last three bytes the screen has
  // taken one byte of the four and waits within the value, which is no reason to refuse.
  EXPECT_TRUE(halfway.take(answers.substr(0, answers.size() - 3)));
  EXPECT_FALSE(halfway.betweenFrames()) << "the last frame is not whole";
}

TEST(FrameScreen, WhatTheToolCannotBoundIsRefused) {
  // These 10 bytes are the shortest frame allowed, so a case built on them is judged by what it
  // adds and not by its length.
  const Tags start = Tags{}.u32(2).u32(7);
  struct Case {
    const char* what;
    std::string stream;
    bool passes;
  };
  // The longest frame adds up to the bound exactly: 10 bytes of command and tag, 1 of the 'x' tag,
  // 4 of its length word and kMaxFrameBytes - 15 of content. The longer one is a descriptor alone,
  // as its length is enough to refuse it.
  const Case cases[] = {
      {"a frame of the longest let through",
       frame(reply(1, Tags{}.tag('x').word(kMaxFrameBytes - 15).raw(std::string(kMaxFrameBytes - 15, 'a')))),
       true},
      {"a frame longer than that",
       Tags{}.word(kMaxFrameBytes + 1).word(0xFFFFFFFF).word(0).word(0).word(0).bytes, false},
      {"a frame too short for a command and a tag", frame(Tags{}.u32(2).bytes), false},
      {"a frame on a stream's channel", frame(reply(1), 0), false},
      {"a frame sharing memory", frame(reply(1), 0xFFFFFFFF, 0x80000000), false},
      {"a frame at an offset", frame(reply(1), 0xFFFFFFFF, 0, 64), false},
      {"a tag the protocol does not have", frame(start.bytes + "Z"), false},
      {"a string past its frame's end", frame(start.bytes + "tno end"), false},
      {"arbitrary bytes past the frame's end", frame(Tags{start}.tag('x').word(100).raw("abc").bytes), false},
      {"a number cut by the frame's end", frame(start.bytes + "L\x01\x02"), false},
      {"a channel map of too many channels",
       frame(start.bytes + "m" + std::string(1, '\x21') + std::string(33, '\x01')), false},
      {"a volume of too many channels",
       frame(start.bytes + "v" + std::string(1, '\x21') + std::string(std::size_t{33} * 4, '\x01')), false},
      {"a property list of the most entries", frame(Tags{start}.properties(kMaxListedProperties).bytes),
       true},
      {"a property list of one more", frame(Tags{start}.properties(kMaxListedProperties + 1).bytes), false},
      {"property lists of the most entries, one after another",
       frame(Tags{start}.properties(kMaxListedProperties).properties(kMaxListedProperties).bytes), true},
      {"a property list inside another", frame(Tags{start}.tag('P').tag('P').tag('N').tag('N').bytes), false},
      {"a property list the frame ends in", frame(Tags{start}.tag('P').property("a", "b").bytes), false},
      {"null strings, empty arbitrary bytes, booleans",
       frame(Tags{start}.tag('N').tag('x').word(0).tag('1').tag('0').bytes), true},
  };
  for (const Case& c : cases) {
    FrameScreen screen;
    EXPECT_EQ(screen.take(c.stream), c.passes) << c.what;
    EXPECT_EQ(screen.refused(), !c.passes) << c.what;
    if (!c.passes) {
      // These answers pass on a fresh screen, so only the earlier refusal can turn them away.
      EXPECT_FALSE(screen.take(realAnswers())) << c.what << ": once refused, always";
    }
    // The same verdict however the stream arrives cut, a value's bytes
    // passed over at once or one at a time.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      FrameScreen cut;
      bool passed = true;
      for (std::size_t at = 0; at < c.stream.size() && passed; at += piece) {
        passed = cut.take(std::string_view(c.stream).substr(at, piece));
      }
      // A stream that passes must also end on a frame's end, so a screen that lost count and still
      // waits for bytes fails here too.
      EXPECT_EQ(passed && cut.betweenFrames(), c.passes) << c.what << ", in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace micwatch::platform_linux
