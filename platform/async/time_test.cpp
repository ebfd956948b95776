#include "platform/async/time.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/runtime.h"
#include "platform/async/yield.h"

#include <cstdint>
#include <limits>

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<Clock::duration> timed_sleep(Clock::duration duration) {
  const auto start = Clock::now();
  co_await sleep(duration);
  co_return Clock::now() - start;
}

TEST(Time, SleepWaitsAtLeastItsDuration) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_GE(runtime.block_on(timed_sleep(20ms)), 20ms);
}

struct Ticks {
  Clock::duration first;       // from creation to the first tick
  Clock::duration second;      // from the first to the second
  Clock::duration late;        // the tick after a stall of three periods
  Clock::duration after_late;  // the one after it
  Clock::duration due_after_late;
};

asio::awaitable<Ticks> interval_ticks(Clock::duration period) {
  Ticks ticks{};
  const auto start = Clock::now();
  Interval interval(period);
  co_await interval.tick();
  ticks.first = Clock::now() - start;
  auto before = Clock::now();
  co_await interval.tick();
  ticks.second = Clock::now() - before;
  co_await sleep(3 * period);  // the task was busy: ticks are missed
  before = Clock::now();
  auto late_due = co_await interval.tick();
  ticks.late = Clock::now() - before;
  before = Clock::now();
  auto next_due = co_await interval.tick();
  ticks.after_late = Clock::now() - before;
  ticks.due_after_late = *next_due - *late_due;
  co_return ticks;
}

TEST(Time, IntervalTicksAtOnceThenPeriodicallyAndDelaysMissedTicks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  const auto period = 40ms;
  auto ticks = runtime.block_on(interval_ticks(period));
  EXPECT_LT(ticks.first, period / 2);
  EXPECT_GE(ticks.second, period - 5ms);
  EXPECT_LT(ticks.late, period / 2);  // the late tick comes at once...
  // ...and the next a full period after it, not in a burst to catch up.
  EXPECT_GE(ticks.after_late, period - 5ms);
  EXPECT_GE(ticks.due_after_late, period);
}

asio::awaitable<Clock::duration> first_tick_of_delayed(Clock::duration period) {
  const auto start = Clock::now();
  Interval interval(start + period, period);
  co_await interval.tick();
  co_return Clock::now() - start;
}

TEST(Time, IntervalMayStartOnePeriodLater) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_GE(runtime.block_on(first_tick_of_delayed(20ms)), 20ms);
}

// The sleep's timer is queued first with the same deadline, so it wins while the
// tick's timer has fired as well: the tick must stay due.
asio::awaitable<bool> tick_survives_a_lost_race() {
  const auto due = Clock::now() + 2ms;
  Interval interval(due, 1h);
  auto raced = co_await (sleep_until(due) || interval.tick());
  if (raced.index() == 1) co_return true;  // the tick won: nothing to check
  auto again = co_await (interval.tick() || sleep(10s));
  co_return again.index() == 0 && std::get<0>(again) == due;
}

TEST(Time, AnIntervalThatLosesARaceKeepsItsTick) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  for (int round = 0; round < 5; ++round)
    EXPECT_TRUE(runtime.block_on(tick_survives_a_lost_race())) << "round " << round;
}

// Which of the waits ended first: a huge one ends only when the short one
// has (a wrapped duration would end it at once, before the short one).
template <class Duration>
asio::awaitable<std::size_t> first_to_end(Duration huge) {
  auto raced = co_await (sleep(huge) || sleep(1ms));
  co_return raced.index();
}

// After its immediate first tick, an interval of a huge period has none due.
asio::awaitable<std::size_t> second_tick_or_sleep(std::chrono::milliseconds huge) {
  Interval interval(huge);
  co_await interval.tick();
  auto raced = co_await (interval.tick() || sleep(1ms));
  co_return raced.index();
}

TEST(Time, HugeWaitsAndPeriodsNeverEndEarly) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  constexpr std::int64_t kNanosOverflowMs = std::chrono::nanoseconds::max().count() / 1'000'000 + 1;
  for (const std::int64_t ms :
       {kNanosOverflowMs, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(runtime.block_on(first_to_end(std::chrono::milliseconds(ms))), 1u) << ms;
    EXPECT_EQ(runtime.block_on(second_tick_or_sleep(std::chrono::milliseconds(ms))), 1u) << ms;
  }
  // The largest clock duration itself overflows when added to now.
  EXPECT_EQ(runtime.block_on(first_to_end(Clock::duration::max())), 1u);
}

asio::awaitable<int> budget_yields(int rounds) {
  for (int i = 0; i < rounds; ++i) co_await consume_budget();
  co_await yield_now();
  co_return rounds;
}

TEST(Time, CooperativeBudgetAndYieldKeepTheTaskRunning) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(runtime.block_on(budget_yields(1000)), 1000);
}

}  // namespace
}  // namespace platform::async
