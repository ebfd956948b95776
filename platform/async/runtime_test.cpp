/*
 * Checks the async Runtime with GoogleTest: where tasks run, how their results and errors reach a
 * joiner, and how shutdown ends work that is still pending. Small coroutines above the tests act
 * as probes; a test hands them to a runtime, and they report through their return value or through
 * promises the test owns. Those promises, Notify objects and runtimes are passed as raw pointers,
 * so the test has to keep them alive until the coroutine is done with them. Many tests force an
 * order of events with promises, and bounded waits turn a lost wake-up into a failure instead of a
 * hang.
 */
#include "platform/async/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/notify.h"
#include "platform/async/semaphore.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"
#include "platform/log/capture.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<int> forty_two() { co_return 42; }

// An awaitable's body does not start when the function is called, so the shard is read on the
// thread that ends up running the task, not on the thread that created it.
asio::awaitable<std::optional<std::size_t>> shard_of(Runtime* runtime) {
  co_return runtime->current_shard();
}

// Meant to run as a task itself: it spawns a child from inside and reports the child's shard. A
// failed join becomes nullopt, the same answer as "no shard", so a comparison with the expected
// shard fails in both cases.
asio::awaitable<std::optional<std::size_t>> spawn_inner_shard(Runtime* runtime) {
  auto handle = runtime->spawn(shard_of(runtime));
  auto result = co_await handle.join();
  co_return result ? *result : std::nullopt;
}

// The free spawn gets no runtime argument, so it has to find the runtime from the thread this task
// runs on.
asio::awaitable<std::optional<std::size_t>> free_spawn_inner_shard(Runtime* runtime) {
  auto handle = platform::async::spawn(shard_of(runtime));
  auto result = co_await handle.join();
  co_return result ? *result : std::nullopt;
}

// The sleep makes the task suspend first, so the exception leaves it after a resumption and not
// during its first run.
asio::awaitable<int> throws_runtime_error() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

// An hour is far beyond the waits in these tests, so a joiner that returns promptly shows that the
// task was cancelled.
asio::awaitable<void> sleep_long() { co_await sleep(1h); }

// Tells the test that the task is really running before the body begins: the body is lazy and
// starts only at the co_await. Without the signal, a test could act on a task that has not yet
// reached a thread.
template <class T>
asio::awaitable<T> signal_then(std::promise<void>* started, asio::awaitable<T> body) {
  started->set_value();
  co_return co_await std::move(body);
}

asio::awaitable<void> wait_then_flag(Notify* notify, std::promise<void>* done) {
  co_await notify->notified();
  done->set_value();
}

TEST(Runtime, RunsTheGivenNumberOfWorkersAndBlocksOnAForeignThread) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3, .thread_name = "t"});
  EXPECT_EQ(runtime.worker_count(), 3u);
  EXPECT_FALSE(runtime.is_runtime_thread());
  EXPECT_FALSE(runtime.current_shard().has_value());
  EXPECT_EQ(runtime.block_on(forty_two()), 42);
  // Unlike block_on, which hands back the bare value, try_block_on wraps it so that a refusal can
  // be returned as an error.
  auto result = runtime.try_block_on(forty_two());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
}

TEST(Runtime, ZeroWorkersMeansAvailableParallelism) {
  Runtime runtime(RuntimeOptions{.worker_threads = 0});
  // The actual number depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(runtime.worker_count(), 1u);
}

