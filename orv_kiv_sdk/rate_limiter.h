// RateLimiter: the token bucket that throttles request bodies. Body readers ask
// for as many tokens as the next piece has bytes and sleep for the answered wait
// when refused. The internal SDK's limiter takes its tokens from one of these,
// so the two SDKs pace alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orv_kiv_sdk {

// The answer of RateLimiter::try_acquire: granted, or ask again after a wait.
struct RateGrant {
  std::optional<std::chrono::milliseconds> retry_after;

  bool acquired() const { return !retry_after.has_value(); }
};

class RateLimiter {
 public:
  using Clock = std::chrono::system_clock;

  // capacity = max(burst, rate); starts empty, last refilled now.
  RateLimiter(std::int64_t burst, std::int64_t rate);
  // The same with an explicit start instant (tests drive the clock).
  RateLimiter(std::int64_t burst, std::int64_t rate, Clock::time_point start);

  static std::shared_ptr<RateLimiter> create(std::int64_t burst, std::int64_t rate) {
    return std::make_shared<RateLimiter>(burst, rate);
  }

  // Tops the bucket up for the time since the last call, plus one token on
  // every call, and takes n tokens, or answers how long to wait before asking
  // again. Never blocks beyond the mutex. A bucket without capacity or rate
  // limits nothing.
  RateGrant try_acquire(std::int64_t n);
  RateGrant try_acquire_at(std::int64_t n, Clock::time_point now);

  // Whether try_acquire grants every request at once, touching nothing.
  bool limits_nothing() const { return capacity_ < 1 || rate_ < 1; }
  std::int64_t capacity() const { return capacity_; }
  std::int64_t rate() const { return rate_; }
  std::int64_t tokens() const;

 private:
  const std::int64_t capacity_;
  const std::int64_t rate_;
  mutable std::mutex mutex_;
  std::int64_t tokens_ = 0;
  Clock::time_point last_refill_;
};

}  // namespace orv_kiv_sdk
