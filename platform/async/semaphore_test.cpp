/*
 * Exercises the semaphore, the async mutex and the read-write lock through real runtimes, covering
 * ownership, arrival order, closing, cancellation and destruction of a lock in use. The test
 * bodies start coroutines on a runtime and compare the value each one returns, so the interleaving
 * lives in the coroutines and the verdict in the test. Waiting tasks are given time to queue by
 * short sleeps or repeated yields before the next step. The lock-destruction tests run tables of
 * cases over one shared set of locks and guards, on a runtime with a single worker.
 */
#include "platform/async/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
};

TEST_F(SyncTest, PermitsAreOwnedAndGivenBackOnDestruction) {
  auto semaphore = make_semaphore(2);
  {
    // Declared in an inner scope so that leaving it gives the permits back before the next count
    // is read.
    auto a = semaphore->try_acquire();
    ASSERT_TRUE(a);
    auto b = semaphore->try_acquire();
    ASSERT_TRUE(b);
    EXPECT_FALSE(semaphore->try_acquire());
    EXPECT_EQ(semaphore->available_permits(), 0u);
    // The optional `a` stays engaged after the move but its permit counts 0. At the end of the
    // scope `moved` and `b` return 1 each and `a` returns nothing, which makes 2.
    OwnedPermit moved = std::move(*a);
    EXPECT_EQ(moved.count(), 1u);
    EXPECT_EQ(a->count(), 0u);
  }
  EXPECT_EQ(semaphore->available_permits(), 2u);
  semaphore->add_permits(3);
  // The 2 returned permits plus the 3 added are exactly 5, so this takes everything; after
  // forget() the count stays at 0.
  auto many = semaphore->try_acquire_many(5);
  ASSERT_TRUE(many);
  many->forget();
  EXPECT_EQ(semaphore->available_permits(), 0u);
}

// Takes the shared pointer by value, so the coroutine frame keeps the semaphore alive for the
// whole wait.
asio::awaitable<std::optional<OwnedPermit>> acquire_one(std::shared_ptr<Semaphore> semaphore) {
  co_return co_await semaphore->acquire();
}

TEST_F(SyncTest, CloseWakesWaitersWithNoPermitAndRefusesLaterOnes) {
  // With no permits to give, a waiter can only end through close(). Whether a task queues before
  // or after the close, its answer is the same, so no synchronisation is needed here.
  auto semaphore = make_semaphore(0);
  auto waiter = runtime.spawn(acquire_one(semaphore));
  auto waiter2 = runtime.spawn(Semaphore::acquire_owned(semaphore));
  semaphore->close();
  auto first = waiter.join_blocking();
  // Two layers: the outer result says that the task itself ended normally, the inner optional is
  // empty because the semaphore closed.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  auto second = waiter2.join_blocking();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(runtime.block_on(acquire_one(semaphore)).has_value());
  EXPECT_FALSE(semaphore->try_acquire());
  EXPECT_TRUE(semaphore->is_closed());
}

asio::awaitable<std::vector<int>> fifo_order(std::shared_ptr<Semaphore> semaphore) {
  // A request for 2 at the head holds back a later request for 1.
  std::vector<int> order;
  auto big = platform::async::spawn(semaphore->acquire_many(2));
  // Lets the request for 2 reach the queue before the smaller one is spawned.
  co_await sleep(1ms);
  auto small = platform::async::spawn(semaphore->acquire());
  co_await sleep(1ms);
  semaphore->add_permits(1);
  co_await sleep(5ms);
  // The single permit would satisfy `small`, but `big` is ahead and needs 2, so neither may have
  // finished; 0 records that.
  if (!small.is_finished() && !big.is_finished()) order.push_back(0);
  semaphore->add_permits(1);
  auto big_permit = co_await big.join();
  order.push_back(big_permit && *big_permit ? 2 : -1);
  // Gives the 2 permits back. No others exist, so without this the join of `small` would never
  // end.
  big_permit->reset();
  auto small_permit = co_await small.join();
  order.push_back(small_permit && *small_permit ? 1 : -1);
  co_return order;
}

