// Draws which branch of a two-way select is polled first, so that neither side
// of a race is always favoured when both are ready.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivnativeclient_core::common {

// A fair coin from the low bits of the monotonic clock, mixed (splitmix64);
// needs no shared generator state.
inline bool first_branch_first() {
  auto z = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return ((z ^ (z >> 31)) & 1) == 0;
}

}  // namespace kivnativeclient_core::common
