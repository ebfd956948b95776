// Timers for tasks: sleep and a periodic Interval that delays missed ticks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <optional>

#include "platform/time/saturating.h"

namespace platform::async {

using Clock = std::chrono::steady_clock;

// Sleeps on the calling coroutine's executor. Returns early (without error) when
// the operation is cancelled. A duration reaching past the clock's end sleeps
// until cancelled.
boost::asio::awaitable<void> sleep(Clock::duration duration);
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);
// Other units convert saturating: a huge configured wait never wraps into a
// negative one that ends at once.
template <class Rep, class Period>
requires(!std::same_as<std::chrono::duration<Rep, Period>, Clock::duration>)
    boost::asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  return sleep(time::saturating_cast<Clock::duration>(duration));
}

// A periodic timer. Ticks are due at start, start + period, ...; a tick that is
// late (the caller was busy) is delivered at once and the following one comes a
// full period after it: missed ticks are delayed, never delivered in a burst.
// Used by one task at a time. With a period past the clock's range, every tick
// after the first is due at the clock's end.
class Interval {
 public:
  // The first tick is immediate.
  template <class Rep, class Period>
  explicit Interval(std::chrono::duration<Rep, Period> period) : Interval(Clock::now(), period) {}
  // The first tick is due at `start`.
  template <class Rep, class Period>
  Interval(Clock::time_point start, std::chrono::duration<Rep, Period> period)
      : Interval(start, time::saturating_cast<Clock::duration>(period), Exact{}) {}

  // Waits for the next tick and returns its due instant; nullopt when the
  // operation was cancelled, in which case no tick is consumed.
  boost::asio::awaitable<std::optional<Clock::time_point>> tick();
  // Makes the next tick due one period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  struct Exact {};
  Interval(Clock::time_point start, Clock::duration period, Exact);

  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace platform::async
