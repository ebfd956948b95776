/*
 * Admits byte amounts against one atomic counter and suspends the requests that do not fit. The
 * public acquire variants all end in wait_for_quota, which tries to add, registers for a wake-up,
 * checks again and only then sleeps. A release first lowers the counter and then notifies, and the
 * woken waiters compete again from the top of the loop, with no queue between them. A capacity of
 * 0 bypasses the accounting altogether.
 */
#include "kivnativeclient_core/quota_limiter.h"

#include "kivnativeclient_core/common/branch_order.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"
#include "platform/log/log.h"
#include "platform/time/saturating.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::async::Clock;
using platform::async::Notified;

constexpr std::string_view kTarget = "kivnativeclient_core::quota_limiter";

// Compares by subtraction because used + amount could overflow; the first test keeps the
// subtraction from wrapping. With a threshold of 100 and an amount of 30, used 70 fits and 71 does
// not.
bool fits(std::uint64_t used, std::uint64_t amount, std::uint64_t threshold) {
  return amount <= threshold && used <= threshold - amount;
}

// Counts the acquirer as waiting for as long as it is blocked, including when
// its task is dropped in the middle of the wait.
class WaitingGuard {
 public:
  explicit WaitingGuard(std::atomic<std::int32_t>& waiting) : waiting_(waiting) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
  }
  ~WaitingGuard() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  // A copied guard would subtract from the count twice after adding once.
  WaitingGuard(const WaitingGuard&) = delete;
  WaitingGuard& operator=(const WaitingGuard&) = delete;

 private:
  std::atomic<std::int32_t>& waiting_;
};

// Lets the wait loop tell a cancelled task from an ordinary wake-up after its wait has returned.
asio::awaitable<bool> operation_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Returns once any of the registrations from `first` on has fired.
asio::awaitable<void> any_fired(std::vector<Notified>& regs, std::size_t first) {
  // Each level races one registration against the rest, so three become r0 || (r1 || r2). The list
  // must not be empty, which cancel_fired checks before calling.
  if (first + 1 >= regs.size()) {
    co_await regs[first].wait();
  } else {
    co_await (regs[first].wait() || any_fired(regs, first + 1));
  }
}

// The quota's own wake-up: its registration, or the deadline when there is one.
asio::awaitable<void> quota_woken(Notified& reg, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    // The result does not say which side won; the caller finds an expired deadline by comparing
    // the clock in its next round.
    co_await (reg.wait() || platform::async::sleep_until(*deadline));
  } else {
    co_await reg.wait();
  }
}

// Waits for the quota side or a cancel notifier, polled in a random order;
// true when a cancel notifier fired.
asio::awaitable<bool> cancel_fired(Notified& reg, std::optional<Clock::time_point> deadline,
                                   std::vector<Notified>& cancel_regs) {
  // A cancel that has already fired wins outright, whatever order the branches below are polled
  // in.
  for (const Notified& c : cancel_regs) {
    if (c.is_notified()) co_return true;
  }
  if (cancel_regs.empty()) {
    co_await quota_woken(reg, deadline);
    co_return false;
  }
  // Swapping the operands also swaps the meaning of the index: the cancel side is 1 here and 0 in
  // the other order.
  if (common::first_branch_first()) {
    const auto won = co_await (quota_woken(reg, deadline) || any_fired(cancel_regs, 0));
    co_return won.index() == 1;
  }
  const auto won = co_await (any_fired(cancel_regs, 0) || quota_woken(reg, deadline));
  co_return won.index() == 0;
}

}  // namespace

QuotaLimiter::QuotaLimiter(Passkey, std::uint64_t capacity)
    : capacity_(capacity),
      released_(std::make_shared<platform::async::Notify>()),
      low_water_(std::make_shared<platform::async::Notify>()) {}

// make_shared needs a public constructor, while the private Passkey steers construction through
// here; the acquire coroutines rely on shared ownership for shared_from_this.
std::shared_ptr<QuotaLimiter> QuotaLimiter::create(std::uint64_t capacity) {
  return std::make_shared<QuotaLimiter>(Passkey{}, capacity);
}

std::expected<void, std::string> QuotaLimiter::check_write_quota(std::int64_t part_size) const {
  if (capacity_ == 0) return {};
  const auto size = static_cast<std::uint64_t>(part_size);
  // The bound keeps the tripling below from overflowing, and a negative size, whose cast has
  // wrapped, is refused before it is used. For part size 5 the minimum is 15, so a capacity of 14
  // is an error.
  if (part_size < 0 || size > UINT64_MAX / 3) {
    return std::unexpected(
        fmt::format("write part size {} is too large to calculate its minimum quota", part_size));
  }
  const std::uint64_t minimum = 3 * size;
  if (capacity_ >= minimum) return {};
  return std::unexpected(fmt::format("write quota {} must be at least {} for write part size {}",
                                     capacity_, minimum, part_size));
}

