#include "platform/linux/pipewire/daemon_frames.h"

#include <algorithm>
#include <cstring>

namespace micwatch::platform_linux {
namespace {

// The core's events that hand the client shared memory (pipewire/core.h:
// PW_CORE_EVENT_ADD_MEM, PW_CORE_EVENT_REMOVE_MEM).
constexpr std::uint32_t kCoreId = 0;
constexpr std::uint32_t kAddMem = 6;
constexpr std::uint32_t kRemoveMem = 7;

constexpr std::size_t kIdWord = 0;
constexpr std::size_t kSizeWord = 1;
constexpr std::size_t kFdsWord = 3;

std::uint32_t word(const std::array<std::uint8_t, 16>& header, std::size_t index) {
  std::uint32_t value = 0;
  std::memcpy(&value, header.data() + index * sizeof value, sizeof value);
  return value;
}

void setWord(std::array<std::uint8_t, 16>& header, std::size_t index, std::uint32_t value) {
  std::memcpy(header.data() + index * sizeof value, &value, sizeof value);
}

}  // namespace

void DaemonFrames::headerComplete(std::vector<std::uint8_t>& out) {
  const std::uint32_t id = word(header_, kIdWord);
  const std::uint32_t opcode = word(header_, kSizeWord) >> 24;
  payloadLeft_ = word(header_, kSizeWord) & 0xffffffU;
  if (payloadLeft_ > kMaxDaemonMessage) {
    refused_ = true;
    return;
  }
  dropping_ = id == kCoreId && (opcode == kAddMem || opcode == kRemoveMem);
  if (dropping_) return;
  setWord(header_, kFdsWord, 0);
  out.insert(out.end(), header_.begin(), header_.end());
}

bool DaemonFrames::take(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  while (!refused_ && !bytes.empty()) {
    if (headerHave_ < kHeaderBytes) {
      const std::size_t part = std::min(bytes.size(), kHeaderBytes - headerHave_);
      std::copy_n(bytes.begin(), part, header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
      headerHave_ += part;
      bytes = bytes.subspan(part);
      if (headerHave_ == kHeaderBytes) {
        headerComplete(out);
        if (payloadLeft_ == 0) headerHave_ = 0;
      }
      continue;
    }
    // A whole header is in: its payload is under way.
    const std::size_t part = std::min<std::size_t>(bytes.size(), payloadLeft_);
    if (!dropping_) out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(part));
    payloadLeft_ -= static_cast<std::uint32_t>(part);
    bytes = bytes.subspan(part);
    if (payloadLeft_ == 0) headerHave_ = 0;
  }
  return !refused_;
}

}  // namespace micwatch::platform_linux
