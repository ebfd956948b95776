// The internal SDK's token bucket of body bytes, shared by the uploads and
// downloads of one client, and the pacing of one chunk through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"

namespace kiv_sdk {

class RateLimiter {
 public:
  using Clock = std::chrono::system_clock;

  struct Grant {
    std::int64_t granted = 0;  // tokens taken (all of them, or a full bucket's worth)
    std::optional<std::chrono::milliseconds> retry_after;

    bool acquired() const { return !retry_after.has_value(); }
  };

  RateLimiter(std::int64_t capacity, std::int64_t rate);
  RateLimiter(std::int64_t capacity, std::int64_t rate, Clock::time_point start);

  // Takes min(n, capacity) tokens or answers how long to wait. A take of more
  // than the capacity takes a full bucket, so a large chunk passes in pieces.
  Grant try_acquire(std::int64_t n);
  Grant try_acquire_at(std::int64_t n, Clock::time_point now);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t rate() const { return rate_; }
  std::int64_t tokens() const;

 private:
  const std::int64_t capacity_;
  const std::int64_t rate_;
  mutable std::mutex mutex_;
  std::int64_t tokens_ = 0;         // under mutex_
  Clock::time_point last_refill_;  // under mutex_
};

// Waits until `n` tokens have passed, piece by piece; 30 waits in a row
// without a grant is "exceeded max acquire times".
boost::asio::awaitable<KivResult<void>> pace(std::shared_ptr<RateLimiter> limiter, std::int64_t n);

}  // namespace kiv_sdk