TEST(Runtime, SpawnPlacesTasksOnShards) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  // spawn_on pins the shard; a spawn from a worker stays on the worker's shard.
  for (std::size_t shard = 0; shard < 4; ++shard) {
    // The join yields an expected holding an optional shard. An empty optional never equals a
    // number, so the comparison below also fails if the task saw no shard.
    auto pinned = runtime.spawn_on(shard, shard_of(&runtime)).join_blocking();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned, shard);
    auto nested = runtime.spawn_on(shard, spawn_inner_shard(&runtime)).join_blocking();
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, shard);
    auto free_nested = runtime.spawn_on(shard, free_spawn_inner_shard(&runtime)).join_blocking();
    ASSERT_TRUE(free_nested);
    EXPECT_EQ(*free_nested, shard);
  }
  // From a foreign thread, spawn and spawn_spread go round the shards.
  std::set<std::size_t> seen;
  // Eight rounds with two spawns each make 16 placements over 4 shards, enough for a round-robin
  // order to reach all of them.
  for (int i = 0; i < 8; ++i) {
    auto shard = runtime.spawn_spread(shard_of(&runtime)).join_blocking();
    // Two layers are tested: the join succeeded, and the task was on a shard. Only then may
    // `**shard` be read.
    ASSERT_TRUE(shard && *shard);
    seen.insert(**shard);
    shard = runtime.spawn(shard_of(&runtime)).join_blocking();
    ASSERT_TRUE(shard && *shard);
    seen.insert(**shard);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Runtime, ATaskThatThrowsIsCaughtLoggedAndReportedAsFailed) {
  // Declared before the runtime, so it is in place before a task can log and is destroyed after
  // the runtime.
  log::ScopedCapture capture(log::Level::Error);
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto handle = runtime.spawn(throws_runtime_error());
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(result.error().message, "boom");
  EXPECT_TRUE(capture.sink().contains("boom"));
  // block_on rethrows the task's own exception on the calling thread.
  EXPECT_THROW(runtime.block_on(throws_runtime_error()), std::runtime_error);
}

TEST(Runtime, AbortEndsASleepingTaskPromptly) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto handle = runtime.spawn(sleep_long());
  // The abort may arrive before the task has first run or while it sleeps; the join has to report
  // cancellation either way.
  handle.abort();
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(handle.is_finished());
}

TEST(Runtime, DroppingTheHandleLeavesTheTaskRunning) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  Notify notify;
  std::promise<void> done;
  auto registered = done.get_future();
  { auto dropped = runtime.spawn(wait_then_flag(&notify, &done)); }
  // The task registers on its own; notify_one stores the wake-up if it is late.
  notify.notify_one();
  EXPECT_EQ(registered.wait_for(10s), std::future_status::ready);
}

// Takes the handle by value, so the coroutine frame keeps its own copy for as long as the join is
// pending.
asio::awaitable<std::expected<int, JoinError>> join_in_task(JoinHandle<int> handle) {
  co_return co_await handle.join();
}

asio::awaitable<int> forty_two_when_notified(Notify* notify) {
  co_await notify->notified();
  co_return 42;
}

// The race yields a variant whose index names the winner: 0 for the join, 1 for the sleep. The
// operator cancels the loser and waits for it to end, so the join is no longer pending when the
// index is returned.
asio::awaitable<std::size_t> join_or_timeout(JoinHandle<int> handle) {
  auto raced = co_await (handle.join() || sleep(2ms));
  co_return raced.index();
}

// Wakes the racing registration, then ends: the join is woken in the same
// instant but after the registration, so it loses the race already granted.
asio::awaitable<int> notify_then_end(Notify* notify) {
  // Each yield gives the shard back, so the spawning task can get into its race and wait on both
  // sides before the wake-up is sent.
  for (int i = 0; i < 4; ++i) co_await yield_now();
  notify->notify_waiters();
  co_return 42;
}

asio::awaitable<std::expected<int, JoinError>> join_losing_to_the_end(Notify* notify) {
  // Registered before the child is spawned, so the child's notify_waiters cannot come too early to
  // be seen.
  auto registration = notify->registration();
  auto task = platform::async::spawn(notify_then_end(notify));
  auto raced = co_await (task.join() || registration.wait());
  EXPECT_EQ(raced.index(), 1u);
  // Joins the same task a second time. This gives 42 only if the join that lost the race did not
  // take the result with it.
  co_return co_await task.join();
}

TEST(Runtime, ACancelledJoinLeavesTheTaskAndItsResult) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  Notify notify;
  auto handle = runtime.spawn(forty_two_when_notified(&notify));
  // Passes a copy of the handle, since the original is joined below. The task cannot end before
  // notify_one, so the sleep must win and the index is 1.
  EXPECT_EQ(runtime.block_on(join_or_timeout(handle)), 1u);
  notify.notify_one();
  auto result = handle.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  // Cancelled while the task's end was already on its way to it; on a worker,
  // with the task it spawns, so that their order is the shard's.
  Notify racing;
  auto late = runtime.spawn(join_losing_to_the_end(&racing)).join_blocking();
  // The outer layer is the join of the spawned task, the inner one the join made inside it. The
  // message comes from whichever failed: the inner error if the outer holds a value, otherwise the
  // outer error.
  ASSERT_TRUE(late && *late) << (late ? late->error().message : late.error().message);
  EXPECT_EQ(**late, 42);
}

