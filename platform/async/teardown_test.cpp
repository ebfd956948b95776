// Tearing a runtime down under tasks that wait on the primitives: every such task
// ends as cancelled, nothing granted to it is lost, and the primitives stay
// usable (and safe to wake) after the runtime is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/semaphore.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Primitives that outlive the runtime, each in a state where its wait blocks.
struct Primitives {
  std::shared_ptr<Semaphore> semaphore = make_semaphore(0);
  AsyncMutex mutex;
  std::optional<AsyncMutexGuard> mutex_guard = mutex.try_lock();
  AsyncRwLock rw;
  std::optional<ReadGuard> read_guard = rw.try_read();
  Notify notify;
  Channel<int> channel = Channel<int>::bounded(1);
  oneshot::Pair<int> oneshot_pair = oneshot::channel<int>();
  CancellationToken token;
};

struct TeardownCase {
  const char* name;
  asio::awaitable<void> (*wait)(Primitives*);
  void (*wake)(Primitives&);
  // What must hold once the runtime is gone and the primitive was woken.
  void (*check)(Primitives&);
};

asio::awaitable<void> acquire(Primitives* p) { co_await p->semaphore->acquire(); }
asio::awaitable<void> lock(Primitives* p) { co_await p->mutex.lock(); }
asio::awaitable<void> write(Primitives* p) { co_await p->rw.write(); }
asio::awaitable<void> notified(Primitives* p) { co_await p->notify.notified(); }
asio::awaitable<void> recv(Primitives* p) { co_await p->channel.recv(); }
asio::awaitable<void> oneshot_recv(Primitives* p) { co_await p->oneshot_pair.receiver.recv(); }
asio::awaitable<void> cancelled(Primitives* p) { co_await p->token.cancelled(); }

void nothing(Primitives&) {}

const TeardownCase kCases[] = {
    {"semaphore granted", acquire, [](Primitives& p) { p.semaphore->add_permits(1); },
     [](Primitives& p) { EXPECT_EQ(p.semaphore->available_permits(), 1u); }},
    {"semaphore closed", acquire, [](Primitives& p) { p.semaphore->close(); }, nothing},
    {"mutex unlocked", lock, [](Primitives& p) { p.mutex_guard.reset(); },
     [](Primitives& p) { EXPECT_TRUE(p.mutex.try_lock()); }},
    {"rw lock read guard dropped", write, [](Primitives& p) { p.read_guard.reset(); },
     [](Primitives& p) { EXPECT_TRUE(p.rw.try_write()); }},
    {"notify waiters", notified, [](Primitives& p) { p.notify.notify_waiters(); }, nothing},
    {"notify one", notified, [](Primitives& p) { p.notify.notify_one(); },
     [](Primitives& p) {
       // The wake-up its waiter never used is kept for the next one.
       EXPECT_TRUE(p.notify.registration().is_notified());
     }},
    {"channel item", recv, [](Primitives& p) { EXPECT_TRUE(p.channel.try_send(7)); },
     [](Primitives& p) { EXPECT_EQ(p.channel.try_recv().value(), 7); }},
    {"channel closed", recv, [](Primitives& p) { p.channel.close(); }, nothing},
    {"oneshot value", oneshot_recv, [](Primitives& p) { (void)p.oneshot_pair.sender.send(5); },
     [](Primitives& p) { EXPECT_EQ(p.oneshot_pair.receiver.try_recv().value(), 5); }},
    {"token cancelled", cancelled, [](Primitives& p) { p.token.cancel(); }, nothing},
};

asio::awaitable<void> signal_then_wait(std::promise<void>* started, Primitives* p, TeardownCase c) {
  started->set_value();
  co_await c.wait(p);
}

// Wakes the waiter from its own shard, then stops the runtime from there: the
// waiter's resumption stays queued behind this handler and never runs.
asio::awaitable<void> wake_then_stop(Runtime* runtime, Primitives* p, TeardownCase c,
                                     std::promise<void>* stopped) {
  c.wake(*p);
  runtime->shutdown();
  stopped->set_value();
  co_return;
}

void expect_cancelled(const JoinHandle<void>& waiter) {
  ASSERT_TRUE(waiter.is_finished()) << "the waiting task outlived its runtime";
  auto result = waiter.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message;
}

// Spawns the case's waiter, then either wakes it from its own worker just before
// that worker stops (the resumption stays queued) or only once the runtime is gone.
void tear_down_under(const TeardownCase& c, bool wake_before_teardown) {
  Primitives p;
  JoinHandle<void> waiter;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1});
    std::promise<void> started;
    waiter = runtime.spawn_on(0, signal_then_wait(&started, &p, c));
    started.get_future().wait();
    if (wake_before_teardown) {
      std::promise<void> stopped;
      runtime.spawn_on(0, wake_then_stop(&runtime, &p, c, &stopped));
      stopped.get_future().wait();
    }
  }
  expect_cancelled(waiter);
  if (!wake_before_teardown) c.wake(p);  // nothing may resume on the shard that is gone
  c.check(p);
}

TEST(Teardown, EndsTasksStillWaitingAndLaterWakeUpsAreRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tear_down_under(c, false);
  }
}

TEST(Teardown, EndsTasksWhoseResumptionIsStillQueued) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tear_down_under(c, true);
  }
}

asio::awaitable<void> wait_forever(std::promise<void>* started, Notify* notify) {
  started->set_value();
  co_await notify->notified();
}

TEST(Teardown, BlockOnReturnsWhenAnotherThreadShutsTheRuntimeDown) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  Notify never;
  std::promise<void> started;
  auto waiting = started.get_future();
  std::optional<std::expected<void, JoinError>> outcome;
  std::thread caller([&] { outcome = runtime.try_block_on(wait_forever(&started, &never)); });
  waiting.wait();
  runtime.shutdown();
  caller.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().is_cancelled());
}