bool QuotaLimiter::try_add(std::uint64_t amount, std::uint64_t threshold) {
  std::uint64_t used = used_.load(std::memory_order_acquire);
  while (fits(used, amount, threshold)) {
    // A failed exchange reloads `used`, so the limit is tested again with the current value before
    // the next try.
    if (used_.compare_exchange_weak(used, used + amount, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool QuotaLimiter::try_acquire(std::uint64_t amount, const BypassFlag& flag) {
  if (capacity_ == 0) return true;
  // With a capacity of 100, a clear flag admits up to 50 used bytes; a set or missing flag admits
  // up to 100.
  const bool full = !flag || flag->load(std::memory_order_acquire);
  return try_add(amount, full ? capacity_ : capacity_ / 2);
}

boost::asio::awaitable<bool> QuotaLimiter::acquire(std::uint64_t amount,
                                                   std::optional<QuotaCancel> cancel) {
  // The coroutine body starts only when awaited, so the caller must keep the limiter alive until
  // then; from here on the frame holds its own reference.
  const auto self = shared_from_this();
  co_return co_await self->wait_for_quota(amount, std::nullopt, nullptr, std::move(cancel)) ==
      AcquireOutcome::Acquired;
}

boost::asio::awaitable<AcquireOutcome> QuotaLimiter::acquire_with_flag(
    std::uint64_t amount, BypassFlag flag, std::optional<QuotaCancel> cancel) {
  const auto self = shared_from_this();
  co_return co_await self->wait_for_quota(amount, std::nullopt, std::move(flag), std::move(cancel));
}

boost::asio::awaitable<bool> QuotaLimiter::acquire_with_wait_limit(std::uint64_t amount,
                                                                   WaitLimit limit) {
  const auto self = shared_from_this();
  co_return co_await self->wait_for_quota(amount, std::move(limit), nullptr, std::nullopt) ==
      AcquireOutcome::Acquired;
}

boost::asio::awaitable<AcquireOutcome> QuotaLimiter::wait_for_quota(
    std::uint64_t amount, std::optional<WaitLimit> limit, BypassFlag flag,
    std::optional<QuotaCancel> cancel) {
  if (capacity_ == 0) co_return AcquireOutcome::Acquired;
  // Keeps the limiter alive while the wait is suspended.
  const auto self = shared_from_this();
  const auto full_mode = [&flag] { return !flag || flag->load(std::memory_order_acquire); };

  bool full = full_mode();
  std::optional<Clock::time_point> deadline;
  // Registrations on the cancel notifiers live for the whole wait, so a cancel
  // that fires between two rounds is not missed.
  std::vector<Notified> cancel_regs;
  bool cancel_registered = false;

  for (;;) {
    const std::uint64_t threshold = full ? capacity_ : capacity_ / 2;
    // This comes before the abort and deadline checks, so a request that fits is admitted even if
    // its time limit is 0.
    if (try_add(amount, threshold)) co_return AcquireOutcome::Acquired;
    // Without a bypass flag no release can ever admit more than the capacity:
    // answer at once instead of waiting for ever.
    if (!flag && amount > capacity_) {
      platform::log::warn(kTarget, "quota request of {} bytes exceeds the capacity {}", amount,
                          capacity_);
      co_return AcquireOutcome::TooLarge;
    }

    // Registered before anything is read again, so no later release is missed.
    Notified reg = (full ? released_ : low_water_)->registration();
    // If the flag flipped meanwhile, the registration may be on the wrong notifier, so the round
    // starts over with the new threshold.
    const bool now_full = full_mode();
    if (now_full != full) {
      full = now_full;
      continue;
    }
    // A release between the failed add and the registration would not wake `reg`; this second look
    // catches it.
    if (fits(used_.load(std::memory_order_acquire), amount, threshold)) continue;
    // With a set flag the request never sleeps: it goes through uncounted, so the caller must not
    // release it.
    if (flag && full) co_return AcquireOutcome::Bypassed;

    // Done once per wait, and only after a first attempt has failed; null notifiers are skipped.
    if (cancel && !cancel_registered) {
      for (const auto& notifier : cancel->notifiers) {
        if (notifier) cancel_regs.push_back(notifier->registration());
      }
      cancel_registered = true;
    }
    if (limit) {
      if (limit->abort_check && limit->abort_check()) co_return AcquireOutcome::Aborted;
      if (limit->seconds <= 0) co_return AcquireOutcome::Aborted;
      // Fixed in the first round, so later wake-ups do not extend the limit: 2 seconds gives 2100
      // ms in total.
      if (!deadline) {
        deadline = platform::time::saturating_add(
            platform::time::deadline_after(std::chrono::seconds(limit->seconds)),
            std::chrono::milliseconds(100));
      }
      if (Clock::now() >= *deadline) co_return AcquireOutcome::Aborted;
    }
    // Asked once per round, just before sleeping.
    if (cancel && cancel->abort_check && cancel->abort_check()) co_return AcquireOutcome::Aborted;

    co_await platform::async::consume_budget();
    bool cancelled = false;
    if (limit) {
      // A time-limited wait is not counted as waiting.
      cancelled = co_await cancel_fired(reg, deadline, cancel_regs);
    } else {
      // The scope ends before the result is examined, so the count drops as soon as the wait is
      // over.
      WaitingGuard waiting(waiting_);
      cancelled = co_await cancel_fired(reg, deadline, cancel_regs);
    }
    if (cancelled || co_await operation_cancelled()) co_return AcquireOutcome::Aborted;
    // The flag may have changed during the sleep, and it decides the next threshold.
    full = full_mode();
  }
}

void QuotaLimiter::release(std::uint64_t amount) {
  if (capacity_ == 0) return;
  std::uint64_t used = used_.load(std::memory_order_acquire);
  std::uint64_t remaining = 0;
  do {
    // Stops at 0 instead of wrapping: releasing 15 with 10 used leaves 0.
    remaining = used > amount ? used - amount : 0;
  } while (!used_.compare_exchange_weak(used, remaining, std::memory_order_acq_rel));
  // Notified after the counter is lowered, so a woken waiter sees the freed bytes.
  released_->notify_waiters();
  // At exactly half, no non-empty request fits under the half limit, so waking would be pointless:
  // with a capacity of 100, 49 remaining bytes wake these waiters and 50 do not.
  if (remaining < capacity_ / 2) low_water_->notify_waiters();
}

}  // namespace kivnativeclient_core
