#include "orv_kiv_sdk/rate_limiter.h"

#include <algorithm>
#include <limits>

namespace orv_kiv_sdk {
namespace {

using Wide = __int128;

constexpr std::chrono::milliseconds kMinWait{10};

std::int64_t clamp_to_i64(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t burst, std::int64_t rate)
    : RateLimiter(burst, rate, Clock::now()) {}

RateLimiter::RateLimiter(std::int64_t burst, std::int64_t rate, Clock::time_point start)
    : capacity_(std::max(burst, rate)), rate_(rate), last_refill_(start) {}

std::int64_t RateLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

RateGrant RateLimiter::try_acquire(std::int64_t n) {
  if (n < 1 || limits_nothing()) return {};
  return try_acquire_at(n, Clock::now());
}

RateGrant RateLimiter::try_acquire_at(std::int64_t n, Clock::time_point now) {
  // Without a rate no wait could ever be computed: such a bucket limits nothing.
  if (n < 1 || limits_nothing()) return {};
  std::lock_guard lock(mutex_);
  // Negative when the wall clock went back; the bucket then loses tokens.
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  // Every call earns one token on top of what the elapsed time earns. Wide
  // arithmetic keeps a long idle time or a clock jump from overflowing.
  const Wide earned = Wide{tokens_} + Wide{elapsed_ms} * rate_ / 1000 + 1;
  const std::int64_t available = clamp_to_i64(std::min<Wide>(earned, capacity_));
  last_refill_ = now;
  if (available >= n) {
    tokens_ = available - n;
    return {};
  }
  tokens_ = available;
  const Wide wait_ms = (Wide{n} - available) * 1000 / rate_ + 1;
  return {std::max(std::chrono::milliseconds(clamp_to_i64(wait_ms)), kMinWait)};
}

}  // namespace orv_kiv_sdk
