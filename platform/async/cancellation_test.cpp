// Races every wait against a timer with `||`: the loser must finish its
// cancellation promptly and take or lose nothing, also when what it waited for
// arrives in the same instant as its cancellation.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>

#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/semaphore.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Primitives held in states where no wait on them can complete.
struct Blocked {
  // No permits, so both acquire and acquire_many have to queue.
  std::shared_ptr<Semaphore> semaphore = make_semaphore(0);
  AsyncMutex mutex;
  // Declared after the mutex because its initializer locks it; in reverse order of destruction the
  // guard also goes first.
  std::optional<AsyncMutexGuard> mutex_guard = mutex.try_lock();
  AsyncRwLock read_locked;
  // A held read guard is enough to block a writer; the write guard below blocks a reader.
  std::optional<ReadGuard> read_guard = read_locked.try_read();
  AsyncRwLock write_locked;
  std::optional<WriteGuard> write_guard = write_locked.try_write();
  Notify notify;
  Channel<int> empty = Channel<int>::unbounded();
  // Blocks a send only once its single slot is taken, which the test does before the races.
  Channel<int> full = Channel<int>::bounded(1);
  oneshot::Pair<int> oneshot_pair = oneshot::channel<int>();
  CancellationToken token;
  // The first tick is due an hour from now, far beyond a race's timer.
  Interval interval{Clock::now() + 1h, 1h};
  JoinHandle<void> sleeper;
  Runtime* runtime = nullptr;
  // Shared so that a blocking job can hold its own copy.
  std::shared_future<void> gate;
};

// These wrappers drop the permit, guard or item a wait would give, so they all fit the one
// function pointer type in WaitCase. They take a raw pointer, so the Blocked must outlive them.
asio::awaitable<void> wait_semaphore(Blocked* b) { co_await b->semaphore->acquire(); }
asio::awaitable<void> wait_semaphore_many(Blocked* b) { co_await b->semaphore->acquire_many(3); }
asio::awaitable<void> wait_mutex(Blocked* b) { co_await b->mutex.lock(); }
asio::awaitable<void> wait_write(Blocked* b) { co_await b->read_locked.write(); }
asio::awaitable<void> wait_read(Blocked* b) { co_await b->write_locked.read(); }
asio::awaitable<void> wait_notified(Blocked* b) { co_await b->notify.notified(); }
// The registration is a local of the coroutine, so it stays registered for as long as the wait
// lasts.
asio::awaitable<void> wait_registration(Blocked* b) {
  auto registration = b->notify.registration();
  co_await registration.wait();
}
asio::awaitable<void> wait_recv(Blocked* b) { co_await b->empty.recv(); }
asio::awaitable<void> wait_send(Blocked* b) { co_await b->full.send(2); }
asio::awaitable<void> wait_oneshot(Blocked* b) { co_await b->oneshot_pair.receiver.recv(); }
asio::awaitable<void> wait_token(Blocked* b) { co_await b->token.cancelled(); }
asio::awaitable<void> wait_tick(Blocked* b) { co_await b->interval.tick(); }
asio::awaitable<void> wait_join(Blocked* b) { co_await b->sleeper.join(); }
asio::awaitable<void> wait_blocking(Blocked* b) {
  // The job copies the gate and does not reach through b: cancelling the await cannot interrupt a
  // thread parked in gate.wait(), so the job can outlast this coroutine.
  auto job = [gate = b->gate] { gate.wait(); };
  co_await b->runtime->blocking(std::move(job));
}
asio::awaitable<void> wait_sleep(Blocked*) { co_await sleep(1h); }

struct WaitCase {
  const char* name;
  // A function, not a ready awaitable, because an awaitable can be awaited once and must be made
  // afresh for a race.
  asio::awaitable<void> (*wait)(Blocked*);
};

