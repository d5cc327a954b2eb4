/*
 * Tables of names and texts, each with its expected answer, pin how strictly the two identity
 * helpers match.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/identity/pid_text.h"
#include "platform/linux/identity/sound_servers.h"

namespace micwatch::platform_linux {
namespace {

TEST(IsSoundServerName, MatchesServerNamesExactly) {
  struct Case {
    const char* comm;
    bool server;
  };
  // The refusals cover a server name with more text after it, one cut short, a different case and
  // a trailing blank, so a prefix or case-blind match would fail here.
  const Case cases[] = {
      {"pulseaudio", true},  {"pipewire", true},   {"pipewire-pulse", true},
      {"wireplumber", true}, {"jackd", true},      {"jackdbus", true},
      {"pw-record", false},  {"parecord", false},  {"pipewire-media-", false},
      {"PulseAudio", false}, {"pipewire ", false}, {"jack", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSoundServerName(c.comm), c.server) << c.comm;
}

TEST(ParsePid, AcceptsOnlyPositiveDecimal32BitNumbers) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> pid;
  };
  // 2147483647 is the largest 32-bit signed value, so the next number overflows; "0x10" and "12 "
  // fail because digits are followed by something else.
  const Case cases[] = {{"1234", 1234},        {"2147483647", 2147483647}, {"2147483648", std::nullopt},
                        {"0", std::nullopt},   {"-5", std::nullopt},       {"", std::nullopt},
                        {"12 ", std::nullopt}, {"0x10", std::nullopt},     {"+7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace micwatch::platform_linux
