#include "kiv_sdk/rate_limiter.h"

#include <algorithm>

#include "platform/async/time.h"

namespace kiv_sdk {
namespace {

using Wide = __int128;
constexpr std::chrono::milliseconds kMinWait{10};
constexpr int kMaxWaits = 30;

}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate)
    : RateLimiter(capacity, rate, Clock::now()) {}

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate, Clock::time_point start)
    : capacity_(std::max(capacity, rate)), rate_(rate), last_refill_(start) {}

std::int64_t RateLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

RateLimiter::Grant RateLimiter::try_acquire(std::int64_t n) {
  return try_acquire_at(n, Clock::now());
}

RateLimiter::Grant RateLimiter::try_acquire_at(std::int64_t n, Clock::time_point now) {
  if (capacity_ <= 0 || n <= 0 || rate_ <= 0) return {std::max<std::int64_t>(n, 0), std::nullopt};
  const std::int64_t wanted = std::min(n, capacity_);
  std::lock_guard lock(mutex_);
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  // One token on top of the elapsed time's refill, but only when time has
  // passed: takes in quick succession earn nothing extra.
  const Wide refill = Wide{elapsed_ms} * rate_ / 1000 + (elapsed_ms > 0 ? 1 : 0);
  tokens_ = static_cast<std::int64_t>(std::clamp<Wide>(Wide{tokens_} + refill, 0, capacity_));
  last_refill_ = now;
  if (tokens_ >= wanted) {
    tokens_ -= wanted;
    return {wanted, std::nullopt};
  }
  const Wide wait_ms = (Wide{wanted} - tokens_) * 1000 / rate_ + 1;
  return {0, std::max(std::chrono::milliseconds(static_cast<std::int64_t>(wait_ms)), kMinWait)};
}

boost::asio::awaitable<KivResult<void>> pace(std::shared_ptr<RateLimiter> limiter, std::int64_t n) {
  int waits = 0;
  while (n > 0) {
    const auto grant = limiter->try_acquire(n);
    if (grant.acquired()) {
      n -= std::max<std::int64_t>(grant.granted, 1);
      waits = 0;
      continue;
    }
    if (++waits > kMaxWaits) co_return orv_kiv_sdk::fail("exceeded max acquire times");
    co_await platform::async::sleep(*grant.retry_after);
  }
  co_return KivResult<void>{};
}

}  // namespace kiv_sdk
