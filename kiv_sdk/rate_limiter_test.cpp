#include "kiv_sdk/rate_limiter.h"

#include <gtest/gtest.h>

#include "platform/http/testing_run.h"

namespace kiv_sdk {
namespace {

using namespace std::chrono_literals;
const RateLimiter::Clock::time_point kStart{std::chrono::seconds(1'700'000'000)};

TEST(RateLimiterTest, UnlimitedSettingsGrantAtOnce) {
  for (auto [capacity, rate, n] : {std::tuple{0, 0, 5}, {1000, 0, 5}, {1000, 100, 0}}) {
    RateLimiter limiter(capacity, rate, kStart);
    EXPECT_TRUE(limiter.try_acquire_at(n, kStart).acquired());
    EXPECT_EQ(limiter.tokens(), 0);
  }
  EXPECT_EQ(RateLimiter(10, 50).capacity(), 50);
}

TEST(RateLimiterTest, EveryTakeEarnsOneTokenOnTopOfTheElapsedTime) {
  RateLimiter limiter(1000, 100, kStart);
  // A fresh bucket is empty, but the take's own token serves a first 1 at once.
  EXPECT_TRUE(limiter.try_acquire_at(1, kStart).acquired());
  EXPECT_EQ(limiter.tokens(), 0);
  // Still no time passed: 1 token, short by 499 at 100 a second.
  auto big = limiter.try_acquire_at(500, kStart);
  ASSERT_FALSE(big.acquired());
  EXPECT_EQ(*big.retry_after, 4991ms);
  EXPECT_EQ(limiter.tokens(), 1);
  // 2.5 s later: the 1 kept, 250 earned, plus one.
  EXPECT_TRUE(limiter.try_acquire_at(251, kStart + 2500ms).acquired());
  EXPECT_EQ(limiter.tokens(), 1);
  // The refill never exceeds the capacity.
  EXPECT_TRUE(limiter.try_acquire_at(1, kStart + 1000s).acquired());
  EXPECT_EQ(limiter.tokens(), 999);
}

TEST(RateLimiterTest, ShortWaitsAreRaisedToTenMilliseconds) {
  RateLimiter limiter(2'000'000, 1'000'000, kStart);
  auto grant = limiter.try_acquire_at(2, kStart);
  ASSERT_FALSE(grant.acquired());
  EXPECT_EQ(*grant.retry_after, 10ms);
}

TEST(RateLimiterTest, ChunksLargerThanTheCapacityPassInPieces) {
  RateLimiter limiter(100, 100, kStart);
  auto full = limiter.try_acquire_at(250, kStart + 5s);
  ASSERT_TRUE(full.acquired());
  EXPECT_EQ(full.granted, 100);
  boost::asio::io_context io;
  // Two and a half buckets' worth at 100 000 tokens a second: a few short waits.
  auto limited = std::make_shared<RateLimiter>(1000, 100'000);
  auto paced = platform::http::testing::run_coro(io, pace(limited, 2500));
  EXPECT_TRUE(paced);
}

}  // namespace
}  // namespace kiv_sdk
