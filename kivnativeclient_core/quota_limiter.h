// QuotaLimiter: a shared byte budget for data held locally (staged parts, part
// buffers, read chunks, random-write part files). Holders acquire bytes before
// they keep data and release them when they drop it; capacity 0 means no limit.
#pragma once

#include "platform/async/notify.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivnativeclient_core {

enum class AcquireOutcome {
  // Counted in the used bytes; the caller releases them later.
  Acquired,
  // Let through without counting; the caller releases nothing.
  Bypassed,
  // Not admitted: cancelled, aborted or out of time.
  Aborted,
  // Not admitted because the request alone exceeds the capacity, so no release
  // could ever make room for it.
  TooLarge,
};

// True means: stop waiting.
using AbortCheck = std::function<bool()>;

// Shared switch of an acquirer. Clear: the request must fit under half the
// capacity and waits for the low-water notification. Set: it is measured against
// the full capacity and let through uncounted when it does not fit.
using BypassFlag = std::shared_ptr<std::atomic<bool>>;

// The caller's cancellation: any of its notifiers firing, or the check
// answering true, ends the wait with Aborted.
struct QuotaCancel {
  std::vector<std::shared_ptr<platform::async::Notify>> notifiers;
  AbortCheck abort_check;
};

// A time-limited wait: at most seconds × 1000 + 100 ms; 0 or less gives up at
// once when the bytes do not fit.
struct WaitLimit {
  std::int64_t seconds = 0;
  AbortCheck abort_check;
};

class QuotaLimiter : public std::enable_shared_from_this<QuotaLimiter> {
  struct Passkey {};

 public:
  QuotaLimiter(Passkey, std::uint64_t capacity);
  static std::shared_ptr<QuotaLimiter> create(std::uint64_t capacity);

  QuotaLimiter(const QuotaLimiter&) = delete;
  QuotaLimiter& operator=(const QuotaLimiter&) = delete;

  // Checks that three parts of `part_size` fit in the quota; the error is the
  // message text, which callers wrap in a client error.
  std::expected<void, std::string> check_write_quota(std::int64_t part_size) const;

  // Takes the bytes if they fit now (under half the capacity while `flag` is
  // present and clear); never waits.
  bool try_acquire(std::uint64_t amount, const BypassFlag& flag = nullptr);

  // Waits until the bytes fit, the cancel set fires, or the request is found
  // larger than the capacity. True exactly when Acquired.
  boost::asio::awaitable<bool> acquire(std::uint64_t amount,
                                       std::optional<QuotaCancel> cancel = std::nullopt);
  boost::asio::awaitable<AcquireOutcome> acquire_with_flag(std::uint64_t amount, BypassFlag flag,
                                                           std::optional<QuotaCancel> cancel);
  // Waits at most the limit; bytes released meanwhile are admitted as soon as
  // they fit. True exactly when Acquired.
  boost::asio::awaitable<bool> acquire_with_wait_limit(std::uint64_t amount, WaitLimit limit);

  // Gives bytes back (never below 0) and wakes the waiters. Never waits, so it
  // may be called from drop paths and from any thread.
  void release(std::uint64_t amount);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // Acquirers currently blocked in a wait without a time limit.
  std::int32_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Woken by every release.
  const std::shared_ptr<platform::async::Notify>& release_notifier() const { return released_; }
  // Woken by a release that leaves used below half the capacity, and by holders
  // of a bypass flag that set it, so that half-mode waiters look again.
  const std::shared_ptr<platform::async::Notify>& low_water_notifier() const { return low_water_; }

 private:
  boost::asio::awaitable<AcquireOutcome> wait_for_quota(std::uint64_t amount,
                                                        std::optional<WaitLimit> limit,
                                                        BypassFlag flag,
                                                        std::optional<QuotaCancel> cancel);
  // One compare-and-swap loop against `threshold`.
  bool try_add(std::uint64_t amount, std::uint64_t threshold);

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int32_t> waiting_{0};
  const std::shared_ptr<platform::async::Notify> released_;
  const std::shared_ptr<platform::async::Notify> low_water_;
};

// Bytes acquired in a QuotaLimiter, given back when the permit is dropped or
// reset. Owns nothing when default-built or made for a Bypassed acquisition.
class QuotaPermit {
 public:
  QuotaPermit() = default;
  // Takes over `amount` bytes already acquired in `limiter`.
  QuotaPermit(std::shared_ptr<QuotaLimiter> limiter, std::uint64_t amount)
      : limiter_(std::move(limiter)), amount_(limiter_ ? amount : 0) {}
  QuotaPermit(QuotaPermit&& other) noexcept
      : limiter_(std::move(other.limiter_)), amount_(std::exchange(other.amount_, 0)) {}
  QuotaPermit& operator=(QuotaPermit&& other) noexcept {
    if (this != &other) {
      reset();
      limiter_ = std::move(other.limiter_);
      amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
  }
  ~QuotaPermit() { reset(); }

  std::uint64_t amount() const { return amount_; }
  const std::shared_ptr<QuotaLimiter>& limiter() const { return limiter_; }

  // Takes over the bytes of `other`, which must be held in the same limiter
  // (or this permit holds none yet); a permit of another limiter gives its
  // bytes back instead. True when the bytes were taken over.
  bool merge(QuotaPermit other) {
    if (other.amount_ == 0) return true;
    if (amount_ == 0) {
      *this = std::move(other);
      return true;
    }
    if (other.limiter_ != limiter_) return false;
    amount_ += std::exchange(other.amount_, 0);
    return true;
  }
  // Gives up `bytes` of this permit without releasing them, to a holder that
  // counts and releases them itself; false (nothing given up) when it holds fewer.
  bool hand_over(std::uint64_t bytes) {
    if (bytes > amount_) return false;
    amount_ -= bytes;
    return true;
  }
  // Gives back whatever this permit holds above `amount`.
  void shrink_to(std::uint64_t amount) {
    if (amount_ <= amount) return;
    if (limiter_) limiter_->release(amount_ - amount);
    amount_ = amount;
  }

  // Gives the bytes back now.
  void reset() {
    if (limiter_ && amount_ > 0) limiter_->release(amount_);
    limiter_.reset();
    amount_ = 0;
  }

 private:
  std::shared_ptr<QuotaLimiter> limiter_;
  std::uint64_t amount_ = 0;
};

}  // namespace kivnativeclient_core
