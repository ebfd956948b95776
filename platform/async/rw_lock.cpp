#include "platform/async/rw_lock.h"

#include <utility>

namespace platform::async {

// Readers take one permit each and a writer takes them all, in one FIFO queue.

ReadGuard::ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

ReadGuard::~ReadGuard() { unlock(); }

void ReadGuard::unlock() {
  if (lock_) std::exchange(lock_, nullptr)->queue_->release(1);
}

WriteGuard::WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

WriteGuard::~WriteGuard() { unlock(); }

void WriteGuard::unlock() {
  if (lock_) std::exchange(lock_, nullptr)->queue_->release(AsyncRwLock::max_readers);
}

AsyncRwLock::AsyncRwLock() : queue_(std::make_shared<detail::PermitQueue>(max_readers)) {}

boost::asio::awaitable<std::optional<ReadGuard>> AsyncRwLock::read() {
  const auto result = co_await queue_->acquire(1);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return ReadGuard(this);
}

boost::asio::awaitable<std::optional<WriteGuard>> AsyncRwLock::write() {
  const auto result = co_await queue_->acquire(max_readers);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return WriteGuard(this);
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!queue_->try_acquire(1)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!queue_->try_acquire(max_readers)) return std::nullopt;
  return WriteGuard(this);
}

}  // namespace platform::async
