/*
 * Builds the mirror's items from the fields of an answer, copying the property text so that an
 * item does not depend on the library's memory. Each item goes through keptProperties, which drops
 * keys without a value and values past the bound.
 */
#include "platform/linux/pulse/pulse_items.h"

#include <cstring>

#include "platform/linux/objects/properties.h"

namespace micwatch::platform_linux {

Properties keptProperties(const PropertyLookup& lookup) {
  Properties kept;
  for (const char* key : {kPropProcessId, kPropVerifiedPid, kPropPortalAppId, kPropAppId, kPropProcessBinary,
                          kPropPeer, kPropServerType, kPropMakerClientId, kPropObjectId}) {
    const char* value = lookup(key);
    if (value == nullptr) continue;
    // Counted no further than the bound: the value may be megabytes long.
    const std::size_t length = strnlen(value, kMaxPropertyValue + 1);
    // A length of kMaxPropertyValue + 1 means longer than the bound. An empty value is kept,
    // unlike a missing one.
    if (length <= kMaxPropertyValue) kept.emplace(key, std::string(value, length));
  }
  return kept;
}

PulseClient clientItem(const PropertyLookup& properties) { return PulseClient{keptProperties(properties)}; }

PulseRecording recordingItem(std::uint32_t client, std::uint32_t source, int corked,
                             const PropertyLookup& properties) {
  return PulseRecording{client, source, corked != 0, keptProperties(properties)};
}

// Index 0 is a sink like another, so only kNoIndex means none.
bool isMonitorSource(std::uint32_t monitorOfSink) { return monitorOfSink != kNoIndex; }

}  // namespace micwatch::platform_linux
