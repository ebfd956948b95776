/*
 * Exercises a byte quota that coroutines wait on: immediate and waiting acquisition, bypass flags,
 * cancellation, time limits, notifiers, the write quota check and the permits that give bytes
 * back. Most waiting cases spawn a waiter on the fixture's loop, poll so that it reaches its
 * suspension, then change the limiter and poll again to see the result. Expectations read the
 * limiter's used and waiting counters as well as the outcomes, so a leaked byte or waiter shows
 * up. The final case repeats acquire and release on a runtime with four worker threads.
 */
#include "kivnativeclient_core/quota_limiter.h"

#include "kivnativeclient_core/common/test_loop.h"
#include "platform/async/runtime.h"
#include "platform/async/yield.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
using test_support::TestLoop;

// A null BypassFlag is a different input from a flag that holds false: without a flag the full
// capacity applies, with a clear one only half of it.
BypassFlag make_flag(bool set) { return std::make_shared<std::atomic<bool>>(set); }

class QuotaLimiterTest : public ::testing::Test {
 protected:
  // Fills the limiter to `used` bytes.
  std::shared_ptr<QuotaLimiter> limiter_with(std::uint64_t capacity, std::uint64_t used) {
    auto limiter = QuotaLimiter::create(capacity);
    if (used > 0) {
      // The fill goes through try_acquire, so a `used` above a nonzero capacity is refused and
      // fails the calling test.
      EXPECT_TRUE(limiter->try_acquire(used));
    }
    return limiter;
  }

  TestLoop loop_;
};

// Capacity 0 turns counting off: requests of whatever size are admitted, and a release neither
// wraps the counter below 0 nor notifies its listeners.
TEST_F(QuotaLimiterTest, ZeroCapacityAdmitsEverythingAndCountsNothing) {
  auto limiter = QuotaLimiter::create(0);
  EXPECT_TRUE(limiter->try_acquire(UINT64_MAX));
  EXPECT_TRUE(loop_.run(limiter->acquire(1 << 30)));
  EXPECT_EQ(loop_.run(limiter->acquire_with_flag(5, make_flag(false), std::nullopt)),
            AcquireOutcome::Acquired);
  EXPECT_TRUE(loop_.run(limiter->acquire_with_wait_limit(5, WaitLimit{0})));
  EXPECT_EQ(limiter->used(), 0u);

  // Registered before the release, so that a notification sent by it would be seen.
  auto reg = limiter->release_notifier()->registration();
  limiter->release(10);
  EXPECT_FALSE(reg.is_notified());
  EXPECT_EQ(limiter->used(), 0u);
}

TEST_F(QuotaLimiterTest, TryAcquireMeasuresAgainstFullOrHalfCapacity) {
  const struct {
    const char* name;
    std::uint64_t used;
    std::uint64_t amount;
    std::optional<bool> flag;
    bool admitted;
  } cases[] = {
      {"exactly at the full threshold", 60, 40, std::nullopt, true},
      {"one past the full threshold", 60, 41, std::nullopt, false},
      {"set flag measures the full capacity", 60, 40, true, true},
      {"clear flag: exactly half", 0, 50, false, true},
      {"clear flag: past half", 0, 51, false, false},
      {"clear flag: half already used", 50, 1, false, false},
      {"overflowing sum", 1, UINT64_MAX, std::nullopt, false},
  };
  // With capacity 100 a clear flag lowers the threshold to 50, which is itself still admitted: 0 +
  // 50 passes, 0 + 51 and 50 + 1 do not. In the last row 1 + UINT64_MAX wraps to 0, which a plain
  // comparison with 100 would let through.
  for (const auto& c : cases) {
    auto limiter = limiter_with(100, c.used);
    const BypassFlag flag = c.flag ? make_flag(*c.flag) : nullptr;
    EXPECT_EQ(limiter->try_acquire(c.amount, flag), c.admitted) << c.name;
    // A refused request leaves the counter as it was; there is no partial reservation.
    EXPECT_EQ(limiter->used(), c.admitted ? c.used + c.amount : c.used) << c.name;
  }
}

TEST_F(QuotaLimiterTest, WaiterIsAdmittedByARelease) {
  auto limiter = limiter_with(100, 60);
  // 60 + 41 is 101, one byte too many, so releasing a single byte is enough to admit the waiter at
  // exactly 100.
  auto waiter = loop_.spawn(limiter->acquire(41));
  loop_.poll();
  EXPECT_FALSE(waiter->done());
  EXPECT_EQ(limiter->waiting(), 1);

  limiter->release(1);
  loop_.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_TRUE(*waiter->value);
  EXPECT_EQ(limiter->used(), 100u);
  EXPECT_EQ(limiter->waiting(), 0);
}

