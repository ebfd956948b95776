/*
 * Implements the countdown and the wait over one atomic count and a notifier. The step from 1 to 0
 * in done() wakes the waiters; wait() then reads the count again, since add() may have raised it
 * in the meantime.
 */
#include "kivnativeclient_core/common/wait_group.h"

#include "platform/log/log.h"

#include <boost/asio/this_coro.hpp>

namespace kivnativeclient_core {

namespace asio = boost::asio;

KivResult<void> WaitGroup::done() {
  std::int64_t previous = count_.load(std::memory_order_acquire);
  do {
    // Checked on every retry, because a failed exchange reloads `previous`.
    if (previous <= 0) {
      constexpr std::string_view kMessage = "WaitGroup: done n exceeds current count";
      platform::log::error("kivnativeclient_core::common", "{}", kMessage);
      return std::unexpected(KivError::client_error(kMessage));
    }
  } while (!count_.compare_exchange_weak(previous, previous - 1, std::memory_order_acq_rel));
  if (previous == 1) notify_.notify_waiters();
  return {};
}

asio::awaitable<void> WaitGroup::wait() {
  for (;;) {
    // Registered before the count is read, so the last done() cannot be missed.
    platform::async::Notified reg = notify_.registration();
    if (count_.load(std::memory_order_acquire) == 0) co_return;
    co_await reg.wait();
    // Without this check a cancelled waiter would register again while the count is above 0.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace kivnativeclient_core
