// The internal SDK's token bucket of body bytes, shared by the uploads and
// downloads of one client, and the pacing of one chunk through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/rate_limiter.h"

namespace kiv_sdk {

// The public-cloud SDK's bucket (the same top-up and take), with one addition:
// a take larger than the capacity takes a full bucket, so a chunk that no
// bucket could ever hold still passes, piece by piece.
class RateLimiter {
 public:
  using Clock = orv_kiv_sdk::RateLimiter::Clock;

  struct Grant {
    std::int64_t granted = 0;  // tokens taken (all of them, or a full bucket's worth)
    std::optional<std::chrono::milliseconds> retry_after;

    bool acquired() const { return !retry_after.has_value(); }
  };

  RateLimiter(std::int64_t capacity, std::int64_t rate) : bucket_(capacity, rate) {}
  RateLimiter(std::int64_t capacity, std::int64_t rate, Clock::time_point start)
      : bucket_(capacity, rate, start) {}

  // Takes min(n, capacity) tokens or answers how long to wait.
  Grant try_acquire(std::int64_t n) { return try_acquire_at(n, Clock::now()); }
  Grant try_acquire_at(std::int64_t n, Clock::time_point now);

  std::int64_t capacity() const { return bucket_.capacity(); }
  std::int64_t rate() const { return bucket_.rate(); }
  std::int64_t tokens() const { return bucket_.tokens(); }

 private:
  orv_kiv_sdk::RateLimiter bucket_;
};

// Waits until `n` tokens have passed, piece by piece; 30 waits in a row
// without a grant is "exceeded max acquire times".
boost::asio::awaitable<KivResult<void>> pace(std::shared_ptr<RateLimiter> limiter, std::int64_t n);

}  // namespace kiv_sdk