const WaitCase kWaits[] = {
    {"semaphore acquire", wait_semaphore},
    {"semaphore acquire_many", wait_semaphore_many},
    {"mutex lock", wait_mutex},
    {"rw write behind a reader", wait_write},
    {"rw read behind a writer", wait_read},
    {"notify notified", wait_notified},
    {"notify registration", wait_registration},
    {"channel recv", wait_recv},
    {"channel send", wait_send},
    {"oneshot recv", wait_oneshot},
    {"token cancelled", wait_token},
    {"interval tick", wait_tick},
    {"join", wait_join},
    {"blocking", wait_blocking},
    {"sleep", wait_sleep},
};

asio::awaitable<std::size_t> race_with_timer(Blocked* blocked, WaitCase wait) {
  // The operator finishes after both branches have ended: the first to complete cancels the other
  // and the result waits for it. A wait that ignored cancellation would therefore hang here. Index
  // 0 is the wait, 1 the timer.
  auto raced = co_await (wait.wait(blocked) || sleep(5ms));
  co_return raced.index();
}

TEST(Cancellation, EveryWaitLosesARaceAndFinishesPromptly) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::promise<void> gate;
  Blocked blocked;
  blocked.runtime = &runtime;
  blocked.gate = gate.get_future().share();
  // A task for wait_join to wait on; it sleeps far longer than the test runs.
  blocked.sleeper = runtime.spawn(sleep(1h));
  // Fills the only slot, so that wait_send blocks.
  ASSERT_TRUE(blocked.full.try_send(1));
  for (const auto& wait : kWaits) {
    SCOPED_TRACE(wait.name);
    const auto start = Clock::now();
    EXPECT_EQ(runtime.block_on(race_with_timer(&blocked, wait)), 1u);
    // A generous bound for a 5ms timer on a busy machine, yet far below the hour that an
    // uncancelled sleep would take.
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // Nothing was taken or lost by the losers.
  EXPECT_EQ(blocked.semaphore->available_permits(), 0u);
  // A cancelled waiter still in the queue could swallow this permit, and try_acquire would then
  // fail.
  blocked.semaphore->add_permits(1);
  EXPECT_TRUE(blocked.semaphore->try_acquire());
  // Letting go of the held guard would hand the lock to a waiter left behind by the race; try_lock
  // shows that there is none. The two reader-writer locks are checked the same way.
  blocked.mutex_guard.reset();
  EXPECT_TRUE(blocked.mutex.try_lock());
  blocked.read_guard.reset();
  EXPECT_TRUE(blocked.read_locked.try_write());
  blocked.write_guard.reset();
  EXPECT_TRUE(blocked.write_locked.try_write());
  // Just the 1 put in before the races may be there; the 2 of the cancelled send must not follow
  // it.
  EXPECT_EQ(blocked.full.try_recv().value(), 1);
  EXPECT_EQ(blocked.full.try_recv().error(), TryRecvError::empty);
  // Cancelling a join must end the wait alone, not the task it waits for.
  EXPECT_FALSE(blocked.sleeper.is_finished());
  blocked.sleeper.abort();
  // Releases the job from wait_blocking, which may still be parked on the gate, before the runtime
  // is destroyed.
  gate.set_value();
}

// Makes the awaited thing ready and fires the racing notifier in one step, in
// either order, after the race's branches are suspended.
template <class Ready>
asio::awaitable<void> trigger(Notify* notify, bool notify_first, Ready ready) {
  // Gives the race's branches several turns to start and suspend, so that both are waiting when
  // the events come.
  for (int i = 0; i < 8; ++i) co_await yield_now();
  // No co_await stands between the two events, so this coroutine does not give up its thread
  // between them. Both orders are needed: one makes the wait ready first, the other its rival.
  if (notify_first) notify->notify_waiters();
  ready();
  if (!notify_first) notify->notify_waiters();
}

struct AddPermit {
  Semaphore* semaphore;
  void operator()() const { semaphore->add_permits(1); }
};

asio::awaitable<void> acquire_against_notify(std::shared_ptr<Semaphore> semaphore,
                                             bool notify_first) {
  Notify notify;
  // Registered before trigger is spawned, so the notification cannot come too early to be seen.
  auto registration = notify.registration();
  auto fire = platform::async::spawn(trigger(&notify, notify_first, AddPermit{semaphore.get()}));
  { auto raced = co_await (semaphore->acquire() || registration.wait()); }
  // The braces above end raced first, so a permit that was won is already given back. The join
  // keeps notify and the semaphore alive until trigger has finished with its raw pointers.
  co_await fire.join();
}

