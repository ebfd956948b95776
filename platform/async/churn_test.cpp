// Churn: runtimes built and torn down over and over under tasks that use every
// primitive with random cancellation (races against short timers, aborts, a task
// shutting the runtime down). After each teardown every task has ended, every
// frame is gone, and nothing was lost, duplicated or held twice. Runs for
// KIV_ASYNC_CHURN_SECONDS (default 2); meant for TSan and ASan runs as well.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/semaphore.h"
#include "platform/async/time.h"
#include "platform/async/yield.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kPermits = 3;

// What one round's tasks share; it outlives the round's runtime.
struct World {
  std::shared_ptr<Semaphore> semaphore = make_semaphore(kPermits);
  AsyncMutex mutex;
  AsyncRwLock rw;
  Notify notify;
  Channel<int> channel = Channel<int>::bounded(4);
  CancellationToken token;
  Runtime* runtime = nullptr;

  std::atomic<int> frames{0};  // task frames not yet destroyed
  std::atomic<int> steps{0};
  std::atomic<int> mutex_holders{0};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> next_item{0};
  std::mutex ledger_mutex;
  std::vector<int> sent;  // sends that answered success
  std::vector<int> received;
};

// Counts a task's frame from its creation to its destruction (a coroutine
// parameter, so the frame's copy is what stays).
struct Frame {
  World* world;
  explicit Frame(World* w) : world(w) { ++world->frames; }
  Frame(const Frame& other) : world(other.world) { ++world->frames; }
  Frame& operator=(const Frame&) = delete;
  ~Frame() { --world->frames; }
};

// Counts holders of a lock side; a second holder where one is allowed is a
// violation.
struct Holding {
  std::atomic<int>& count;
  Holding(World* w, std::atomic<int>& c, int allowed, const std::atomic<int>* excluded = nullptr)
      : count(c) {
    if (count.fetch_add(1) >= allowed || (excluded && excluded->load() != 0)) ++w->violations;
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() { count.fetch_sub(1); }
};

Clock::duration short_wait(std::minstd_rand& random) {
  return std::chrono::microseconds(random() % 150);
}

void record(World* w, std::vector<int>& ledger, int item) {
  std::lock_guard lock(w->ledger_mutex);
  ledger.push_back(item);
}

struct BlockingStep {
  std::shared_ptr<int> owned = std::make_shared<int>(1);
  int operator()() const { return *owned; }
};

asio::awaitable<void> churn_task(World* w, unsigned seed, int depth, Frame frame);

asio::awaitable<void> semaphore_step(World* w, std::minstd_rand& random) {
  auto raced = co_await (w->semaphore->acquire() || sleep(short_wait(random)));
  if (raced.index() == 0) co_await yield_now();  // holds what it got across the yield
}

asio::awaitable<void> mutex_step(World* w, std::minstd_rand& random) {
  auto raced = co_await (w->mutex.lock() || sleep(short_wait(random)));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;
  Holding holding(w, w->mutex_holders, 1);
  co_await yield_now();
}

asio::awaitable<void> rw_step(World* w, std::minstd_rand& random) {
  if (random() % 3 == 0) {
    auto raced = co_await (w->rw.write() || sleep(short_wait(random)));
    if (raced.index() != 0 || !std::get<0>(raced)) co_return;
    Holding holding(w, w->writers, 1, &w->readers);
    co_await yield_now();
  } else {
    auto raced = co_await (w->rw.read() || sleep(short_wait(random)));
    if (raced.index() != 0 || !std::get<0>(raced)) co_return;
    Holding holding(w, w->readers, 1 << 30, &w->writers);
    co_await yield_now();
  }
}

asio::awaitable<void> notify_step(World* w, std::minstd_rand& random) {
  switch (random() % 3) {
    case 0: {
      auto registration = w->notify.registration();
      co_await (registration.wait() || sleep(short_wait(random)));
      break;
    }
    case 1:
      w->notify.notify_one();
      break;
    default:
      w->notify.notify_waiters();
  }
}

// Both record in the same step as the channel answers: what happens to the answer
// after that (a race that drops it, a task destroyed) is no longer the channel's.
asio::awaitable<void> send_and_record(World* w, int item) {
  auto sent = co_await w->channel.send(item);
  if (sent) record(w, w->sent, item);
}

asio::awaitable<void> recv_and_record(World* w) {
  auto item = co_await w->channel.recv();
  if (item) record(w, w->received, *item);
}

asio::awaitable<void> channel_step(World* w, std::minstd_rand& random) {
  if (random() % 2 == 0)
    co_await (send_and_record(w, w->next_item++) || sleep(short_wait(random)));
  else
    co_await (recv_and_record(w) || sleep(short_wait(random)));
}

asio::awaitable<void> token_step(World* w, std::minstd_rand& random) {
  auto child = w->token.child_token();
  if (random() % 4 == 0) child.cancel();
  co_await (child.cancelled() || sleep(short_wait(random)));
}

asio::awaitable<void> join_step(World* w, std::minstd_rand& random, int depth) {
  if (depth > 0) co_return;
  auto child = platform::async::spawn(churn_task(w, random(), depth + 1, Frame(w)));
  if (random() % 3 == 0) child.abort();
  co_await (child.join() || sleep(short_wait(random)));
}

asio::awaitable<void> blocking_step(World* w, std::minstd_rand& random) {
  BlockingStep job;  // not a temporary inside co_await: g++ 12 would destroy it twice
  co_await (w->runtime->blocking(std::move(job)) || sleep(short_wait(random)));
}

asio::awaitable<void> tick_step(std::minstd_rand& random) {
  Interval interval(Clock::now() + short_wait(random), std::chrono::microseconds(50));
  co_await (interval.tick() || sleep(short_wait(random)));
}

asio::awaitable<void> churn_task(World* w, unsigned seed, int depth, Frame) {
  std::minstd_rand random(seed);
  const int steps = 20 + static_cast<int>(random() % 200);
  for (int i = 0; i < steps; ++i) {
    ++w->steps;
    switch (random() % 10) {
      case 0:
        co_await semaphore_step(w, random);
        break;
      case 1:
        co_await mutex_step(w, random);
        break;
      case 2:
        co_await rw_step(w, random);
        break;
      case 3:
        co_await notify_step(w, random);
        break;
      case 4:
      case 5:
        co_await channel_step(w, random);
        break;
      case 6:
        co_await token_step(w, random);
        break;
      case 7:
        co_await join_step(w, random, depth);
        break;
      case 8:
        co_await blocking_step(w, random);
        break;
      default:
        if (random() % 400 == 0) w->runtime->shutdown();  // from a worker, mid-round
        co_await tick_step(random);
    }
  }
}

// Closes what the round's draw says, then drops the runtime (from this thread,
// perhaps while a task is stopping it from a worker).
void end_round(World& w, std::minstd_rand& random) {
  const auto draw = random();
  if (draw & 1) w.semaphore->close();
  if (draw & 2) w.channel.close();
  if (draw & 4) w.token.cancel();
  if (draw & 8) w.notify.notify_waiters();
}

void check_round(World& w, const std::vector<JoinHandle<void>>& tasks) {
  std::size_t unfinished = 0;
  for (const auto& task : tasks) unfinished += task.is_finished() ? 0 : 1;
  EXPECT_EQ(unfinished, 0u);
  EXPECT_EQ(w.frames.load(), 0) << "task frames outlived the runtime";
  EXPECT_EQ(w.violations.load(), 0);
  EXPECT_EQ(w.semaphore->available_permits(), kPermits);
  EXPECT_TRUE(w.mutex.try_lock());
  EXPECT_TRUE(w.rw.try_write());

  std::vector<int> delivered = w.received;
  for (auto left = w.channel.try_recv(); left; left = w.channel.try_recv())
    delivered.push_back(*left);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end())
      << "an item was delivered twice";
  const std::set<int> reached(delivered.begin(), delivered.end());
  for (int item : w.sent) {
    EXPECT_TRUE(reached.count(item)) << "item " << item << " was lost";
  }
  if (!delivered.empty()) {
    EXPECT_LT(delivered.back(), w.next_item.load());
  }
}

