/*
 * Defines equality and hashing of records over the same three fields, so that canonically
 * equivalent records count as one member of an InputUserSet.
 */
#include "model/input_user.h"

#include "model/text.h"

namespace micwatch {
namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

bool operator==(const InputUser& a, const InputUser& b) {
  return a.pid == b.pid && canonicallyEqual(a.bundleId, b.bundleId) && canonicallyEqual(a.name, b.name);
}

std::size_t InputUserHash::operator()(const InputUser& user) const {
  std::size_t hash = static_cast<std::uint32_t>(user.pid);
  // Chained so that swapping the two texts normally changes the hash.
  hash = combine(hash, canonicalHash(user.bundleId));
  return combine(hash, canonicalHash(user.name));
}

}  // namespace micwatch