TEST(Cancellation, AnAcquireGrantedAsItIsCancelledTakesNoPermit) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto semaphore = make_semaphore(0);
  for (int i = 0; i < 100; ++i) {
    runtime.block_on(acquire_against_notify(semaphore, i % 2 == 0));
    // One permit was added in this round. Whether the acquire won and released it or lost and
    // never kept it, exactly one must be available.
    ASSERT_EQ(semaphore->available_permits(), 1u) << "round " << i;
    // Forgetting the permit takes it out for good, so the next round starts from 0 and its acquire
    // has to wait again.
    semaphore->try_acquire()->forget();
  }
}

struct SendItem {
  Channel<int>* channel;
  int item;
  // The bounded channel has four slots and is empty at the start of a round, so a failed send
  // means that items piled up.
  void operator()() const { EXPECT_TRUE(channel->try_send(item)); }
};

// The channel handle is taken by value and shares its queue with the caller's. The copy lives in
// the coroutine frame, so its address stays valid until the join.
asio::awaitable<std::optional<int>> recv_against_notify(Channel<int> channel, int item,
                                                        bool notify_first) {
  Notify notify;
  auto registration = notify.registration();
  auto fire = platform::async::spawn(trigger(&notify, notify_first, SendItem{&channel, item}));
  auto raced = co_await (channel.recv() || registration.wait());
  co_await fire.join();
  // A receiver that won carries the item in its result. If it lost, the item must still be in the
  // queue, where try_recv finds it; nullopt means that it vanished.
  if (raced.index() == 0) co_return std::get<0>(raced);
  auto left = channel.try_recv();
  co_return left ? std::optional<int>(*left) : std::nullopt;
}

TEST(Cancellation, AnItemThatReachesACancelledReceiverIsNotLost) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto channel = Channel<int>::bounded(4);
  // The item is the round number, so a leftover from round 3 turning up in round 4 would fail as
  // well.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(runtime.block_on(recv_against_notify(channel, i, i % 2 == 0)), i) << "round " << i;
}

struct Unlock {
  std::optional<AsyncMutexGuard>* guard;
  void operator()() const { guard->reset(); }
};

asio::awaitable<bool> lock_against_notify(AsyncMutex* mutex, bool notify_first) {
  Notify notify;
  auto registration = notify.registration();
  // Holds the lock so that the racing lock() has to wait; trigger frees it through Unlock.
  auto held = mutex->try_lock();
  auto fire = platform::async::spawn(trigger(&notify, notify_first, Unlock{&held}));
  { auto raced = co_await (mutex->lock() || registration.wait()); }
  co_await fire.join();
  // Fails if a lock granted to the cancelled waiter was never released. The guard made here is a
  // temporary and unlocks at once, which leaves the mutex free for the next round.
  co_return mutex->try_lock().has_value();
}

TEST(Cancellation, ALockGrantedAsItIsCancelledIsLeftFree) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  AsyncMutex mutex;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(runtime.block_on(lock_against_notify(&mutex, i % 2 == 0))) << "round " << i;
}

// Multi-threaded stress (run under TSan too).

asio::awaitable<void> hammer_semaphore(std::shared_ptr<Semaphore> semaphore, unsigned seed) {
  // A seed per task gives the tasks different timeouts, while one task's sequence is the same in
  // each run.
  std::minstd_rand random(seed);
  for (int i = 0; i < 200; ++i) {
    // Timeouts run from 0 to 99 microseconds, so grants and cancellations often fall close
    // together.
    auto raced =
        co_await (semaphore->acquire() || sleep(std::chrono::microseconds(random() % 100)));
    // Holds the permit across a yield to keep others queueing. It is released when raced ends with
    // the iteration.
    if (raced.index() == 0) co_await yield_now();
  }
}

