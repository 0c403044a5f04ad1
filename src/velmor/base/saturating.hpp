#pragma once
// Sums of counts read from outside data: they stick at the edge of the 64-bit range instead
// of wrapping.

#include <cstdint>
#include <limits>

namespace velmor::base {

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace velmor::base
