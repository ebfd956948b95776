// Name queries run on the pool's threads: a caller that gives up leaves nothing
// on its own context, so neither its thread's end nor a runtime's shutdown
// waits for a slow query, and later names on that thread are not held behind it.
#include "platform/http/name_query_pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async/notify.h"
#include "platform/async/runtime.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Answers every name with 10.0.0.<queries so far>; "slow.test" waits until the
// gate opens, and tells `slow_started` when it begins.
struct StandIn {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::map<std::string, int> queries;
  async::Notify slow_started;

  NameAnswer answer(const std::string& host) {
    std::unique_lock lock(mutex);
    const int n = ++queries[host];
    if (host == "slow.test") {
      slow_started.notify_one();
      opened.wait(lock, [this] { return open; });
    }
    return std::vector{asio::ip::address(asio::ip::address_v4(0x0A000000u + n))};
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  int queries_of(const std::string& host) {
    std::lock_guard lock(mutex);
    return queries[host];
  }
};

NameQuery query_of(const std::shared_ptr<StandIn>& stand_in) {
  return [stand_in](const std::string& host) { return stand_in->answer(host); };
}

// The caller's time-out, as a gate: it gives up once the slow query has begun.
asio::awaitable<NameAnswer> resolve_until_slow_starts(NameQueryPool* pool, std::string host,
                                                      StandIn* stand_in) {
  auto raced = co_await (pool->resolve(std::move(host)) || stand_in->slow_started.notified());
  if (raced.index() == 1) co_return std::unexpected(Error{ErrorKind::Timeout, "gave up"});
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<NameAnswer> resolve(NameQueryPool* pool, std::string host) {
  co_return co_await pool->resolve(std::move(host));
}

// Waits for `done` unless a fault makes it hang; a hang then fails the test
// instead of stopping the suite (the gate opens afterwards either way).
template <class T>
bool ends_before_the_gate_opens(std::future<T>& done) {
  return done.wait_for(60s) == std::future_status::ready;
}

TEST(NameQueryPool, ACallerGivingUpLeavesNothingOnItsThread) {
  auto stand_in = std::make_shared<StandIn>();
  NameQueryPool pool(query_of(stand_in));
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  std::promise<std::pair<NameAnswer, NameAnswer>> answers;
  std::promise<void> exited;
  auto caller_answers = answers.get_future();
  auto caller_exited = exited.get_future();
  // A caller thread as a Java thread would be: a call that times out while its
  // name is being resolved, then another call, then the thread's end.
  std::thread caller([&] {
    auto gave_up = runtime.block_on(resolve_until_slow_starts(&pool, "slow.test", stand_in.get()));
    auto next = runtime.block_on(resolve(&pool, "fast.test"));
    answers.set_value({std::move(gave_up), std::move(next)});
    exited.set_value_at_thread_exit();
  });
  const bool answered = ends_before_the_gate_opens(caller_answers);
  const bool thread_ended = ends_before_the_gate_opens(caller_exited);
  stand_in->open_gate();
  caller.join();
  ASSERT_TRUE(answered) << "a later name waited behind the abandoned query";
  EXPECT_TRUE(thread_ended) << "the thread's end waited for the abandoned query";
  const auto [gave_up, next] = caller_answers.get();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message, "gave up");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, std::vector{asio::ip::make_address("10.0.0.1")});
  // The pool still serves the name (from the abandoned query when it is still
  // in flight, else from a new one).
  auto again = runtime.block_on(resolve(&pool, "slow.test"));
  ASSERT_TRUE(again) << again.error().message;
}

TEST(NameQueryPool, ShutdownDoesNotWaitForATaskResolving) {
  auto stand_in = std::make_shared<StandIn>();
  NameQueryPool pool(query_of(stand_in));
  auto runtime = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 1});
  auto resolving = runtime->spawn(resolve(&pool, "slow.test"));
  // Begun on its thread before the shutdown.
  runtime->block_on(stand_in->slow_started.notified());
  auto stopped = std::async(std::launch::async, [&runtime] { runtime->shutdown(); });
  const bool stopped_at_once = ends_before_the_gate_opens(stopped);
  stand_in->open_gate();
  stopped.wait();
  EXPECT_TRUE(stopped_at_once) << "the shutdown waited for the query";
  auto result = resolving.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
}

