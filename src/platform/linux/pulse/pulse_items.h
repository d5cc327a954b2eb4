#pragma once

// The mirror's items built from what libpulse's answers give, field by
// field, as its callbacks have them: pulse_source.cpp hands each field
// over, and the rules of what is kept of them are here, where a test (and
// a fuzzer) can give any field a server could send, null included.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/linux/pulse/pulse_state.h"

namespace micwatch::platform_linux {

// A property of the item, looked up by key: null where the item has none,
// or where its value is no text (libpulse's pa_proplist_gets gives only
// values that end in their one zero byte and are valid UTF-8).
using PropertyLookup = std::function<const char*(const char* key)>;

// The longest property value kept: as long as libpulse passes on (it
// fails a connection on a much longer one). A value past it is kept as if
// the server had not sent it, so that no property of megabytes would be
// copied for every item that carries it.
inline constexpr std::size_t kMaxPropertyValue = std::size_t{64} * 1024;

// The few properties the survey reads (objects/properties.h), each kept
// when the lookup gives one within bounds.
Properties keptProperties(const PropertyLookup& lookup);

PulseClient clientItem(const PropertyLookup& properties);

// A recording stream: its client and source as the server numbers them
// (kNoIndex for none), and whether it is corked (pa_source_output_info's
// int).
PulseRecording recordingItem(std::uint32_t client, std::uint32_t source, int corked,
                             const PropertyLookup& properties);

// Whether a source is the monitor of a sink: pa_source_info's sink index,
// kNoIndex for none.
bool isMonitorSource(std::uint32_t monitorOfSink);

}  // namespace micwatch::platform_linux