TEST_F(QuotaLimiterTest, WokenWaitersCompeteForTheReleasedBytes) {
  auto limiter = limiter_with(100, 100);
  auto first = loop_.spawn(limiter->acquire(40));
  auto second = loop_.spawn(limiter->acquire(40));
  loop_.poll();
  EXPECT_EQ(limiter->waiting(), 2);

  limiter->release(40);
  loop_.poll();
  // Either waiter may win. The 40 freed bytes fit just one of them, and the other has to keep
  // waiting and stay counted.
  EXPECT_EQ(first->done() + second->done(), 1);
  EXPECT_EQ(limiter->used(), 100u);
  EXPECT_EQ(limiter->waiting(), 1);

  // Gives back the winner's 40 bytes, which makes room for the remaining waiter.
  limiter->release(40);
  loop_.poll();
  EXPECT_TRUE(first->done() && second->done());
  EXPECT_EQ(limiter->waiting(), 0);
}

TEST_F(QuotaLimiterTest, HalfModeWaiterWaitsForLowWater) {
  auto limiter = limiter_with(100, 60);
  const BypassFlag flag = make_flag(false);
  // The clear flag sets the limit at 50, so this request waits at 60 used although 60 + 10 would
  // fit the full capacity.
  auto waiter = loop_.spawn(limiter->acquire_with_flag(10, flag, std::nullopt));
  loop_.poll();
  EXPECT_FALSE(waiter->done());

  limiter->release(5);  // 55 used: not below half, only the release notifier fires
  loop_.poll();
  EXPECT_FALSE(waiter->done());

  limiter->release(15);  // 40 used: below half, and 40 + 10 fits under 50
  loop_.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_EQ(*waiter->value, AcquireOutcome::Acquired);
  EXPECT_EQ(limiter->used(), 50u);
}

TEST_F(QuotaLimiterTest, HalfModeWaiterWhoseFlagGetsSetIsBypassedOrAcquired) {
  // 95 + 10 exceeds even the full capacity, so once the flag is set the waiter ends as Bypassed
  // and nothing is counted for it.
  auto limiter = limiter_with(100, 95);
  const BypassFlag flag = make_flag(false);
  auto bypassed = loop_.spawn(limiter->acquire_with_flag(10, flag, std::nullopt));
  loop_.poll();
  EXPECT_FALSE(bypassed->done());

  flag->store(true);
  // Storing to the atomic wakes nobody, and no bytes are released here, so the waiter is woken by
  // hand to look at its flag again.
  limiter->low_water_notifier()->notify_waiters();
  loop_.poll();
  ASSERT_TRUE(bypassed->done());
  EXPECT_EQ(*bypassed->value, AcquireOutcome::Bypassed);
  EXPECT_EQ(limiter->used(), 95u);

  // Once set, a request that fits the full capacity is counted.
  EXPECT_EQ(loop_.run(limiter->acquire_with_flag(5, flag, std::nullopt)), AcquireOutcome::Acquired);
  EXPECT_EQ(limiter->used(), 100u);
}

TEST_F(QuotaLimiterTest, RequestLargerThanTheCapacityNeverHangs) {
  auto limiter = limiter_with(100, 0);
  // No release can ever make room for 101 bytes out of 100, so the request must end instead of
  // waiting: TooLarge without a flag, Bypassed with a set one.
  EXPECT_EQ(loop_.run(limiter->acquire_with_flag(101, nullptr, std::nullopt)),
            AcquireOutcome::TooLarge);
  EXPECT_FALSE(loop_.run(limiter->acquire(101)));
  // With a limit this long the test would stall if the size were not checked before the wait.
  EXPECT_FALSE(loop_.run(limiter->acquire_with_wait_limit(101, WaitLimit{3600})));
  EXPECT_EQ(loop_.run(limiter->acquire_with_flag(101, make_flag(true), std::nullopt)),
            AcquireOutcome::Bypassed);
  EXPECT_EQ(limiter->used(), 0u);
  EXPECT_EQ(limiter->waiting(), 0);
}

TEST_F(QuotaLimiterTest, CancelNotifierOrAbortCheckEndsTheWait) {
  auto limiter = limiter_with(100, 100);
  auto cancel = std::make_shared<platform::async::Notify>();
  // The abort check returns false, so the notifier alone has to end this wait.
  auto waiter = loop_.spawn(limiter->acquire(10, QuotaCancel{{cancel}, [] { return false; }}));
  loop_.poll();
  EXPECT_EQ(limiter->waiting(), 1);

  cancel->notify_waiters();
  loop_.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_FALSE(*waiter->value);
  EXPECT_EQ(limiter->waiting(), 0);
  EXPECT_EQ(limiter->used(), 100u);

  // Nobody signals the notifier during this call, so the outcome rests on the abort check.
  EXPECT_EQ(loop_.run(limiter->acquire_with_flag(10, nullptr,
                                                 QuotaCancel{{cancel}, [] { return true; }})),
            AcquireOutcome::Aborted);
}

