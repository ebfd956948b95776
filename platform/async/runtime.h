// Runtime: the client's asynchronous runtime. N worker threads, each running its
// own single-threaded io_context (a shard), plus a blocking pool of N threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cassert>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/async/spawn.h"

namespace platform::async {

struct RuntimeOptions {
  // 0: the machine's available parallelism (16 when it is unknown).
  std::size_t worker_threads = 0;
  // Worker threads are named "<thread_name>-<shard>", blocking threads
  // "<thread_name>-blk" (Linux truncates names to 15 characters).
  std::string thread_name = "kiv-worker";
};

namespace detail {
class RuntimeCore;
}

// A task runs wholly on one shard (a block_on task on its caller's own
// context), and its sockets belong to that shard, so nothing hops threads per
// operation. Thread-safe.
//
// Lifetime: the destructor (or shutdown()) stops every shard and the blocking
// pool, joins their threads and destroys the tasks still pending; their joiners
// see JoinError cancelled. The destructor never blocks on, nor tears down the
// runtime from, one of the runtime's own threads: when the last release happens on
// a worker or blocking thread, the teardown is moved to a new detached thread
// outside the pool and the destructor returns at once. A pending task's frame
// may hold the last reference to the runtime: the thread tearing down then
// destroys the runtime with that frame and still finishes the teardown.
//
// Tasks suspended on one of this library's primitives (Notify, Semaphore,
// Channel, ...) are ended too: their waits are withdrawn from the primitive (what
// it had already granted them goes back) and later wake-ups aimed at the shards
// are refused, so the primitives may outlive the runtime and be used after it.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  std::size_t worker_count() const;

  // Runs `task` to its end on the calling thread, on an io_context of the
  // thread's own: the call's I/O never hops to a worker and back. For threads
  // outside every runtime (Java threads). The task keeps the rules of a worker's
  // task: it must not block, what it spawns goes to one worker (caller_shard(),
  // so that a call's tasks share a shard as on a worker), and it is aborted when
  // the runtime shuts down. Calling it on a runtime thread (or inside a block_on
  // task) is a programming error: it asserts in debug builds; in release builds
  // it logs an ERROR and answers JoinError failed without running the task.
  //
  // Ownership of the caller's context, which is what makes this sound:
  // - the context, and every object bound to it (sockets, pooled connections,
  //   timers), belongs to the calling thread alone: only this thread runs the
  //   context, and only inside block_on; pooled connections live in the
  //   context's own pool (platform/http pool.h), never in a client, so no
  //   other thread destroys them;
  // - nothing left behind when block_on returns needs the context to run: the
  //   task has ended and its frame is gone, what it spawned runs on a worker,
  //   and a response body must be read to its end (or dropped) inside the call;
  // - other threads reach the context only through its gate (a wake-up, an
  //   abort, a cancellation): between calls what they post waits harmlessly for
  //   the next call, and after the thread's end the gate refuses it;
  // - at the thread's end the context closes its gate, ends what is left and
  //   then destroys its pools and itself, all on this thread.
  template <class T>
  std::expected<T, JoinError> try_block_on(boost::asio::awaitable<T> task) {
    if (on_any_runtime_thread()) {
      report_block_on_misuse();
      assert(!"block_on called on a runtime thread");
      return std::unexpected(
          JoinError{JoinError::Kind::failed, "block_on called on a runtime thread"});
    }
    auto state = run_here(std::move(task));
    if (!state->is_finished()) return std::unexpected(unfinished());
    return detail::take_result(*state);
  }

