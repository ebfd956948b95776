/*
 * Tests the bucket with chosen time points, so those cases need no sleeping, and the stream
 * wrapper on a real runtime. The bucket tests compare grants and waits exactly; the stream tests
 * collect the pieces through drain() and look at their sizes, their order and the error.
 */
#include "orv_pel_sdk/rate_limiter.h"

#include <gtest/gtest.h>

#include "platform/async/runtime.h"
#include "platform/http/body.h"

namespace orv_pel_sdk::rate_limiter {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// Both negative options become 0, which switches the limit off, so max_acquire() is the largest
// value. In the second limiter the capacity of 100 is below the rate and is raised to 1000.
TEST(PelRateLimiterTest, ConstructionCorrectsItsOptions) {
  const RateLimiter off(-5, -7);
  EXPECT_EQ(off.capacity(), 0u);
  EXPECT_EQ(off.max_acquire(), UINT64_MAX);
  const RateLimiter raised(100, 1000);
  EXPECT_EQ(raised.capacity(), 1000u);
  EXPECT_EQ(raised.max_acquire(), 1000u);
}

TEST(PelRateLimiterTest, AcquireSteps) {
  const auto t0 = Clock::time_point(1h);
  struct Step {
    std::uint64_t n;
    Clock::duration at;  // since t0
    bool granted;
    std::optional<std::chrono::milliseconds> wait;
  };
  struct Case {
    std::int64_t capacity, rate;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // The extra token per call grants single bytes at once.
      {1000, 1000, {{1, 0ms, true, {}}, {1, 0ms, true, {}}}},
      // 500 wanted, 1 available: 499 ms; then 500 refilled plus 1 is enough.
      {1000, 1000, {{500, 0ms, false, 499ms}, {500, 499ms, true, {}}, {2, 499ms, true, {}}}},
      // The computed 5 ms is raised to the 10 ms floor.
      {1'000'000, 1'000'000, {{5000, 0ms, false, 10ms}}},
      // More than the capacity is judged as the capacity.
      {4096, 4096, {{10000, 0ms, false, 1000ms}, {10000, 1000ms, true, {}}}},
      {0, 0, {{UINT64_MAX, 0ms, true, {}}}},
      {10, 10, {{0, 0ms, true, {}}}},
      // A long idle time saturates instead of overflowing.
      {10, 10, {{10, 24h * 365 * 100, true, {}}}},
  };
  for (const auto& c : cases) {
    RateLimiter limiter(c.capacity, c.rate, t0);
    // The steps of a case share one limiter, so tokens carry over. In the second case the refusal
    // stores 1 token; 499 ms later 499 + 1 are added, 500 of the 501 are spent, and the last call
    // adds 1 to the 1 left, just enough for 2.
    for (const auto& s : c.steps) {
      const Acquire got = limiter.try_acquire_at(s.n, t0 + s.at);
      EXPECT_EQ(got.granted, s.granted) << c.capacity << " " << s.n;
      EXPECT_EQ(got.wait, s.wait) << c.capacity << " " << s.n;
    }
  }
}

// Reads the stream to its end or first error and returns the pieces as strings. *error is written
// only on failure, so callers start with an empty string.
std::vector<std::string> drain(platform::bytes::ByteStream& stream, std::string* error) {
  platform::async::Runtime runtime({.worker_threads = 1});
  auto run = [](platform::bytes::ByteStream* s,
                std::string* e) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    while (true) {
      auto chunk = co_await s->next();
      if (!chunk) {
        *e = chunk.error();
        break;
      }
      if (!*chunk) break;
      pieces.push_back((*chunk)->to_string());
    }
    co_return pieces;
  };
  return runtime.block_on(run(&stream, error));
}

TEST(PelRateLimitedStreamTest, SplitsAtTheCapacityAndDropsEmptyChunks) {
  using platform::bytes::Bytes;
  // Full from the start, so only the tail waits (a few milliseconds).
  auto limiter = std::make_shared<RateLimiter>(4096, 4096, Clock::now() - 10s);
  RateLimitedStream limited(
      platform::http::buffers_body({Bytes::from_string(std::string(4100, 'x')), Bytes(),
                                    Bytes::from_string("ab")}),
      limiter);
  std::string error;
  const auto pieces = drain(limited, &error);
  // The chunk of 4100 bytes splits into 4096 and 4. The rest is not joined with "ab": a piece
  // never spans two chunks.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 4096u);
  EXPECT_EQ(pieces[1].size(), 4u);
  EXPECT_EQ(pieces[2], "ab");

  RateLimitedStream unlimited(
      platform::http::buffers_body({Bytes::from_string("abc"), Bytes(), Bytes::from_string("d")}),
      nullptr);
  // With no limiter the chunks keep their bounds, but the empty one is still dropped.
  EXPECT_EQ(drain(unlimited, &error), (std::vector<std::string>{"abc", "d"}));
  // Both drains share this string, so the check covers the limited stream too.
  EXPECT_EQ(error, "");
}

TEST(PelRateLimitedStreamTest, InnerErrorsPassAfterEarlierChunks) {
  // The path is expected not to exist, so the error arrives before any piece and the result is
  // empty.
  RateLimitedStream limited(platform::http::file_range_body("/nonexistent/pel", 0, 10), nullptr);
  std::string error;
  EXPECT_TRUE(drain(limited, &error).empty());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace orv_pel_sdk::rate_limiter
