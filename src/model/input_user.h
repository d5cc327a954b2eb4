#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace micwatch {

// One process capturing audio input.
struct InputUser {
  std::int32_t pid = 0;
  std::string bundleId;
  std::string name;
};

// Texts compare by canonical equivalence, not by bytes.
bool operator==(const InputUser& a, const InputUser& b);

struct InputUserHash {
  std::size_t operator()(const InputUser& user) const;
};

// Adding a record equal to a member keeps the member. Equality of two sets
// ignores the order in which members are visited.
using InputUserSet = std::unordered_set<InputUser, InputUserHash>;

}  // namespace micwatch