asio::awaitable<void> nothing() { co_return; }

TEST(NameQueryPool, CallersOfOneNameShareItsQueryAndQueuedNamesEndWithThePool) {
  auto stand_in = std::make_shared<StandIn>();
  auto pool = std::make_unique<NameQueryPool>(query_of(stand_in), 1);
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto first = runtime.spawn_on(0, resolve(pool.get(), "slow.test"));
  runtime.block_on(stand_in->slow_started.notified());
  auto second = runtime.spawn_on(1, resolve(pool.get(), "slow.test"));
  // The only thread is busy: this name stays queued until the pool goes.
  auto queued = runtime.spawn_on(1, resolve(pool.get(), "other.test"));
  // The shard runs its tasks in order: once this one ran, both above wait.
  runtime.spawn_on(1, nothing()).join_blocking();
  auto queued_answer = std::async(std::launch::async, [&queued] { return queued.join_blocking(); });
  pool.reset();
  const bool ended_with_the_pool = ends_before_the_gate_opens(queued_answer);
  stand_in->open_gate();
  EXPECT_TRUE(ended_with_the_pool) << "the pool's end waited for the query";
  auto other = queued_answer.get();
  ASSERT_TRUE(other);
  ASSERT_FALSE(*other);
  EXPECT_EQ(other->error().message, "failed to resolve other.test: name queries have stopped");
  for (auto* caller : {&first, &second}) {
    auto answer = caller->join_blocking();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().message;
    EXPECT_EQ(**answer, std::vector{asio::ip::make_address("10.0.0.1")});
  }
  EXPECT_EQ(stand_in->queries_of("slow.test"), 1);
  EXPECT_EQ(stand_in->queries_of("other.test"), 0);
}

// Names ending in ".slow" wait until the gate opens; every other name answers at
// once. Counts the slow queries that have begun.
struct SlowNames {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int slow_begun = 0;

  NameAnswer answer(const std::string& host) {
    if (host.ends_with(".slow")) {
      std::unique_lock lock(mutex);
      ++slow_begun;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
    }
    return std::vector{asio::ip::make_address("10.0.0.9")};
  }
  // Only a failure waits this long.
  bool all_begun(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return slow_begun == count; });
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(NameQueryPool, ManySlowNamesDoNotHoldAnotherName) {
  // Twice as many as the pool's threads used to be.
  constexpr int kSlowNames = 16;
  auto slow = std::make_shared<SlowNames>();
  NameQueryPool pool([slow](const std::string& host) { return slow->answer(host); });
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  std::vector<async::JoinHandle<NameAnswer>> waiting;
  for (int i = 0; i < kSlowNames; ++i)
    waiting.push_back(runtime.spawn(resolve(&pool, fmt::format("name-{}.slow", i))));
  const bool all_begun = slow->all_begun(kSlowNames);
  auto fast = std::async(std::launch::async, [&runtime, &pool] {
    return runtime.block_on(resolve(&pool, "fast.test"));
  });
  const bool answered = ends_before_the_gate_opens(fast);
  slow->open_gate();
  EXPECT_TRUE(all_begun) << "slow names waited behind other slow names";
  ASSERT_TRUE(answered) << "a name that answers at once waited behind the slow ones";
  auto fast_answer = fast.get();
  ASSERT_TRUE(fast_answer) << fast_answer.error().message;
  for (auto& handle : waiting) {
    auto answer = handle.join_blocking();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer) << answer->error().message;
  }
}

TEST(NameQueryPool, AThreadThatEndsIdleLeavesNoNameUnserved) {
  auto stand_in = std::make_shared<StandIn>();
  // One thread, ending as soon as it finds nothing to do: each name meets it
  // still there, about to end, or gone.
  NameQueryPool pool(query_of(stand_in), 1, std::chrono::milliseconds(0));
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  for (int i = 0; i < 200; ++i) {
    auto answer = runtime.block_on(resolve(&pool, fmt::format("name-{}.test", i)));
    ASSERT_TRUE(answer) << answer.error().message;
  }
}

}  // namespace
}  // namespace platform::http
