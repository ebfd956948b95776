/*
 * Clamps each take to the bucket's capacity, so that pace() can bring a chunk of any size through
 * in several grants.
 */
#include "kiv_sdk/rate_limiter.h"

#include <algorithm>

#include "platform/async/time.h"

namespace kiv_sdk {
namespace {

constexpr int kMaxWaits = 30;

}  // namespace

RateLimiter::Grant RateLimiter::try_acquire_at(std::int64_t n, Clock::time_point now) {
  if (n < 1 || bucket_.limits_nothing()) return {std::max<std::int64_t>(n, 0), std::nullopt};
  const std::int64_t wanted = std::min(n, bucket_.capacity());
  const orv_kiv_sdk::RateGrant grant = bucket_.try_acquire_at(wanted, now);
  return {grant.acquired() ? wanted : 0, grant.retry_after};
}

boost::asio::awaitable<KivResult<void>> pace(std::shared_ptr<RateLimiter> limiter, std::int64_t n) {
  int waits = 0;
  while (n > 0) {
    const auto grant = limiter->try_acquire(n);
    if (grant.acquired()) {
      // An unlimited bucket grants n whole and ends the loop; the floor of 1 makes n shrink on
      // every grant.
      n -= std::max<std::int64_t>(grant.granted, 1);
      waits = 0;
      continue;
    }
    // The 31st refusal in a row fails at once, without another sleep.
    if (++waits > kMaxWaits) co_return orv_kiv_sdk::fail("exceeded max acquire times");
    co_await platform::async::sleep(*grant.retry_after);
  }
  co_return KivResult<void>{};
}

}  // namespace kiv_sdk