double churn_seconds() {
  const char* text = std::getenv("KIV_ASYNC_CHURN_SECONDS");
  return text ? std::atof(text) : 2.0;
}

TEST(Churn, RuntimesTornDownUnderBusyTasksLeaveNothingBehind) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(churn_seconds()));
  const unsigned first_seed = std::random_device{}();
  int rounds = 0;
  for (unsigned seed = first_seed; Clock::now() < deadline; ++seed, ++rounds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::minstd_rand random(seed);
    World world;
    std::vector<JoinHandle<void>> tasks;
    {
      Runtime runtime(RuntimeOptions{.worker_threads = 3, .thread_name = "churn"});
      world.runtime = &runtime;
      for (unsigned t = 0; t < 16; ++t)
        tasks.push_back(runtime.spawn_spread(churn_task(&world, random(), 0, Frame(&world))));
      // Outside threads run tasks of their own through block_on, on their own
      // contexts, until the runtime stops (which aborts the one in progress).
      std::atomic<bool> callers_stop{false};
      std::vector<std::thread> callers;
      for (unsigned c = 0; c < 2; ++c) {
        callers.emplace_back([&world, &runtime, &callers_stop, caller_seed = random()] {
          for (unsigned n = 0; !callers_stop.load() && !runtime.is_shut_down(); ++n)
            (void)runtime.try_block_on(churn_task(&world, caller_seed + n, 0, Frame(&world)));
        });
      }
      // Let the tasks get going before the end comes at a random point.
      const int target = static_cast<int>(random() % 1500);
      while (world.steps.load() < target && !runtime.is_shut_down() &&
             !std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.is_finished(); }))
        std::this_thread::yield();
      for (auto& task : tasks)
        if (random() % 4 == 0) task.abort();
      end_round(world, random);
      if (random() % 2 == 0) runtime.shutdown();
      callers_stop.store(true);
      for (auto& caller : callers) caller.join();
    }
    check_round(world, tasks);
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("rounds", rounds);
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace platform::async
