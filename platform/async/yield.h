// Cooperative scheduling for tasks that may run long without waiting: yield to
// the other tasks of the shard, explicitly or after a budget of steps.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace platform::async {

// Re-queues the calling task behind the work already queued on its executor.
boost::asio::awaitable<void> yield_now();

// Counts one step against the calling thread's budget (128 steps) and yields
// when it is spent. Loops that may find their waits always ready (select loops,
// polling loops) call it once per round so they cannot monopolise a shard.
boost::asio::awaitable<void> consume_budget();

}  // namespace platform::async
