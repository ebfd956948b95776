/*
 * Checks the token bucket with hand-computed balances, mostly by passing explicit instants to
 * try_acquire_at so that no test has to sleep. Every limited call first adds the elapsed time's
 * tokens plus one, caps the sum at the capacity and then takes n or refuses. A refusal keeps what
 * was earned, so the order of calls within a test matters.
 */
#include "orv_kiv_sdk/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orv_kiv_sdk {
namespace {

using std::chrono::milliseconds;
using Clock = RateLimiter::Clock;

// A fixed instant well past the epoch, so tests can step an hour either way and get the same
// result on every run.
const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);

TEST(RateLimiterTest, CapacityIsTheLargerOfBurstAndRate) {
  EXPECT_EQ(RateLimiter(10, 100).capacity(), 100);
  EXPECT_EQ(RateLimiter(300, 100).capacity(), 300);
  EXPECT_EQ(RateLimiter(300, 100).rate(), 100);
}

TEST(RateLimiterTest, FreshLimiterServesOneTokenThanksToThePerCallToken) {
  RateLimiter limiter(100, 100, kStart);
  EXPECT_TRUE(limiter.try_acquire_at(1, kStart).acquired());
}

TEST(RateLimiterTest, ShortfallAnswersAWaitFromTheRate) {
  RateLimiter limiter(100, 100, kStart);
  // The new bucket holds 0 and no time has passed, so the call has only its own token: 49 short.
  const RateGrant grant = limiter.try_acquire_at(50, kStart);
  ASSERT_FALSE(grant.acquired());
  EXPECT_EQ(*grant.retry_after, milliseconds(491));  // (50 - 1) * 1000 / 100 + 1
}

TEST(RateLimiterTest, ShortWaitsAreRaisedToTenMilliseconds) {
  RateLimiter limiter(10'000, 10'000, kStart);
  // 2 tokens short at 10 000 per second: 0 + 1 ms, raised to 10 ms.
  const RateGrant grant = limiter.try_acquire_at(3, kStart);
  ASSERT_FALSE(grant.acquired());
  EXPECT_EQ(*grant.retry_after, milliseconds(10));
}

TEST(RateLimiterTest, ElapsedTimeRefillsTheBucket) {
  RateLimiter limiter(100, 100, kStart);
  EXPECT_FALSE(limiter.try_acquire_at(50, kStart).acquired());  // keeps 1 token
  // 490 ms earn 49 tokens, plus the per-call token: 1 + 49 + 1 = 51.
  EXPECT_TRUE(limiter.try_acquire_at(50, kStart + milliseconds(490)).acquired());
  // One token left over, plus one for this call.
  EXPECT_TRUE(limiter.try_acquire_at(2, kStart + milliseconds(490)).acquired());
  // The call before took both tokens, so this one finds 0 + 1 = 1 and is refused.
  EXPECT_FALSE(limiter.try_acquire_at(2, kStart + milliseconds(490)).acquired());
}

TEST(RateLimiterTest, TheBucketNeverHoldsMoreThanItsCapacity) {
  RateLimiter limiter(100, 100, kStart);
  // An hour at 100 per second earns 360,000 tokens, capped at 100. Taking all 100 leaves 0, so the
  // next request at the same instant has 1 token and 2 are refused.
  const auto later = kStart + std::chrono::hours(1);
  EXPECT_TRUE(limiter.try_acquire_at(100, later).acquired());
  EXPECT_FALSE(limiter.try_acquire_at(2, later).acquired());
}

TEST(RateLimiterTest, RequestsAboveCapacityAreNeverServed) {
  RateLimiter limiter(100, 100, kStart);
  for (int hour = 1; hour <= 3; ++hour) {
    // However long the wait, at most 100 tokens are available, yet each refusal still answers a
    // wait. Callers therefore have to split larger requests themselves, as RequestBodyReader does.
    EXPECT_FALSE(limiter.try_acquire_at(101, kStart + std::chrono::hours(hour)).acquired());
  }
}

TEST(RateLimiterTest, ZeroRequestsAndZeroCapacityAreServedWithoutChange) {
  RateLimiter limiter(100, 100, kStart);
  EXPECT_TRUE(limiter.try_acquire_at(0, kStart).acquired());
  EXPECT_TRUE(limiter.try_acquire_at(-5, kStart).acquired());
  // Nothing was taken or added: a request for 2 still falls short by 1.
  EXPECT_EQ(*limiter.try_acquire_at(2, kStart).retry_after, milliseconds(11));

  RateLimiter unlimited(0, 0, kStart);
  EXPECT_TRUE(unlimited.try_acquire_at(1'000'000, kStart).acquired());
}

// Without a rate no wait can be computed: the bucket limits nothing, as the
// internal SDK's does.
TEST(RateLimiterTest, ZeroRateServesEverythingWithoutChange) {
  RateLimiter limiter(100, 0, kStart);
  EXPECT_TRUE(limiter.try_acquire_at(50, kStart).acquired());
  // Even a request above the capacity of 100 passes, because the call returns before it reads or
  // writes the balance.
  EXPECT_TRUE(limiter.try_acquire_at(1'000, kStart).acquired());
  EXPECT_EQ(limiter.tokens(), 0);
}

TEST(RateLimiterTest, ClockGoingBackDoesNotOverflow) {
  RateLimiter limiter(INT64_MAX, INT64_MAX, kStart);
  // Minus 3,600,000 ms at this rate is far below the 64-bit range, so the balance is clamped to
  // INT64_MIN. The refusal also moves the last refill back an hour; the next call thus sees two
  // hours, which earn enough to fill the bucket.
  EXPECT_FALSE(limiter.try_acquire_at(INT64_MAX, kStart - std::chrono::hours(1)).acquired());
  EXPECT_TRUE(limiter.try_acquire_at(INT64_MAX, kStart + std::chrono::hours(1)).acquired());
}

TEST(RateLimiterTest, WallClockOverloadServesSmallRequests) {
  const auto limiter = RateLimiter::create(1000, 1000);
  // Covers create and the overload that reads the real clock. The per-call token is enough for a
  // request of 1, so no waiting is needed.
  EXPECT_TRUE(limiter->try_acquire(1).acquired());
}

}  // namespace
}  // namespace orv_kiv_sdk