TEST_F(SyncTest, WaitersAreServedInArrivalOrder) {
  auto semaphore = make_semaphore(0);
  EXPECT_EQ(runtime.block_on(fifo_order(semaphore)), (std::vector<int>{0, 2, 1}));
}

asio::awaitable<bool> lock_cancelled_leaves_it_free(AsyncMutex* mutex) {
  auto guard = mutex->try_lock();
  EXPECT_TRUE(guard);
  // The mutex is held by `guard`, so only the sleep can win: index 0 would be the lock, index 1 is
  // the timer.
  auto raced = co_await (mutex->lock() || sleep(2ms));
  EXPECT_EQ(raced.index(), 1u);
  // If the cancelled lock() were still queued, this release would hand it the mutex and the
  // try_lock() below would fail.
  guard.reset();
  co_return mutex->try_lock().has_value();
}

TEST_F(SyncTest, ACancelledLockLeavesTheMutexFree) {
  AsyncMutex mutex;
  EXPECT_TRUE(runtime.block_on(lock_cancelled_leaves_it_free(&mutex)));
  EXPECT_FALSE(mutex.is_locked());
}

asio::awaitable<void> count_under_mutex(AsyncMutex* mutex, int* counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex->lock();
    // Reading, yielding and then writing back leaves a wide gap: if two tasks were inside
    // together, one increment would be lost and the total would fall short of 6 * 200 = 1200.
    int seen = *counter;
    co_await yield_now();
    *counter = seen + 1;
  }
}

TEST_F(SyncTest, TheMutexExcludesTasksOnEveryShard) {
  AsyncMutex mutex;
  int counter = 0;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 6; ++i)
    tasks.push_back(runtime.spawn_spread(count_under_mutex(&mutex, &counter, 200)));
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking());
  // Succeeds only if every task's last guard was released, and holds the mutex while the counter
  // is read.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(counter, 1200);
}

asio::awaitable<void> write_and_log(AsyncRwLock* lock, std::vector<std::string>* events) {
  auto guard = co_await lock->write();
  // Logged while the guard is held, so the order of events is the order in which the lock was
  // granted.
  events->push_back("write");
  co_await sleep(1ms);
}

asio::awaitable<void> read_and_log(AsyncRwLock* lock, std::vector<std::string>* events) {
  auto guard = co_await lock->read();
  events->push_back("read");
}

// Every task here runs on one shard, so `events` needs no lock.
asio::awaitable<std::vector<std::string>> writer_preference(AsyncRwLock* lock) {
  std::vector<std::string> events;
  auto first = co_await lock->read();
  auto second = lock->try_read();  // readers share
  EXPECT_TRUE(second);
  EXPECT_FALSE(lock->try_write());
  auto writer = platform::async::spawn(write_and_log(lock, &events));
  // Wait until the writer is queued: from then on readers are held back.
  for (;;) {
    auto probe = lock->try_read();
    if (!probe) break;
    // Released before yielding, so the probe is not a reader in the way while other tasks run.
    probe.reset();
    co_await yield_now();
  }
  auto reader = platform::async::spawn(read_and_log(lock, &events));
  // Gives the reader ample turns to get in wrongly; the log must still be empty, since two readers
  // block the writer and the queued writer blocks the reader.
  for (int i = 0; i < 20; ++i) co_await yield_now();
  EXPECT_TRUE(events.empty());
  // Both read guards have to go before the writer can enter; the reader follows once the writer is
  // done.
  first.reset();
  second.reset();
  co_await writer.join();
  co_await reader.join();
  EXPECT_TRUE(lock->try_write());
  co_return events;
}

TEST_F(SyncTest, AWaitingWriterHoldsBackNewReaders) {
  AsyncRwLock lock;
  EXPECT_EQ(runtime.block_on(writer_preference(&lock)),
            (std::vector<std::string>{"write", "read"}));
}

asio::awaitable<bool> cancelled_rw_acquisitions(AsyncRwLock* lock) {
  {
    auto reader = lock->try_read();
    auto raced = co_await (lock->write() || sleep(2ms));
    EXPECT_EQ(raced.index(), 1u);
  }
  {
    // Succeeds only if the first block left neither its reader nor the cancelled writer behind.
    auto writer = lock->try_write();
    EXPECT_TRUE(writer);
    auto raced = co_await (lock->read() || sleep(2ms));
    EXPECT_EQ(raced.index(), 1u);
  }
  // Shows that the write guard is gone and that no cancelled waiter still occupies the lock.
  auto reader = lock->try_read();
  co_return reader.has_value();
}

