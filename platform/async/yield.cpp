/*
 * Lets long-running coroutines give way to others, either at once or after a per-thread countdown
 * runs out.
 */
#include "platform/async/yield.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/detail/wait_node.h"

namespace platform::async {

namespace asio = boost::asio;

namespace {
constexpr unsigned kBudget = 128;
// Per-thread scheduling state, like the shard a worker runs.
thread_local unsigned t_budget = kBudget;
}  // namespace

asio::awaitable<void> yield_now() {
  const bool cancelled = co_await detail::is_cancelled_now();
  if (cancelled) co_return;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> consume_budget() {
  if (--t_budget > 0) co_return;
  // Refilled before suspending, because other tasks on this thread count down the same variable
  // and decrementing 0 would wrap.
  t_budget = kBudget;
  co_await yield_now();
}

}  // namespace platform::async