TEST(Cancellation, StressedSemaphoreKeepsItsPermits) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  // Eight tasks share three permits, so there is steady contention.
  auto semaphore = make_semaphore(3);
  std::vector<JoinHandle<void>> tasks;
  for (unsigned t = 0; t < 8; ++t)
    tasks.push_back(runtime.spawn_spread(hammer_semaphore(semaphore, t)));
  // The permits may be counted only after the tasks have ended, since a running one could still
  // hold some.
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking());
  EXPECT_EQ(semaphore->available_permits(), 3u);
}

// The sender is held by value, so the channel cannot close for want of senders while this producer
// still runs.
asio::awaitable<void> produce(Sender<int> sender, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    auto sent = co_await sender.send(i);
    EXPECT_TRUE(sent);
  }
}

asio::awaitable<std::vector<int>> consume_racing(Receiver<int> receiver, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<int> items;
  for (;;) {
    auto raced = co_await (receiver.recv() || sleep(std::chrono::microseconds(random() % 50)));
    // A timeout is no sign of the end: the loop tries again, and a cancelled recv must have left
    // its item for someone.
    if (raced.index() == 1) continue;
    auto item = std::get<0>(raced);
    if (!item) break;  // closed and drained
    items.push_back(*item);
  }
  co_return items;
}

TEST(Cancellation, StressedChannelDeliversEveryItemExactlyOnce) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  // Four slots for 2000 items keep the producers waiting on a full channel.
  auto [sender, receiver] = make_channel<int>(4);
  std::vector<JoinHandle<std::vector<int>>> consumers;
  for (unsigned c = 0; c < 4; ++c)
    consumers.push_back(runtime.spawn_spread(consume_racing(receiver, c)));
  { auto gone = std::move(receiver); }
  // Producer p sends 500 numbers from p * 500, so p = 3 covers 1500 to 1999 and no number is sent
  // twice.
  for (int p = 0; p < 4; ++p) runtime.spawn_spread(produce(sender, p * 500, 500));
  { auto gone = std::move(sender); }
  // The test has just given up its own sender. Otherwise the channel would stay open after the
  // producers end and the consumers would never see it closed.
  std::vector<int> all;
  for (auto& consumer : consumers) {
    auto items = consumer.join_blocking();
    ASSERT_TRUE(items);
    all.insert(all.end(), items->begin(), items->end());
  }
  // Four consumers split the items in no fixed order. Once sorted, 2000 entries with all[i] == i
  // rule out both a lost and a repeated item.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(all[i], i);
}

asio::awaitable<void> count_down(std::atomic<int>* count, Notify* notify) {
  co_await yield_now();
  // fetch_sub returns the value before the subtraction, so 1 means that this call reached zero;
  // just one of the tasks notifies.
  if (count->fetch_sub(1) == 1) notify->notify_waiters();
}

// The register-then-check loop of a wait group: no wake-up may be lost.
asio::awaitable<bool> wait_for_zero(std::atomic<int>* count, Notify* notify) {
  for (;;) {
    // Must come before the load. If the count reaches zero after the check, the notification finds
    // this registration; in the other order it could fall into the gap and be missed.
    auto registration = notify->registration();
    if (count->load() == 0) co_return true;
    auto raced = co_await (registration.wait() || sleep(10s));
    // Ten seconds without a wake-up counts as a lost one, which fails the test instead of hanging
    // it.
    if (raced.index() == 1) co_return false;
  }
}

TEST(Cancellation, RegisterThenCheckLosesNoWakeUpAcrossThreads) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> count{16};
    Notify notify;
    auto waiter = runtime.spawn_spread(wait_for_zero(&count, &notify));
    // As many tasks as the initial count, so the last of them brings it to zero.
    for (int i = 0; i < 16; ++i) runtime.spawn_spread(count_down(&count, &notify));
    auto result = waiter.join_blocking();
    // Checks that the waiter task completed; the next line checks that it saw zero and did not
    // time out.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << "round " << round;
  }
}

}  // namespace
}  // namespace platform::async
