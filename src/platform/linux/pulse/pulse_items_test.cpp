/*
 * Checks which properties are kept and how an answer's fields become items, with a map standing in
 * for libpulse's property list. The lookup made from the map gives null both for a missing key and
 * for a nullopt value.
 */
#include "platform/linux/pulse/pulse_items.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/objects/properties.h"

namespace micwatch::platform_linux {
namespace {

// An item's properties as a server may send them: a value of nullopt is
// one pa_proplist_gets gives as null.
using Sent = std::map<std::string, std::optional<std::string>>;

PropertyLookup lookupIn(const Sent& sent) {
  // The map is held by reference and the pointers lead into its strings, so it must outlive the
  // lookup. A temporary passed in lasts to the end of the full expression, which is enough for the
  // calls below.
  return [&sent](const char* key) -> const char* {
    const auto found = sent.find(key);
    return found == sent.end() || !found->second ? nullptr : found->second->c_str();
  };
}

TEST(PulseItems, OnlyTheReadPropertiesWithinTheBoundAreKept) {
  // One byte apart, to pin the bound on both sides.
  const std::string longest(kMaxPropertyValue, 'a');
  const std::string tooLong(kMaxPropertyValue + 1, 'b');
  struct Case {
    const char* what;
    Sent sent;
    Properties kept;
  };
  const Case cases[] = {
      {"a pid claim and an app id",
       {{kPropProcessId, "42"}, {kPropAppId, "org.example"}},
       {{kPropProcessId, "42"}, {kPropAppId, "org.example"}}},
      {"properties the survey does not read", {{"application.name", "x"}, {"media.name", "y"}}, {}},
      {"a value the library gives as null",
       {{kPropProcessId, std::nullopt}, {kPropPeer, "p"}},
       {{kPropPeer, "p"}}},
      {"an empty value", {{kPropProcessBinary, ""}}, {{kPropProcessBinary, ""}}},
      {"a value of the longest kept", {{kPropAppId, longest}}, {{kPropAppId, longest}}},
      {"a value past it: as if not sent",
       {{kPropAppId, tooLong}, {kPropProcessId, "7"}},
       {{kPropProcessId, "7"}}},
      {"no properties at all", {}, {}},
  };
  for (const Case& c : cases) {
    // Whole maps are compared, so a property kept by mistake fails as surely as one lost.
    EXPECT_EQ(keptProperties(lookupIn(c.sent)), c.kept) << c.what;
  }
}

TEST(PulseItems, ItemsCarryTheirFieldsAndKeptProperties) {
  // The second property is one that must not reach the items.
  const Sent sent{{kPropProcessId, "42"}, {"media.name", "m"}};
  EXPECT_EQ(clientItem(lookupIn(sent)).properties, (Properties{{kPropProcessId, "42"}}));

  const PulseRecording recording = recordingItem(3, 4, 1, lookupIn(sent));
  EXPECT_EQ(recording.client, 3U);
  EXPECT_EQ(recording.source, 4U);
  EXPECT_TRUE(recording.corked);
  EXPECT_EQ(recording.properties, (Properties{{kPropProcessId, "42"}}));
  EXPECT_FALSE(recordingItem(kNoIndex, kNoIndex, 0, lookupIn({})).corked);
  EXPECT_TRUE(recordingItem(1, 1, -1, lookupIn({})).corked) << "any value but 0 is corked";

  // 0 is a valid sink index and must not be read as none.
  EXPECT_TRUE(isMonitorSource(0));
  EXPECT_FALSE(isMonitorSource(kNoIndex));
}

}  // namespace
}  // namespace micwatch::platform_linux