TEST_F(QuotaLimiterTest, DroppedWaitTakesNothingAndIsNoLongerCounted) {
  auto limiter = limiter_with(100, 100);
  asio::cancellation_signal signal;
  auto waiter = loop_.spawn(limiter->acquire(10), signal.slot());
  loop_.poll();
  EXPECT_EQ(limiter->waiting(), 1);

  signal.emit(asio::cancellation_type::terminal);
  loop_.poll();
  ASSERT_TRUE(waiter->done());
  // Both endings of a cancelled coroutine are accepted, an error or a false result. The error is
  // tested first, so the value is read only when there is none.
  EXPECT_TRUE(waiter->error || !*waiter->value);
  EXPECT_EQ(limiter->waiting(), 0);

  limiter->release(100);
  EXPECT_EQ(limiter->used(), 0u);
}

TEST_F(QuotaLimiterTest, TimeLimitedWaitAdmitsBytesReleasedWhileItWaits) {
  auto limiter = limiter_with(100, 100);
  // Both calls find the quota full and give up: the first has no time to wait, the second is
  // stopped by its check.
  EXPECT_FALSE(loop_.run(limiter->acquire_with_wait_limit(10, WaitLimit{0})));
  EXPECT_FALSE(loop_.run(limiter->acquire_with_wait_limit(10, WaitLimit{5, [] { return true; }})));

  auto waiter = loop_.spawn(limiter->acquire_with_wait_limit(10, WaitLimit{3600}));
  loop_.poll();
  EXPECT_FALSE(waiter->done());
  EXPECT_EQ(limiter->waiting(), 0);  // time-limited waits are not counted

  limiter->release(10);
  loop_.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_TRUE(*waiter->value);
  EXPECT_EQ(limiter->used(), 100u);
}

TEST_F(QuotaLimiterTest, TimeLimitedWaitGivesUpAfterItsLimit) {
  auto limiter = limiter_with(100, 100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop_.run(limiter->acquire_with_wait_limit(10, WaitLimit{1})));
  // A limit of 1 has to last at least 1100 ms, measured on a clock that does not jump. This test
  // spends that time for real.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
  EXPECT_EQ(limiter->used(), 100u);
}

TEST_F(QuotaLimiterTest, ReleaseWakesLowWaterOnlyBelowHalf) {
  const struct {
    std::uint64_t used;
    std::uint64_t released;
    bool low_water;
  } cases[] = {{60, 11, true}, {80, 30, false}, {10, 20, true}};
  // 60 - 11 leaves 49, below half, so both notifiers fire. 80 - 30 leaves exactly 50, which is not
  // below half. Releasing 20 of 10 stops at 0 instead of wrapping, and counts as low water.
  for (const auto& c : cases) {
    auto limiter = limiter_with(100, c.used);
    auto on_release = limiter->release_notifier()->registration();
    auto on_low_water = limiter->low_water_notifier()->registration();
    limiter->release(c.released);
    EXPECT_TRUE(on_release.is_notified());
    EXPECT_EQ(on_low_water.is_notified(), c.low_water) << c.used << " - " << c.released;
    EXPECT_EQ(limiter->used(), c.used > c.released ? c.used - c.released : 0);
  }
}

TEST_F(QuotaLimiterTest, CheckWriteQuota) {
  // Capacity 0 sets no limit, so it passes even for a part size whose triple does not fit in 64
  // bits. With a nonzero capacity the quota must hold three parts: 300 is enough for parts of 100,
  // 299 is not.
  EXPECT_TRUE(QuotaLimiter::create(0)->check_write_quota(INT64_MAX).has_value());
  EXPECT_TRUE(QuotaLimiter::create(300)->check_write_quota(100).has_value());
  EXPECT_EQ(QuotaLimiter::create(299)->check_write_quota(100).error(),
            "write quota 299 must be at least 300 for write part size 100");
  EXPECT_EQ(QuotaLimiter::create(299)->check_write_quota(-1).error(),
            "write part size -1 is too large to calculate its minimum quota");
  // Three times INT64_MAX overflows 64 bits, so the largest possible quota is refused too, with
  // the message about the calculation.
  EXPECT_EQ(QuotaLimiter::create(UINT64_MAX)->check_write_quota(INT64_MAX).error(),
            "write part size 9223372036854775807 is too large to calculate its minimum quota");
}

