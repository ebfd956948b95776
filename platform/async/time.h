// Timers for tasks: sleep and a periodic Interval that delays missed ticks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace platform::async {

using Clock = std::chrono::steady_clock;

// Sleeps on the calling coroutine's executor. Returns early (without error) when
// the operation is cancelled.
boost::asio::awaitable<void> sleep(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

// A periodic timer. Ticks are due at start, start + period, ...; a tick that is
// late (the caller was busy) is delivered at once and the following one comes a
// full period after it: missed ticks are delayed, never delivered in a burst.
// Used by one task at a time.
class Interval {
 public:
  // The first tick is immediate.
  explicit Interval(Clock::duration period);
  // The first tick is due at `start`.
  Interval(Clock::time_point start, Clock::duration period);

  // Waits for the next tick and returns its due instant; nullopt when the
  // operation was cancelled, in which case no tick is consumed.
  boost::asio::awaitable<std::optional<Clock::time_point>> tick();
  // Makes the next tick due one period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace platform::async
