#include "platform/async/mutex.h"

#include <utility>

namespace platform::async {

AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->queue_->release(1);
}

AsyncMutex::AsyncMutex() : queue_(std::make_shared<detail::PermitQueue>(1)) {}

boost::asio::awaitable<std::optional<AsyncMutexGuard>> AsyncMutex::lock() {
  const auto result = co_await queue_->acquire(1);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  if (!queue_->try_acquire(1)) return std::nullopt;
  return AsyncMutexGuard(this);
}

bool AsyncMutex::is_locked() const { return queue_->available() == 0; }

}  // namespace platform::async
