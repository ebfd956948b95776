/*
 * Turns an attempt number into a capped wait and suspends the calling coroutine for that long.
 */
#include "kivnativeclient_core/common/backoff.h"

#include "platform/async/time.h"

namespace kivnativeclient_core::common {

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  constexpr std::int64_t kMaxMs = 10'000;
  // 100 × 2^7 already exceeds the cap; larger shifts would overflow.
  if (attempt >= 7) return std::chrono::milliseconds(kMaxMs);
  // Attempt 6 gives 100 × 64 = 6400 ms, the last value below the cap.
  return std::chrono::milliseconds(std::min<std::int64_t>(std::int64_t{100} << attempt, kMaxMs));
}

boost::asio::awaitable<void> backoff_sleep(std::uint32_t attempt) {
  co_await platform::async::sleep(backoff_delay(attempt));
}

}  // namespace kivnativeclient_core::common