  // As try_block_on, returning the task's value. A task that threw rethrows its
  // exception here; a cancelled task or misuse throws std::runtime_error with the
  // JoinError's text (the JNI entry wrapper turns both into a Java exception).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if (on_any_runtime_thread()) {
      report_block_on_misuse();
      assert(!"block_on called on a runtime thread");
      throw std::runtime_error("block_on called on a runtime thread");
    }
    auto state = run_here(std::move(task));
    if (!state->is_finished()) rethrow_join_error(nullptr, unfinished());
    auto result = detail::take_result(*state);
    if (!result) rethrow_join_error(state->exception(), result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // From a worker of this runtime: on that worker's shard; from a block_on task:
  // on the calling thread's shard; from anywhere else: on the next shard in turn.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    if (is_shut_down()) return detail::cancelled_handle<T>(kShutDown);
    return detail::launch<T>(spawn_executor(), std::move(task));
  }
  // On the given shard (taken modulo worker_count()).
  template <class T>
  JoinHandle<T> spawn_on(std::size_t shard, boost::asio::awaitable<T> task) {
    if (is_shut_down()) return detail::cancelled_handle<T>(kShutDown);
    return detail::launch<T>(executor(shard), std::move(task));
  }
  // On the next shard in turn, wherever it is called: for work meant to run in
  // parallel (fetchers, part uploads, copy tasks).
  template <class T>
  JoinHandle<T> spawn_spread(boost::asio::awaitable<T> task) {
    if (is_shut_down()) return detail::cancelled_handle<T>(kShutDown);
    return detail::launch<T>(executor(next_shard()), std::move(task));
  }

  // Runs `fn` on the blocking pool. The job owns `fn` and what it captured
  // (capture shared_ptrs), so a waiter that is cancelled or gone leaves nothing
  // dangling; the job then runs to its end unobserved.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    if (is_shut_down()) return detail::cancelled_handle<std::invoke_result_t<F&>>(kShutDown);
    return detail::launch_blocking_job(
        blocking_executor(),
        [this](detail::BlockingQueue::Job job) { return submit_blocking(std::move(job)); },
        std::move(fn));
  }
  // Awaits spawn_blocking(fn): the value, JoinError failed when fn threw, or
  // JoinError cancelled when this wait was cancelled (the job keeps running).
  template <class F>
  boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, JoinError>> blocking(F fn) {
    auto handle = spawn_blocking(std::move(fn));
    co_return co_await handle.join();
  }

  boost::asio::io_context::executor_type executor(std::size_t shard) const;
  boost::asio::any_io_executor blocking_executor() const;
  // The next shard in turn (round robin).
  std::size_t next_shard();
  // The worker that a thread outside the runtime sends its calls' spawned tasks
  // to: fixed per thread, so one caller's tasks find that shard's connections
  // and caches warm while different callers still spread over the shards.
  std::size_t caller_shard() const;
  // The calling thread's shard when it is a worker of this runtime.
  std::optional<std::size_t> current_shard() const;
  // True on a worker or blocking-pool thread of this runtime.
  bool is_runtime_thread() const;
  // True on a worker or blocking-pool thread of any runtime.
  static bool on_any_runtime_thread();

  // True once shutdown() ran or the runtime is being destroyed; later spawns
  // start nothing and their handles answer JoinError cancelled.
  bool is_shut_down() const;

  // Stops and joins everything (idempotent). Called on a thread of this runtime
  // (a task, a blocking job, a block_on task) it requests the stop and returns at
  // once: the teardown runs on a new thread outside the pool, so pending tasks
  // and queued blocking jobs end as cancelled without waiting for the destructor.
  void shutdown();

 private:
  static constexpr const char* kShutDown = detail::kShardGone;
  boost::asio::any_io_executor spawn_executor();
  bool submit_blocking(detail::BlockingQueue::Job job);
  static void report_block_on_misuse();
  [[noreturn]] static void rethrow_join_error(std::exception_ptr exception, const JoinError& error);
  static JoinError unfinished();

  // Starts `task` on the calling thread's own context and runs it there to its
  // end (a shut-down runtime starts nothing and answers cancelled).
  template <class T>
  std::shared_ptr<detail::TaskState<T>> run_here(boost::asio::awaitable<T> task) {
    if (is_shut_down()) {
      auto state = std::make_shared<detail::TaskState<T>>(boost::asio::any_io_executor{});
      state->set_cancelled(kShutDown);
      return state;
    }
    auto state = std::make_shared<detail::TaskState<T>>(caller_executor());
    detail::start_task(state, std::move(task));
    drive(state);
    return state;
  }
  static boost::asio::any_io_executor caller_executor();
  void drive(const std::shared_ptr<detail::TaskCore>& task);

  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace platform::async