TEST(Runtime, SpawnOutsideARuntimeStartsNothing) {
  log::ScopedCapture capture(log::Level::Error);
  // The test's thread belongs to no runtime here. The handle can still be joined, and it answers
  // with a cancellation instead of waiting for a task that will never run.
  auto handle = platform::async::spawn(forty_two());
  auto result = handle.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // A default-constructed handle has no task behind it, and joining it must give an error too.
  EXPECT_FALSE(JoinHandle<int>().join_blocking());
}

TEST(Runtime, JoinFromAnotherTaskAndTakeTheResultOnce) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto handle = runtime.spawn_on(0, forty_two());
  auto joined = runtime.spawn_on(1, join_in_task(handle)).join_blocking();
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, 42);
  // The first join, made in the other task, took the value. A second one reports `failed`, not a
  // cancellation, because the task itself did complete.
  auto again = handle.join_blocking();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, JoinError::Kind::failed);
}

asio::awaitable<std::expected<int, JoinError>> blocking_value(Runtime* runtime) {
  co_return co_await runtime->blocking([] { return 7; });
}

asio::awaitable<std::expected<int, JoinError>> blocking_throws(Runtime* runtime) {
  // The return type is spelled out because a lambda that only throws would be deduced as void, and
  // the result would not match expected<int, JoinError>.
  co_return co_await runtime->blocking([]() -> int { throw std::runtime_error("disk"); });
}

asio::awaitable<std::size_t> blocking_raced(Runtime* runtime, std::shared_future<void> gate,
                                            std::shared_ptr<std::promise<void>> ran) {
  // Captures copies of the shared future and the shared pointer. The job may still be waiting at
  // the gate after this coroutine's frame is gone, so it must not refer to the frame.
  auto job = [gate, ran] {
    gate.wait();
    ran->set_value();
  };
  auto result = co_await (runtime->blocking(std::move(job)) || sleep(5ms));
  co_return result.index();
}

TEST(Runtime, BlockingPoolRunsJobsAndOutlivesCancelledWaiters) {
  log::ScopedCapture capture(log::Level::Error);
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto value = runtime.block_on(blocking_value(&runtime));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  auto failed = runtime.block_on(blocking_throws(&runtime));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk");

  // The waiter loses the race and is gone; the job still owns what it touches.
  std::promise<void> gate;
  auto ran = std::make_shared<std::promise<void>>();
  auto job_done = ran->get_future();
  // The gate is still closed, so the job cannot have finished; index 1 means that the sleep won
  // and block_on returned without the job.
  EXPECT_EQ(runtime.block_on(blocking_raced(&runtime, gate.get_future().share(), ran)), 1u);
  gate.set_value();
  EXPECT_EQ(job_done.wait_for(10s), std::future_status::ready);
}

// Jobs handed over together run side by side, never one after another behind
// the pool thread that happened to be awake: each waits for all of them.
TEST(Runtime, BlockingJobsHandedOverTogetherRunSideBySide) {
  constexpr int kJobs = 4;
  Runtime runtime(RuntimeOptions{.worker_threads = kJobs});
  for (int round = 0; round < 20; ++round) {
    struct Meeting {
      std::mutex mutex;
      std::condition_variable all_here;
      int arrived = 0;
    };
    // Owned jointly by the jobs, so the mutex and the condition variable last until the final job
    // has let go of them.
    auto meeting = std::make_shared<Meeting>();
    std::vector<JoinHandle<bool>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(runtime.spawn_blocking([meeting] {
        std::unique_lock lock(meeting->mutex);
        ++meeting->arrived;
        meeting->all_here.notify_all();
        // wait_for gives up the mutex while it waits, which lets the next job in. With four jobs,
        // the first three wait at counts 1, 2 and 3; the fourth raises the count to 4, finds the
        // condition true at once and has already woken the others. If one job were held back
        // behind another, the count would stop short and the waiting jobs would return false after
        // 10 seconds.
        return meeting->all_here.wait_for(lock, 10s, [&] { return meeting->arrived == kJobs; });
      }));
    }
    for (auto& job : jobs) {
      auto met = job.join_blocking();
      ASSERT_TRUE(met);
      EXPECT_TRUE(*met) << "round " << round;
    }
  }
}

