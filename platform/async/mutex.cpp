#include "platform/async/mutex.h"

#include <utility>

namespace platform::async {

AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)) {}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() {
  if (queue_) std::exchange(queue_, nullptr)->release(1);
}

AsyncMutex::AsyncMutex() : queue_(std::make_shared<detail::PermitQueue>(1)) {}

// Pending operations and guards share the queue: closing it is what ends them.
AsyncMutex::~AsyncMutex() { queue_->close(); }

// Not a coroutine: the queue is taken when the operation is created, since the
// operation may start after the mutex is gone.
boost::asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock() {
  return lock_queue(queue_);
}

boost::asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock_queue(
    std::shared_ptr<detail::PermitQueue> queue) {
  const auto result = co_await detail::PermitQueue::acquire_while_open(queue, 1);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return AsyncMutexGuard(std::move(queue));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  if (!queue_->try_acquire(1)) return std::nullopt;
  return AsyncMutexGuard(queue_);
}

bool AsyncMutex::is_locked() const { return queue_->available() == 0; }

}  // namespace platform::async
