/*
 * Reassembles a byte stream into framed messages, whatever pieces it arrives in. Bytes first fill
 * the fixed header; once that is whole it decides whether the message is refused, dropped or kept,
 * and the payload is then counted down to the message's end. That state lives in the object
 * between calls, so one instance serves one stream, fed in order.
 */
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

constexpr std::size_t kHeaderBytes = 16;

std::uint32_t word(const std::array<std::uint8_t, kHeaderBytes>& header, std::size_t index) {
  std::uint32_t value = 0;
  std::memcpy(&value, header.data() + index * sizeof value, sizeof value);
  return value;
}

void setWord(std::array<std::uint8_t, kHeaderBytes>& header, std::size_t index, std::uint32_t value) {
  std::memcpy(header.data() + index * sizeof value, &value, sizeof value);
}

}  // namespace

void DaemonFrames::headerComplete() {
  const std::uint32_t id = word(header_, kIdWord);
  // A size word of 0x06000020 gives opcode 6 and a payload of 32 bytes.
  const std::uint32_t opcode = word(header_, kSizeWord) >> 24;
  payloadLeft_ = word(header_, kSizeWord) & 0xffffffU;
  // Checked before any payload is stored, so the size a header claims cannot make message_ grow
  // past the cap.
  if (payloadLeft_ > kMaxDaemonMessage) {
    refused_ = true;
    return;
  }
  dropping_ = id == kCoreId && (opcode == kAddMem || opcode == kRemoveMem);
  setWord(header_, kFdsWord, 0);
  message_.assign(header_.begin(), header_.end());
}

void DaemonFrames::messageComplete(std::vector<std::uint8_t>& out) {
  if (!dropping_) out.insert(out.end(), message_.begin(), message_.end());
  message_.clear();
  headerHave_ = 0;
}

bool DaemonFrames::take(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  while (!refused_ && !bytes.empty()) {
    if (headerHave_ < kHeaderBytes) {
      const std::size_t part = std::min(bytes.size(), kHeaderBytes - headerHave_);
      std::copy_n(bytes.begin(), part, header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
      headerHave_ += part;
      bytes = bytes.subspan(part);
      if (headerHave_ < kHeaderBytes) continue;
      headerComplete();
      // With no payload to follow, the message must end here: if the input ended too, it would
      // otherwise be held until the next call.
      if (!refused_ && payloadLeft_ == 0) messageComplete(out);
      continue;
    }
    // A whole header is in: its payload is under way.
    const std::size_t part = std::min<std::size_t>(bytes.size(), payloadLeft_);
    // A dropped payload is still counted down, or the next header would be looked for in the wrong
    // place.
    if (!dropping_)
      message_.insert(message_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(part));
    payloadLeft_ -= static_cast<std::uint32_t>(part);
    bytes = bytes.subspan(part);
    if (payloadLeft_ == 0) messageComplete(out);
  }
  return !refused_;
}

std::size_t wholeMessagesWithin(std::span<const std::uint8_t> messages, std::size_t budget) {
  std::size_t taken = 0;
  while (taken + kHeaderBytes <= messages.size()) {
    std::uint32_t sizeWord = 0;
    std::memcpy(&sizeWord, messages.data() + taken + kSizeWord * sizeof sizeWord, sizeof sizeWord);
    const std::size_t next = kHeaderBytes + (sizeWord & 0xffffffU);
    // The first message is taken whatever its size, so a caller always gets on. With a budget of
    // 65536 and messages of 1016 bytes, 64 are taken, 65024 bytes.
    if (taken > 0 && taken + next > budget) break;
    taken += next;
  }
  // A last message cut short would carry the count past the end.
  return std::min(taken, messages.size());
}

}  // namespace micwatch::platform_linux