TEST(Runtime, ShutdownEndsQueuedBlockingJobsUnrun) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto holding = runtime.spawn_blocking([released, &started] {
    started.set_value();
    released.wait();
  });
  // The first job must occupy the blocking thread before the second is handed over, otherwise the
  // second could run and the test would prove nothing.
  started.get_future().wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = runtime.spawn_blocking([ran] { ran->store(true); });
  // Runs on a thread of its own because shutdown may wait for the job in progress, and that job is
  // released only further down by this thread.
  std::thread stopper([&runtime] { runtime.shutdown(); });
  while (!runtime.is_shut_down()) std::this_thread::yield();
  // Released only after the stop is visible. Earlier, the freed thread could have picked up the
  // queued job before the shutdown began.
  release.set_value();
  stopper.join();
  // A job that had already started runs to its end and reports success; only the one still queued
  // is cancelled.
  EXPECT_TRUE(holding.join_blocking());
  auto result = queued.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(ran->load());
  EXPECT_FALSE(runtime.spawn_blocking([] { return 1; }).join_blocking());
}

asio::awaitable<void> shut_down(Runtime* runtime) {
  runtime->shutdown();
  co_return;
}

// Names the kind of thread on which shutdown is called: a worker, a blocking pool thread, or an
// outside thread that is inside a block_on call.
enum class StopFrom { worker_task, blocking_job, block_on_task };

// A stop asked from one of the runtime's own threads ends a queued blocking job
// and a sleeping task at once: their joiners do not wait for the runtime's end.
void stop_from_a_runtime_thread(StopFrom from) {
  // Held by pointer so that the failure path below can destroy the runtime early, while the joiner
  // is still waiting.
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1});
  Runtime* rt = runtime.get();
  std::promise<void> go, release, started;
  auto go_signal = go.get_future().share();
  auto released = release.get_future().share();
  // Holds the only blocking thread, so that the next job stays queued; asks for
  // the stop itself when the case's thread is a blocking one.
  auto holding = rt->spawn_blocking([=, &started] {
    started.set_value();
    if (from == StopFrom::blocking_job) {
      go_signal.wait();
      rt->shutdown();
    }
    released.wait();
  });
  started.get_future().wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = rt->spawn_blocking([ran] { ran->store(true); });
  auto sleeping = rt->spawn(sleep_long());
  switch (from) {
    case StopFrom::worker_task:
      // The handle is dropped at once; the task runs all the same, and the loop after the switch
      // waits for its effect.
      rt->spawn_on(0, shut_down(rt));
      break;
    case StopFrom::blocking_job:
      go.set_value();
      break;
    case StopFrom::block_on_task:
      // The task runs on this new thread, which counts as a runtime thread during the call. Its
      // own result is not what this case checks, so it is discarded.
      std::thread([rt] { (void)rt->try_block_on(shut_down(rt)); }).join();
      break;
  }
  while (!rt->is_shut_down()) std::this_thread::yield();
  release.set_value();

  using Outcome = std::expected<void, JoinError>;
  std::promise<std::pair<Outcome, Outcome>> joined;
  auto outcomes = joined.get_future();
  // The joins run on a separate thread, so this one can time the wait and report a failure instead
  // of hanging with them.
  std::thread joiner([&] { joined.set_value({queued.join_blocking(), sleeping.join_blocking()}); });
  // Only a failure waits this long; the runtime's end then lets the joiner go.
  const bool ended_before_the_runtime = outcomes.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended_before_the_runtime) << "the joiners waited for the runtime's destruction";
  if (!ended_before_the_runtime) runtime.reset();
  joiner.join();
  const auto [job, task] = outcomes.get();
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().is_cancelled()) << job.error().message;
  EXPECT_FALSE(ran->load());
  ASSERT_FALSE(task);
  EXPECT_TRUE(task.error().is_cancelled()) << task.error().message;
  EXPECT_TRUE(holding.join_blocking());
}

TEST(Runtime, AStopAskedOnARuntimeThreadEndsPendingWorkAtOnce) {
  for (auto [from, name] : {std::pair{StopFrom::worker_task, "worker task"},
                            std::pair{StopFrom::blocking_job, "blocking job"},
                            std::pair{StopFrom::block_on_task, "block_on task"}}) {
    // The checks sit in a shared helper, so the case's name is attached to a failure to tell the
    // three apart.
    SCOPED_TRACE(name);
    stop_from_a_runtime_thread(from);
  }
}

