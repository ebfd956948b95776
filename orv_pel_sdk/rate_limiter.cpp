/*
 * Paces byte streams with a token bucket that is refilled only when someone asks, from the time
 * passed since the last ask. RateLimitedStream holds one chunk in pending_, asks the bucket for
 * its next piece, sleeps for the wait it is told and asks again until granted. Streams that share
 * a limiter draw on the same tokens, which the mutex guards.
 */
#include "orv_pel_sdk/rate_limiter.h"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "platform/async/time.h"

namespace orv_pel_sdk::rate_limiter {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate, Clock::time_point start)
    : capacity_(std::max(non_negative(capacity), non_negative(rate))),
      rate_(non_negative(rate)),
      last_refill_(start) {}

std::uint64_t RateLimiter::max_acquire() const {
  return capacity_ > 0 && rate_ > 0 ? capacity_ : kMax;
}

Acquire RateLimiter::try_acquire_at(std::uint64_t n, Clock::time_point now) {
  if (capacity_ == 0 || n == 0 || rate_ == 0) return {true, std::nullopt};
  // Without this clamp a request above the capacity could never be granted, since the bucket holds
  // no more than that.
  n = std::min(n, capacity_);
  std::lock_guard lock(mutex_);
  const auto elapsed = now > last_refill_ ? now - last_refill_ : Clock::duration::zero();
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Every call earns one token on top of what the elapsed time earns.
  const std::uint64_t refill = saturating_mul(elapsed_ms, rate_) / 1000 + 1;
  const std::uint64_t available = std::min(capacity_, saturating_add(tokens_, refill));
  last_refill_ = now;
  if (available >= n) {
    tokens_ = available - n;
    return {true, std::nullopt};
  }
  // A refusal keeps the refill but reserves nothing, so another caller may take these tokens
  // during the wait and the request must be made again.
  tokens_ = available;
  const std::uint64_t deficit = n - available;
  // Adding rate_ - 1 rounds the division up: 499 missing tokens at 1000 per second give 499999 /
  // 1000 = 499 ms.
  const std::uint64_t wait_ms =
      std::max<std::uint64_t>(saturating_add(saturating_mul(deficit, 1000), rate_ - 1) / rate_, 10);
  const auto capped = std::min<std::uint64_t>(
      wait_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  return {false, std::chrono::milliseconds(static_cast<std::int64_t>(capped))};
}

boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>>
RateLimitedStream::next() {
  // The inner stream is read only when no bytes are left over from an earlier chunk.
  while (!pending_) {
    auto chunk = co_await inner_->next();
    if (!chunk || !*chunk) co_return chunk;  // errors and the end pass unchanged
    if (!(*chunk)->empty()) pending_ = std::move(**chunk);
  }
  if (!limiter_) {
    auto whole = std::move(*pending_);
    // A moved-from optional still counts as filled, so without the reset the next call would not
    // read the inner stream.
    pending_.reset();
    co_return whole;
  }
  // Staying within max_acquire() keeps the clamp in try_acquire_at from granting a piece for fewer
  // tokens than it has bytes.
  const std::uint64_t want = std::min<std::uint64_t>(pending_->size(), limiter_->max_acquire());
  while (true) {
    const Acquire got = limiter_->try_acquire(want);
    if (got.granted || !got.wait) break;
    co_await platform::async::sleep(*got.wait);
    // A cancelled sleep returns at once; asking again would spin.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      // pending_ is left in place, so a later call would start with the same bytes.
      co_return std::unexpected(std::string("rate-limited body cancelled"));
    }
  }
  if (pending_->size() > want) {
    auto piece = pending_->slice(0, static_cast<std::size_t>(want));
    pending_ = pending_->slice_from(static_cast<std::size_t>(want));
    co_return piece;
  }
  auto whole = std::move(*pending_);
  pending_.reset();
  co_return whole;
}

}  // namespace orv_pel_sdk::rate_limiter
