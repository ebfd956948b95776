#include "platform/async/time.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/wait_node.h"

namespace platform::async {

namespace asio = boost::asio;

namespace {
// A tick this much behind its due time counts as missed.
constexpr auto kMissedSlack = std::chrono::milliseconds(5);

// True when the deadline was reached (not cancelled).
asio::awaitable<bool> wait_until(Clock::time_point deadline) {
  const bool cancelled = co_await detail::is_cancelled_now();
  if (cancelled) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}
}  // namespace

asio::awaitable<void> sleep(Clock::duration duration) {
  co_await wait_until(time::saturating_add(Clock::now(), duration));
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) { co_await wait_until(deadline); }

Interval::Interval(Clock::time_point start, Clock::duration period, Exact)
    : next_(start), period_(period > Clock::duration::zero() ? period : Clock::duration(1)) {}

asio::awaitable<std::optional<Clock::time_point>> Interval::tick() {
  const auto due = next_;
  bool reached = true;
  if (Clock::now() < due) reached = co_await wait_until(due);
  // Checked after the wait as well: a timer that fired in the same instant as the
  // cancellation reports success, and the tick it answered would be dropped.
  const bool cancelled = co_await detail::is_cancelled_now();
  if (!reached || cancelled) co_return std::nullopt;
  const auto now = Clock::now();
  const bool missed = now > time::saturating_add(due, kMissedSlack);
  next_ = time::saturating_add(missed ? now : due, period_);
  co_return due;
}

void Interval::reset() { next_ = time::saturating_add(Clock::now(), period_); }

}  // namespace platform::async