asio::awaitable<std::expected<int, JoinError>> join_blocking_on_a_worker(Runtime* runtime) {
  co_return runtime->spawn(forty_two()).join_blocking();
}

TEST(Runtime, BlockingWaitsOnARuntimeThreadAreRefused) {
#ifdef NDEBUG
  log::ScopedCapture capture(log::Level::Error);
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  // The job returns the refusal as a value. The outer result therefore succeeds, and the error is
  // found one layer down.
  auto nested = runtime.spawn_blocking([&runtime] { return runtime.try_block_on(forty_two()); });
  auto result = nested.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "block_on called on a runtime thread");
  // On the only worker, waiting for a task of the same shard would never end.
  auto joined = runtime.block_on(join_blocking_on_a_worker(&runtime));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(joined.error().message, "join_blocking called on a runtime worker thread");
  EXPECT_TRUE(capture.sink().contains("join_blocking called on a runtime worker thread"));
#else
  GTEST_SKIP() << "asserts in debug builds";
#endif
}

asio::awaitable<void> release_last_reference(std::shared_ptr<Runtime>* holder,
                                             std::promise<void>* done) {
  // Empties the test's pointer, which leaves this local one as the last owner; the reset then
  // destroys the runtime.
  auto runtime = std::move(*holder);
  runtime.reset();  // the destructor runs here, on a worker
  // Reached only once the destructor has returned, so the signal proves that the worker did not
  // get stuck waiting for itself.
  done->set_value();
  co_return;
}

TEST(Runtime, LastReleaseOnAWorkerMovesTheTeardownOffThePool) {
  auto runtime = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2});
  std::promise<void> done;
  auto finished = done.get_future();
  // Read before the spawn, because the task empties `runtime` from another thread and the shared
  // pointer must not be read at the same time.
  auto* raw = runtime.get();
  raw->spawn_on(1, release_last_reference(&runtime, &done));
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ShutdownCancelsPendingTasksAndRefusesNewOnes) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto pending = runtime.spawn(sleep_long());
  runtime.shutdown();
  auto result = pending.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // Spawning after the stop still gives a handle, already bound to end as cancelled, so late
  // callers need no separate check before they join.
  auto late = runtime.spawn(forty_two()).join_blocking();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_cancelled());
}

// Holds its worker until another thread has begun the teardown, then asks for the
// stop itself, as a task shutting its client down would.
asio::awaitable<void> shut_down_during_teardown(Runtime* runtime) {
  while (!runtime->is_shut_down()) std::this_thread::yield();
  runtime->shutdown();
  co_return;
}

TEST(Runtime, ATaskMayShutDownWhileAnotherThreadTearsDown) {
  for (int round = 0; round < 20; ++round) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    std::promise<void> running;
    auto started = running.get_future();
    // Pinned to a worker and announced through `running`: the teardown must find the task already
    // started, or it could be cancelled before it ever calls shutdown.
    auto task = runtime.spawn_on(0, signal_then(&running, shut_down_during_teardown(&runtime)));
    started.wait();
    runtime.shutdown();
    // Checked without a join: by the time shutdown returns on this outside thread, the task has to
    // be over.
    EXPECT_TRUE(task.is_finished());
  }
}

// Filled in by the task and checked by its caller afterwards, since the answers depend on the
// thread and hold only while the task runs there.
struct WhereItRan {
  std::thread::id thread;
  bool counts_as_runtime_thread = false;
  std::optional<std::size_t> own_shard;
  std::set<std::size_t> spawned_shards;
  bool nested_block_on_refused = false;
  bool join_blocking_refused = false;
};

asio::awaitable<WhereItRan> report_where_it_ran(Runtime* runtime) {
  WhereItRan where{std::this_thread::get_id(), runtime->is_runtime_thread(),
                   runtime->current_shard()};
  // Two spawns in each of 8 rounds, one through the member and one through the free function.
  // Sixteen children would leave more than one entry in the set if they were being spread over the
  // workers.
  for (int i = 0; i < 8; ++i) {
    auto member = co_await runtime->spawn(shard_of(runtime)).join();
    auto free = co_await platform::async::spawn(shard_of(runtime)).join();
    // The three dereferences pass the pointer, the join's result and the optional shard; the
    // condition checks the last two first.
    for (auto* shard : {&member, &free})
      if (*shard && **shard) where.spawned_shards.insert(***shard);
  }
  // An error that is not a cancellation is taken as a refusal, so a runtime that was merely
  // stopping would not pass for one.
  auto nested = runtime->try_block_on(forty_two());
  where.nested_block_on_refused = !nested && !nested.error().is_cancelled();
  auto joined = runtime->spawn(forty_two()).join_blocking();
  where.join_blocking_refused = !joined && !joined.error().is_cancelled();
  co_return where;
}

