// AsyncMutex: a fair asynchronous mutex whose lock can be awaited without
// blocking a worker thread; RAII guards unlock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "platform/async/detail/permit_queue.h"

namespace platform::async {

class AsyncMutex;

// Holds the lock until destroyed. Movable.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard();
  void unlock();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<detail::PermitQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::PermitQueue> queue_;
};

// Lock operations still pending when the mutex is destroyed answer nullopt,
// also one created before and started after; a guard left over then unlocks
// nothing. Waiters are served in arrival order and resume on their own executor.
class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // nullopt when the lock operation was cancelled (which leaves the mutex as it
  // was: a cancelled acquisition never holds it), or the mutex was destroyed.
  boost::asio::awaitable<std::optional<AsyncMutexGuard>> lock();
  std::optional<AsyncMutexGuard> try_lock();
  bool is_locked() const;

 private:
  static boost::asio::awaitable<std::optional<AsyncMutexGuard>> lock_queue(
      std::shared_ptr<detail::PermitQueue> queue);
  std::shared_ptr<detail::PermitQueue> queue_;
};

}  // namespace platform::async