TEST_F(SyncTest, CancelledReadOrWriteLeavesTheLockFree) {
  AsyncRwLock lock;
  EXPECT_TRUE(runtime.block_on(cancelled_rw_acquisitions(&lock)));
  EXPECT_TRUE(lock.try_write());
}

// A lock held by the test, destroyed once it has granted itself to a waiter that
// is about to lose a race.
struct DoomedLocks {
  // Held by pointer so that a test can destroy the lock at a chosen moment while this struct,
  // which the waiter points to, lives on.
  std::unique_ptr<AsyncMutex> mutex = std::make_unique<AsyncMutex>();
  std::unique_ptr<AsyncRwLock> rw = std::make_unique<AsyncRwLock>();
  std::optional<AsyncMutexGuard> mutex_guard;
  std::optional<ReadGuard> read_guard;
  std::optional<WriteGuard> write_guard;
};

// `hold` takes the lock in a mode that conflicts with `acquire`, so the acquisition has to queue.
struct DoomedLockCase {
  const char* name;
  void (*hold)(DoomedLocks&);
  asio::awaitable<bool> (*acquire)(DoomedLocks*);  // true when it got a guard
};

void hold_mutex(DoomedLocks& l) { l.mutex_guard = l.mutex->try_lock(); }
void hold_read(DoomedLocks& l) { l.read_guard = l.rw->try_read(); }
void hold_write(DoomedLocks& l) { l.write_guard = l.rw->try_write(); }
// A coroutine: `l->mutex` is read only when the body runs, so the lock must still exist then. The
// make_ functions further down call the lock at once instead.
asio::awaitable<bool> lock_mutex(DoomedLocks* l) {
  co_return (co_await l->mutex->lock()).has_value();
}
asio::awaitable<bool> write_rw(DoomedLocks* l) { co_return (co_await l->rw->write()).has_value(); }
asio::awaitable<bool> read_rw(DoomedLocks* l) { co_return (co_await l->rw->read()).has_value(); }

// The registration is made by the caller before this task runs and moves into its frame. The
// result is 0 when the lock's side won and 1 when the notification did.
asio::awaitable<std::size_t> acquire_or_notified(DoomedLockCase c, DoomedLocks* locks,
                                                 Notified registration) {
  auto raced = co_await (c.acquire(locks) || registration.wait());
  co_return raced.index();
}

// The waiter's other side is woken first, then the lock is granted to it and
// destroyed: cancelling the lock's side must not reach the freed lock, and the
// grant must not turn into a guard on it.
asio::awaitable<std::size_t> destroy_a_lock_granted_to_a_loser(DoomedLockCase c) {
  DoomedLocks locks;
  c.hold(locks);
  Notify notify;
  auto waiter = platform::async::spawn(acquire_or_notified(c, &locks, notify.registration()));
  // Lets the waiter start and suspend on both sides of its race.
  for (int i = 0; i < 4; ++i) co_await yield_now();
  // From here to the last reset nothing suspends, so on a single worker the waiter cannot run
  // between its wake-up, the grant and the destruction of the lock.
  notify.notify_waiters();
  locks.mutex_guard.reset();
  locks.read_guard.reset();
  locks.write_guard.reset();
  locks.mutex.reset();
  locks.rw.reset();
  auto index = co_await waiter.join();
  // 99 marks a waiter that failed to join, distinct from both race results.
  co_return index ? *index : 99;
}

