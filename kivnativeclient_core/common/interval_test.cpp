/*
 * Runs interval_or_stop_select on a single-threaded TestLoop, once with a token cancelled
 * beforehand and once with a token cancelled while the call is waiting. The one-hour period keeps
 * a second tick from falling due during the test.
 */
#include "kivnativeclient_core/common/interval.h"

#include "kivnativeclient_core/common/test_loop.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core::common {
namespace {

using platform::async::CancellationToken;
using platform::async::Interval;
using test_support::TestLoop;

TEST(IntervalOrStopSelectTest, StopWinsOverADueTick) {
  TestLoop loop;
  CancellationToken stop;
  stop.cancel();
  Interval interval(std::chrono::hours(1));  // first tick due now
  EXPECT_TRUE(loop.run(interval_or_stop_select(stop, interval)).stopped());
}

TEST(IntervalOrStopSelectTest, TicksUntilStopped) {
  TestLoop loop;
  CancellationToken stop;
  Interval interval(std::chrono::hours(1));
  const auto step = loop.run(interval_or_stop_select(stop, interval));
  ASSERT_FALSE(step.stopped());

  auto waiting = loop.spawn(interval_or_stop_select(stop, interval));
  // poll() runs only the handlers that are ready; run() would sit here until the hour-long timer
  // fired.
  loop.poll();
  EXPECT_FALSE(waiting->done());  // the next tick is an hour away
  stop.cancel();
  loop.poll();
  ASSERT_TRUE(waiting->done());
  EXPECT_TRUE(waiting->value->stopped());
}

}  // namespace
}  // namespace kivnativeclient_core::common
