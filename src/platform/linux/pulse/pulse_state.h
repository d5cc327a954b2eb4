#pragma once

// What the sound server said in one answer, as plain values: nothing of the
// client library leaves pulse_source.cpp.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/linux/objects/properties.h"

namespace micwatch::platform_linux {

struct PulseClient {
  Properties properties;
};

struct PulseRecording {
  std::uint32_t client = kNoIndex;
  std::uint32_t source = kNoIndex;
  bool corked = false;
  Properties properties;
};

struct PulseState {
  std::uint64_t connection = 0;                        // changes with every new connection: indexes restart
  std::uint64_t version = 0;                           // advances with every change taken in
  std::map<std::uint32_t, PulseClient> clients;        // by client index
  std::map<std::uint32_t, PulseRecording> recordings;  // by source output index
  std::set<std::uint32_t> monitorSources;              // sources that record what a sink plays
};

}  // namespace micwatch::platform_linux
