/*
 * Exercises the permit helpers on a TestLoop, reading available_permits() to show that a dropped
 * permit returns and that the loser of a race keeps none. Where a call has to wait, the test
 * spawns it, polls, changes the semaphore and polls again.
 */
#include "kivnativeclient_core/common/semaphore.h"

#include "kivnativeclient_core/common/test_loop.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core::common {
namespace {

using test_support::TestLoop;

TEST(SemaphoreHelpersTest, OwnedPermitGoesBackWhenDropped) {
  TestLoop loop;
  auto semaphore = new_semaphore(1);
  {
    auto permit = loop.run(acquire_permit(semaphore));
    ASSERT_TRUE(permit);
    EXPECT_EQ(semaphore->available_permits(), 0u);
  }
  EXPECT_EQ(semaphore->available_permits(), 1u);
}

TEST(SemaphoreHelpersTest, ClosedSemaphoreGivesNoPermit) {
  TestLoop loop;
  // With zero permits the request has to suspend, so close() is tested against a waiter that is
  // already queued.
  auto semaphore = new_semaphore(0);
  auto waiter = loop.spawn(acquire_permit(semaphore));
  loop.poll();
  EXPECT_FALSE(waiter->done());
  semaphore->close();
  loop.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_FALSE(waiter->value->has_value());
}

TEST(SemaphoreHelpersTest, RaceTakesTheFirstFreePermitAndWithdrawsTheOther) {
  TestLoop loop;
  auto busy = new_semaphore(0);
  auto free = new_semaphore(1);
  // Repeated because the polling order is random, which makes it likely that both orders occur.
  // `raced` dies at the end of each round and so frees the permit for the next.
  for (int round = 0; round < 8; ++round) {
    auto raced = loop.run(race_permits_select(busy, free));
    EXPECT_EQ(raced.branch, RaceBranch::Second);
    ASSERT_TRUE(raced.permit);
    EXPECT_EQ(free->available_permits(), 0u);
  }
  EXPECT_EQ(free->available_permits(), 1u);

  auto waiter = loop.spawn(race_permits_select(busy, new_semaphore(0)));
  loop.poll();
  EXPECT_FALSE(waiter->done());
  busy->add_permits(1);
  loop.poll();
  ASSERT_TRUE(waiter->done());
  EXPECT_EQ(waiter->value->branch, RaceBranch::First);
  EXPECT_TRUE(waiter->value->permit);
  waiter->value->permit.reset();
  EXPECT_EQ(busy->available_permits(), 1u);
}

TEST(SemaphoreHelpersTest, RaceWithBothFreeTakesExactlyOnePermit) {
  TestLoop loop;
  auto first = new_semaphore(1);
  auto second = new_semaphore(1);
  for (int round = 0; round < 16; ++round) {
    auto raced = loop.run(race_permits_select(first, second));
    ASSERT_TRUE(raced.permit);
    // Lets leftover handlers of the losing request run before counting; 1 permit left of 2 means
    // that only the winner holds one.
    loop.poll();
    EXPECT_EQ(first->available_permits() + second->available_permits(), 1u);
  }
}

TEST(SemaphoreHelpersTest, RaceReportsAClosedBranch) {
  TestLoop loop;
  auto closed = new_semaphore(0);
  closed->close();
  // The other semaphore is open but has no permits, so only the closed one can finish.
  auto raced = loop.run(race_permits_select(new_semaphore(0), closed));
  EXPECT_EQ(raced.branch, RaceBranch::Second);
  EXPECT_FALSE(raced.permit);
}

}  // namespace
}  // namespace kivnativeclient_core::common