TEST_F(SyncTest, ALockDestroyedWhileItsGrantIsOnTheWayIsNotTouchedAgain) {
  const DoomedLockCase cases[] = {
      {"mutex lock", hold_mutex, lock_mutex},
      {"write behind a reader", hold_read, write_rw},
      {"read behind a writer", hold_write, read_rw},
  };
  Runtime single{RuntimeOptions{.worker_threads = 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the worker, with the tasks it spawns: their order is the shard's.
    EXPECT_EQ(single.spawn(destroy_a_lock_granted_to_a_loser(c)).join_blocking(), 1u);
  }
}

// An operation made while its lock lives and awaited once the lock is gone,
// either before it started at all or after the lock granted itself to it.
template <class Guard>
asio::awaitable<bool> got_guard(asio::awaitable<std::optional<Guard>> operation) {
  // Reduces each guard type to a bool, so that mutex, read and write operations fit the same
  // function pointer in the case table.
  const std::optional<Guard> guard = co_await std::move(operation);
  co_return guard.has_value();
}
// Not coroutines: the lock's operation is made at once.
asio::awaitable<bool> make_lock(DoomedLocks& l) { return got_guard(l.mutex->lock()); }
asio::awaitable<bool> make_read(DoomedLocks& l) { return got_guard(l.rw->read()); }
asio::awaitable<bool> make_write(DoomedLocks& l) { return got_guard(l.rw->write()); }

struct LateOperationCase {
  const char* name;
  void (*hold)(DoomedLocks&);
  asio::awaitable<bool> (*make)(DoomedLocks&);
  bool started;  // the operation waits in the lock's queue before the release
};

// Writes through a pointer into the spawning coroutine's frame, which stays valid because that
// coroutine joins this task before returning.
asio::awaitable<void> acquire_into(asio::awaitable<bool> operation, bool* answer) {
  *answer = co_await std::move(operation);
}

asio::awaitable<bool> await_after_the_lock_is_gone(LateOperationCase c) {
  DoomedLocks locks;
  c.hold(locks);
  auto operation = c.make(locks);
  // Starts as the wrong answer, so a waiter that never stored its result fails the test.
  bool answer = true;
  std::optional<JoinHandle<void>> waiter;
  if (c.started) {
    waiter = platform::async::spawn(acquire_into(std::move(operation), &answer));
    for (int i = 0; i < 4; ++i) co_await yield_now();
  }
  // The release grants the lock to a queued waiter, whose resumption is still
  // on the shard when the lock goes.
  locks.mutex_guard.reset();
  // At most one of the three guards is set in a case; resetting an empty one does nothing.
  locks.read_guard.reset();
  locks.write_guard.reset();
  locks.mutex.reset();
  locks.rw.reset();
  if (waiter) {
    co_await waiter->join();
    co_return answer;
  }
  // Not started earlier, the operation runs for the first time here, when both locks are already
  // gone.
  co_return co_await std::move(operation);
}

TEST_F(SyncTest, AnOperationOutlivingItsLockAnswersNothing) {
  // Leaves the lock free: the operation would have succeeded had the lock lived, yet must still
  // answer nothing.
  auto nothing = [](DoomedLocks&) {};
  const LateOperationCase cases[] = {
      {"mutex lock, not started", nothing, make_lock, false},
      {"read, not started", nothing, make_read, false},
      {"write, not started", nothing, make_write, false},
      {"mutex lock behind a holder, not started", hold_mutex, make_lock, false},
      {"write behind a reader, not started", hold_read, make_write, false},
      {"mutex lock granted", hold_mutex, make_lock, true},
      {"write granted", hold_read, make_write, true},
      {"read granted", hold_write, make_read, true},
  };
  Runtime single{RuntimeOptions{.worker_threads = 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole join result with false, so a task that ended in a JoinError fails too
    // instead of passing as "no guard".
    EXPECT_EQ(single.spawn(await_after_the_lock_is_gone(c)).join_blocking(), false);
  }
}

TEST_F(SyncTest, AGuardMayOutliveItsLock) {
  auto mutex = std::make_unique<AsyncMutex>();
  auto rw = std::make_unique<AsyncRwLock>();
  auto mutex_guard = mutex->try_lock();
  auto read_guard = rw->try_read();
  ASSERT_TRUE(mutex_guard && read_guard);
  mutex.reset();
  rw.reset();
  // Covers both ways of letting go after the lock is destroyed: an explicit unlock here, and the
  // guard's destructor on the next line.
  mutex_guard->unlock();
  read_guard.reset();
}

}  // namespace
}  // namespace platform::async
