/*
 * Checks when a wake-up is kept, handed on or dropped, and how cancellation travels between parent
 * and child tokens. Most checks act from the test thread and then race a wait against a short
 * timer inside block_on, so a missing wake-up shows as index 1 instead of a hang. The tests that
 * join spawned tasks have no such timer.
 */
#include "platform/async/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/cancellation_token.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class NotifyTest : public ::testing::Test {
 protected:
  // Built anew for each test; two workers let spread tasks run on different shards.
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
};

// 0: the registration completed; 1: the timeout came first.
asio::awaitable<std::size_t> wait_or_timeout(Notified* registration) {
  // The operator cancels the losing side, so a timeout also exercises the cancelled wait.
  auto raced = co_await (registration->wait() || sleep(20ms));
  co_return raced.index();
}

asio::awaitable<std::size_t> notified_or_timeout(Notify* notify) {
  // The temporary registration ends with the notified() coroutine, so nothing stays registered
  // after a timeout.
  auto raced = co_await (notify->notified() || sleep(20ms));
  co_return raced.index();
}

TEST_F(NotifyTest, ARegistrationTakenBeforeNotifyWaitersIsCompletedByIt) {
  Notify notify;
  auto registration = notify.registration();
  notify.notify_waiters();  // before the wait: not lost
  EXPECT_TRUE(registration.is_notified());
  EXPECT_EQ(runtime.block_on(wait_or_timeout(&registration)), 0u);
  // notify_waiters stores nothing for registrations made after it.
  auto late = notify.registration();
  // The late registration never gets a wake-up, so the timer must win.
  EXPECT_EQ(runtime.block_on(wait_or_timeout(&late)), 1u);
}

asio::awaitable<void> wait_registration(Notified* registration) { co_await registration->wait(); }

TEST_F(NotifyTest, NotifyWaitersWakesEveryWaiterOnEveryShard) {
  Notify notify;
  std::vector<Notified> registrations;
  for (int i = 0; i < 6; ++i) registrations.push_back(notify.registration());
  std::vector<JoinHandle<void>> waiters;
  // Pointers are taken only once the vector is full, since growing it would move the
  // registrations. Six tasks in turn over two shards put three on each.
  for (auto& registration : registrations)
    waiters.push_back(runtime.spawn_spread(wait_registration(&registration)));
  // Some waiters may not have suspended yet; they then find their registration already notified.
  notify.notify_waiters();
  for (auto& waiter : waiters) EXPECT_TRUE(waiter.join_blocking());
}

TEST_F(NotifyTest, NotifyOneStoresASingleWakeUp) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one stored
  EXPECT_EQ(runtime.block_on(notified_or_timeout(&notify)), 0u);
  // The first wait consumed the only stored wake-up, so dropping its registration put nothing
  // back.
  EXPECT_EQ(runtime.block_on(notified_or_timeout(&notify)), 1u);
}

TEST_F(NotifyTest, NotifyOneWakesTheOldestRegistrationAndPassesOnAnUnusedWakeUp) {
  Notify notify;
  // Held in an optional so that the test can destroy it early.
  auto first = std::make_optional(notify.registration());
  auto second = notify.registration();
  notify.notify_one();
  EXPECT_TRUE(first->is_notified());
  EXPECT_FALSE(second.is_notified());
  first.reset();  // dropped without consuming: the wake-up moves on
  // Passing on happens inside the destructor, so the result shows without running any task.
  EXPECT_TRUE(second.is_notified());
  EXPECT_EQ(runtime.block_on(wait_or_timeout(&second)), 0u);
}

TEST_F(NotifyTest, ACancelledWaitKeepsTheRegistration) {
  Notify notify;
  auto registration = notify.registration();
  // The timeout cancels this wait but leaves the registration queued, so the same object can be
  // awaited again below.
  EXPECT_EQ(runtime.block_on(wait_or_timeout(&registration)), 1u);
  notify.notify_waiters();
  EXPECT_EQ(runtime.block_on(wait_or_timeout(&registration)), 0u);
}

asio::awaitable<std::size_t> cancelled_or_timeout(CancellationToken token) {
  auto raced = co_await (token.cancelled() || sleep(20ms));
  co_return raced.index();
}

asio::awaitable<void> await_cancelled(CancellationToken token) { co_await token.cancelled(); }

TEST(CancellationToken, CancelWakesWaitersAndChildrenFollowTheParent) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  // Nothing is cancelled yet, so the timer wins.
  EXPECT_EQ(runtime.block_on(cancelled_or_timeout(child)), 1u);
  // The waiter sits on a worker while the test thread cancels two levels above it, so the wake-up
  // must cross both threads and generations.
  auto waiter = runtime.spawn_on(1, await_cancelled(grandchild));
  parent.cancel();
  EXPECT_TRUE(waiter.join_blocking());
  EXPECT_TRUE(child.is_cancelled());
  // Waiting on a token that is already cancelled must finish before the timer.
  EXPECT_EQ(runtime.block_on(cancelled_or_timeout(parent)), 0u);
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, CancellingAChildLeavesTheParentAlone) {
  CancellationToken parent;
  auto child = parent.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  { DropGuard guard(parent); }
  // The guard's scope has ended by now, and that alone must have cancelled the parent.
  EXPECT_TRUE(parent.is_cancelled());
}

}  // namespace
}  // namespace platform::async
