// Spawned tasks: JoinHandle<T> to await (or block on) a task's result or abort
// it, and the task wrapper that turns a throwing task into a JoinError.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/detail/blocking_queue.h"
#include "platform/async/detail/shard_gate.h"
#include "platform/async/notify.h"

namespace platform::async {

struct JoinError {
  enum class Kind {
    cancelled,  // aborted, dropped by a runtime shutdown, or the join itself was cancelled
    failed,     // the task threw; message is the exception's text
  };
  Kind kind = Kind::failed;
  std::string message;

  bool is_cancelled() const { return kind == Kind::cancelled; }
};

namespace detail {

// True on a worker (shard) thread of any runtime, where blocking the thread
// stalls every task of its shard, perhaps the very task being waited for.
bool on_worker_thread();
// Logs `what` at ERROR: a blocking wait called where it must not be.
void report_blocking_misuse(const char* what);

// The non-template part of a task's shared state: completion, joiners, abort.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(boost::asio::any_io_executor executor);
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore();

  // Running side. start() answers false when the task was aborted before it ran.
  bool start();
  // Records the outcome of an exception that left the task (cancelled when an
  // abort was requested, else failed with its text, logged at ERROR).
  void set_exception(std::exception_ptr error);
  void set_cancelled(std::string message);
  void finish_ok();
  bool is_finished() const;

  // Joining side. wait() answers false when the join was cancelled first.
  boost::asio::awaitable<bool> wait();
  void wait_blocking();
  void abort();
  // The exception the task ended with, if any (block_on rethrows it).
  std::exception_ptr exception() const;
  std::optional<JoinError> error() const;
  bool take_once();  // true for the first joiner that takes the result
  // A joiner polls for the task's end up to `limit` before it suspends: for
  // short blocking-pool jobs, whose end is nearer than a wake-up of the joiner.
  void poll_on_join(std::chrono::nanoseconds limit) { join_poll_ = limit; }

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The gate of the runtime shard the task runs on (null elsewhere).
  ShardGate* gate() const { return gate_.get(); }

 private:
  void finish(std::optional<JoinError> error, std::exception_ptr exception);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ShardGate> gate_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> finished_{false};  // done_, readable without the lock
  bool taken_ = false;
  std::chrono::nanoseconds join_poll_{0};  // set before the task is handed over
  std::atomic<bool> abort_requested_{false};
  std::optional<JoinError> error_;
  std::exception_ptr exception_;
  Notify done_notify_;
  boost::asio::cancellation_signal signal_;  // used on the task's executor only
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  // Written by the task before finish_ok(), read by the joiner after it.
  std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

// Marks the task cancelled when its frame is destroyed without finishing (the
// runtime shut down under it, perhaps before it started). A coroutine parameter,
// so that it lives in the frame from its creation.
struct TaskFinishGuard {
  std::shared_ptr<TaskCore> core;
  explicit TaskFinishGuard(std::shared_ptr<TaskCore> c) : core(std::move(c)) {}
  TaskFinishGuard(TaskFinishGuard&& other) noexcept : core(std::move(other.core)) {}
  TaskFinishGuard& operator=(TaskFinishGuard&&) = delete;
  ~TaskFinishGuard() {
    if (core && !core->is_finished())
      core->set_cancelled("the runtime shut down before the task finished");
  }
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body,
                                      std::shared_ptr<TaskState<T>> state, TaskFinishGuard) {
  if (!state->start()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->value.emplace(co_await std::move(body));
    }
    state->finish_ok();
  } catch (...) {
    state->set_exception(std::current_exception());
  }
}

// Keeps the state (which owns the cancellation signal bound to the task) alive
// until asio has finished with the task.
struct TaskCompletion {
  std::shared_ptr<TaskCore> core;
  void operator()(const std::exception_ptr&) const {}
};

template <class T>
std::expected<T, JoinError> take_result(TaskState<T>& state) {
  if (auto error = state.error()) return std::unexpected(std::move(*error));
  if (!state.take_once())
    return std::unexpected(
        JoinError{JoinError::Kind::failed, "the task's result was already taken"});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*state.value);
  }
}

template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> state) {
  if (!state) co_return std::unexpected(JoinError{JoinError::Kind::failed, "empty join handle"});
  const bool finished = co_await state->wait();
  if (!finished)
    co_return std::unexpected(JoinError{JoinError::Kind::cancelled, "the join was cancelled"});
  co_return take_result(*state);
}

}  // namespace detail

