#include "platform/async/spawn.h"

#include <boost/asio/dispatch.hpp>

#include "platform/async/detail/wait_node.h"
#include "platform/log/log.h"

namespace platform::async::detail {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "platform::async";

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Emits the abort on the task's executor, where its cancellation slot lives.
struct AbortEmit {
  std::shared_ptr<TaskCore> core;
  asio::cancellation_signal* signal;
  void operator()() const {
    if (!core->is_finished()) signal->emit(asio::cancellation_type::terminal);
  }
};
}  // namespace

TaskCore::TaskCore(asio::any_io_executor executor)
    : executor_(std::move(executor)), gate_(gate_of(executor_)) {}

TaskCore::~TaskCore() = default;

bool TaskCore::start() {
  if (abort_requested_.load()) {
    finish(JoinError{JoinError::Kind::cancelled, "the task was aborted"}, nullptr);
    return false;
  }
  return true;
}

void TaskCore::set_exception(std::exception_ptr error) {
  if (abort_requested_.load()) {
    finish(JoinError{JoinError::Kind::cancelled, "the task was aborted"}, nullptr);
    return;
  }
  auto text = exception_text(error);
  platform::log::error(kTarget, "task failed: {}", text);
  finish(JoinError{JoinError::Kind::failed, std::move(text)}, std::move(error));
}

void TaskCore::set_cancelled(std::string message) {
  finish(JoinError{JoinError::Kind::cancelled, std::move(message)}, nullptr);
}

void TaskCore::finish_ok() {
  // An aborted task whose waits returned early ends normally with a meaningless
  // value: it counts as cancelled.
  if (abort_requested_.load()) {
    finish(JoinError{JoinError::Kind::cancelled, "the task was aborted"}, nullptr);
    return;
  }
  finish(std::nullopt, nullptr);
}

void TaskCore::finish(std::optional<JoinError> error, std::exception_ptr exception) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    exception_ = std::move(exception);
    finished_.store(true, std::memory_order_release);
  }
  done_cv_.notify_all();
  done_notify_.notify_waiters();
}

bool TaskCore::is_finished() const { return finished_.load(std::memory_order_acquire); }

// A cancelled join must leave the result for a later join: the loser of
// `join() || timer` may be woken by the task's end in the same instant as it is
// cancelled, and whatever it returned then would be dropped by the race.
asio::awaitable<bool> TaskCore::wait() {
  const bool cancelled_before = co_await is_cancelled_now();
  if (cancelled_before) co_return false;
  if (join_poll_.count() > 0 && !is_finished())
    spin_until([this] { return is_finished(); }, join_poll_);
  auto registration = done_notify_.registration();
  if (is_finished()) co_return true;
  co_await registration.wait();
  const bool cancelled = co_await is_cancelled_now();
  co_return !cancelled && is_finished();
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void TaskCore::abort() {
  abort_requested_.store(true);
  if (!executor_ || is_finished()) return;
  auto post = [this] { asio::post(executor_, AbortEmit{shared_from_this(), &signal_}); };
  // A shard that is gone has ended (or is ending) the task already.
  start_on(executor_, gate_.get(), post);
}

std::exception_ptr TaskCore::exception() const {
  std::lock_guard lock(mutex_);
  return exception_;
}

std::optional<JoinError> TaskCore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool TaskCore::take_once() {
  std::lock_guard lock(mutex_);
  if (taken_) return false;
  taken_ = true;
  return true;
}

}  // namespace platform::async::detail
