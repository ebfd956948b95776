// One step of a periodic background task: the next tick, or the stop token.
#pragma once

#include "platform/async/cancellation_token.h"
#include "platform/async/time.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace kivnativeclient_core::common {

// The outcome of one step: stopped, or a tick with its due instant.
struct IntervalStep {
  std::optional<platform::async::Clock::time_point> tick;

  bool stopped() const { return !tick.has_value(); }
};

// Waits for the next tick of `interval` or for `stop` to be cancelled; a
// cancelled token wins over a tick that is due at the same time, and so does
// cancellation of the awaiting operation.
boost::asio::awaitable<IntervalStep> interval_or_stop_select(
    platform::async::CancellationToken stop, platform::async::Interval& interval);

}  // namespace kivnativeclient_core::common