// Tells once it is destroyed, which is after everything declared below it in a
// frame is gone.
struct SignalOnDestruction {
  std::shared_ptr<std::promise<void>> done;
  ~SignalOnDestruction() { done->set_value(); }
};

// Pending until the teardown destroys its frame, which by then holds the last
// reference to `runtime` (when one is given).
asio::awaitable<void> hold_the_runtime(std::shared_ptr<Runtime> runtime,
                                       std::shared_ptr<std::promise<void>> released,
                                       std::shared_ptr<Notify> never, std::promise<void>* started) {
  SignalOnDestruction after_the_runtime{std::move(released)};
  const auto held = std::move(runtime);
  started->set_value();
  co_await never->notified();
}

asio::awaitable<void> stop_when_told(std::weak_ptr<Runtime> runtime, std::shared_ptr<Notify> go) {
  co_await go->notified();
  // This reference goes before the handler returns, so before the teardown
  // thread has joined this worker.
  if (const auto strong = runtime.lock()) strong->shutdown();
}

// For a task whose frame the teardown has destroyed, or is destroying: the
// teardown thread marks it cancelled as the frame goes.
void expect_ends_cancelled(const JoinHandle<void>& task) {
  auto result = task.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message;
}

enum class StopAskedFrom { task, blocking_job };

// A thread of the runtime asks for the stop once the only reference to the
// runtime left is in a pending task's frame: the teardown thread destroys that
// frame, and with it the runtime, and must still come to its end.
void stop_with_the_last_reference_in_a_pending_frame(StopAskedFrom from) {
  auto runtime = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2});
  auto released = std::make_shared<std::promise<void>>();
  auto runtime_released = released->get_future();
  std::promise<void> started;
  auto pending = runtime->spawn_on(
      0, hold_the_runtime(runtime, std::move(released), std::make_shared<Notify>(), &started));
  started.get_future().wait();
  const std::weak_ptr<Runtime> weak = runtime;
  auto go = std::make_shared<Notify>();
  std::promise<void> job_go;
  if (from == StopAskedFrom::task) {
    runtime->spawn_on(1, stop_when_told(weak, go));
  } else {
    runtime->spawn_blocking([weak, told = job_go.get_future().share()] {
      told.wait();
      if (const auto strong = weak.lock()) strong->shutdown();
    });
  }
  runtime.reset();
  go->notify_one();
  job_go.set_value();
  // Only a failure waits this long.
  ASSERT_EQ(runtime_released.wait_for(60s), std::future_status::ready)
      << "the teardown thread did not get past the runtime's release";
  expect_ends_cancelled(pending);
}

TEST(Teardown, EndsWhenAPendingTasksFrameHoldsTheLastReferenceToTheRuntime) {
  for (auto [from, name] :
       {std::pair{StopAskedFrom::task, "stop asked from a task"},
        std::pair{StopAskedFrom::blocking_job, "stop asked from a blocking job"}}) {
    SCOPED_TRACE(name);
    stop_with_the_last_reference_in_a_pending_frame(from);
  }
}

// Runtime A's pending frame holds the last reference to runtime B and B's holds
// the last reference to A. Stopping A ends A's frame, which destroys B; B's
// teardown ends B's frame, which destroys A on the same thread while A's own
// teardown is still under way there: that release must return at once, and both
// teardowns must still end every task they own.
TEST(Teardown, EndsWhenTwoRuntimesPendingFramesHoldTheLastReferencesToEachOther) {
  auto a = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2});
  auto b = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 1});
  auto a_released = std::make_shared<std::promise<void>>();
  auto b_released = std::make_shared<std::promise<void>>();
  auto bystander_ended = std::make_shared<std::promise<void>>();
  auto a_gone = a_released->get_future();
  auto b_gone = b_released->get_future();
  auto bystander_gone = bystander_ended->get_future();
  std::promise<void> a_holder_started, b_holder_started, bystander_started;
  auto a_holds_b = a->spawn_on(
      0, hold_the_runtime(b, std::move(b_released), std::make_shared<Notify>(), &a_holder_started));
  auto b_holds_a = b->spawn_on(
      0, hold_the_runtime(a, std::move(a_released), std::make_shared<Notify>(), &b_holder_started));
  // A task of A that holds no runtime: A's teardown must still reach it after
  // the release of A inside B's teardown returned.
  auto bystander = a->spawn_on(1, hold_the_runtime(nullptr, std::move(bystander_ended),
                                                   std::make_shared<Notify>(), &bystander_started));
  a_holder_started.get_future().wait();
  b_holder_started.get_future().wait();
  bystander_started.get_future().wait();
  auto go = std::make_shared<Notify>();
  a->spawn_on(1, stop_when_told(std::weak_ptr<Runtime>(a), go));
  a.reset();
  b.reset();
  go->notify_one();
  // Only a failure waits this long.
  ASSERT_EQ(a_gone.wait_for(60s), std::future_status::ready)
      << "the teardown thread did not get past the release of A inside B's teardown";
  ASSERT_EQ(b_gone.wait_for(60s), std::future_status::ready)
      << "the teardown thread did not get past the release of B";
  ASSERT_EQ(bystander_gone.wait_for(60s), std::future_status::ready)
      << "A's teardown did not end its other tasks";
  expect_ends_cancelled(a_holds_b);
  expect_ends_cancelled(b_holds_a);
  expect_ends_cancelled(bystander);
}

}  // namespace
}  // namespace platform::async