TEST(Runtime, BlockOnRunsTheTaskOnTheCallingThreadUnderAWorkersRules) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .thread_name = "t"});
  std::set<std::size_t> used;
  std::mutex used_mutex;
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      std::set<std::size_t> mine;
      for (int i = 0; i < 4; ++i) {
        const auto where = runtime.block_on(report_where_it_ran(&runtime));
        EXPECT_EQ(where.thread, std::this_thread::get_id());
        EXPECT_TRUE(where.counts_as_runtime_thread);
        // The calling thread follows a worker's rules during the call, yet it is not one of the
        // workers and so has no shard of its own.
        EXPECT_FALSE(where.own_shard.has_value());
        EXPECT_TRUE(where.nested_block_on_refused);
        EXPECT_TRUE(where.join_blocking_refused);
        mine.insert(where.spawned_shards.begin(), where.spawned_shards.end());
      }
      EXPECT_FALSE(runtime.is_runtime_thread());
      // What one thread's calls spawn shares one worker; callers spread.
      ASSERT_EQ(mine.size(), 1u);
      std::lock_guard lock(used_mutex);
      // The size check above leaves this lambda when it fails, so the set has exactly one element
      // here. The lock is needed because the 16 callers share `used`.
      used.insert(*mine.begin());
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_GT(used.size(), 1u);
}

asio::awaitable<void> spawn_waiter(Runtime* runtime, Notify* notify, std::promise<void>* done) {
  runtime->spawn(wait_then_flag(notify, done));
  co_return;
}

TEST(Runtime, WhatABlockOnTaskSpawnsOutlivesTheCall) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  Notify notify;
  std::promise<void> done;
  auto finished = done.get_future();
  // The thread is joined before the notification, so the child must already have been living on a
  // worker and not in the caller's context.
  std::thread([&] { runtime.block_on(spawn_waiter(&runtime, &notify, &done)); }).join();
  // The caller's thread, and its context with it, are gone; the child waits on.
  notify.notify_one();
  finished.wait();
}

// Takes a permit or gives up after `patience`; the permit goes back as the task ends.
asio::awaitable<bool> acquire_or_give_up(std::shared_ptr<Semaphore> semaphore,
                                         std::chrono::microseconds patience) {
  auto raced = co_await (semaphore->acquire() || sleep(patience));
  // The index is tested first because std::get<0> throws when the sleep has won. An acquire can
  // also finish first without a permit, hence the has_value check.
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

// A grant racing the end of a block_on call (delivered, still queued for the
// caller's context, or withdrawn) is never lost, also when the caller's thread
// and its context end right after the call.
TEST(Runtime, AGrantOnItsWayToAnEndingCallerGoesBack) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  // Starts with no permits, so each caller has to wait for the grant and can be caught between
  // waiting and giving up.
  auto semaphore = make_semaphore(0);
  int acquired = 0;
  for (int round = 0; round < 300; ++round) {
    // The patience runs through 0, 20, up to 120 microseconds; round 10, for example, gives 10 % 7
    // * 20 = 60. Together with the yield in two rounds out of three, this shifts the grant against
    // the timeout and hits different moments of the race.
    std::thread caller([&, patience = std::chrono::microseconds(round % 7 * 20)] {
      // A plain int is enough: the thread is joined before the next round starts, so no two
      // threads touch the counter at once.
      if (runtime.block_on(acquire_or_give_up(semaphore, patience))) ++acquired;
    });
    if (round % 3 != 0) std::this_thread::yield();
    semaphore->add_permits(1);
    caller.join();
    // One permit was added, and one must be there again whether the caller took it and gave it
    // back, or gave up before or during the grant.
    ASSERT_EQ(semaphore->available_permits(), 1u) << "round " << round;
    semaphore = make_semaphore(0);
  }
  // The delivered end of the race was seen too.
  EXPECT_GT(acquired, 0);
}

}  // namespace
}  // namespace platform::async
