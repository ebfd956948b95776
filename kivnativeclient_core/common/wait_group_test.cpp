/*
 * Checks that a wait on a zero count ends at once, that two waiters wake together only when the
 * count falls to zero, and that a done beyond the count is refused.
 */
#include "kivnativeclient_core/common/wait_group.h"

#include "kivnativeclient_core/common/test_loop.h"
#include "platform/log/capture.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core {
namespace {

using test_support::TestLoop;

TEST(WaitGroupTest, WaitOnZeroReturnsAtOnce) {
  TestLoop loop;
  auto group = WaitGroup::create();
  auto waiter = loop.spawn(group->wait());
  loop.poll();
  EXPECT_TRUE(waiter->done());
}

TEST(WaitGroupTest, EveryWaiterWakesWhenTheLastTaskIsDone) {
  TestLoop loop;
  auto group = WaitGroup::create();
  group->add(2);
  auto first = loop.spawn(group->wait());
  auto second = loop.spawn(group->wait());
  loop.poll();

  // The count goes from 2 to 1, which must wake neither waiter.
  ASSERT_TRUE(group->done().has_value());
  loop.poll();
  EXPECT_FALSE(first->done() || second->done());

  ASSERT_TRUE(group->done().has_value());
  loop.poll();
  EXPECT_TRUE(first->done() && second->done());
}

TEST(WaitGroupTest, DoneBelowZeroIsReportedAndLeavesTheCount) {
  platform::log::ScopedCapture capture;
  auto group = WaitGroup::create();
  // The count is 0 here, so there is nothing to take one from; the refused call must not leave it
  // at -1.
  const auto result = group->done();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().client()->message, "WaitGroup: done n exceeds current count");
  EXPECT_EQ(group->count(), 0);
  EXPECT_TRUE(capture.sink().contains("WaitGroup: done n exceeds current count"));
}

}  // namespace
}  // namespace kivnativeclient_core
