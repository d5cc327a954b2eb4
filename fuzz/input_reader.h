#pragma once

// A fuzz input read from the front, as every target's input format says:
// bytes, little-endian numbers and runs of bytes, the missing ones past its
// end reading as 0 (a run, as short as what is left). Each target spells
// its own texts, counts and choices out of these.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }

  std::uint8_t byte() {
    return at_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at_++]) : std::uint8_t{0};
  }

  // The next `bytes` bytes, least significant first.
  std::uint64_t number(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }

  std::uint32_t word() { return static_cast<std::uint32_t>(number(4)); }

  // The next `length` bytes, or what is left of the input when fewer.
  std::string bytes(std::size_t length) {
    const std::string_view run = bytes_.substr(std::min(at_, bytes_.size()), length);
    at_ += run.size();
    return std::string(run);
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
