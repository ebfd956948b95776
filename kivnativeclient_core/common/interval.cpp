/*
 * Waits for the next interval tick or for a stop request, whichever comes first, and returns an
 * empty IntervalStep for a stop.
 */
#include "kivnativeclient_core/common/interval.h"

#include "platform/async/yield.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kivnativeclient_core::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<IntervalStep> interval_or_stop_select(platform::async::CancellationToken stop,
                                                      platform::async::Interval& interval) {
  co_await platform::async::consume_budget();
  if (stop.is_cancelled()) co_return IntervalStep{};
  auto won = co_await (stop.cancelled() || interval.tick());
  // The token is asked again because it may be cancelled just as the tick wins; stopping then
  // takes precedence.
  if (won.index() == 0 || stop.is_cancelled()) co_return IntervalStep{};
  // No tick means the wait itself was cancelled: the task is being stopped.
  co_return IntervalStep{std::get<1>(won)};
}

}  // namespace kivnativeclient_core::common
