/*
 * Checks the cache's timing against fixed wall and steady instants, so that no result depends on
 * when the tests run. One test walks through token lifetimes on both sides of the clamping limits.
 * The other offers an expired token after a good one and then uses the good one as a fallback up
 * to its expiry.
 */
#include "jor_inner/token_cache.h"

#include <gtest/gtest.h>

#include "jor_inner/testing/jwt_builder.h"

namespace jor_inner {
namespace {

using namespace std::chrono_literals;
using testing::jwt_expiring_at;

constexpr std::int64_t kNow = 1'700'000'000;
const WallTime kWallNow{std::chrono::seconds(kNow)};
// Not zero, so a refresh_at left at its default value cannot pass for one that was set.
const std::chrono::steady_clock::time_point kMonoNow{std::chrono::hours(1)};

TEST(CacheTokenAtTest, ATokenIsDueTenSecondsBeforeItsExpiryAndAtMostTenMinutesOn) {
  struct Case {
    std::int64_t lifetime;  // seconds from now
    std::chrono::seconds due_in;
  };
  // 5 and 10 reach the lower limit of zero, 100 lies between the limits, 610 meets the upper limit
  // exactly and 3600 is cut down to it.
  for (const Case c :
       {Case{5, 0s}, Case{10, 0s}, Case{100, 90s}, Case{610, 600s}, Case{3600, 600s}}) {
    CachedJorToken cache;
    const std::string token = jwt_expiring_at(kNow + c.lifetime);
    auto stored = cache_token_at(token, cache, kWallNow, kMonoNow);
    ASSERT_TRUE(stored) << c.lifetime;
    EXPECT_EQ(*stored, token);
    EXPECT_EQ(cache.token, token);
    EXPECT_EQ(cache.refresh_at, kMonoNow + c.due_in) << c.lifetime;
    EXPECT_EQ(cache.expires_at, kWallNow + std::chrono::seconds(c.lifetime));
  }
}

TEST(CacheTokenAtTest, AnExpiredTokenLeavesTheCacheAsItWas) {
  CachedJorToken cache;
  const std::string good = jwt_expiring_at(kNow + 3600);
  ASSERT_TRUE(cache_token_at(good, cache, kWallNow, kMonoNow));
  auto expired = cache_token_at(jwt_expiring_at(kNow - 1), cache, kWallNow, kMonoNow);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), JorError::Kind::InvalidJwtSvid);
  EXPECT_EQ(cache.token, good);
  // The cached token stands in for a failure until it expires.
  EXPECT_EQ(*cached_token_at(cache, JorError::agent_timeout(), kWallNow + 3599s), good);
  // The comparison is strict: at the very second of expiry the token is no longer given out, and
  // the caller's own error comes back.
  EXPECT_EQ(cached_token_at(cache, JorError::agent_timeout(), kWallNow + 3600s).error().kind(),
            JorError::Kind::AgentTimeout);
}

}  // namespace
}  // namespace jor_inner
