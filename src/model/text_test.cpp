/*
 * Table-driven checks of the text functions: canonical equality together with its hash, repair of
 * ill-formed UTF-8, and conversion from UTF-16. Expected texts are spelled as bytes, so the
 * results do not depend on how this source is encoded.
 */
#include "model/text.h"

#include <gtest/gtest.h>

namespace micwatch {
namespace {

const char* const kComposed = "Caf\xC3\xA9";     // U+00E9
const char* const kDecomposed = "Cafe\xCC\x81";  // e + U+0301
const char* const kReplacement = "\xEF\xBF\xBD";

TEST(CanonicalText, EqualityFollowsCanonicalEquivalence) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last row gives explicit lengths because a plain literal would stop at its zero byte,
  // leaving "a" on both sides and hiding the difference.
  const Case cases[] = {
      {"", "", true},
      {"zoom.us", "zoom.us", true},
      {"zoom.us", "Zoom.us", false},
      {kComposed, kDecomposed, true},
      {kComposed, "Cafe", false},
      {"\xE2\x84\xAB", "\xC3\x85", true},  // ANGSTROM SIGN vs A WITH RING
      {"\xE2\x84\xAA", "K", true},         // KELVIN SIGN is canonically plain ASCII
      {"a\xFF", "a\xFF", true},            // identical bytes, even ill-formed
      {"a\xFF", "a\xFE", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapped arguments must give the same answer, as equality is symmetric.
    EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // Unequal texts may still collide, so hashes are compared only for equal ones.
    if (c.equal) {
      EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b)) << c.a;
    }
  }
}

TEST(CanonicalText, IllFormedBytesBecomeReplacementCharacters) {
  struct Case {
    std::string bytes, text;
  };
  // A std::string, because two character pointers cannot be joined with +.
  const std::string r = kReplacement;
  // The surrogate half ED A0 80 yields three replacements: decoding fails at ED, moves on one
  // byte, and then meets A0 and 80 as lone continuation bytes.
  const Case cases[] = {
      {"parecord", "parecord"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"abc\xE2\x82", "abc" + r + r},  // cut inside a 3-byte character
      {"\x80x", r + "x"},              // lone continuation byte
      {"\xC0\xAF", r + r},             // overlong "/"
      {"\xED\xA0\x80", r + r + r},     // surrogate half
      {"\xFF", r},
      {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},  // U+1F3A4, 4 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(withReplacementCharacters(c.bytes), c.text) << c.bytes;
}

TEST(CanonicalText, Utf16BecomesUtf8WithReplacementForUnpairedSurrogates) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string text;
  };
  const std::string r = kReplacement;
  // With two high surrogates, the first is replaced because no low one follows it, and the second
  // must still pair with DFA4 to give U+1F3A4. The highest pair, DBFF DFFF, reaches 0x10000 +
  // (0x3FF << 10) + 0x3FF = 0x10FFFF, the last code point there is.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii, question mark kept", u"com.example.rec?", "com.example.rec?"},
      {"embedded U+0000 kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"U+FFFD itself", u"\uFFFD", r},
      {"pair", u"x\U0001F3A4y", "x\xF0\x9F\x8E\xA4y"},
      {"highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"high surrogate at the end", {u'a', char16_t{0xD83C}}, "a" + r},
      {"high surrogate before a letter", {char16_t{0xD83C}, u'a'}, r + "a"},
      {"two high surrogates", {char16_t{0xD83C}, char16_t{0xD83C}, char16_t{0xDFA4}}, r + "\xF0\x9F\x8E\xA4"},
      {"low surrogate alone", {u'a', char16_t{0xDFA4}, u'b'}, "a" + r + "b"},
      {"low before high", {char16_t{0xDFA4}, char16_t{0xD83C}}, r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8FromUtf16(c.units), c.text) << c.what;
  // The view ends between the halves of a pair: nothing past its end is read.
  EXPECT_EQ(utf8FromUtf16(std::u16string_view(u"a\U0001F3A4", 2)), "a" + r);
}

}  // namespace
}  // namespace micwatch