TEST_F(QuotaLimiterTest, PermitGivesItsBytesBackOnce) {
  auto limiter = limiter_with(100, 0);
  ASSERT_TRUE(limiter->try_acquire(30));
  {
    // The permit takes charge of bytes that were acquired before; constructing it acquires
    // nothing, as `used` stays at 30.
    QuotaPermit permit(limiter, 30);
    QuotaPermit moved = std::move(permit);
    // The moved-from permit is read on purpose. A release stops at 0, so the final count could not
    // reveal bytes given back twice; this amount of 0 does.
    EXPECT_EQ(permit.amount(), 0u);
    EXPECT_EQ(moved.amount(), 30u);
    EXPECT_EQ(limiter->used(), 30u);
  }
  EXPECT_EQ(limiter->used(), 0u);
}

TEST_F(QuotaLimiterTest, MergedPermitsGiveBackTheirBytesOnce) {
  auto limiter = limiter_with(100, 0);
  auto other = limiter_with(100, 0);
  ASSERT_TRUE(limiter->try_acquire(50));
  ASSERT_TRUE(other->try_acquire(5));
  {
    QuotaPermit permit;
    // A permit without a limiter adopts the one of the first permit merged into it, and later
    // merges must belong to the same limiter.
    EXPECT_TRUE(permit.merge(QuotaPermit(limiter, 20)));
    EXPECT_TRUE(permit.merge(QuotaPermit(limiter, 30)));
    EXPECT_EQ(permit.amount(), 50u);
    EXPECT_FALSE(permit.merge(QuotaPermit(other, 5)));  // given back, not taken over
    EXPECT_EQ(other->used(), 0u);
    // Shrinking to more than the permit holds changes nothing: 60 is above 50. Shrinking to 12
    // gives back 38 bytes at once.
    permit.shrink_to(60);
    EXPECT_EQ(limiter->used(), 50u);
    permit.shrink_to(12);
    EXPECT_EQ(permit.amount(), 12u);
    EXPECT_EQ(limiter->used(), 12u);
  }
  EXPECT_EQ(limiter->used(), 0u);
}

// Holds and gives back bytes in a loop; every acquisition must end admitted.
asio::awaitable<int> churn(std::shared_ptr<QuotaLimiter> limiter, BypassFlag flag, int rounds) {
  int admitted = 0;
  for (int i = 0; i < rounds; ++i) {
    const AcquireOutcome outcome = co_await limiter->acquire_with_flag(30, flag, std::nullopt);
    if (outcome == AcquireOutcome::Acquired) {
      ++admitted;
      // Holding the 30 bytes across a yield lets other tasks run into a full quota and wait, which
      // is the situation under test.
      co_await platform::async::yield_now();
      limiter->release(30);
    } else if (outcome == AcquireOutcome::Bypassed) {
      // A bypassed request holds no bytes, so there is nothing to release.
      ++admitted;
    }
  }
  co_return admitted;
}

// At most three holders of 30 bytes fit into 100, so 32 tasks compete hard for them. A task with a
// clear flag gets in only while 20 bytes or fewer are used, since 20 + 30 reaches its limit of 50.
asio::awaitable<int> churn_on_all_shards(platform::async::Runtime& runtime,
                                         std::shared_ptr<QuotaLimiter> limiter) {
  std::vector<platform::async::JoinHandle<int>> tasks;
  for (int t = 0; t < 32; ++t) {
    // Every fourth task uses the half threshold and the low-water notifier.
    BypassFlag flag = t % 4 == 0 ? make_flag(false) : nullptr;
    tasks.push_back(runtime.spawn_spread(churn(limiter, std::move(flag), 200)));
  }
  int admitted = 0;
  // A task that ended without a value adds 0, so it shows up as a shortfall in the total.
  for (const auto& task : tasks) admitted += (co_await task.join()).value_or(0);
  co_return admitted;
}

// A lost wake-up would leave a task suspended and its join pending, so this test would hang rather
// than fail an expectation.
TEST(QuotaLimiterConcurrencyTest, NoWakeUpIsLostAcrossShards) {
  platform::async::Runtime runtime({.worker_threads = 4});
  auto limiter = QuotaLimiter::create(100);
  EXPECT_EQ(runtime.block_on(churn_on_all_shards(runtime, limiter)), 32 * 200);
  EXPECT_EQ(limiter->used(), 0u);
  EXPECT_EQ(limiter->waiting(), 0);
}

}  // namespace
}  // namespace kivnativeclient_core
