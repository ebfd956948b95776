// A token bucket (one token per byte) that paces one client's uploads and
// downloads together, and the body wrapper that pays for each piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bytes/byte_stream.h"

namespace orv_pel_sdk::rate_limiter {

struct Acquire {
  bool granted = false;
  std::optional<std::chrono::milliseconds> wait;  // a refusal waits at least 10 ms
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Negative values count as 0; the capacity is raised to the rate. A capacity
  // or rate of 0 limits nothing.
  RateLimiter(std::int64_t capacity, std::int64_t rate, Clock::time_point start = Clock::now());

  std::uint64_t max_acquire() const;
  Acquire try_acquire(std::uint64_t n) { return try_acquire_at(n, Clock::now()); }
  Acquire try_acquire_at(std::uint64_t n, Clock::time_point now);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t rate() const { return rate_; }

 private:
  const std::uint64_t capacity_;
  const std::uint64_t rate_;
  std::mutex mutex_;
  std::uint64_t tokens_ = 0;         // under mutex_
  Clock::time_point last_refill_;    // under mutex_
};

// Passes the inner stream's chunks on once the bucket grants their bytes, in
// pieces of at most the capacity; empty chunks are dropped. Without a bucket
// the chunks pass as they are.
class RateLimitedStream final : public platform::bytes::ByteStream {
 public:
  RateLimitedStream(std::unique_ptr<platform::bytes::ByteStream> inner,
                    std::shared_ptr<RateLimiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override;

 private:
  std::unique_ptr<platform::bytes::ByteStream> inner_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<platform::bytes::Bytes> pending_;
};

}  // namespace orv_pel_sdk::rate_limiter