// A handle on a spawned task. Dropping it leaves the task running (detached).
// Move-only; the result can be taken once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end: its value, or JoinError (cancelled: aborted or
  // dropped at shutdown; failed: it threw, with the exception's text). A cancelled
  // join answers JoinError cancelled and leaves the task and its result alone.
  boost::asio::awaitable<std::expected<T, JoinError>> join() const {
    return detail::join_task<T>(state_);
  }
  // The same from a thread outside the runtime (blocks it). Calling it on a worker
  // thread is a programming error: it asserts in debug builds; in release builds
  // it logs an ERROR and answers JoinError failed without waiting.
  std::expected<T, JoinError> join_blocking() const {
    if (!state_) return std::unexpected(JoinError{JoinError::Kind::failed, "empty join handle"});
    if (detail::on_worker_thread()) {
      detail::report_blocking_misuse(kJoinBlockingOnWorker);
      assert(!"join_blocking called on a runtime worker thread");
      return std::unexpected(JoinError{JoinError::Kind::failed, kJoinBlockingOnWorker});
    }
    state_->wait_blocking();
    return detail::take_result(*state_);
  }
  // Requests cancellation: the task's current wait is cancelled (asio operations
  // then fail with operation_aborted, this library's waits return early) and its
  // next asynchronous operation throws, ending it; its join answers JoinError
  // cancelled. A task not yet started never runs. A blocking-pool job that already
  // runs is not interrupted (its result is then discarded as cancelled).
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->is_finished(); }
  // The exception a failed task ended with (null otherwise).
  std::exception_ptr exception() const { return state_ ? state_->exception() : nullptr; }
  bool valid() const { return state_ != nullptr; }

 private:
  static constexpr const char* kJoinBlockingOnWorker =
      "join_blocking called on a runtime worker thread";
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

inline constexpr const char* kShardGone = "the runtime is shut down";

// Starts `body` as a task on `executor`; a shard that no longer takes work starts
// nothing and the handle answers JoinError cancelled.
template <class T>
void start_task(const std::shared_ptr<TaskState<T>>& state, boost::asio::awaitable<T> body) {
  const auto& executor = state->executor();
  auto start = [&] {
    boost::asio::co_spawn(
        executor, run_task<T>(std::move(body), state, TaskFinishGuard(state)),
        boost::asio::bind_cancellation_slot(state->slot(), TaskCompletion{state}));
  };
  if (!start_on(executor, state->gate(), start)) state->set_cancelled(kShardGone);
}

template <class T>
JoinHandle<T> launch(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<TaskState<T>>(std::move(executor));
  start_task(state, std::move(body));
  return JoinHandle<T>(std::move(state));
}

// A job for the blocking pool; owns the function and everything it captured.
template <class F, class R>
struct BlockingJob {
  F fn;
  std::shared_ptr<TaskState<R>> state;

  BlockingJob(F f, std::shared_ptr<TaskState<R>> s) : fn(std::move(f)), state(std::move(s)) {}
  BlockingJob(BlockingJob&&) = default;
  ~BlockingJob() {
    if (state && !state->is_finished())
      state->set_cancelled("the runtime shut down before the blocking job ran");
  }
  void operator()() {
    if (!state->start()) return;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        state->value.emplace(fn());
      }
      state->finish_ok();
    } catch (...) {
      state->set_exception(std::current_exception());
    }
  }
};

// How long the joiner of a runtime's blocking-pool job polls for its end before
// it suspends. A short file call (a 64 KiB write into new pages takes 40 us
// here) ends within it, and the poll costs at most about what the sleep and
// wake-up it saves would: a bounded stall of the joiner's shard, never a
// blocking call on it.
inline constexpr std::chrono::microseconds kBlockingJoinPoll{100};

// Hands `fn` to a blocking pool through `submit` (false: the pool takes no
// more jobs; the job is then dropped and the handle answers cancelled).
template <class F, class Submit>
JoinHandle<std::invoke_result_t<F&>> launch_blocking_job(boost::asio::any_io_executor executor,
                                                         Submit&& submit, F fn) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<TaskState<R>>(std::move(executor));
  state->poll_on_join(kBlockingJoinPoll);
  if (!submit(BlockingQueue::Job(BlockingJob<F, R>(std::move(fn), state))))
    state->set_cancelled(kShardGone);
  return JoinHandle<R>(std::move(state));
}

// A handle on a task that never ran.
template <class T>
JoinHandle<T> cancelled_handle(const char* message) {
  auto state = std::make_shared<TaskState<T>>(boost::asio::any_io_executor{});
  state->set_cancelled(message);
  return JoinHandle<T>(std::move(state));
}

// The executor for a task spawned from the calling thread: the current worker's
// shard, or nothing outside a runtime.
std::optional<boost::asio::any_io_executor> current_spawn_executor();

}  // namespace detail

// Spawns on the calling worker's shard. Meant for code running inside a runtime
// task; called outside one it starts nothing (logging an ERROR) and returns a
// handle whose join answers JoinError cancelled.
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
  if (auto executor = detail::current_spawn_executor())
    return detail::launch<T>(*executor, std::move(body));
  return detail::cancelled_handle<T>("spawn called outside a runtime");
}

}  // namespace platform::async
