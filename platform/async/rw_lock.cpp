#include "platform/async/rw_lock.h"

#include <utility>

namespace platform::async {

// Readers take one permit each and a writer takes them all, in one FIFO queue.

ReadGuard::ReadGuard(ReadGuard&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

ReadGuard::~ReadGuard() { unlock(); }

void ReadGuard::unlock() {
  if (queue_) std::exchange(queue_, nullptr)->release(1);
}

WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)) {}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

WriteGuard::~WriteGuard() { unlock(); }

void WriteGuard::unlock() {
  if (queue_) std::exchange(queue_, nullptr)->release(AsyncRwLock::max_readers);
}

AsyncRwLock::AsyncRwLock() : queue_(std::make_shared<detail::PermitQueue>(max_readers)) {}

// Pending operations and guards share the queue: closing it is what ends them.
AsyncRwLock::~AsyncRwLock() { queue_->close(); }

template <class Guard>
boost::asio::awaitable<std::optional<Guard>> AsyncRwLock::acquire(
    std::shared_ptr<detail::PermitQueue> queue, std::size_t permits) {
  const auto result = co_await detail::PermitQueue::acquire_while_open(queue, permits);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return Guard(std::move(queue));
}

// Not coroutines: the queue is taken when the operation is created, since the
// operation may start after the lock is gone.
boost::asio::awaitable<std::optional<ReadGuard>> AsyncRwLock::read() {
  return acquire<ReadGuard>(queue_, 1);
}

boost::asio::awaitable<std::optional<WriteGuard>> AsyncRwLock::write() {
  return acquire<WriteGuard>(queue_, max_readers);
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!queue_->try_acquire(1)) return std::nullopt;
  return ReadGuard(queue_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!queue_->try_acquire(max_readers)) return std::nullopt;
  return WriteGuard(queue_);
}

}  // namespace platform::async
