// Wall-clock and monotonic time readings.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/time/utc_time.h"

namespace platform::time {

inline UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}
// Milliseconds and nanoseconds since the Unix epoch, wall clock.
inline std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline std::int64_t now_unix_ns() { return unix_nanos(now_utc()); }

// Monotonic readings for durations; they never go back when the wall clock is set.
using MonotonicTime = std::chrono::steady_clock::time_point;
inline MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }
inline std::int64_t elapsed_ms(MonotonicTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - since).count();
}
inline std::int64_t elapsed_us(MonotonicTime since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(monotonic_now() - since).count();
}

}  // namespace platform::time
